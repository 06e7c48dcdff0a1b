// Camera file reading: open, recognise the product, find the metadata tracks (in a nested
// container or in the file), and run every packet once through the product adapter.
//
// The nested container: the camera may store a complete metadata-only MP4 as the payload of a
// top-level 'camd' or 'META' box. The top-level boxes are walked from offset 0; the first such
// box whose payload opens as a container with a metadata track is read instead of the file's
// own tracks. The walk trusts no size: a box smaller than its header, or one that reaches past
// the end of the file, ends the walk; a payload is only allocated once it is known to lie
// inside the file. The payload is read into memory and served to the demuxer through a read
// and seek callback over those bytes (a container with two tracks interleaves its samples, so
// the demuxer must be able to seek back).
#include "VideoMetadataInformationExtractor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ProductAdapters.h"
#include "assemble.pb.h"
#include "importer/EarlyEnd.h"
#include "importer/Mp4BoxReader.h"
#include "importer/UserDataAtoms.h"
#include "log/log.h"
#include "mltmeta_ffmpeg.h"
#include "thread/ThreadStart.h"

namespace {

constexpr uint32_t kTagZvqa = MKTAG('z', 'v', 'q', 'a');
constexpr uint32_t kTagKpwe = MKTAG('k', 'p', 'w', 'e');
constexpr uint32_t kBoxCamd = MKTAG('c', 'a', 'm', 'd');
constexpr uint32_t kBoxMeta = MKTAG('M', 'E', 'T', 'A');
constexpr int kIOBufferBytes = 32 * 1024;

}  // namespace

struct VideoMetadataInformationExtractor::MemorySource {
    uint8_t* data = nullptr;  // av_malloc'ed payload, owned
    int64_t size = 0;
    int64_t pos = 0;

    ~MemorySource() { pfn_mltmeta_av_freep(&data); }

    static int read(void* opaque, uint8_t* buf, int bufSize) {
        auto* s = static_cast<MemorySource*>(opaque);
        const int64_t left = s->size - s->pos;
        if (left <= 0) return AVERROR_EOF;
        const int n = static_cast<int>(std::min<int64_t>(left, bufSize));
        std::memcpy(buf, s->data + s->pos, static_cast<size_t>(n));
        s->pos += n;
        return n;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* s = static_cast<MemorySource*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return s->size;
        int64_t target;
        switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = s->pos + offset;
            break;
        case SEEK_END:
            target = s->size + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (target < 0 || target > s->size) return AVERROR(EINVAL);
        s->pos = target;
        return target;
    }
};

VideoMetadataInformationExtractor::VideoMetadataInformationExtractor() = default;

VideoMetadataInformationExtractor::~VideoMetadataInformationExtractor() {
    // Every reading operation closes what it opened; this only guards against a caller that
    // opened by hand and never closed.
    if (_centralizedFormatContext || _centralizedIOContext || _formatContext) closeCentralizedStorageResource();
}

int VideoMetadataInformationExtractor::setVideoPath(const char* path) {
    _videoPath.clear();
    if (path) _videoPath = path;
    _isVideo = true;
    return 0;
}

int VideoMetadataInformationExtractor::setVideoPhotoIdentifier(const char* id) {
    _videoPath.clear();
    if (id) _videoPath = id;
    _isVideo = false;
    return 0;
}

std::string VideoMetadataInformationExtractor::getDeviceName() const { return _productKey; }

void VideoMetadataInformationExtractor::getBoxValue(AVFormatContext* ctx) {
    if (!ctx) return;
    const AVDictionaryEntry* e = pfn_mltmeta_av_dict_get(ctx->metadata, "dbpm", nullptr, AV_DICT_MATCH_CASE);
    if (e && e->value) _dbpm = static_cast<int32_t>(std::strtol(e->value, nullptr, 16));
    e = av_dict_get(ctx->metadata, "dbpa", nullptr, AV_DICT_MATCH_CASE);
    if (e && e->value) _dbpa = static_cast<int32_t>(std::strtol(e->value, nullptr, 16));
}

