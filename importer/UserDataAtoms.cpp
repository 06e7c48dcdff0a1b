// Reading the camera's user-data atoms into container metadata (see UserDataAtoms.h).
#include "UserDataAtoms.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <vector>

#include "EarlyEnd.h"
#include "Mp4BoxReader.h"
#include "log/log.h"

namespace {

using mp4::Box;
using mp4::ByteSource;
using mp4::fourcc;

// Opening a recording adds three camera atoms, dbpm, dbpa and dbcm, to the container's metadata as
// lowercase hex of their payload. A walker descends the MP4 box tree from the file's top level
// through moov, trak, udta, meta and ilst, and collects only those atoms. The other functions map
// a dbpm value to a video mode and sort errors so that openRecordingInput fails when the second
// read of the file is refused or fails. The deepest path reached is depth 5 (File, Movie, Track,
// UserData, Meta, ItemList), so this limit only stops recursion on nesting deeper than that.
constexpr int kMaxDepth = 8;

// Null means the box is not one of the collected atoms.
const char* atomKey(uint32_t type) {
    switch (type) {
    case fourcc("dbpm"):
        return "dbpm";
    case fourcc("dbpa"):
        return "dbpa";
    case fourcc("dbcm"):
        return "dbcm";
    default:
        return nullptr;
    }
}

// The tree level being walked, which decides which child boxes are entered.
enum class Where { File, Movie, Track, UserData, Meta, ItemList };

// entries holds one text per key: a later atom of the same type overwrites an earlier one in walk
// order.
struct Walker {
    const ByteSource& src;
    std::map<std::string, std::string> entries;

    void store(const char* key, uint64_t offset, uint64_t length) {
        // An oversized payload leaves no entry rather than allocating its length.
        if (length > kMaxAtomPayloadBytes) {
            vlog(8, "[PLUGIN-IMPORT][%d][%s] atom %s payload %llu bytes too large, ignored\n", pano_log::gettid(),
                 __func__, key, static_cast<unsigned long long>(length));
            return;
        }
        std::vector<uint8_t> bytes(length);
        if (length && !src.read(offset, bytes.data(), length)) return;  // cannot happen inside a checked box
        // Two characters per byte, high nibble first: bytes 0x1A 0x05 become "1a05".
        static const char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(length * 2);
        for (uint8_t b : bytes) {
            text.push_back(digits[b >> 4]);
            text.push_back(digits[b & 15]);
        }
        entries[key] = std::move(text);
    }

    // 'dbpm' / 'dbpa' inside 'udta': QuickTime text record {16-bit length, 16-bit language, text}.
    void textRecord(const char* key, const Box& b) {
        const uint64_t s = b.bodySize();
        uint32_t length = 0;
        // The record needs its 4 header bytes and text that fits the body: with a 10-byte body,
        // length 6 stores 6 bytes from bodyOffset + 4, while length 7 stores all 10 bytes.
        if (s <= 4 || !src.readU16(b.bodyOffset, length) || length > s - 4) {
            store(key, b.bodyOffset, s);  // no usable record header: the whole body
            return;
        }
        store(key, b.bodyOffset + 4, length);
    }

    // Any of the three inside 'ilst': {size D, 'data', type, reserved, payload of D - 16 bytes}.
    void dataItem(const char* key, const Box& b) {
        const uint64_t s = b.bodySize();
        // A body this short cannot hold the data box header, so it is stored whole.
        if (s <= 8) {
            store(key, b.bodyOffset, s);
            return;
        }
        uint32_t d = 0, type = 0;
        if (!src.readU32(b.bodyOffset, d) || !src.readU32(b.bodyOffset + 4, type)) return;
        // d counts the 16 header bytes of the data box, so d = 20 stores 4 payload bytes; d > s
        // rejects a data box running past its item.
        if (type != fourcc("data") || d < 16 || d > s) {
            vlog(24, "[PLUGIN-IMPORT][%d][%s] atom %s item without a valid data box, ignored\n", pano_log::gettid(),
                 __func__, key);
            return;
        }
        store(key, b.bodyOffset + 16, d - 16);
    }

