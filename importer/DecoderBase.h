// DecoderBase: the decoder of one stream of a recording, on a thread of its own.
//
// Each decoder opens the recording itself (openRecordingInput: FFmpeg plus the camera's
// user-data atoms), selects its stream (the first or second video stream, or the first audio
// stream; every other stream is discarded by the demuxer), opens the codec, and runs its
// subclass's decode loop (startDecoderFfmpeg) on a thread started by startDecoder and stopped by
// stopDecoder + threadJoin. `running` is atomic; stopDecoder clears it before it wakes the thread
// through the subclass's notify(), which takes the subclass's mutex, so a thread that is about to
// wait cannot miss the wake-up. When the loop ends by itself the decoder counts as not running
// and notify() wakes any caller waiting on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BlockDeque.h"
#include "PresentationOrderTable.h"

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

enum DecoderType : int32_t {
    DecoderTypeVideo0 = 0,  // first video stream
    DecoderTypeVideo1 = 1,  // second video stream
    DecoderTypeAudio = 2,   // first audio stream
};

class DecoderBase {
public:
    explicit DecoderBase(DecoderType type);
    virtual ~DecoderBase();
    DecoderBase(const DecoderBase&) = delete;
    DecoderBase& operator=(const DecoderBase&) = delete;

    // Opens the recording and the stream's codec, then reads the stream's properties. 0 or above
    // on success, negative on failure (the caller then deletes the decoder).
    virtual int32_t prepareDecoder(const char* path);
    // Restarts the frame queue and starts the thread; returns once the thread runs (or has
    // already finished). 0, or negative when the thread cannot be created or already exists.
    virtual int32_t startDecoder(const char* path);
    virtual void stopDecoder();
    virtual void threadJoin();
    virtual void getDecoderFormats() {}
    virtual void createFrames() {}
    virtual void destroyFrames() {}
    virtual int64_t getFrameCount() { return 0; }
    virtual int32_t startDecoderFfmpeg() = 0;
    virtual int32_t getAVMediaType() = 0;
    virtual int32_t findStreamIndex();
    virtual int32_t openCodecContext() = 0;
    virtual void notify() = 0;

    int32_t openDecoderFfmpeg(const char* path);
    bool isRunning() const { return running.load(); }
    // A read of the recording failed, or found it cut short or written over since it was opened
    // (see mp4::noteReadFailure): what this decoder hands out from then on is not the recording's,
    // and the requests it could not serve are answered as read failures, not as its end.
    bool hasReadFailed() const { return readFailed.load(); }
    // The recording, or the stream's decoder or sample tables, could not be opened for a reason
    // of the system's (see noteRefusedOpen): the stream is not missing from it.
    bool hasOpenFailed() const { return openFailed; }
    int32_t getStreamIndex() const { return streamIndex; }
    const PresentationOrderTable& getTimestampMap() const { return timestampMap; }

    // Frame queue to the worker (video: capacity 1; audio: none).
    std::unique_ptr<BlockDeque> blockDeque;

protected:
    void run();
    // One step of a decode loop that wants more input: reads the next packet and hands it to the
    // codec when it is of this decoder's stream (other streams' packets are dropped). At the end
    // of the input (or on a read error) the codec is sent the end signal and `flushSent` is set;
    // false then when the decoder has been stopped, so the loop gives up instead. A read error,
    // a packet read short, and an end that comes because the file has shrunk since it was opened
    // also set `readFailed` (the packet is not decoded). A send error is logged under `caller`,
    // the decode loop's own name.
    bool feedPacket(const char* caller);
    // Notes a decoding library's failure for want of memory, threads or descriptors
    // (thread/ThreadStart.h): the frames it costs are then answered as such, not as missing from
    // the recording.
    static void noteShortageOf(int avError);
    // Sets `readFailed` (and notes it for the process, once) with what failed, for the log.
    void noteReadFailure(const char* what, int avError);
    // A step of the open that failed for the system's refusal (refusedBySystem: noted as a
    // shortage) or a failed read of the file (failedRead: noted as one, with `what` for the log):
    // sets `openFailed`, since the stream is not missing from the recording. False, and nothing
    // noted, for another error (a codec this FFmpeg lacks, data it cannot parse).
    bool noteRefusedOpen(const char* what, int avError);

    std::unique_ptr<std::thread> thread;
    DecoderType decoderType;
    int32_t streamOrdinal;
    int32_t mediaType = -1;
    int32_t streamIndex = -1;
    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::atomic<bool> running{false};
    std::mutex mutex;
    bool flushSent = false;
    std::atomic<bool> readFailed{false};
    bool openFailed = false;
    int64_t openedBytes = -1;  // the file's size when it was opened (-1: unknown)
    // Rank in presentation order -> decode (and presentation) timestamp; video only.
    PresentationOrderTable timestampMap;

private:
    std::atomic<bool> threadStarted{false};
    bool stopRequested = false;  // under mutex: a stop before the thread ran keeps it from running
};

// FFmpeg's text for an error code.
std::string avErrorText(int code);