int VideoMetadataInformationExtractor::openFile() {
    // The table is filled by the reading operations; an open called on its own fills it too.
    mltmeta_ffmpeg_init();
    // Its reads take an end before the file's end for a failed read (a card's driver may answer
    // so), not for a recording whose camera data stops there.
    _formatContext = pfn_mltmeta_avformat_alloc_context();
    readEarlyEndsAsFailures(_formatContext);
    _lastResult = pfn_mltmeta_avformat_open_input(&_formatContext, _videoPath.c_str(), nullptr, nullptr);
    // The camera's own atoms ("dbpm", "dbpa", "dbcm") as container metadata.
    if (_lastResult >= 0) {
        if (const int atoms = addUserDataAtoms(_formatContext); refusedBySystem(atoms) || failedRead(atoms))
            _lastResult = atoms;
    }
    if (_lastResult < 0) {
        std::fprintf(stderr, "Could not open input file %s\n", _videoPath.c_str());
        // The recording was opened before this: the system's refusal now (no descriptor left, no
        // memory) or a failed open of the file (a card that fails, its permissions taken) is no
        // recording without camera data. Noted, the frames that needed it are answered with the
        // memory error or as a failed read.
        if (refusedBySystem(_lastResult)) platform::noteShortage(AVUNERROR(_lastResult));
        if (failedRead(_lastResult)) mp4::noteReadFailure();
        if (_formatContext) pfn_mltmeta_avformat_close_input(&_formatContext);
        _formatContext = nullptr;
        return -1;
    }
    return 0;
}

int VideoMetadataInformationExtractor::recogniseProduct(bool centralized) {
    getBoxValue(_formatContext);
    const AVDictionaryEntry* e =
        pfn_mltmeta_av_dict_get(_formatContext->metadata, "encoder", nullptr, AV_DICT_MATCH_CASE);
    if (!e || !e->value) {
        std::fprintf(stderr, "Failed to get prodoct type infomation\n");
        pfn_mltmeta_avformat_close_input(&_formatContext);
        _formatContext = nullptr;
        return -4;
    }
    _productKey = e->value;
    _productParser = assemble::factory.create(_productKey);
    if (!_productParser) {
        if (centralized)
            vlog(16, "[PLUGIN-IMPORT][%d][%s] product type couldn't recognize\n\n", pano_log::gettid(),
                 "openCentralizedStorageResource");
        else
            std::fprintf(stderr, "product type couldn't recognize\n");
        pfn_mltmeta_avformat_close_input(&_formatContext);
        _formatContext = nullptr;
        return -4;
    }
    return 0;
}

void VideoMetadataInformationExtractor::findMetadataTracks(AVFormatContext* ctx) {
    _metaTrackIndex[0] = _metaTrackIndex[1] = -1;
    int found = 0;
    for (unsigned i = 0; i < ctx->nb_streams && found < 2; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par && (par->codec_tag == kTagZvqa || par->codec_tag == kTagKpwe))
            _metaTrackIndex[found++] = static_cast<int32_t>(i);
    }
}

bool VideoMetadataInformationExtractor::tracksFound(int index, bool anyTrack) const {
    if (anyTrack) return _metaTrackIndex[0] >= 0 || _metaTrackIndex[1] >= 0;
    return (index == 0 || index == 1) && _metaTrackIndex[index] >= 0;
}

int VideoMetadataInformationExtractor::openResource(int index, bool anyTrack) {
    _metaTrackIndex[0] = _metaTrackIndex[1] = -1;
    _productKey = "NO_RECOGNIZE";
    if (openFile() < 0) return -1;
    if (int r = recogniseProduct(false); r < 0) return r;
    findMetadataTracks(_formatContext);
    if (!tracksFound(index, anyTrack)) {
        std::fprintf(stderr, "No metadata trak to be found\n");
        pfn_mltmeta_avformat_close_input(&_formatContext);
        _formatContext = nullptr;
        return -3;
    }
    return 0;
}

int VideoMetadataInformationExtractor::closeResource() {
    if (_formatContext) pfn_mltmeta_avformat_close_input(&_formatContext);
    _formatContext = nullptr;
    return 0;
}

void VideoMetadataInformationExtractor::releaseCentralized() {
    mltmeta_ffmpeg_init();
    if (_centralizedFormatContext) pfn_mltmeta_avformat_close_input(&_centralizedFormatContext);
    _centralizedFormatContext = nullptr;
    if (_centralizedIOContext) {
        pfn_mltmeta_av_freep(&_centralizedIOContext->buffer);
        pfn_mltmeta_avio_context_free(&_centralizedIOContext);
    }
    _centralizedIOContext = nullptr;
    _centralizedSource.reset();
}

