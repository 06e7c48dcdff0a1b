// Decoder of one stream of a recording on its own thread (see DecoderBase.h).
#include "DecoderBase.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cerrno>
#include <chrono>
#include <new>

#include "Mp4BoxReader.h"
#include "UserDataAtoms.h"
#include "log/log.h"
#include "thread/ThreadStart.h"

#define DLOG(level, fmt, ...) vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

std::string avErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

void DecoderBase::noteShortageOf(int avError) {
    if (refusedBySystem(avError)) platform::noteShortage(AVUNERROR(avError));
}

namespace {
// The error of a read of the file that failed under the demuxer (FFmpeg keeps it in the I/O
// context, and its demuxers may answer it as the end of the file or as damaged data), or 0.
int readErrorOf(const AVFormatContext* formatContext) {
    const AVIOContext* pb = formatContext ? formatContext->pb : nullptr;
    return pb && pb->error < 0 && pb->error != AVERROR_EOF ? pb->error : 0;
}
}  // namespace

bool DecoderBase::noteRefusedOpen(const char* what, int avError) {
    if (refusedBySystem(avError)) {
        openFailed = true;
        platform::noteShortage(AVUNERROR(avError));
        return true;
    }
    if (failedRead(avError)) {
        openFailed = true;
        noteReadFailure(what, avError);
        return true;
    }
    return false;
}

void DecoderBase::noteReadFailure(const char* what, int avError) {
    if (!readFailed.exchange(true)) {
        mp4::noteReadFailure();
        DLOG(8, "reading the recording failed: %s (%s)\n", what, avErrorText(avError).c_str());
    }
}

bool DecoderBase::feedPacket(const char* caller) {
    int ret = av_read_frame(formatContext, packet);
    noteShortageOf(ret);
    // A read that failed, or a packet read short, is no packet of the recording; nor is the end of
    // a file that has shrunk since it was opened its end.
    if (const int error = readErrorOf(formatContext); error != 0) {
        noteReadFailure("a read failed", error);
    } else if (ret == AVERROR_EOF && openedBytes > 0 && avio_size(formatContext->pb) >= 0 &&
               avio_size(formatContext->pb) < openedBytes) {
        noteReadFailure("the file is shorter than when it was opened", AVERROR(EIO));
    }
    if (readFailed && ret >= 0) {
        av_packet_unref(packet);
        ret = AVERROR(EIO);
    }
    if (ret < 0) {  // end of stream or read error: drain the codec
        if (!running) return false;
        avcodec_send_packet(codecContext, nullptr);
        flushSent = true;
        return true;
    }
    if (packet->stream_index != streamIndex) {
        av_packet_unref(packet);
        return true;
    }
    flushSent = false;
    ret = avcodec_send_packet(codecContext, packet);
    av_packet_unref(packet);
    noteShortageOf(ret);
    if (ret < 0)
        vlog(8, "[PLUGIN-IMPORT][%d][%s] Error submitting a packet for decoding (%s)\n", pano_log::gettid(), caller,
             avErrorText(ret).c_str());
    return true;
}

namespace {
const char* mediaTypeName(int type) {
    const char* name = av_get_media_type_string(static_cast<AVMediaType>(type));
    return name ? name : "unknown";
}
}  // namespace

DecoderBase::DecoderBase(DecoderType type) : decoderType(type), streamOrdinal(type == DecoderTypeVideo1 ? 1 : 0) {}

DecoderBase::~DecoderBase() {
    DLOG(40, "DecoderBase::~DecoderBase\n");
    avcodec_free_context(&codecContext);
    avformat_close_input(&formatContext);
    av_frame_free(&frame);
    av_packet_free(&packet);
    timestampMap.clear();
}

int32_t DecoderBase::prepareDecoder(const char* path) {
    DLOG(40, "DecoderBase::startDecoder\n");
    // The box walks of the open (the user-data atoms, the sample tables) note a failed read on
    // this thread.
    const uint64_t readFailuresBefore = mp4::readFailuresNotedOnThisThread();
    const int32_t ret = openDecoderFfmpeg(path);
    if (ret >= 0) getDecoderFormats();
    if (mp4::readFailuresNotedOnThisThread() != readFailuresBefore) {
        noteReadFailure("reading its index", AVERROR(EIO));
        return AVERROR(EIO);
    }
    return ret;
}

