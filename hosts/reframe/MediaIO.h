// Picture and video input/output of the reframe program, through FFmpeg: decoding any picture or
// video straight into the host's RGBA float frames (YUV with the matrix and range its stream
// declares), and writing the effect's RGBA float frames as a PNG picture or as an H.264 MP4 in
// BT.709 at video range, declared so (with the input's audio, copied packet for packet where an
// MP4 holds its codec and encoded to AAC where not, and the input's frame times and durations
// kept, counted from its first frame).
//
// No whole picture is copied on the way: a decoded picture is converted into the frame memory the
// caller names (rows in parallel bands), and a rendered frame is read from the caller's frame
// memory a band of rows at a time into the encoder's picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DecodedPicture;

// Pixels in a host frame: R, G, B, A per pixel as 32-bit floats (16-bit floats when `half`),
// rows `rowBytes` apart, 0..1.
struct FramePixels {
    int width = 0, height = 0;
    uint8_t* data = nullptr;
    size_t rowBytes = 0;
    bool half = false;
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
    // The turn its video's display matrix asks a player to show it with, in degrees clockwise,
    // 0 to 360 (0 when it has none); the frames are read as they are stored.
    double rotationDegrees() const { return rotation_; }
    // The audio track an MP4 output takes and the other audio tracks it leaves out (an MP4 of the
    // program holds one, of the video's program in a transport stream of several), each named as
    // "#2 (pcm_s16le, mono, 48000 Hz)"; empty when there are none.
    const std::string& audioTaken() const { return audioTaken_; }
    const std::string& audioLeftOut() const { return audioLeftOut_; }
    // Where it takes none: whether audio tracks are there in other programs than the video's (a
    // transport stream's other channels). Else those it leaves out say no channels or sample
    // rate (a track of a transport stream's program table none of whose packets was found).
    bool otherProgramsSound() const { return otherProgramsSound_; }
    // Likewise the video track the program reads and the others it leaves out, each named as
    // "#1 (h264, 1920x960, 29.97 fps)"; a picture attached to the file (its cover) is none.
    const std::string& videoTaken() const { return videoTaken_; }
    const std::string& videoLeftOut() const { return videoLeftOut_; }
    // Where its video is interlaced (two fields of different moments in each frame), their order in
    // words ("top field first"), as the first frame decoded so far that its decoder flags as
    // interlaced says it. Empty while every frame has been progressive, whatever the stream
    // declares, but for MJPEG, whose decoder flags no frame: as its stream declares it.
    std::string fieldOrder() const;

    struct Impl;

private:
    friend class VideoRoad;
    friend bool ReadFirstPicture(MediaInput&, const std::function<bool(DecodedPicture&)>&, std::string*);
    MediaInput() = default;
    std::unique_ptr<Impl> impl_;
    int width_ = 0, height_ = 0;
    double fps_ = 25;
    int64_t frames_ = 0;
    bool picture_ = false;
    int audioIndex_ = -1;
    double rotation_ = 0;
    bool otherProgramsSound_ = false;
    std::string audioTaken_, audioLeftOut_, videoTaken_, videoLeftOut_;
};

// One decoded picture, valid until the next one is decoded or Release is called.
class DecodedPicture {
public:
    int width() const;
    int height() const;
    // Converts the picture into `dst` (which has the picture's size) as RGBA floats 0..1.
    bool WriteTo(const FramePixels& dst) const;
    // Gives the decoded picture's memory back once it is in the host's frame (a large picture is
    // then not held twice while the effect renders).
    void Release();

    struct Impl;
    explicit DecodedPicture(Impl* impl) : impl_(impl) {}

private:
    Impl* impl_;
};

// Reads the first picture of an input and hands it to `use`.
bool ReadFirstPicture(MediaInput& in, const std::function<bool(DecodedPicture&)>& use, std::string* error);

// Hands the input's picture (or first frame) to `process` and writes the frame it returns as an
// 8-bit RGB PNG at `path`. `process` returns the pixels to write (valid until it is called again or
// the road ends), or false with an error.
using ProcessPicture = std::function<bool(DecodedPicture& in, FramePixels* out, std::string* error)>;
bool PictureRoad(MediaInput& in, const std::string& path, const ProcessPicture& process, std::string* error);

// Decodes every frame of the input, hands it to `process` and encodes the results as H.264 into an
// MP4 at `path`, with the input's audio. Each frame keeps its input time (from the first frame's)
// and duration, so the output has the input's frame count, frame rate and duration; a run cut by
// `maxFrames` ends its audio with the last frame. Input whose container states a longer duration
// than its streams reach, or whose demuxer fails before the end, is refused as cut short.
// `progress` is called after each frame with (frames done, frames expected or 0). The frames are
// decoded ahead and encoded behind the one in `process` on threads of their own: the pixels
// `process` returns are read while it makes the next frame, and must stay as they are until it has
// been called twice more or Run has returned. `wholePicture`: the frames are the input's picture
// itself (turned at resolution Original), and the MP4 keeps the input's spherical video tags (a
// 360-degree video stays one) and its pixels' aspect ratio; a view is a flat picture of its own.
// `warning`, when given, gets what the output leaves out of the input (sound that cannot be read)
// after a run that succeeds; it stays as it is when nothing is left out.
class VideoRoad {
public:
    using Progress = std::function<void(int64_t done, int64_t total)>;
    static bool Run(MediaInput& in, const std::string& path, int64_t maxFrames, const ProcessPicture& process,
                    const Progress& progress, std::string* error, bool wholePicture = false,
                    std::string* warning = nullptr);
};

// Whether an MP4 (H.264 with 4:2:0 colour) can hold frames of this size (even sides, within
// FFmpeg's picture size limit); if not, *why says so, and what to do instead: another size, or,
// when the size is the input's own (`inputSize`, resolution Original), a PNG or a view.
bool Mp4TakesSize(int width, int height, std::string* why, bool inputSize = false);