int VideoMetadataInformationExtractor::closeCentralizedStorageResource() {
    releaseCentralized();
    return closeResource();
}

int VideoMetadataInformationExtractor::openCentralizedStorageResource(int index, bool anyTrack) {
    _metaTrackIndex[0] = _metaTrackIndex[1] = -1;
    _centralizedFormatContext = nullptr;
    _centralizedIOContext = nullptr;
    _centralizedSource.reset();
    if (openFile() < 0) return -1;
    if (int r = recogniseProduct(true); r < 0) return r;

    auto fail = [this] {
        releaseCentralized();
        closeResource();
        return -1;
    };

    AVIOContext* pb = _formatContext->pb;
    const int64_t fileSize = pb ? pfn_mltmeta_avio_size(pb) : -1;
    if (fileSize < 0 || pfn_mltmeta_avio_seek(pb, 0, SEEK_SET) < 0) return fail();

    bool found = false;
    while (!found) {
        const int64_t start = pfn_mltmeta_avio_seek(pb, 0, SEEK_CUR);
        if (start < 0 || start >= fileSize) break;
        const uint64_t left = static_cast<uint64_t>(fileSize - start);
        if (left < 8) break;  // no room for a box header
        const uint32_t size = pfn_mltmeta_avio_rb32(pb);
        const uint32_t type = pfn_mltmeta_avio_rl32(pb);
        uint64_t header = 8, total;
        if (size == 1) {
            if (left < 16) break;
            total = pfn_mltmeta_avio_rb64(pb);
            header = 16;
        } else if (size == 0) {
            total = left;  // runs to the end of the file
        } else {
            total = size;
        }
        // A box smaller than its own header would not advance the walk, and one that reaches
        // past the file cannot be read: both end the walk.
        if (total < header || total > left) break;
        const uint64_t payload = total - header;

        if (type != kBoxCamd && type != kBoxMeta) {
            if (payload && pfn_mltmeta_avio_skip(pb, static_cast<int64_t>(payload)) < 0) break;
            continue;
        }
        if (payload == 0) continue;
        if (payload > static_cast<uint64_t>(std::numeric_limits<int>::max())) return fail();

        auto source = std::make_unique<MemorySource>();
        source->data = static_cast<uint8_t*>(pfn_mltmeta_av_malloc(payload));
        if (!source->data) return fail();
        source->size = static_cast<int64_t>(payload);
        if (pfn_mltmeta_avio_read(pb, source->data, static_cast<int>(payload)) != static_cast<int>(payload))
            return fail();

        uint8_t* ioBuffer = static_cast<uint8_t*>(pfn_mltmeta_av_malloc(kIOBufferBytes));
        if (!ioBuffer) return fail();
        _centralizedSource = std::move(source);
        _centralizedIOContext = pfn_mltmeta_avio_alloc_context(ioBuffer, kIOBufferBytes, 0, _centralizedSource.get(),
                                                               &MemorySource::read, nullptr, &MemorySource::seek);
        if (!_centralizedIOContext) {
            pfn_mltmeta_av_freep(&ioBuffer);
            return fail();
        }
        _centralizedFormatContext = pfn_mltmeta_avformat_alloc_context();
        if (!_centralizedFormatContext) return fail();
        _centralizedFormatContext->pb = _centralizedIOContext;
        if (pfn_mltmeta_avformat_open_input(&_centralizedFormatContext, nullptr, nullptr, nullptr) < 0) {
            _centralizedFormatContext = nullptr;  // freed by the failed open
            return fail();
        }
        findMetadataTracks(_centralizedFormatContext);
        found = _metaTrackIndex[0] >= 0 || _metaTrackIndex[1] >= 0;
        if (!found) releaseCentralized();  // hold at most one nested container
    }

    if (!tracksFound(index, anyTrack)) {
        closeCentralizedStorageResource();
        return -1;
    }
    return 0;
}

