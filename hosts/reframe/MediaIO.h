// Picture and video input/output of the reframe program, through FFmpeg: decoding any picture or
// video into RGBA float frames, and writing RGBA float frames as a PNG picture or as an H.264 MP4
// (with the input's audio stream copied packet for packet).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct RgbaFrame {
    int width = 0, height = 0;
    std::vector<float> px;  // R, G, B, A per pixel, row by row, 0..1
};

// An opened input: its video stream's size, frame rate and frame count (0 when unknown).
class MediaInput {
public:
    ~MediaInput();
    static std::unique_ptr<MediaInput> Open(const std::string& path, std::string* error);
    int width() const { return width_; }
    int height() const { return height_; }
    double frameRate() const { return fps_; }
    int64_t frameCount() const { return frames_; }
    bool isPicture() const { return picture_; }
    bool hasAudio() const { return audioIndex_ >= 0; }

    struct Impl;

private:
    friend class VideoRoad;
    friend bool ReadFirstFrame(MediaInput& in, RgbaFrame* frame, std::string* error);
    MediaInput() = default;
    std::unique_ptr<Impl> impl_;
    int width_ = 0, height_ = 0;
    double fps_ = 25;
    int64_t frames_ = 0;
    bool picture_ = false;
    int audioIndex_ = -1;
};

// Reads the first frame of an input.
bool ReadFirstFrame(MediaInput& in, RgbaFrame* frame, std::string* error);
// Writes an 8-bit RGB PNG.
bool WritePng(const std::string& path, const RgbaFrame& frame, std::string* error);

// Decodes every frame of the input, hands it to `process` (which returns the frame to write, or
// false to stop with an error) and encodes the results as H.264 into an MP4 at `path`, copying the
// input's audio. `progress` is called after each frame with (frames done, frames expected or 0).
class VideoRoad {
public:
    using Process = std::function<bool(const RgbaFrame& in, RgbaFrame* out, std::string* error)>;
    using Progress = std::function<void(int64_t done, int64_t total)>;
    static bool Run(MediaInput& in, const std::string& path, int64_t maxFrames, const Process& process,
                    const Progress& progress, std::string* error);
};