int32_t DecoderBase::openDecoderFfmpeg(const char* path) {
    DLOG(40, "DecoderBase::openDecoderFfmpeg\n");
    if (!path) {
        DLOG(8, "open input file is failed\n");
        return -2;
    }
    int ret = openRecordingInput(&formatContext, path);
    if (ret < 0) {
        DLOG(8, "Cannot open input file '%s'\n", path);
        noteRefusedOpen("opening it", ret);
        return ret;
    }
    openedBytes = formatContext->pb ? avio_size(formatContext->pb) : -1;
    mediaType = getAVMediaType();
    // The container's header names every stream's type, so the stream is chosen (and the others
    // discarded) before the probe: the probe then decodes the first pictures of this stream only,
    // not of every stream (three times over, once per decoder of a clip). A stream whose type only
    // the probe can tell leaves the choice until after it.
    bool typesKnown = true;
    for (unsigned i = 0; i < formatContext->nb_streams; ++i)
        if (formatContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_UNKNOWN) typesKnown = false;
    if (typesKnown) streamIndex = findStreamIndex();
    if (!typesKnown || streamIndex >= 0) {  // without the stream there is nothing to probe
        ret = avformat_find_stream_info(formatContext, nullptr);
        if (ret < 0) {
            DLOG(8, "Cannot find input stream information.\n");
            const int error = readErrorOf(formatContext);
            noteRefusedOpen("reading its streams", error != 0 ? error : ret);
            return ret;
        }
        if (!typesKnown) streamIndex = findStreamIndex();
    }
    // The demuxer takes an index it could not read to the end for the whole of it.
    if (const int error = readErrorOf(formatContext); error != 0) {
        noteReadFailure("reading its index", error);
        return error;
    }
    if (streamIndex < 0) {
        DLOG(24, "decoder open failed, dectype %d, streamIndex %d, mediaType %s\n", decoderType, streamIndex,
             mediaTypeName(mediaType));
        return -1;
    }
    if (const int opened = openCodecContext();
        opened < 0 || streamIndex >= static_cast<int32_t>(formatContext->nb_streams)) {
        DLOG(8, "Could not find %s stream in the input\n\n", mediaTypeName(mediaType));
        // Its frame threads refused are a shortage of memory or threads as well.
        noteRefusedOpen("opening its decoder and sample tables", opened == AVERROR(EAGAIN) ? AVERROR(ENOMEM) : opened);
        return -1;
    }
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!frame || !packet) {
        DLOG(8, "Could not allocate a frame or a packet\n\n");
        noteRefusedOpen("", AVERROR(ENOMEM));
        return -1;
    }
    DLOG(24, "decoder open success, dectype %d, streamIndex %d, mediaType %s\n", decoderType, streamIndex,
         mediaTypeName(mediaType));
    return 0;
}

int32_t DecoderBase::findStreamIndex() {
    if (!formatContext || formatContext->nb_streams == 0) return -1;
    int32_t found = -1;
    int32_t passed = 0;
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        if (formatContext->streams[i]->codecpar->codec_type != mediaType) continue;
        if (passed++ == streamOrdinal) {
            found = static_cast<int32_t>(i);
            break;
        }
    }
    for (unsigned i = 0; i < formatContext->nb_streams; ++i)
        if (static_cast<int32_t>(i) != found) formatContext->streams[i]->discard = AVDISCARD_ALL;
    return found;
}

int32_t DecoderBase::startDecoder(const char* path) {
    (void)path;
    if (thread) return -1;
    if (blockDeque) {
        blockDeque->start();
        blockDeque->flush();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = false;
    }
    threadStarted = false;
    // Started through platform::startThread, as every thread of the system is (a refusal is a
    // shortage, and tests refuse starts there); its holder is made first, so that a thread once
    // running always has one.
    int error = ENOMEM;
    std::unique_ptr<std::thread> started;
    try {
        started = std::make_unique<std::thread>();
    } catch (const std::bad_alloc&) {
    }
    const auto body = [this] { run(); };
    const bool began = started && platform::startThread(*started, body, &error);
    if (!began) {
        // The frames it would have decoded fail for want of a thread.
        platform::noteShortage(platform::isShortage(error) ? error : ENOMEM);
        DLOG(8, "DecoderBase::startDecoder cannot create the decoder thread\n");
        return -1;
    }
    thread = std::move(started);
    while (!threadStarted.load()) std::this_thread::sleep_for(std::chrono::microseconds(10));
    return 0;
}

void DecoderBase::run() {
    DLOG(40, "DecoderBase::run\n");
    bool go;
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = !stopRequested;
        running = go;
    }
    threadStarted = true;
    // Memory that runs short on this thread (`ulimit -v`) ends the decoding, as any failure of it
    // does, and is noted for the importer's answer: thrown out of the thread, it would end the
    // program with an abort, the outputs' temporaries left behind.
    try {
        if (go) startDecoderFfmpeg();
    } catch (const std::bad_alloc&) {
        platform::noteShortage();
        DLOG(8, "DecoderBase::run ran out of memory\n");
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    notify();
}

void DecoderBase::stopDecoder() {
    DLOG(40, "DecoderBase::stopDecoder stopDecoder\n");
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        stopRequested = true;
    }
    if (blockDeque) blockDeque->terminate();
    notify();
    DLOG(40, "DecoderBase::stopDecoder finish, running %d\n", running.load() ? 1 : 0);
}

void DecoderBase::threadJoin() {
    DLOG(40, "DecoderBase::threadJoin start\n");
    if (thread) {
        if (thread->joinable()) thread->join();
        thread.reset();
    }
    DLOG(40, "DecoderBase::threadJoin end\n");
}