void VideoMetadataInformationExtractor::packetLoop(AVFormatContext* ctx, ContainerVec& out, bool fileRoad) {
    AVPacket* pkt = pfn_mltmeta_av_packet_alloc();
    if (!pkt) return;
    for (;;) {
        const int r = pfn_mltmeta_av_read_frame(ctx, pkt);
        if (fileRoad) _lastResult = r;
        // A read of the file that failed (a card that fails to read; a packet read short with
        // it) ends the loop as the end does, but is noted: the samples after it are not missing
        // from the recording, they were not read.
        if (ctx->pb && ctx->pb->error < 0 && ctx->pb->error != AVERROR_EOF) {
            mp4::noteReadFailure();
            if (r >= 0) pfn_mltmeta_av_packet_unref(pkt);
            break;
        }
        if (r < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (_metaTrackIndex[k] >= 0 && _metaTrackIndex[k] == pkt->stream_index &&
                static_cast<size_t>(k) < out.size() && out[k] && _productParser)
                _productParser->ConvertToAssemble(*out[k], pkt->data, pkt->size);
        }
        pfn_mltmeta_av_packet_unref(pkt);
    }
    pfn_mltmeta_av_packet_free(&pkt);
}

VideoMetadataInformationExtractor::ContainerVec VideoMetadataInformationExtractor::readTrackContainers(
    AVFormatContext* ctx, bool fileRoad) {
    ContainerVec mine;
    for (int k = 0; k < 2; ++k)
        if (_metaTrackIndex[k] >= 0) mine.push_back(std::make_shared<assemble::ProductMeta>());
    packetLoop(ctx, mine, fileRoad);
    return mine;
}

int VideoMetadataInformationExtractor::getMetadataFromCentralizedStorage(ContainerVec& out) {
    mltmeta_ffmpeg_init();
    if (openCentralizedStorageResource(0, true) != 0) return -1;
    ContainerVec mine = readTrackContainers(_centralizedFormatContext, false);
    closeCentralizedStorageResource();
    out.insert(out.end(), mine.begin(), mine.end());
    return 0;
}

void VideoMetadataInformationExtractor::getMetadata(ContainerVec& out) {
    mltmeta_ffmpeg_init();
    const size_t before = out.size();
    if (getMetadataFromCentralizedStorage(out) == 0 && out.size() > before && out[before]->ByteSizeLong() != 0) return;
    // The nested container gave nothing usable: forget its (empty) containers so that the
    // file's track k lands in container k of this read and nothing is mixed.
    out.resize(before);
    if (openResource(0, true) != 0) return;
    ContainerVec mine = readTrackContainers(_formatContext, true);
    closeResource();
    out.insert(out.end(), mine.begin(), mine.end());
}

// ---- single-container variants --------------------------------------------------------------

int VideoMetadataInformationExtractor::getMetadataFromCentralizedStorage(Container& out, int index) {
    mltmeta_ffmpeg_init();
    if (index != 0 && index != 1) return -1;
    if (openCentralizedStorageResource(index, false) != 0) return -1;
    AVPacket* pkt = pfn_mltmeta_av_packet_alloc();
    while (pkt && pfn_mltmeta_av_read_frame(_centralizedFormatContext, pkt) >= 0) {
        if (pkt->stream_index == _metaTrackIndex[index]) _productParser->ConvertToAssemble(out, pkt->data, pkt->size);
        pfn_mltmeta_av_packet_unref(pkt);
    }
    pfn_mltmeta_av_packet_free(&pkt);
    closeCentralizedStorageResource();
    return 0;
}

void VideoMetadataInformationExtractor::getMetadata(Container& out) {
    mltmeta_ffmpeg_init();
    if (getMetadataFromCentralizedStorage(out, 0) == 0 && out.ByteSizeLong() != 0) return;
    if (openResource(0, false) != 0) return;
    AVPacket* pkt = pfn_mltmeta_av_packet_alloc();
    while (pkt && (_lastResult = pfn_mltmeta_av_read_frame(_formatContext, pkt)) >= 0) {
        if (pkt->stream_index == _metaTrackIndex[0] && _productParser)
            _productParser->ConvertToAssemble(out, pkt->data, pkt->size);
        pfn_mltmeta_av_packet_unref(pkt);
    }
    pfn_mltmeta_av_packet_free(&pkt);
    closeResource();
}

void VideoMetadataInformationExtractor::getMetadataFromSerialProtoVec(Container& out, std::vector<std::string>& samples,
                                                                      std::string& productKey) {
    std::unique_ptr<assemble::BaseProductMeta> parser = assemble::factory.create(productKey);
    if (!parser) {
        std::fprintf(stderr, "can't recognize device type\n");
        return;
    }
    for (const std::string& s : samples) {
        if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max())) continue;
        parser->ConvertToAssemble(out, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
    }
}
