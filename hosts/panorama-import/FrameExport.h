// Export of the importer's frames: an MP4 file through FFmpeg's encoders (H.264 with libx264,
// MPEG-4 part 2 when libx264 is missing; AAC audio), or one PNG file per frame.
//
// The frames are the host frames the importer hands out: planar 4:2:0 8-bit pictures whose pixel
// format names the YUV matrix (601 or 709) and range (video or full). The MP4 carries them as
// they are, tagged with that matrix and range; PNG frames are converted to RGB with the same
// matrix and range. An odd picture width or height loses its last column or row in the MP4
// (4:2:0 encoders need even sizes); PNG frames keep the full picture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ImporterHost.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Writes the host frames and the audio to an MP4 file. Audio goes in chunks of any size; video
// and audio are interleaved by the caller (audio up to the end of each video frame).
//
// Encoding runs on a thread of its own, so that the caller can fetch the next frame meanwhile; the
// thread also opens the encoders and writes the file's header, while the caller fetches the first
// frame (open checks everything else, and opens the file). writeVideo copies the frame, or borrows
// it until the encoder has taken it, and queues it (at most kFramesInFlight frames wait; the
// caller waits beyond that), writeAudio queues a copy of its samples, and the thread encodes and
// muxes the queue in the order given. A failure on that thread is reported by the next call.
class Mp4Export {
public:
    Mp4Export();
    ~Mp4Export();
    Mp4Export(const Mp4Export&) = delete;
    Mp4Export& operator=(const Mp4Export&) = delete;

    // Opens the file and starts the encoding thread, which opens the encoders (a failure there is
    // reported by the next call). channels 0: no audio stream. False with a reason in error.
    bool open(const std::string& path, int width, int height, int rateNum, int rateDen, PrPixelFormat format,
              int channels, int sampleRate, std::string& error);
    // Before open: the video is a 360-degree equirectangular picture, and the MP4 says so as
    // cameras write it (the spherical video boxes players and sites read).
    void markEquirectangular() { equirectangular_ = true; }
    // Encodes the next video frame (frames are numbered in the order given).
    bool writeVideo(const HostFrame& frame, std::string& error);
    // The same without a copy: the encoder reads the frame's own planes, and release is called once
    // it no longer needs them (on the encoding thread, or on the caller's when the frame is not
    // taken); the frame must stay untouched until then. release is always called exactly once.
    bool writeVideo(const HostFrame& frame, std::function<void()> release, std::string& error);
    // Encodes count sample frames of every channel (planar float).
    bool writeAudio(float* const* planes, int count, std::string& error);
    // Flushes the encoders and writes the trailer. False with a reason in error.
    bool finish(std::string& error);
    const char* videoEncoderName() const;

private:
    // Four: x264 now and then stalls for a frame time or more (its frame threads wait for one
    // another); the queue takes up the renderer's frames meanwhile instead of holding the render
    // thread. Each frame waiting costs one picture (11 MB at 3840 x 1920).
    static constexpr size_t kFramesInFlight = 4;
    // One queued piece of work: a video frame (owned) or a chunk of audio samples.
    struct Item {
        AVFrame* video = nullptr;
        bool borrowed = false;  // video points at a caller's planes: freed, not reused
        std::vector<std::vector<float>> audio;
    };
    // The picture every video frame has (fixed by open; read without the encoder's context).
    struct Picture {
        int width = 0, height = 0;
        int range = 0, colorspace = 0;  // AVColorRange, AVColorSpace
    };
    bool startEncoders(std::string& error);  // on the thread, first: encoders open, header
    bool encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame, std::string& error);
    bool flushAudio(bool final, std::string& error);
    bool encodeAudio(const std::vector<std::vector<float>>& planes, std::string& error);
    bool enqueue(Item item, std::string& error);
    // Waits for room in the queue; false (with the thread's failure) when encoding has failed.
    bool waitForRoom(AVFrame** spare, std::string& error);
    bool videoOpen(const HostFrame& frame, std::string& error) const;
    bool drain(std::string& error);  // waits until the thread has done everything queued
    void stopWorker();
    void work();

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::vector<AVFrame*> spareFrames_;  // encoded frames for reuse
    size_t framesOut_ = 0;               // frames queued or being encoded
    bool busy_ = false;                  // the thread is working on an item
    bool stop_ = false;
    std::string workerError_;  // first failure on the thread (empty: none)
    std::string path_;         // the file written, named in every message about it

    AVFormatContext* format_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    AVFrame* audioFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    Picture picture_;
    int64_t videoPts_ = 0;
    int64_t audioPts_ = 0;
    int channels_ = 0;
    int audioFill_ = 0;  // samples waiting in audioFrame_
    bool headerWritten_ = false;
    bool equirectangular_ = false;
    bool finished_ = false;
};

// Writes one host frame as an 8-bit RGB PNG file (the panorama is opaque: no alpha). False with a
// reason in error.
bool writeHostFramePng(const HostFrame& frame, const std::string& path, std::string& error);

// Converts one host frame to packed RGB (3 bytes per pixel, rows of width * 3 bytes) with the
// frame's matrix and range. False when the frame cannot be converted.
bool hostFrameToRgb(const HostFrame& frame, std::vector<uint8_t>& rgb);
