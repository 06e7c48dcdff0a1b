// The camera's user-data atoms: payload forms, the hexadecimal entries, and bounds on broken files.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Mp4BoxWriter.h"
#include "address_checker.h"
#include "clip_fixture.h"
#include "descriptor_limit.h"
#include "importer/Mp4BoxReader.h"
#include "importer/UserDataAtoms.h"

namespace {

using makeclip::BoxWriter;
using Bytes = std::vector<uint8_t>;
using Entries = std::map<std::string, std::string>;

// ftyp + moov { udta { <udtaBody> } }
Bytes fileWithUserData(const Bytes& udtaBody) {
    // Lays out a 16-byte ftyp (8-byte header, major brand, zero minor version) followed by moov,
    // so moov's size field sits at bytes 16 to 19.
    BoxWriter w;
    const size_t ftyp = w.open("ftyp");
    w.fourcc("isom");
    w.u32(0);
    w.close(ftyp);
    const size_t moov = w.open("moov");
    const size_t udta = w.open("udta");
    w.raw(udtaBody);
    w.close(udta);
    w.close(moov);
    return w.bytes;
}

// Wraps a body in a single box of the given type, with the writer filling in the size.
Bytes box(const char* type, const Bytes& body) {
    BoxWriter w;
    w.box(type, body);
    return w.bytes;
}

// Concatenates byte strings so that several sibling boxes, or hand-made broken headers, can form
// one parent body.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// meta (full box) { hdlr, ilst { items } }
Bytes metaWithItems(const Bytes& items) {
    // Builds an item-list meta box: a full-box header, an hdlr with a zero pre-defined field,
    // handler type 'mdir' and 12 reserved zero bytes, then ilst holding the given items.
    BoxWriter w;
    const size_t meta = w.openFull("meta", 0, 0);
    const size_t hdlr = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.fourcc("mdir");
    w.zeros(12);
    w.close(hdlr);
    w.box("ilst", items);
    w.close(meta);
    return w.bytes;
}

// A 'data' sub-box body: {D, 'data', type, reserved, payload}.
Bytes dataBody(const Bytes& payload, int32_t sizeOverride = -1, const char* type = "data") {
    BoxWriter w;
    // The default size counts 16 header bytes (size, type, data type, reserved) plus the payload;
    // an override lets a case claim less than the header or more than the box holds.
    w.u32(sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride) : static_cast<uint32_t>(payload.size() + 16));
    w.fourcc(type);
    w.u32(0);
    w.u32(0);
    w.raw(payload);
    return w.bytes;
}

// Parses the bytes from memory, so each case runs without a file on disk.
Entries read(const Bytes& file) {
    const mp4::MemoryByteSource src(file.data(), file.size());
    return readUserDataAtoms(src);
}

struct AtomCase {
    const char* name;
    Bytes file;
    Entries expected;
};