    void walk(uint64_t begin, uint64_t end, Where where, int depth) {
        if (depth > kMaxDepth) return;
        const bool complete = mp4::forEachBox(src, begin, end, [&](const Box& b) {
            const char* key = atomKey(b.type);
            switch (where) {
            case Where::File:
                // At the top level only moov is entered.
                if (b.type == fourcc("moov")) walk(b.bodyOffset, b.end, Where::Movie, depth + 1);
                break;
            case Where::Movie:
            case Where::Track:
                // trak is entered only from Movie, so a trak inside a track is not walked.
                if (b.type == fourcc("udta"))
                    walk(b.bodyOffset, b.end, Where::UserData, depth + 1);
                else if (b.type == fourcc("trak") && where == Where::Movie)
                    walk(b.bodyOffset, b.end, Where::Track, depth + 1);
                else if (b.type == fourcc("meta"))
                    walk(mp4::metaChildrenOffset(src, b), b.end, Where::Meta, depth + 1);
                break;
            case Where::UserData:
                // dbcm is stored raw; dbpm and dbpa go through the text-record parser.
                if (key && b.type == fourcc("dbcm"))
                    store(key, b.bodyOffset, b.bodySize());
                else if (key)
                    textRecord(key, b);
                else if (b.type == fourcc("meta"))
                    walk(mp4::metaChildrenOffset(src, b), b.end, Where::Meta, depth + 1);
                break;
            case Where::Meta:
                if (b.type == fourcc("ilst")) walk(b.bodyOffset, b.end, Where::ItemList, depth + 1);
                break;
            case Where::ItemList:
                if (key) dataItem(key, b);
                break;
            }
            // Continues with the next sibling.
            return true;
        });
        // Entries gathered before the broken box are kept.
        if (!complete)
            vlog(8, "[PLUGIN-IMPORT][%d][%s] broken box size inside [%llu, %llu), walk of that level stopped\n",
                 pano_log::gettid(), __func__, static_cast<unsigned long long>(begin),
                 static_cast<unsigned long long>(end));
    }
};

}  // namespace

std::map<std::string, std::string> readUserDataAtoms(const mp4::ByteSource& src) {
    Walker w{src, {}};
    w.walk(0, src.size(), Where::File, 0);
    return std::move(w.entries);
}

int addUserDataAtoms(AVFormatContext* formatContext) {
    if (!formatContext) return AVERROR(EINVAL);
    // The three keys are cleared first so that no earlier value survives an error return or a file
    // without the atoms.
    for (const char* key : {"dbpm", "dbpa", "dbcm"}) av_dict_set(&formatContext->metadata, key, nullptr, 0);
    // The reader opens the file by its path, so a context without a url is refused.
    if (!formatContext->url || !formatContext->url[0]) return AVERROR(EINVAL);
    const mp4::FileByteSource src(formatContext->url);
    if (!src.isOpen()) return AVERROR(src.openError());
    for (const auto& [key, text] : readUserDataAtoms(src))
        av_dict_set(&formatContext->metadata, key.c_str(), text.c_str(), 0);
    return 0;
}

// Codes 22 and unlisted values give -1; 21 and 26 both give 0.
int32_t videoModeOfDbpm(int32_t dbpm) {
    switch (dbpm) {
    case 21:
        return 0;
    case 22:
        return -1;
    case 23:
        return 3;
    case 24:
        return 4;
    case 25:
        return 1;
    case 26:
        return 0;
    case 27:
        return 2;
    default:
        return -1;
    }
}

// Shortage of descriptors or memory.
bool refusedBySystem(int avError) {
    const int error = AVUNERROR(avError);
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Any other code, including 0 and the EINVAL of a missing url, lets the open go on.
bool failedRead(int avError) {
    switch (AVUNERROR(avError)) {
    case EIO:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ETIMEDOUT:
    case ELOOP:
    case EISDIR:
    case ENOTSUP:
        return true;
    default:
        return false;
    }
}

int openRecordingInput(AVFormatContext** formatContext, const char* path) {
    const int ret = openFileInput(formatContext, path, nullptr);
    if (ret < 0) return ret;
    // The atoms' reader opens the file a second time. Refused there (short of a descriptor, a card
    // that fails, the file's permissions taken meanwhile), the recording would go on without its
    // camera's atoms (another video mode, another picture): the open fails as FFmpeg's would have.
    if (const int atoms = addUserDataAtoms(*formatContext); refusedBySystem(atoms) || failedRead(atoms)) {
        // The context is closed so the caller never gets a half-opened input, and the atoms' error
        // is returned.
        avformat_close_input(formatContext);
        return atoms;
    }
    // Other errors from the atoms' reader still return the successful open's result.
    return ret;
}
