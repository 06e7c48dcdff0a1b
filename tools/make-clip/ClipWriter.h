// make-clip's library: writes a synthetic dual-fisheye camera recording.
//
// Steps: render the scene panorama once; per frame render both lenses through the shared lens
// model (under the frame's camera rotation), keep the upper half turned by 180 degrees in the
// flat-view layout, stamp the frame-index block code, encode with x264
// (one stream per lens, or one stream with both lenses side by side), encode a stereo AAC test
// signal, and mux with FFmpeg's MP4 muxer (which puts the movie box last). Then our own box
// writer rewrites that movie box: it drops FFmpeg's user data, writes ours (product tag
// "encoder", the 'dbpm', 'dbpa', 'dbcm' atoms in the chosen form), adds the caller's metadata
// tracks (sample entries 'zvqa' / 'kpwe', samples in a media-data box of their own), and appends
// a top-level 'camd' or 'META' box holding a nested metadata-only container when asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DualFisheyeModel.h"

namespace makeclip {

enum class VideoLayout {
    TwoStreams,  // one H.264 stream per lens (lens 0 first)
    OneStream,   // one stream, lens 0 on the left half, lens 1 on the right half
};

// What a lens picture holds.
enum class LensFrame {
    Whole,      // the whole lens image, w x w (the 360-degree modes)
    UpperHalf,  // the flat-view modes: the upper half of the lens image turned by 180 degrees,
                // w x w/2, so that its (u, v) is the whole image's (1 - u, (1 - v) / 2)
};

enum class AtomForm {
    UserData,  // children of the movie's 'udta': 'dbpm'/'dbpa' as text records, 'dbcm' raw
    ItemList,  // items of 'udta'/'meta'/'ilst' with 'data' sub-boxes
};

struct MetadataSample {
    std::vector<uint8_t> bytes;
    uint32_t duration = 1;  // in the track's timescale
};

struct MetadataTrack {
    std::string sampleEntry = "zvqa";  // four characters: 'zvqa' or 'kpwe'
    uint32_t timescale = 1000;
    std::vector<MetadataSample> samples;
};

struct NestedContainer {
    std::string boxType = "camd";  // 'camd' or 'META'
    std::vector<MetadataTrack> tracks;
    // Raw payload instead of a generated container (for broken variants); used when not empty.
    std::vector<uint8_t> rawPayload;
};

struct ClipOptions {
    int lensWidth = 960;  // each lens is lensWidth x lensWidth
    int frameCount = 60;
    int frameRateNum = 30000, frameRateDen = 1001;
    int bFrames = 2;
    int gopLength = 30;
    VideoLayout layout = VideoLayout::TwoStreams;
    LensFrame lensFrame = LensFrame::Whole;
    bool audio = true;
    int sampleRate = 48000;
    int audioChannels = 2;
    std::string preset = "ultrafast";
    int crf = 18;
    int threads = 0;        // threads drawing the lens pictures; 0: all cores
    bool frameCode = true;  // stamp the frame index into every lens picture
    // Camera rotation of frame n (world = R * camera); identity when not set.
    std::function<lens::Mat3(int)> rotation;

    AtomForm atomForm = AtomForm::UserData;
    std::optional<std::vector<uint8_t>> dbpm = std::vector<uint8_t>{0, 0, 0, 0x15};
    std::optional<std::vector<uint8_t>> dbpa = std::vector<uint8_t>{0, 0, 0, 0};
    std::optional<std::vector<uint8_t>> dbcm = std::vector<uint8_t>{0, 0, 0, 0};
    std::optional<std::string> productTag = std::string("ZORV 360");  // container tag "encoder"
    // Bytes appended verbatim inside the movie's 'udta' (for broken-atom variants).
    std::vector<uint8_t> rawUserData;

    std::vector<MetadataTrack> metadataTracks;  // tracks of the file itself
    std::optional<NestedContainer> nested;      // top-level 'camd' / 'META' box

    // Called after each frame is encoded with (frames done, frame count); may be empty.
    std::function<void(int, int)> progress;
};

// Writes the recording to `path`. Returns true on success; otherwise false with a message.
bool writeClip(const std::string& path, const ClipOptions& options, std::string* error = nullptr);

// The audio test signal: sample `n` (from the start) of channel `ch`, in [-1, 1].
float audioTestSignal(int64_t n, int ch, int sampleRate);

// Builds a complete metadata-only MP4 container (what a 'camd'/'META' box carries).
std::vector<uint8_t> buildMetadataContainer(const std::vector<MetadataTrack>& tracks);

// Reads a sample file: a sequence of {32-bit big-endian length, bytes} records. False with why in
// *error ("No such file or directory", "it is a folder", "it ends inside sample 3") when it cannot.
bool readSampleFile(const std::string& path, std::vector<MetadataSample>& samples, uint32_t duration,
                    std::string* error = nullptr);

}  // namespace makeclip