std::vector<AtomCase> atomCases() {
    std::vector<AtomCase> cases;
    // Text records in 'udta'.
    cases.push_back(
        {"TextRecordPayload", fileWithUserData(box("dbpm", {0x00, 0x01, 0x55, 0xC4, 0x19})), {{"dbpm", "19"}}});
    // Here the first two bytes give a length of 1 and one payload byte, 0x19, follows the four
    // header bytes, giving "19"; a four-byte body is instead rendered whole as lowercase hex.
    cases.push_back({"BodyOfFourBytesIsThePayload",
                     fileWithUserData(box("dbpm", {0x00, 0x01, 0x15, 0xC4})),
                     {{"dbpm", "000115c4"}}});
    // The length 9 exceeds the two bytes that follow, so all six body bytes are returned as hex.
    cases.push_back({"LengthBeyondBodyGivesWholeBody",
                     fileWithUserData(box("dbpa", {0x00, 0x09, 0x55, 0xC4, 0x01, 0x02})),
                     {{"dbpa", "000955c40102"}}});
    cases.push_back({"DbcmIsTheWholeBody",
                     fileWithUserData(box("dbcm", {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB})),
                     {{"dbcm",
                       "0001020304050607"
                       "08ab"}}});
    cases.push_back({"EmptyDbcmGivesEmptyText", fileWithUserData(box("dbcm", {})), {{"dbcm", ""}}});
    // An atom type the reader does not know produces no entry at all.
    cases.push_back({"NoAtomsNoEntries", fileWithUserData(box("abcd", {1, 2, 3})), {}});
    // Item-list form.
    cases.push_back({"ItemListDataBox",
                     fileWithUserData(metaWithItems(box("dbpm", dataBody({0, 0, 0, 0x19})))),
                     {{"dbpm", "00000019"}}});
    // Without a 'data' sub-box, the eight bytes of the item body are themselves taken as the
    // payload.
    cases.push_back({"ItemOfEightBytesIsThePayload",
                     fileWithUserData(metaWithItems(box("dbpa", {1, 2, 3, 4, 5, 6, 7, 8}))),
                     {{"dbpa", "0102030405060708"}}});
    cases.push_back(
        {"ItemWithoutDataTypeIgnored", fileWithUserData(metaWithItems(box("dbpm", dataBody({1}, -1, "dat_")))), {}});
    // A declared data size of 15 is smaller than the 16-byte data header, so the item is dropped.
    cases.push_back(
        {"ItemWithDataSizeBelow16Ignored", fileWithUserData(metaWithItems(box("dbpm", dataBody({1}, 15)))), {}});
    // The box only holds 17 bytes (16 header plus 1 payload), so a declared 18 is out of range.
    cases.push_back(
        {"ItemWithDataSizeBeyondBoxIgnored", fileWithUserData(metaWithItems(box("dbcm", dataBody({1}, 18)))), {}});
    // The last atom of a type in file order wins (movie 'udta' first, then a track's).
    {
        // The movie's udta comes first and the track's later, so the track value 0x17 replaces
        // 0x15.
        BoxWriter w;
        const size_t moov = w.open("moov");
        w.box("udta", box("dbpm", {0, 1, 0x55, 0xC4, 0x15}));
        const size_t trak = w.open("trak");
        w.box("udta", box("dbpm", {0, 1, 0x55, 0xC4, 0x17}));
        w.close(trak);
        w.close(moov);
        cases.push_back({"LastInFileOrderWins", w.bytes, {{"dbpm", "17"}}});
    }
    // Broken sizes: the walk of that level stops, what came before stays.
    cases.push_back(
        {"BoxSizeBelowHeaderStopsWalk",
         fileWithUserData(cat(
             {box("dbpm", {0, 1, 0x55, 0xC4, 0x19}), {0, 0, 0, 3, 'd', 'b', 'c', 'm'}, box("dbpa", {0, 0, 0, 0, 1})})),
         {{"dbpm", "19"}}});
    // A size of zero stretches the box to its parent's end, so CA FE becomes the payload "cafe".
    cases.push_back({"BoxSizeZeroRunsToParentEnd",
                     fileWithUserData(Bytes{0, 0, 0, 0, 'd', 'b', 'c', 'm', 0xCA, 0xFE}),
                     {{"dbcm", "cafe"}}});
    // The claimed 40 bytes exceed the 11 present, so the walk stops before recording anything.
    cases.push_back(
        {"ChildLargerThanParentStopsWalk", fileWithUserData(Bytes{0, 0, 0, 40, 'd', 'b', 'c', 'm', 1, 2, 3}), {}});
    // A size field of 1 means a 64-bit size follows; 12 is below the 16-byte large header, so the
    // box is rejected.
    cases.push_back({"LargeSizeFormBelow16Broken",
                     fileWithUserData(Bytes{0, 0, 0, 1, 'd', 'b', 'c', 'm', 0, 0, 0, 0, 0, 0, 0, 12, 1, 2, 3, 4}),
                     {}});
    // A 64-bit size of 18 leaves 2 payload bytes after the 16-byte header: BE EF.
    cases.push_back({"LargeSizeFormRead",
                     fileWithUserData(Bytes{0, 0, 0, 1, 'd', 'b', 'c', 'm', 0, 0, 0, 0, 0, 0, 0, 18, 0xBE, 0xEF}),
                     {{"dbcm", "beef"}}});
    {
        // A movie box that claims more bytes than the file holds: nothing is read past the end.
        Bytes f = fileWithUserData(box("dbpm", {0, 1, 0x55, 0xC4, 0x19}));
        f[16] = 0;
        f[17] = 0;
        f[18] = 0x10;
        f[19] = 0x00;  // moov (after the 16-byte ftyp) claims 4096 bytes
        cases.push_back({"TruncatedMovieBoxGivesNothing", f, {}});
    }
    {
        // One byte over the cap, so the oversized payload is dropped rather than truncated.
        Bytes big(kMaxAtomPayloadBytes + 1, 0x11);
        cases.push_back({"PayloadOverCapIgnored", fileWithUserData(box("dbcm", big)), {}});
    }
    return cases;
}

TEST(UserDataAtoms, PayloadFormsAndBrokenBoxes) {
    for (const AtomCase& c : atomCases()) {
        EXPECT_EQ(read(c.file), c.expected) << c.name;
    }
}

// Opened recordings expose the atoms in the container metadata as lowercase hex text; both storage
// forms must give the same values, and a missing atom must leave its key absent.
TEST(UserDataAtoms, EntriesOfOpenedRecordings) {
    struct Case {
        const char* name;
        makeclip::AtomForm form;
        bool withAtoms;
    };
    for (const Case& c : {Case{"atoms-udta", makeclip::AtomForm::UserData, true},
                          Case{"atoms-ilst", makeclip::AtomForm::ItemList, true},
                          Case{"atoms-none", makeclip::AtomForm::ItemList, false}}) {
        makeclip::ClipOptions o = testclips::smallOptions(4, 0);
        o.audio = false;
        o.atomForm = c.form;
        o.dbpm = std::vector<uint8_t>{0, 0, 0, 0x19};
        o.dbpa = std::vector<uint8_t>{0x12, 0x34};
        o.dbcm = std::vector<uint8_t>{};
        // Clearing all three options produces a clip with no camera atoms at all.
        if (!c.withAtoms) o.dbpm = o.dbpa = o.dbcm = std::nullopt;
        const std::string path = testclips::clip(c.name, o);
        AVFormatContext* fmt = nullptr;
        ASSERT_GE(openRecordingInput(&fmt, path.c_str()), 0) << c.name;
        // Returns null when the key is absent; the match is case-sensitive.
        auto get = [&](const char* key) -> const char* {
            const AVDictionaryEntry* e = av_dict_get(fmt->metadata, key, nullptr, AV_DICT_MATCH_CASE);
            return e ? e->value : nullptr;
        };
        if (c.withAtoms) {
            ASSERT_NE(get("dbpm"), nullptr) << c.name;
            EXPECT_STREQ(get("dbpm"), "00000019") << c.name;
            // The stored hex parses back to the original value, 0x19 = 25.
            EXPECT_EQ(std::strtol(get("dbpm"), nullptr, 16), 25);
            EXPECT_STREQ(get("dbpa"), "1234") << c.name;
            // An empty atom becomes an empty string, which is distinct from an absent key (null).
            EXPECT_STREQ(get("dbcm"), "") << c.name;
        } else {
            EXPECT_EQ(get("dbpm"), nullptr);
            EXPECT_EQ(get("dbpa"), nullptr);
            EXPECT_EQ(get("dbcm"), nullptr);
        }
        // The encoder tag must survive whichever atom form is used.
        EXPECT_STREQ(get("encoder"), "ZORV 360") << c.name;
        avformat_close_input(&fmt);
    }
}

TEST(UserDataAtoms, BrokenAtomInARecordingKeepsTheOpenAndEarlierAtoms) {
    makeclip::ClipOptions o = testclips::smallOptions(4, 0);
    o.audio = false;
    o.dbpa = std::nullopt;
    // After the good 'dbpm': a 'dbpa' whose size runs past the user data, then a 'dbcm' never reached.
    o.rawUserData = {0, 0, 0x7F, 0xFF, 'd', 'b', 'p', 'a', 0, 1, 0x55, 0xC4, 0x19, 0, 0, 0, 9, 'd', 'b', 'c', 'm', 7};
    // With dbpa and dbcm cleared, the only atoms after the good dbpm are the raw broken bytes.
    o.dbcm = std::nullopt;
    const std::string path = testclips::clip("atoms-broken", o);
    AVFormatContext* fmt = nullptr;
    ASSERT_GE(openRecordingInput(&fmt, path.c_str()), 0);
    const AVDictionaryEntry* e = av_dict_get(fmt->metadata, "dbpm", nullptr, AV_DICT_MATCH_CASE);
    ASSERT_NE(e, nullptr);
    // The dbpm written ahead of the broken box is kept, so the open has not been abandoned.
    EXPECT_STREQ(e->value, "00000015");
    // The raw dbpa claims 0x7FFF bytes, far past the user data, so the walk stops there: neither
    // it nor the dbcm after it appears.
    EXPECT_EQ(av_dict_get(fmt->metadata, "dbpa", nullptr, AV_DICT_MATCH_CASE), nullptr);
    EXPECT_EQ(av_dict_get(fmt->metadata, "dbcm", nullptr, AV_DICT_MATCH_CASE), nullptr);
    avformat_close_input(&fmt);
}

// The atoms are read through a second descriptor of the file. Where the system refuses it (one
// descriptor left: FFmpeg's), the open fails with that refusal; before, the recording opened without
// its camera's atoms, and a flat-view clip was taken for a 360-degree one.
TEST(UserDataAtoms, AnAtomsReaderTheSystemRefusesFailsTheOpen) {
    // The child process leaves too few descriptors for the sanitizer runtime, so the check runs
    // only in plain builds.
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    const std::string path = testclips::clip("atoms-refused", testclips::smallOptions(4, 0));
    // Flushing stdio before fork stops buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 11 marks a descriptor limit that could not be set, which keeps it apart from
        // the three outcomes being tested.
        if (!descriptors::leaveSpare(1)) ::_exit(11);
        AVFormatContext* fmt = nullptr;
        // Exit 0 only when the open reports EMFILE and leaves the context null; 1 when it opened
        // anyway; 2 for any other error.
        const int opened = openRecordingInput(&fmt, path.c_str());
        ::_exit(opened == AVERROR(EMFILE) && !fmt ? 0 : opened >= 0 ? 1 : 2);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // A crash in the child shows up here as an abnormal exit, not as a status code.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: opened without its atoms; 2: another error";
}

TEST(UserDataAtoms, MissingFileFailsLikeFFmpeg) {
    AVFormatContext* fmt = nullptr;
    // A missing file must give a negative result and leave the context pointer null, just as a
    // failed plain open does.
    EXPECT_LT(openRecordingInput(&fmt, (testclips::tempDir() / "no-such-file.mp4").c_str()), 0);
    EXPECT_EQ(fmt, nullptr);
}

}  // namespace
