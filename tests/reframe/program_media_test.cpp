// What the `reframe` program writes, measured from outside with ffprobe and ffmpeg: a video keeps
// every frame with the input's frame rate, times and duration; sizes the H.264 encoder cannot take
// are refused before anything is written; picture values come out as they went in; a YUV video's
// colours come out as a player shows them, whatever matrix and range it was written in; the MP4
// starts at the first frame with its audio in sync, also where an MPEG-TS's clock jumps (recordings
// joined end to end keep every frame and each flash's beep with its picture, and so does a
// fragmented MP4 from its first flash on), and audio encoded to
// AAC keeps all its sound at its times whatever its channels and rate; sound that cannot be read is
// named; input cut short or damaged is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/adler32.h>
#include <libavutil/crc.h>
#include <libavutil/spherical.h>
}

namespace {

const std::string kProgram = PANO_BUILD_DIR "/bin/reframe";
const std::string kDir = PANO_BUILD_DIR "/tests/reframe_media/" + std::to_string(getpid());

using Result = programrun::ProgramRun;

Result RunReframe(const std::string& args) { return programrun::run(kDir, kProgram, args); }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ffprobe's view of a file's streams: "key=value" lines of the first video or audio stream.
std::map<std::string, std::string> Probe(const std::string& path, const char* stream, bool countFrames) {
    const std::string out = programrun::capture(
        std::string("ffprobe -v error -select_streams ") + stream + (countFrames ? " -count_frames" : "") +
        " -show_entries stream=nb_read_frames,avg_frame_rate,r_frame_rate,duration,"
        "width,height -of default=noprint_wrappers=1 " +
        path);
    std::map<std::string, std::string> m;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return m;
}

class ReframeMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::system(("mkdir -p " + kDir).c_str());
        haveFfmpeg = std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") == 0 &&
                     std::system("ffprobe -hide_banner -loglevel error -version >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + kDir).c_str()); }
    void SetUp() override {
        if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg or ffprobe command";
    }
    static bool haveFfmpeg;
};
bool ReframeMedia::haveFfmpeg = false;

TEST_F(ReframeMedia, VideoKeepsEveryFrameWithTheInputsRateAndDuration) {
    struct Case {
        const char* name;
        const char* rate;
        int frames;
        const char* codec;  // encoder options of the input
        bool audio;
    };
    const Case cases[] = {
        {"thirty", "30", 60, "-c:v libx264", true},                   // 2.000 s, B-frames, with audio
        {"film", "24", 23, "-c:v libx264 -bf 2", false},              // an odd frame count
        {"ntsc", "30000/1001", 31, "-c:v libx264", false},            // a rate that is not whole
        {"pal", "25", 17, "-c:v mpeg4 -bf 0", false},                 // no B-frames, another codec
        {"ntscaudio", "30000/1001", 60, "-c:v libx264 -bf 3", true},  // the 2.002 s of 60 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name + ".mp4", out = kDir + "/" + c.name + "_view.mp4";
        const std::string audio = c.audio ? " -f lavfi -i sine=f=440:sample_rate=48000 -c:a aac -shortest" : "";
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=" +
                               std::string(c.rate) + audio + " -frames:v " + std::to_string(c.frames) + " " + c.codec +
                               " -pix_fmt yuv420p " + in)
                                  .c_str()),
                  0);
        const Result r = RunReframe(in + " -o " + out + " --resolution 3 --sequence 96x96");
        ASSERT_EQ(r.status, 0) << r.err;
        auto source = Probe(in, "v:0", true), view = Probe(out, "v:0", true);
        EXPECT_EQ(view["nb_read_frames"], std::to_string(c.frames));
        EXPECT_EQ(view["nb_read_frames"], source["nb_read_frames"]);
        EXPECT_EQ(view["avg_frame_rate"], source["avg_frame_rate"]);
        EXPECT_EQ(view["r_frame_rate"], source["r_frame_rate"]);
        EXPECT_EQ(view["duration"], source["duration"]);
        EXPECT_EQ(view["width"] + "x" + view["height"], "96x96");
        if (c.audio) {
            EXPECT_EQ(Probe(out, "a:0", false)["duration"], Probe(in, "a:0", false)["duration"]);
        }
    }
}

TEST_F(ReframeMedia, SizesTheEncoderCannotTakeAreRefusedUpFront) {
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=25 -frames:v 3 "
                           "-c:v libx264 -pix_fmt yuv420p " +
                           kDir + "/even.mp4")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128 -vf scale=199:99 "
                           "-frames:v 1 " +
                           kDir + "/odd.png")
                              .c_str()),
              0);
    struct Case {
        std::string args, suggestion, notSuggested;
    };
    const Case refused[] = {
        {kDir + "/even.mp4 --custom 3x5", "4x6", ""},
        {kDir + "/even.mp4 --custom 1x1", "2x2", ""},
        {kDir + "/even.mp4 --resolution 1 --sequence 321x180", "322x180", ""},
        // Original keeps the picture's own odd size, which no option changes: a PNG or a view.
        {kDir + "/odd.png --resolution 11", "write a .png, or choose a view", "200x100"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args);
        const std::string out = kDir + "/refused.mp4";
        std::remove(out.c_str());
        const Result r = RunReframe(c.args + " -o " + out);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("even"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.suggestion), std::string::npos) << r.err;
        if (!c.notSuggested.empty()) {
            EXPECT_EQ(r.err.find(c.notSuggested), std::string::npos) << r.err;
        }
        EXPECT_FALSE(Exists(out));
    }
    // An even custom size is made exactly, and a picture keeps its odd size in a PNG.
    Result r = RunReframe(kDir + "/even.mp4 -o " + kDir + "/small.mp4 --custom 4x6");
    ASSERT_EQ(r.status, 0) << r.err;
    auto small = Probe(kDir + "/small.mp4", "v:0", false);
    EXPECT_EQ(small["width"] + "x" + small["height"], "4x6");
    for (const char* resolution : {"", " --resolution 11"}) {
        r = RunReframe(kDir + "/odd.png -o " + kDir + "/odd_view.png" + resolution);
        ASSERT_EQ(r.status, 0) << r.err;
        auto odd = Probe(kDir + "/odd_view.png", "v:0", false);
        EXPECT_EQ(odd["width"] + "x" + odd["height"], "199x99") << resolution;
    }
}

// A flat colour stays that colour through any view: each 8-bit value v goes in as v / 255 and
// comes out as round(255 x), whatever the picture's layout and the frames' precision.
TEST_F(ReframeMedia, FlatColourComesOutWithItsExactValues) {
    const int w = 256, h = 128;
    struct Case {
        const char* layout;
        std::vector<uint8_t> pixel;  // one pixel's bytes in that layout
    };
    const Case cases[] = {
        {"rgb24", {200, 100, 50}},
        {"rgba", {200, 100, 50, 255}},
        {"rgb48be", {200, 200, 100, 100, 50, 50}},  // v * 257, the 16-bit value of v / 255
    };
    for (const Case& c : cases) {
        const std::string raw = kDir + "/" + c.layout + ".raw", png = kDir + "/" + c.layout + ".png";
        {
            std::ofstream f(raw, std::ios::binary);
            for (int i = 0; i < w * h; ++i) f.write(reinterpret_cast<const char*>(c.pixel.data()), c.pixel.size());
        }
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + std::string(c.layout) +
                               " -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " + raw + " -pix_fmt " +
                               c.layout + " " + png)
                                  .c_str()),
                  0);
        for (const char* options : {"--resolution 1 --sequence 64x36 --pan 40 --tilt 20", "--resolution 11",
                                    "--resolution 1 --sequence 64x36 --half"}) {
            SCOPED_TRACE(std::string(c.layout) + " " + options);
            const std::string out = kDir + "/flat_view.png";
            const Result r = RunReframe(png + " -o " + out + " " + options);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string px =
                programrun::capture("ffmpeg -hide_banner -loglevel error -i " + out + " -f rawvideo -pix_fmt rgb24 -");
            ASSERT_FALSE(px.empty());
            ASSERT_EQ(px.size() % 3, 0u);
            size_t wrong = 0;
            for (size_t i = 0; i < px.size(); i += 3)
                wrong += static_cast<uint8_t>(px[i]) != 200 || static_cast<uint8_t>(px[i + 1]) != 100 ||
                         static_cast<uint8_t>(px[i + 2]) != 50;
            EXPECT_EQ(wrong, 0u) << "of " << px.size() / 3;
        }
    }
}

// The first frame of a file as FFmpeg decodes it for a player (honouring the stream's tags), as
// RGB bytes.
std::string Rgb(const std::string& path) {
    return programrun::capture("ffmpeg -hide_banner -loglevel error -i " + path +
                               " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

// Flat colour patches whose RGB values are known on paper go into videos of each matrix and range
// (FFmpeg's converter writes the YUV, the stream is tagged or, for the rule by size, not), and
// come back out of reframe at Original, unturned, both as a PNG and as an MP4 decoded by FFmpeg.
// A matrix or range read or written wrong moves these colours by 10 to 40 levels.
TEST_F(ReframeMedia, ColoursOfEveryMatrixAndRangeComeOutAsAPlayerShowsThem) {
    struct Patch {
        int r, g, b;
    };
    const Patch patches[] = {{230, 30, 30},  {30, 200, 40},  {20, 40, 220},   {128, 128, 128},
                             {240, 220, 40}, {40, 210, 220}, {250, 250, 250}, {10, 10, 10}};
    struct Case {
        const char* name;
        int w, h;
        const char* scale;  // the converter's matrix and range
        const char* tags;   // the stream's declaration
        bool tagged;        // FFmpeg's decode of the input shows the paper colours too
    };
    const Case cases[] = {
        {"bt709", 512, 256, "out_color_matrix=bt709:out_range=tv",
         "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv", true},
        {"bt709full", 512, 256, "out_color_matrix=bt709:out_range=pc",
         "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range pc", true},
        {"bt601", 512, 256, "out_color_matrix=bt601:out_range=tv", "-colorspace smpte170m -color_range tv", true},
        {"bt601full", 512, 256, "out_color_matrix=bt601:out_range=pc", "-colorspace bt470bg -color_range pc", true},
        // No declaration: BT.601 below HD, BT.709 from it on.
        {"untaggedsd", 512, 256, "out_color_matrix=bt601:out_range=tv", "", false},
        {"untaggedhd", 1280, 720, "out_color_matrix=bt709:out_range=tv", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight patches side by side, each an eighth of the width.
        const int pw = c.w / 8;
        std::string raw;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const Patch& p = patches[x / pw];
                raw += static_cast<char>(p.r);
                raw += static_cast<char>(p.g);
                raw += static_cast<char>(p.b);
            }
        const std::string rawPath = kDir + "/patches.raw", in = kDir + "/" + c.name + ".mp4";
        std::ofstream(rawPath, std::ios::binary) << raw;
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " + size +
                               " -r 25 -i " + rawPath + " -frames:v 2 -vf scale=" + c.scale +
                               ",format=yuv420p -c:v libx264 -qp 0 " + c.tags + " " + in)
                                  .c_str()),
                  0);
        // Each patch's middle, away from the chroma's edges, within `tolerance` of the paper.
        auto patchesOff = [&](const std::string& px, int tolerance) {
            std::string off;
            if (px.size() != raw.size()) return std::string("a picture of ") + std::to_string(px.size()) + " bytes";
            for (int k = 0; k < 8; ++k)
                for (int y = c.h / 2 - 4; y < c.h / 2 + 4; ++y)
                    for (int x = k * pw + pw / 2 - 4; x < k * pw + pw / 2 + 4; ++x) {
                        const size_t i = (static_cast<size_t>(y) * c.w + x) * 3;
                        const int got[3] = {static_cast<uint8_t>(px[i]), static_cast<uint8_t>(px[i + 1]),
                                            static_cast<uint8_t>(px[i + 2])};
                        const int want[3] = {patches[k].r, patches[k].g, patches[k].b};
                        bool bad = false;
                        for (int ch = 0; ch < 3; ++ch) bad |= std::abs(got[ch] - want[ch]) > tolerance;
                        if (bad && off.empty())
                            off = "patch " + std::to_string(k) + ": " + std::to_string(got[0]) + "," +
                                  std::to_string(got[1]) + "," + std::to_string(got[2]) + " for " +
                                  std::to_string(want[0]) + "," + std::to_string(want[1]) + "," +
                                  std::to_string(want[2]);
                    }
            return off;
        };
        if (c.tagged) {
            ASSERT_EQ(patchesOff(Rgb(in), 3), "") << "the input itself";
        }
        const std::string png = kDir + "/colours.png", mp4 = kDir + "/colours.mp4";
        Result r = RunReframe(in + " --resolution 11 -o " + png);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(patchesOff(Rgb(png), 3), "") << "PNG";
        r = RunReframe(in + " --resolution 11 -o " + mp4);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(patchesOff(Rgb(mp4), 4), "") << "MP4";
        // The MP4 declares what it was written in: range, matrix and primaries.
        EXPECT_EQ(programrun::capture("ffprobe -v error -select_streams v:0 -show_entries "
                                      "stream=color_range,color_space,color_primaries -of csv=p=0 " +
                                      mp4),
                  "tv,bt709,bt709\n");
    }
}

// Every frame of a full-range or 4:4:4 video comes out in the colour a player shows: the way phones
// and 360 cameras record (full-range BT.709 H.264, which FFmpeg decodes into a YUVJ layout) and
// the 4:4:4 layouts of editing codecs, 8 to 12 bits. A flat colour whose RGB is known on paper is
// written with each stream's declared matrix and range; each pixel of each frame of the MP4 must
// show it. A band read with another matrix (BT.601 shows 61,227,55 for
// 51,204,51) or range moves it by 10 levels or more; frames after the first must be right too.
TEST_F(ReframeMedia, EveryFrameOfFullRangeAnd444VideoShowsItsColours) {
    struct Case {
        const char* name;
        const char* layout;  // written by FFmpeg's converter
        const char* range;   // tv or pc
        const char* codec;   // and container, by the file name's extension
    };
    const Case cases[] = {
        {"yuvj420p.mp4", "yuvj420p", "pc", "-c:v libx264"},
        {"fullrange420.mp4", "yuv420p", "pc", "-c:v libx264"},  // decoded as yuvj420p
        {"yuv444p.mp4", "yuv444p", "tv", "-c:v libx264"},
        {"yuvj444p.mp4", "yuvj444p", "pc", "-c:v libx264"},
        {"prores4444.mov", "yuva444p10le", "tv", "-c:v prores_ks -profile:v 4444"},
        {"hevc444_12.mp4", "yuv444p12le", "tv", "-c:v libx265 -x265-params log-level=error"},
        {"vp9_444full.webm", "yuv444p", "pc", "-c:v libvpx-vp9"},
    };
    const int w = 512, h = 256, frames = 6;  // several bands of rows in each frame
    const int want[3] = {51, 204, 51};
    // Pixels of `px` (frames of w x h RGB) off the paper colour by more than `tolerance`.
    auto offPaper = [&](const std::string& px, int expectFrames, int tolerance) {
        if (px.size() != static_cast<size_t>(w) * h * 3 * expectFrames)
            return std::string("a decode of ") + std::to_string(px.size()) + " bytes";
        size_t wrong = 0;
        std::string first;
        for (size_t i = 0; i < px.size(); i += 3) {
            bool bad = false;
            for (int c = 0; c < 3; ++c) bad |= std::abs(static_cast<uint8_t>(px[i + c]) - want[c]) > tolerance;
            if (bad && first.empty()) {
                const size_t pixel = i / 3;
                first = "frame " + std::to_string(pixel / (w * h)) + " row " + std::to_string(pixel % (w * h) / w) +
                        ": " + std::to_string(static_cast<uint8_t>(px[i])) + "," +
                        std::to_string(static_cast<uint8_t>(px[i + 1])) + "," +
                        std::to_string(static_cast<uint8_t>(px[i + 2]));
            }
            wrong += bad;
        }
        return wrong ? std::to_string(wrong) + " pixels, first " + first : std::string();
    };
    auto decode = [](const std::string& path) {
        return programrun::capture("ffmpeg -hide_banner -loglevel error -i " + path + " -f rawvideo -pix_fmt rgb24 -");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name, mp4 = kDir + "/fullrange_view.mp4";
        const std::string range = c.range;
        ASSERT_EQ(
            std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x33CC33:s=" + std::to_string(w) +
                         "x" + std::to_string(h) + ":r=25 -frames:v " + std::to_string(frames) +
                         " -vf scale=out_color_matrix=bt709:out_range=" + range + ",format=" + c.layout +
                         ",setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=" + range + " " +
                         c.codec + " " + in)
                            .c_str()),
            0);
        ASSERT_EQ(offPaper(decode(in), frames, 3), "") << "the input itself";
        const Result r = RunReframe(in + " --resolution 11 -o " + mp4);
        ASSERT_EQ(r.status, 0) << r.err;
        // The MP4's lossy encode into video range moves a flat colour by up to 5 levels here.
        EXPECT_EQ(offPaper(decode(mp4), frames, 6), "") << "MP4";
    }
}

// How far an 8-bit PNG's value may be from the exact level on paper: rounded to the nearest, after
// the effect drew the picture through a half-float one (an eighth of a level at most).
constexpr double kRounded = 0.5 + 0.125;

// Every frame of a lossless grey (luma-only) video comes out with its levels in the range it
// declares: video range's 16 and 235 (64 and 940 in 10 bits) as black and white, 0 and 255 in a
// PNG, 16 and 235 in the MP4's luma; grey that declares no range is full range, as a greyscale
// picture's levels are. Read as full range, video-range black and white come out 16 and 235 in a
// PNG and 30 and 218 in the MP4.
TEST_F(ReframeMedia, GreyVideoComesOutInTheRangeItDeclares) {
    const int w = 64, h = 32, frames = 3;
    // The top half black on the left and white on the right, the bottom a ramp over every level.
    auto level = [&](int x, int y, int bits) {
        const int scale = 1 << (bits - 8);
        if (y < h / 2) return (x < w / 2 ? 16 : 235) * scale;
        return ((y - h / 2) * w + x) >> (10 - bits);  // 16 rows of 64: 1024 samples
    };
    struct Case {
        const char* name;
        int bits;
        const char* encode;
        bool videoRange;
    };
    const Case cases[] = {
        {"ffv1gray.mkv", 8, "-c:v ffv1 -color_range tv", true},
        {"ffv1gray10.mkv", 10, "-c:v ffv1 -color_range tv", true},
        {"hevc400.mp4", 8, "-c:v libx265 -x265-params lossless=1:log-level=error -color_range tv", true},
        {"hevc400_10.mp4", 10, "-c:v libx265 -x265-params lossless=1:log-level=error -color_range tv", true},
        {"ffv1grayfull.mkv", 8, "-c:v ffv1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string layout = c.bits > 8 ? "gray10le" : "gray";
        std::string raw;
        for (int f = 0; f < frames; ++f)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int v = level(x, y, c.bits);
                    raw += static_cast<char>(v & 0xff);
                    if (c.bits > 8) raw += static_cast<char>(v >> 8);
                }
        const std::string rawPath = kDir + "/grey.raw", in = kDir + "/" + c.name;
        std::ofstream(rawPath, std::ios::binary) << raw;
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + layout +
                               " -s 64x32 -r 25 -i " + rawPath + " " + c.encode + " " + in)
                                  .c_str()),
                  0);
        ASSERT_TRUE(programrun::capture("ffmpeg -hide_banner -loglevel error -i " + in + " -f rawvideo -pix_fmt " +
                                        layout + " -") == raw)
            << "the input is not lossless";
        // The level on paper of a sample, as 0..1.
        const double top = (1 << c.bits) - 1, scale = 1 << (c.bits - 8);
        auto paper = [&](int x, int y) {
            const double v = level(x, y, c.bits);
            return std::clamp(c.videoRange ? (v - 16 * scale) / (219 * scale) : v / top, 0.0, 1.0);
        };
        const std::string png = kDir + "/grey_view.png", mp4 = kDir + "/grey_view.mp4";
        Result r = RunReframe(in + " --resolution 11 -o " + png);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string px = Rgb(png);
        ASSERT_EQ(px.size(), static_cast<size_t>(w) * h * 3);
        std::string wrong;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const int got = static_cast<uint8_t>(px[(static_cast<size_t>(y) * w + x) * 3 + ch]);
                    if (std::abs(got - 255 * paper(x, y)) > kRounded && wrong.empty())
                        wrong = "(" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(got) +
                                " for " + std::to_string(255 * paper(x, y));
                }
        EXPECT_EQ(wrong, "") << "PNG";
        if (c.videoRange) {
            EXPECT_EQ(static_cast<uint8_t>(px[0]), 0);
            EXPECT_EQ(static_cast<uint8_t>(px[(w - 1) * 3]), 255);
        }
        // The MP4's luma in each frame, in the middle of the black and the white (away from the
        // lossy encode's ringing at their border): 16 + 219 x the level.
        r = RunReframe(in + " --resolution 11 -o " + mp4);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string yuv =
            programrun::capture("ffmpeg -hide_banner -loglevel error -i " + mp4 + " -f rawvideo -pix_fmt yuv420p -");
        const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
        ASSERT_EQ(yuv.size(), frameBytes * frames);
        wrong.clear();
        for (int f = 0; f < frames; ++f)
            for (int y = 2; y < h / 2 - 2; ++y)
                for (int x : {4, 8, 12, w - 13, w - 9, w - 5}) {
                    const int got = static_cast<uint8_t>(yuv[frameBytes * f + static_cast<size_t>(y) * w + x]);
                    const double want = 16 + 219 * paper(x, y);
                    if (std::abs(got - want) > 1 && wrong.empty())
                        wrong = "frame " + std::to_string(f) + " (" + std::to_string(x) + "," + std::to_string(y) +
                                "): " + std::to_string(got) + " for " + std::to_string(want);
                }
        EXPECT_EQ(wrong, "") << "MP4";
    }
}

// Chroma is read where the stream puts it. A lossless 4:2:0 picture has a Cb edge between chroma
// columns 15 and 16 (luma column 32) and a Cr edge between chroma rows 7 and 8 (luma row 16),
// the luma flat. Worked out on paper (BT.601 at video range, as FFmpeg's converter and every
// player take an untagged picture of this size): a chroma sample k sits on luma column 2k when
// left-sited (H.264's and HEVC's default, which x264 writes and untagged 4:2:0 is read as), at
// 2k + 0.5 when centre-sited, and on luma row 2k when top-sited; between samples chroma is
// interpolated linearly. Read centre-sited, the left-sited Cb edge gives blue 89/153 at columns
// 31/32 for 121/186. The PNG (of float and of half-float frames) must show the paper colours of
// the samples the input decodes to (those written, where it is lossless); a layout libswscale
// converts (4:2:0 with alpha) is held to them where its cubic filter meets them. The MP4
// declares its chroma centre-sited, where its 2 x 2 means put it.
TEST_F(ReframeMedia, ChromaIsReadWhereTheStreamPutsIt) {
    const int w = 64, h = 32, luma = 120, low = 96, high = 160;
    struct Case {
        const char* name;
        const char* layout;  // of the raw picture and the stream
        const char* encode;
        bool left, top;  // the siting the stream declares, or that it gets by default
        bool ours;       // converted by our own rows (else by libswscale)
        bool lossless = true;
    };
    const Case cases[] = {
        {"x264.mp4", "yuv420p", "-c:v libx264 -qp 0", true, false, true},  // says nothing: H.264 is left
        {"x264left.mp4", "yuv420p", "-c:v libx264 -qp 0 -chroma_sample_location left", true, false, true},
        {"x264topleft.mp4", "yuv420p", "-c:v libx264 -qp 0 -chroma_sample_location topleft", true, true, true},
        {"x264center.mp4", "yuv420p", "-c:v libx264 -qp 0 -chroma_sample_location center", false, false, true},
        {"hevc.mp4", "yuv420p", "-c:v libx265 -x265-params lossless=1:log-level=error", true, false, true},
        {"ffv1.mkv", "yuv420p", "-c:v ffv1", true, false, true},  // untagged 4:2:0
        {"ffv1alpha.mkv", "yuva420p", "-c:v ffv1", true, false, false},
        {"ffv1alphatopleft.mkv", "yuva420p", "-c:v ffv1 -chroma_sample_location topleft", true, true, false},
        {"ffv1alphacenter.mkv", "yuva420p", "-c:v ffv1 -chroma_sample_location center", false, false, false},
        // Lossy, held to the samples their decoder gives: VP8 and WebP say nothing, and their
        // library makes and reads chroma centre-sited.
        {"vp8.webm", "yuv420p", "-c:v libvpx -crf 4 -b:v 20M", false, false, true, false},
        {"picture.webp", "yuv420p", "-c:v libwebp -quality 100", false, false, true, false},
    };
    auto cb = [&](int k) { return k < 16 ? low : high; };  // of chroma column k
    auto cr = [&](int k) { return k < 8 ? low : high; };   // of chroma row k
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool alpha = std::string(c.layout) == "yuva420p";
        std::string picture(static_cast<size_t>(w) * h, static_cast<char>(luma));
        for (int plane = 0; plane < 2; ++plane)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x) picture += static_cast<char>(plane ? cr(y) : cb(x));
        if (alpha) picture += std::string(static_cast<size_t>(w) * h, static_cast<char>(255));
        const std::string raw = picture, rawPath = kDir + "/edge.raw", in = kDir + "/" + c.name;
        std::ofstream(rawPath, std::ios::binary) << raw;
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + std::string(c.layout) +
                               " -s 64x32 -r 25 -i " + rawPath + " " + c.encode + " -pix_fmt " + c.layout + " " + in)
                                  .c_str()),
                  0);
        const std::string decoded = programrun::capture("ffmpeg -hide_banner -loglevel error -i " + in +
                                                        " -frames:v 1 -f rawvideo -pix_fmt " + c.layout + " -");
        ASSERT_EQ(decoded.size(), raw.size());
        if (c.lossless) {
            ASSERT_TRUE(decoded == raw) << "the input is not lossless";
        }
        auto sample = [&](size_t at) { return static_cast<double>(static_cast<uint8_t>(decoded[at])); };
        const size_t lumaBytes = static_cast<size_t>(w) * h, chromaBytes = lumaBytes / 4;
        // Chroma at luma sample p from samples sitting at 2k + at, edges repeated: the taps and the
        // weight of the first.
        auto taps = [](int p, double at, int count, int* first, int* second) {
            const double t = (p - at) / 2;
            const int k = static_cast<int>(std::floor(t));
            *first = std::clamp(k, 0, count - 1);
            *second = std::clamp(k + 1, 0, count - 1);
            return 1 - (t - k);
        };
        auto paper = [&](int x, int y, int ch) {
            int x0, x1, y0, y1;
            const double wx = taps(x, c.left ? 0 : 0.5, w / 2, &x0, &x1),
                         wy = taps(y, c.top ? 0 : 0.5, h / 2, &y0, &y1);
            double uv[2];
            for (int p = 0; p < 2; ++p) {
                auto s = [&](int cx, int cy) { return sample(lumaBytes + p * chromaBytes + cy * (w / 2) + cx); };
                uv[p] =
                    wy * (wx * s(x0, y0) + (1 - wx) * s(x1, y0)) + (1 - wy) * (wx * s(x0, y1) + (1 - wx) * s(x1, y1));
            }
            const double yn = (sample(static_cast<size_t>(y) * w + x) - 16) / 219.0;
            const double pb = (uv[0] - 128) / 224, pr = (uv[1] - 128) / 224;
            const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
            const double rgb[3] = {yn + 2 * (1 - kr) * pr, yn - 2 * (kb * (1 - kb) * pb + kr * (1 - kr) * pr) / kg,
                                   yn + 2 * (1 - kb) * pb};
            return 255 * std::clamp(rgb[ch], 0.0, 1.0);
        };
        const std::string png = kDir + "/edge.png", mp4 = kDir + "/edge.mp4";
        Result r;
        for (const char* frames : {"", " --half"}) {
            r = RunReframe(in + " --resolution 11 -o " + png + frames);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string px = Rgb(png);
            ASSERT_EQ(px.size(), static_cast<size_t>(w) * h * 3);
            std::string wrong;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // libswscale's cubic filter rings two chroma samples either side of an edge:
                    // it meets the paper away from the edges, on the chroma samples at them and
                    // halfway between the two there.
                    const bool away = std::abs(x - 32) >= 6 && std::abs(y - 16) >= 6;
                    const bool onEdge =
                        (c.left && y < 8 && x >= 30 && x <= 32) || (c.top && x >= 40 && y >= 14 && y <= 16);
                    if (!c.ours && !away && !onEdge) continue;
                    for (int ch = 0; ch < 3; ++ch) {
                        const int got = static_cast<uint8_t>(px[(static_cast<size_t>(y) * w + x) * 3 + ch]);
                        if (std::abs(got - paper(x, y, ch)) > (c.ours ? kRounded : 1.5) && wrong.empty())
                            wrong = "(" + std::to_string(x) + "," + std::to_string(y) + ") channel " +
                                    std::to_string(ch) + ": " + std::to_string(got) + " for " +
                                    std::to_string(paper(x, y, ch));
                    }
                }
            EXPECT_EQ(wrong, "") << "PNG" << frames;
        }
        r = RunReframe(in + " --resolution 11 -o " + mp4);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(programrun::capture("ffprobe -v error -select_streams v:0 -show_entries stream=chroma_location "
                                      "-of csv=p=0 " +
                                      mp4),
                  "center\n");
    }
}

// ffprobe's start and duration of the first video and audio streams and the codec of the audio.
struct Timing {
    double videoStart = -1, videoDuration = -1, audioStart = -1, audioDuration = -1;
    std::string audioCodec;
    int frames = 0;
};
Timing TimingOf(const std::string& path) {
    Timing t;
    auto v = Probe(path, "v:0", true), a = Probe(path, "a:0", false);
    t.frames = std::atoi(v["nb_read_frames"].c_str());
    t.videoDuration = std::atof(v["duration"].c_str());
    t.audioDuration = a.count("duration") ? std::atof(a["duration"].c_str()) : -1;
    const std::string starts = programrun::capture(
        "ffprobe -v error -show_entries stream=codec_type,start_time,codec_name -of csv=p=0 " + path);
    size_t at = 0;
    while (at < starts.size()) {
        size_t end = starts.find('\n', at);
        if (end == std::string::npos) end = starts.size();
        const std::string line = starts.substr(at, end - at);  // codec,type,start
        at = end + 1;
        const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        const std::string type = line.substr(c1 + 1, c2 - c1 - 1);
        const double start = std::atof(line.substr(c2 + 1).c_str());
        if (type == "video" && t.videoStart < 0) t.videoStart = start;
        if (type == "audio" && t.audioStart < 0) {
            t.audioStart = start;
            t.audioCodec = line.substr(0, c1);
        }
    }
    return t;
}

// The MP4 starts at the input's first frame whatever the container's clock (an MPEG-TS starts
// at 1.4 s), holds audio of any codec (encoded to AAC where an MP4 cannot hold it, copied where
// it can), and a run cut by --frames ends its audio with the last frame (within one AAC packet).
TEST_F(ReframeMedia, TheMp4StartsAtTheFirstFrameWithItsAudioInSync) {
    struct Case {
        const char* name;
        const char* input;  // ffmpeg's options after the 30 fps picture and a sine
        const char* args;   // reframe's, after the view
        int frames;
        double duration;  // of the video and of the audio
        const char* audioCodec;
    };
    const Case cases[] = {
        {"ts.ts", "-t 2 -c:v libx264 -c:a aac", "", 60, 2.0, "aac"},
        {"pcm.mov", "-t 2 -c:v libx264 -c:a pcm_s16le", "", 60, 2.0, "aac"},
        {"flac.mkv", "-t 2 -c:v libx264 -c:a flac", "", 60, 2.0, "aac"},
        {"mp3.mp4", "-t 2 -c:v libx264 -c:a libmp3lame", "", 60, 2.0, "mp3"},
        {"cut.mp4", "-t 2 -c:v libx264 -c:a aac", "--frames 10", 10, 1 / 3.0, "aac"},
        {"one.mp4", "-t 2 -c:v libx264 -c:a aac", "--frames 1", 1, 1 / 30.0, "aac"},
        {"past.mp4", "-t 2 -c:v libx264 -c:a aac", "--frames 1000001", 60, 2.0, "aac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name, out = kDir + "/synced.mp4";
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=30 -f lavfi "
                               "-i sine=f=440:sample_rate=48000 " +
                               std::string(c.input) + " -pix_fmt yuv420p " + in)
                                  .c_str()),
                  0);
        const Result r = RunReframe(in + " -o " + out + " --resolution 3 --sequence 64x64 " + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Timing t = TimingOf(out);
        EXPECT_EQ(t.frames, c.frames);
        EXPECT_NEAR(t.videoStart, 0, 1e-3);
        EXPECT_NEAR(t.videoDuration, c.duration, 2e-3);
        EXPECT_EQ(t.audioCodec, c.audioCodec);
        // Audio packets are 1152 samples at most (MP3) and the first may reach back before 0.
        EXPECT_NEAR(t.audioStart, 0, 0.03);
        EXPECT_GE(t.audioDuration, c.duration - 0.03);
        EXPECT_LE(t.audioDuration, c.duration + 0.03);
        const double total =
            std::atof(programrun::capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + out).c_str());
        EXPECT_NEAR(total, c.duration, 0.03);
        // Copied audio keeps the input's first packet, the one before 0 that starts the sound
        // (an AAC stream's priming) among them.
        if (std::string(c.name).find(".mp4") != std::string::npos) {
            auto firstPacket = [](const std::string& path) {
                const std::string all = programrun::capture(
                    "ffprobe -v error -select_streams a:0 -show_entries packet=pts,size -of csv=p=0 " + path);
                return all.substr(0, all.find('\n'));
            };
            EXPECT_EQ(firstPacket(out), firstPacket(in));
        }
    }
}

// The output's audio decoded by ffmpeg: each channel's samples at the stream's rate.
struct Sound {
    int rate = 0;
    std::vector<std::vector<float>> channels;
    // The root mean square of one channel's samples from `from` to `to` seconds.
    double Rms(size_t channel, double from, double to) const {
        const std::vector<float>& c = channels.at(channel);
        const size_t a = std::min(c.size(), static_cast<size_t>(from * rate)),
                     b = std::min(c.size(), static_cast<size_t>(to * rate));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += double(c[i]) * c[i];
        return b > a ? std::sqrt(sum / double(b - a)) : -1;
    }
};
Sound SoundOf(const std::string& path) {
    Sound s;
    const std::string format = programrun::capture(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 " + path);
    s.rate = std::atoi(format.c_str());
    const int channels = std::atoi(format.substr(format.find(',') + 1).c_str());
    if (s.rate <= 0 || channels <= 0) return s;
    const std::string raw = programrun::capture("ffmpeg -v error -i " + path + " -map 0:a -f f32le -");
    const size_t frames = raw.size() / sizeof(float) / static_cast<size_t>(channels);
    s.channels.assign(static_cast<size_t>(channels), std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < s.channels.size(); ++c)
            std::memcpy(&s.channels[c][i], raw.data() + (i * s.channels.size() + c) * sizeof(float), sizeof(float));
    return s;
}

// ffmpeg's options making `n` channels of audio from a sine (input 1) and silence (input 2): the
// first `loud` channels carry the sine, the others silence.
std::string Channels(int n, int loud) {
    std::string f = "[1:a]asplit=" + std::to_string(loud);
    for (int i = 0; i < loud; ++i) f += "[c" + std::to_string(i) + "]";
    if (n > loud) {
        f += ";[2:a]asplit=" + std::to_string(n - loud);
        for (int i = loud; i < n; ++i) f += "[c" + std::to_string(i) + "]";
    }
    f += ";";
    for (int i = 0; i < n; ++i) f += "[c" + std::to_string(i) + "]";
    return "-filter_complex '" + f + "amerge=inputs=" + std::to_string(n) + "[a]' -map 0:v -map '[a]'";
}

// Audio encoded to AAC keeps all of its sound at its input's times: a stream whose channels change
// part way is converted throughout to the output's layout; more channels than AAC takes are
// downmixed (to 7.1; ambisonics to stereo, left and right as two microphones would hear them);
// a rate AAC does not take becomes the nearest one it does, to the last sample; a gap in the
// input stays a gap (silence), the sound after it at its own time.
TEST_F(ReframeMedia, EncodedAudioKeepsAllItsSoundAtItsTimes) {
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=160x80:r=30 ";
    const std::string sine = "-f lavfi -i sine=f=440:sample_rate=48000 ";
    const std::string silence = "-f lavfi -i anullsrc=r=48000:cl=mono ";
    // Second-long MPEG-TS pieces whose stereo has its sound on the right only, the second
    // piece's times following the first's. The second's decoding times start two frames before
    // the first's end: a join, whose pictures follow the first's last and whose sound goes with
    // them. The first piece's MP2 audio runs past its pictures (whole MP2 frames); what of it
    // overlaps the second's sound is left out, and the audio is as long as the pictures.
    const std::string right = "-af 'pan=stereo|c0=0*c0|c1=c0' ";
    auto piece = [&](const std::string& audio, const std::string& name, bool second) {
        return make + sine + "-t 1 -c:v libx264 -c:a mp2 " + audio + (second ? "-output_ts_offset 1 " : "") + kDir +
               "/" + name + " && ";
    };
    struct Window {
        double from, to;
        int channel;
        bool loud;
    };
    struct Case {
        std::string name, make;  // the input, and the commands that make it
        int channels, rate;      // of the output's AAC
        double duration;         // of the output's audio
        std::vector<Window> sound;
    };
    const Case cases[] = {
        {"stereo-mono.ts",
         piece(right, "s.ts", false) + piece("-ac 1 ", "m.ts", true) + "cat " + kDir + "/s.ts " + kDir + "/m.ts >",
         2,
         48000,
         2.0,
         {{0.1, 0.9, 0, false}, {0.1, 0.9, 1, true}, {1.1, 1.9, 0, true}, {1.1, 1.9, 1, true}}},
        {"mono-stereo.ts",
         piece("-ac 1 ", "m.ts", false) + piece(right, "s.ts", true) + "cat " + kDir + "/m.ts " + kDir + "/s.ts >",
         1,
         48000,
         2.0,
         {{0.1, 0.9, 0, true}, {1.1, 1.9, 0, true}}},
        {"9.mov",
         make + sine + silence + "-t 2 -c:v libx264 -c:a pcm_s16le " + Channels(9, 9),
         8,
         48000,
         2.0,
         {{0.1, 1.9, 0, true}, {0.1, 1.9, 1, true}}},
        {"16.mov",
         make + sine + silence + "-t 2 -c:v libx264 -c:a pcm_s16le " + Channels(16, 16),
         8,
         48000,
         2.0,
         {{0.1, 1.9, 0, true}, {0.1, 1.9, 1, true}}},
        {"24.mov",
         make + sine + silence + "-t 2 -c:v libx264 -c:a pcm_s24le " + Channels(24, 24),
         8,
         48000,
         2.0,
         {{0.1, 1.9, 0, true}, {0.1, 1.9, 1, true}}},
        // Third-order ambisonics, its sound from the left: W and Y alike, the rest silent.
        {"ambisonic.mkv",
         make + sine + silence + "-t 2 -c:v libx264 -c:a libopus -mapping_family 2 " + Channels(16, 2),
         2,
         48000,
         2.0,
         {{0.1, 1.9, 0, true}, {0.1, 1.9, 1, false}}},
        {"192k.mov",
         make + "-f lavfi -i sine=sample_rate=192000 -t 2 -c:v libx264 -c:a pcm_s24le",
         1,
         96000,
         2.0,
         {{0.1, 1.99, 0, true}}},
        {"37k8.mov",
         make + "-f lavfi -i sine=sample_rate=37800 -t 2 -c:v libx264 -c:a pcm_s24le",
         1,
         32000,
         2.0,
         {{0.1, 1.99, 0, true}}},
        // PCM with 0.97 s missing from 1 s on.
        {"gap.mkv",
         make + "-f lavfi -i sine=f=440:sample_rate=48000:samples_per_frame=480 -af \"aselect='lt(t,1)+gte(t,1.97)'\" "
                "-t 2.5 -c:v libx264 -c:a pcm_s16le",
         1,
         48000,
         2.5,
         {{0.1, 0.98, 0, true}, {1.02, 1.95, 0, false}, {1.99, 2.45, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name, out = kDir + "/sound.mp4";
        ASSERT_EQ(std::system((c.make + " " + in).c_str()), 0);
        std::remove(out.c_str());
        const Result r = RunReframe(in + " -o " + out + " --resolution 12 --custom 16x16");
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        EXPECT_EQ(r.err, "");
        auto a = Probe(out, "a:0", false);
        EXPECT_NEAR(std::atof(a["duration"].c_str()), c.duration, 0.03);
        const Sound s = SoundOf(out);
        EXPECT_EQ(s.rate, c.rate);
        EXPECT_EQ(s.channels.size(), static_cast<size_t>(c.channels));
        if (s.channels.size() != static_cast<size_t>(c.channels)) continue;
        for (const Window& w : c.sound) {
            const double rms = s.Rms(static_cast<size_t>(w.channel), w.from, w.to);
            // The sine's is 0.088; AAC's noise in silence stays far below 0.01.
            if (w.loud)
                EXPECT_GT(rms, 0.05) << "channel " << w.channel << " from " << w.from << " s to " << w.to << " s";
            else
                EXPECT_LT(rms, 0.01) << "channel " << w.channel << " from " << w.from << " s to " << w.to << " s";
        }
    }
}

// A gap longer than a minute (a damaged stream's times may leap by hours) is not filled with
// silence: the AAC frame after it starts at its time.
TEST_F(ReframeMedia, EncodedAudioAfterALongGapStartsAtItsTime) {
    const std::string in = kDir + "/longgap.mkv", out = kDir + "/longgap.mp4";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=160x80:r=2 -f lavfi -i "
                           "sine=sample_rate=48000:samples_per_frame=480 -af \"aselect='lt(t,1)+gte(t,62)'\" -t 63 "
                           "-c:v libx264 -c:a pcm_s16le " +
                           in)
                              .c_str()),
              0);
    const Result r = RunReframe(in + " -o " + out + " --resolution 12 --custom 16x16");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string times =
        programrun::capture("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " + out);
    double before = -1, after = -1;
    for (size_t at = 0; at < times.size();) {
        size_t end = times.find('\n', at);
        if (end == std::string::npos) end = times.size();
        const double t = std::atof(times.substr(at, end - at).c_str());
        at = end + 1;
        if (t < 30) before = t;
        if (t > 30 && after < 0) after = t;
    }
    EXPECT_NEAR(before, 1.0, 0.03);  // the last frame before the gap
    EXPECT_NEAR(after, 62.0, 0.001);
    EXPECT_NEAR(std::atof(Probe(out, "a:0", false)["duration"].c_str()), 63.0, 0.03);
}

// Copied audio whose times go back (two MPEG-TS files put end to end) is either mapped onto the
// output's timeline or refused with the input's times named as the reason, not the output file.
TEST_F(ReframeMedia, CopiedAudioWhoseTimesGoBackIsNotBlamedOnTheOutput) {
    const std::string piece = kDir + "/piece.ts", both = kDir + "/twice.ts", out = kDir + "/twice.mp4";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=160x80:r=30 -f lavfi -i "
                           "sine=sample_rate=48000 -t 1 -c:v libx264 -c:a aac " +
                           piece + " && cat " + piece + " " + piece + " > " + both)
                              .c_str()),
              0);
    const Result r = RunReframe(both + " -o " + out + " --resolution 12 --custom 16x16");
    if (r.status == 0) return;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("reframe: " + both + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("audio's times go back"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out));
}

// The start times of one stream's packets in a file as ffprobe reads them, in seconds, in order.
std::vector<double> PacketTimes(const std::string& path, const char* stream) {
    const std::string all = programrun::capture(std::string("ffprobe -v error -select_streams ") + stream +
                                                " -show_entries packet=pts_time -of csv=p=0 " + path);
    std::vector<double> times;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line != ",") times.push_back(std::atof(line.c_str()));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Recordings joined end to end in an MPEG-TS, its clock going back (or far ahead) at each join,
// come out as one timeline, as FFmpeg's own command line makes it: every frame a frame period
// after the one before, the video as long as the recordings together, the audio beside it from
// start to end without a hole, copied (AAC) or encoded anew (MP2). A hole in the audio that is
// no jump of the clock (in an MKV, or a short one in an MPEG-TS) is kept where it is.
TEST_F(ReframeMedia, JumpsInAnMpegTsClockAreBridgedAndGapsInTheAudioKept) {
    const std::string clip =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=128x64:r=25 -f lavfi -i "
        "sine=f=440:sample_rate=48000 -t 2 -c:v libx264 -pix_fmt yuv420p ";
    const std::string d = kDir + "/";
    ASSERT_EQ(std::system((clip + "-c:a aac " + d + "aac.ts && " + clip + "-c:a mp2 " + d + "mp2.ts && " + clip +
                           "-c:a aac -output_ts_offset 100 " + d + "late.ts && " + clip +
                           "-c:a aac -af \"aselect='not(between(t,0.8,1.2))'\" " + d + "hole.mkv && " + clip +
                           "-c:a aac -af \"aselect='not(between(t,0.8,1.2))'\" " + d + "hole.ts && cd " + d +
                           " && cat aac.ts aac.ts > joined.ts && cat mp2.ts mp2.ts > joinedmp2.ts && cat aac.ts "
                           "late.ts aac.ts > there_and_back.ts")
                              .c_str()),
              0);
    // As users make them: ten short recordings with MP2 audio joined end to end, each with audio
    // running past its video and a click at 0.2 s; a recording whose audio alone has a hole longer
    // than a jump.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=128x64:r=25 -f lavfi -i "
                           "\"aevalsrc='if(between(t,0.2,0.202),0.9,0)':s=48000\" -t 0.4 -c:v libx264 -pix_fmt "
                           "yuv420p -c:a mp2 " +
                           d + "short.ts && cd " + d +
                           " && cat short.ts short.ts short.ts short.ts short.ts short.ts short.ts short.ts short.ts "
                           "short.ts > ten.ts && ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc2=s=128x64:r=5 -f lavfi -i sine=f=440:sample_rate=48000 -t 20 -c:v libx264 "
                           "-pix_fmt yuv420p -c:a aac -af \"aselect='not(between(t,4,16))'\" longhole.ts")
                              .c_str()),
              0);
    struct Case {
        const char* input;
        const char* args;
        int frames;
        double duration;   // of the video, and of the audio within a frame
        double audioHole;  // the one hole the audio keeps (0: none)
        double rate = 25;
    };
    const Case cases[] = {
        {"joined.ts", "", 100, 4.0, 0},            // back 2 s at the join; AAC copied
        {"joinedmp2.ts", "", 100, 4.0, 0},         // the same with MP2 audio, encoded to AAC
        {"there_and_back.ts", "", 150, 6.0, 0},    // 98 s ahead, then 100 s back
        {"joined.ts", "--frames 75", 75, 3.0, 0},  // cut after the join
        {"hole.mkv", "", 50, 2.0, 0.4},            // no clock to bridge: the hole stays
        {"hole.ts", "", 50, 2.0, 0.4},             // 0.4 s ahead is a hole, not a jump
        {"ten.ts", "", 100, 4.0, 0},               // nine joins, none of whose overlaps is kept
        {"longhole.ts", "", 100, 20.0, 12, 5},     // 12 s ahead in the audio alone: a hole too
    };
    for (const Case& c : cases) {
        const double frame = 1 / c.rate;
        SCOPED_TRACE(std::string(c.input) + " " + c.args);
        const std::string out = d + "bridged.mp4";
        const Result r = RunReframe(d + c.input + " -o " + out + " --resolution 3 --sequence 64x64 " + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        const Timing t = TimingOf(out);
        EXPECT_EQ(t.frames, c.frames);
        EXPECT_NEAR(t.videoStart, 0, 1e-3);
        EXPECT_NEAR(t.videoDuration, c.duration, 2e-3);
        EXPECT_EQ(t.audioCodec, "aac");
        const std::vector<double> video = PacketTimes(out, "v:0");
        EXPECT_EQ(video.size(), static_cast<size_t>(c.frames));
        size_t off = 0;  // frames not a frame period after the one before
        for (size_t i = 0; i < video.size(); ++i) off += std::abs(video[i] - static_cast<double>(i) * frame) > 1e-3;
        EXPECT_EQ(off, 0u) << "of " << video.size();
        // AAC packets of 1024 samples at 48 kHz, one after the other but at the hole.
        const double packet = 1024 / 48000.0;
        const std::vector<double> audio = PacketTimes(out, "a:0");
        if (audio.empty()) continue;
        EXPECT_NEAR(audio.front(), 0, frame);
        EXPECT_NEAR(t.audioStart + t.audioDuration, c.duration, frame);
        double hole = 0;
        for (size_t i = 1; i < audio.size(); ++i) hole = std::max(hole, audio[i] - audio[i - 1] - packet);
        EXPECT_NEAR(hole, c.audioHole, 0.03);
        // Each recording's click sounds with its own picture, within one AAC frame, at every join.
        if (std::string(c.input) == "ten.ts") {
            const Sound sound = SoundOf(out);
            ASSERT_FALSE(sound.channels.empty());
            std::vector<double> clicks;
            size_t loud = 0;
            for (size_t i = 0; i < sound.channels[0].size(); ++i) {
                if (std::abs(sound.channels[0][i]) < 0.3f) continue;
                if (clicks.empty() || i - loud > static_cast<size_t>(sound.rate / 10))
                    clicks.push_back(static_cast<double>(i) / sound.rate);
                loud = i;
            }
            ASSERT_EQ(clicks.size(), 10u);
            for (size_t k = 0; k < clicks.size(); ++k) EXPECT_NEAR(clicks[k], 0.2 + 0.4 * k, packet) << k;
        }
    }
}

// What a player shows and plays of an MP4, decoded with FFmpeg's libraries: each picture's time
// and its luma plane, and each audio frame's time and its first channel's samples.
struct Played {
    struct Picture {
        double time;
        std::vector<uint8_t> luma;  // width x height
    };
    int width = 0, height = 0, rate = 0;
    std::vector<Picture> pictures;
    std::vector<std::pair<double, std::vector<float>>> sound;
};
Played Play(const std::string& path) {
    Played out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    AVCodecContext* dec[2] = {nullptr, nullptr};
    int index[2];
    for (int k = 0; k < 2; ++k) {
        index[k] = av_find_best_stream(fmt, k == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index[k] < 0) continue;
        const AVCodecParameters* par = fmt->streams[index[k]]->codecpar;
        dec[k] = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        avcodec_parameters_to_context(dec[k], par);
        dec[k]->pkt_timebase = fmt->streams[index[k]]->time_base;
        avcodec_open2(dec[k], avcodec_find_decoder(par->codec_id), nullptr);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&](int k) {
        const double base = av_q2d(fmt->streams[index[k]]->time_base);
        while (avcodec_receive_frame(dec[k], f) == 0) {
            const double time = static_cast<double>(f->best_effort_timestamp) * base;
            if (k == 0) {
                out.width = f->width;
                out.height = f->height;
                Played::Picture p{time, std::vector<uint8_t>(static_cast<size_t>(f->width) * f->height)};
                for (int y = 0; y < f->height; ++y)
                    std::memcpy(&p.luma[static_cast<size_t>(y) * f->width], f->data[0] + y * f->linesize[0],
                                static_cast<size_t>(f->width));
                out.pictures.push_back(std::move(p));
            } else {
                out.rate = f->sample_rate;
                std::vector<float> samples(static_cast<size_t>(f->nb_samples));
                for (int i = 0; i < f->nb_samples; ++i) {
                    switch (f->format) {
                    case AV_SAMPLE_FMT_FLTP:
                    case AV_SAMPLE_FMT_FLT:
                        samples[i] = reinterpret_cast<const float*>(
                            f->data[0])[i * (f->format == AV_SAMPLE_FMT_FLT ? f->ch_layout.nb_channels : 1)];
                        break;
                    case AV_SAMPLE_FMT_S16P:
                    case AV_SAMPLE_FMT_S16:
                        samples[i] =
                            reinterpret_cast<const int16_t*>(
                                f->data[0])[i * (f->format == AV_SAMPLE_FMT_S16 ? f->ch_layout.nb_channels : 1)] /
                            32768.0f;
                        break;
                    case AV_SAMPLE_FMT_S32P:
                    case AV_SAMPLE_FMT_S32:
                        samples[i] = static_cast<float>(
                            reinterpret_cast<const int32_t*>(
                                f->data[0])[i * (f->format == AV_SAMPLE_FMT_S32 ? f->ch_layout.nb_channels : 1)] /
                            2147483648.0);
                        break;
                    default:
                        break;
                    }
                }
                out.sound.emplace_back(time, std::move(samples));
            }
            av_frame_unref(f);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        for (int k = 0; k < 2; ++k)
            if (dec[k] && pkt->stream_index == index[k]) {
                avcodec_send_packet(dec[k], pkt);
                receive(k);
            }
        av_packet_unref(pkt);
    }
    for (int k = 0; k < 2; ++k)
        if (dec[k]) {
            avcodec_send_packet(dec[k], nullptr);
            receive(k);
            avcodec_free_context(&dec[k]);
        }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Each beep's onset in what a player plays: its first loud sample after a quiet quarter second.
std::vector<double> BeepOnsets(const Played& p) {
    std::vector<double> beeps;
    double loud = -1;
    for (const auto& [time, samples] : p.sound)
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) < 0.2f) continue;
            const double t = time + static_cast<double>(i) / p.rate;
            if (loud < 0 || t - loud > 0.25) beeps.push_back(t);
            loud = t;
        }
    return beeps;
}

// The index a picture of Recording carries along its top, and whether it flashes.
int IndexOf(const Played::Picture& picture) {
    int index = 0;
    for (int b = 0; b < 10; ++b) index |= (picture.luma[8 * 160 + b * 16 + 8] > 128) << b;
    return index;
}
bool Flashes(const Played::Picture& picture) { return picture.luma[40 * 160 + 80] > 128; }

// ffmpeg's command making a recording as users make one, of `seconds` at 25 fps, its clock moved
// by `offset` s: a 160x64 pattern whose frames carry their own index (ten bits in blocks of 16
// pixels along the top) and flash (the rest white) every second, with a 1 kHz beep of 50 ms at
// each flash; x264 with B-frames into MPEG-TS (or the container `path` names) with audio of `codec`.
std::string Recording(const std::string& path, double seconds, double offset, const std::string& codec,
                      const std::string& more = "") {
    char cmd[1024];
    std::snprintf(cmd, sizeof(cmd),
                  "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"color=black:s=160x64:r=25,format=yuv420p,"
                  "geq=lum='if(lt(Y,16),255*mod(floor(N/pow(2,floor(X/16))),2),if(eq(mod(N,25),0),235,16))':"
                  "cb=128:cr=128\" -f lavfi -i \"aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,1),0.05)':s=48000\" "
                  "-t %g -c:v libx264 -bf 3 -pix_fmt yuv420p -c:a %s -output_ts_offset %g %s %s",
                  seconds, codec.c_str(), offset, more.c_str(), path.c_str());
    return cmd;
}

// Recordings joined with `cat` as users join them: every frame of each comes out once, in order,
// a frame period after the one before, and each flash's beep starts within 15 ms of its picture,
// at the joins too, whatever the audio's codec (AAC and AC-3 copied, MP2 encoded to AAC) and
// wherever the next recording's clock starts: a little before the first's pictures end (its
// decoding times stepping back less than its B-frames' delay), just there, or far away.
TEST_F(ReframeMedia, JoinedRecordingsKeepEveryFrameAndTheirSoundAtEveryFlash) {
    struct Case {
        const char* name;
        std::string codec;
        std::vector<std::pair<double, double>> recordings;  // seconds and clock offset of each
        std::string lastMore = "";                          // ffmpeg's options for the last recording
        // The last recording cut with `ffmpeg -ss lastCutAt -c copy` (its pictures from the key frame
        // after, its sound from there), and the frames that leaves.
        double lastCutAt = 0;
        int lastCutFrames = 0, lastCutFirstIndex = 0;
    };
    const Case cases[] = {
        {"AAC, the second's clock 120 ms before the first's end", "aac", {{2, 0}, {2, 1.96}}},
        {"AAC, 80 ms before", "aac", {{2, 0}, {2, 2.0}}},
        {"AAC, 40 ms before", "aac", {{2, 0}, {2, 2.04}}},
        {"AAC, clocks at 10, 1000 and 3 s", "aac", {{2, 10}, {2, 1000}, {2, 3}}},
        {"MP2, 120 ms before", "mp2", {{2, 0}, {2, 1.96}}},
        {"MP2, clocks at 10, 1000 and 3 s", "mp2", {{2, 10}, {2, 1000}, {2, 3}}},
        {"AC-3, 120 ms before", "ac3", {{2, 0}, {2, 1.96}}},
        {"AAC, the second without B-frames 60 ms before: its decoding times rise past the first's",
         "aac",
         {{2, 0}, {2, 2.0}},
         "-bf 0"},
        {"AAC, the last of one frame, its decoding time after the first's", "aac", {{2, 0}, {0.04, 2.03}}},
        {"AAC, the second's clock wrapping (33 bits) part way", "aac", {{2, 0}, {2, 95442}}},
        {"AAC, the second cut from a recording: its sound starts 0.8 s before its first picture",
         "aac",
         {{2, 0}, {3, 0}},
         "-g 25",
         1.2,
         25,
         50},
        {"AAC, the second cut from an open-GOP recording: it starts at a key picture that is no IDR",
         "aac",
         {{2, 0}, {4, 0}},
         "-x264opts open_gop=1 -g 25",
         2.5,
         25,
         75},
    };
    const std::string d = kDir + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string make = "cat";
        int frames = 0, flashesMade = 0;
        for (size_t i = 0; i < c.recordings.size(); ++i) {
            const std::string piece = d + "piece" + std::to_string(i) + ".ts";
            ASSERT_EQ(std::system(Recording(piece, c.recordings[i].first, c.recordings[i].second, c.codec,
                                            i + 1 == c.recordings.size() ? c.lastMore : "")
                                      .c_str()),
                      0);
            int own = static_cast<int>(std::lround(c.recordings[i].first * 25));
            if (i + 1 == c.recordings.size() && c.lastCutAt > 0) {
                char cut[512];
                std::snprintf(cut, sizeof(cut), "ffmpeg -hide_banner -loglevel error -y -ss %g -i %s -c copy %scut.ts",
                              c.lastCutAt, piece.c_str(), d.c_str());
                ASSERT_EQ(std::system(cut), 0);
                make += " " + d + "cut.ts";
                own = c.lastCutFrames;
            } else {
                make += " " + piece;
            }
            frames += own;
            flashesMade += (own + 24) / 25;
        }
        ASSERT_EQ(std::system((make + " > " + d + "joined.ts").c_str()), 0);
        const std::string out = d + "joined.mp4";
        const Result r = RunReframe(d + "joined.ts -o " + out + " --resolution 11");
        ASSERT_EQ(r.status, 0) << r.err;
        const Played p = Play(out);
        EXPECT_EQ(p.width, 160);
        EXPECT_EQ(static_cast<int>(p.pictures.size()), frames);
        if (p.width != 160) continue;
        // Every frame once, a period after the one before; each recording's index from 0.
        std::vector<double> flashes;
        int expected = 0;
        std::string wrong;  // the first picture out of place
        for (size_t i = 0; i < p.pictures.size(); ++i) {
            const int index = IndexOf(p.pictures[i]);
            if (index == 0 || (c.lastCutAt > 0 && index == c.lastCutFirstIndex)) expected = index;
            if (wrong.empty() && (index != expected || std::abs(p.pictures[i].time - i * 0.04) > 1e-3))
                wrong = "picture " + std::to_string(i) + ": index " + std::to_string(index) + " at " +
                        std::to_string(p.pictures[i].time) + " s";
            expected = index + 1;
            if (Flashes(p.pictures[i])) flashes.push_back(p.pictures[i].time);
        }
        EXPECT_EQ(wrong, "");
        // Each beep at its frame's time.
        const std::vector<double> beeps = BeepOnsets(p);
        EXPECT_EQ(flashes.size(), static_cast<size_t>(flashesMade));
        EXPECT_EQ(beeps.size(), flashes.size());
        for (size_t k = 0; k < flashes.size(); ++k) {
            // The beep nearest the flash.
            double nearest = 1e9;
            for (double b : beeps)
                if (std::abs(b - flashes[k]) < std::abs(nearest - flashes[k])) nearest = b;
            EXPECT_NEAR(nearest, flashes[k], 0.015) << "flash " << k << " at " << flashes[k] << " s";
        }
    }
}

// An MP4 written for streaming, in fragments, has no edit list to say that its audio starts after
// its video's first decoding time (B-frames start the video's a few frames early), and FFmpeg's
// muxer stretches the first audio packet back to it instead: the output's first sound, the first
// beep with it, starts with the first picture all the same, as with the plain MP4 of the same
// content, whether its audio is copied (AAC, MP3, E-AC-3, PCM, ALAC) or encoded to AAC (Opus, FLAC,
// Vorbis), and every frame comes out once, in order, a period after the one before. So too where
// its video's composition offsets go below zero (CMAF, Smooth Streaming): its first picture is
// composed where the file says, with the first sound.
TEST_F(ReframeMedia, AFragmentedMp4KeepsItsFirstSoundWithItsFirstPicture) {
    struct Case {
        const char* name;
        std::string codec, more;  // the audio's codec, and ffmpeg's options for the MP4
        std::string file = "streamed.mp4";
    };
    const Case cases[] = {
        {"plain, with its edit list", "aac", ""},
        {"fragments at key frames, the index empty", "aac", "-movflags frag_keyframe+empty_moov"},
        {"for DASH", "aac", "-movflags frag_keyframe+empty_moov+dash"},
        {"fragments at key frames every second", "aac", "-g 25 -movflags frag_keyframe+empty_moov"},
        {"fragments on request, none made: every sample in the index", "aac", "-movflags frag_custom+separate_moof"},
        {"MP3 in fragments", "libmp3lame", "-movflags frag_keyframe+empty_moov"},
        {"PCM in a fragmented QuickTime file", "pcm_s16le", "-movflags frag_keyframe+empty_moov", "streamed.mov"},
        {"Opus in fragments, encoded to AAC", "libopus", "-movflags frag_keyframe+empty_moov"},
        {"FLAC in fragments, encoded to AAC", "flac", "-strict -2 -movflags frag_keyframe+empty_moov"},
        {"ALAC in fragments, copied", "alac", "-movflags frag_keyframe+empty_moov"},
        {"Vorbis in fragments, its first packet the decoder's start only", "libvorbis",
         "-strict -2 -movflags frag_keyframe+empty_moov"},
        {"plain, its edit list left out", "aac", "-use_editlist 0"},
        {"E-AC-3, its edit list left out", "eac3", "-use_editlist 0"},
        {"E-AC-3 in a fragmented QuickTime file", "eac3", "-movflags frag_keyframe+empty_moov", "streamed.mov"},
        // Composition offsets below zero: the first picture composed at its first decoding time,
        // where the sound starts, which FFmpeg's demuxer moves a frame later.
        {"PCM in CMAF fragments, offsets below zero", "pcm_s16le", "-movflags frag_keyframe+empty_moov+cmaf",
         "streamed.mov"},
        {"ALAC in fragments, offsets below zero", "alac", "-movflags frag_keyframe+empty_moov+negative_cts_offsets"},
        {"ALAC for DASH, offsets below zero", "alac", "-movflags frag_keyframe+empty_moov+negative_cts_offsets+dash"},
        {"ALAC in Smooth Streaming fragments", "alac", "-f ismv"},
    };
    const std::string d = kDir + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(Recording(d + c.file, 3, 0, c.codec, c.more).c_str()), 0);
        const Result r = RunReframe(d + c.file + " -o " + d + "streamed_out.mp4 --resolution 11");
        ASSERT_EQ(r.status, 0) << r.err;
        const Played p = Play(d + "streamed_out.mp4");
        EXPECT_EQ(p.pictures.size(), 75u);
        std::vector<double> flashes;
        std::string wrong;  // the first picture out of place
        for (size_t i = 0; i < p.pictures.size(); ++i) {
            if (wrong.empty() && (IndexOf(p.pictures[i]) != static_cast<int>(i) ||
                                  std::abs(p.pictures[i].time - static_cast<double>(i) * 0.04) > 1e-3))
                wrong = "picture " + std::to_string(i) + ": index " + std::to_string(IndexOf(p.pictures[i])) + " at " +
                        std::to_string(p.pictures[i].time) + " s";
            if (Flashes(p.pictures[i])) flashes.push_back(p.pictures[i].time);
        }
        EXPECT_EQ(wrong, "");
        const std::vector<double> beeps = BeepOnsets(p);
        EXPECT_EQ(flashes.size(), 3u);
        EXPECT_EQ(beeps.size(), flashes.size());
        for (size_t k = 0; k < std::min(flashes.size(), beeps.size()); ++k)
            EXPECT_NEAR(beeps[k], flashes[k], 0.002) << "flash " << k;
    }
}

// A fragmented file's ALAC packets carry no length of their own: the last one copied is given the
// samples it decodes to, so the track ends where its sound does. Cut to one picture, the one packet
// kept (ALAC's 4096 samples) played nothing before (a track of no length); whole, the sound is all
// of the input's 2 s at 48 kHz.
TEST_F(ReframeMedia, TheLastCopiedPacketOfAFragmentedFileKeepsItsLength) {
    const std::string d = kDir + "/";
    ASSERT_EQ(std::system(Recording(d + "alac.mov", 2, 0, "alac", "-movflags frag_keyframe+empty_moov+cmaf").c_str()),
              0);
    for (const auto& [frames, samples] : {std::pair{" --frames 1", size_t{4096}}, std::pair{"", size_t{96000}}}) {
        SCOPED_TRACE(frames);
        const Result r = RunReframe(d + "alac.mov -o " + d + "alac_out.mp4 --resolution 11" + frames);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t played = 0;
        for (const auto& [time, sound] : Play(d + "alac_out.mp4").sound) played += sound.size();
        EXPECT_EQ(played, samples);
    }
}

// A recording whose sound runs on a second past its pictures, joined to the next: the next
// recording's pictures come on time and every one is kept, and the sound of it that the first's
// tail keeps the place of (already written by then) is named in a warning, not lost without a
// word.
TEST_F(ReframeMedia, SoundLeftOutUnderTheTailOfTheRecordingBeforeIsNamed) {
    const std::string d = kDir + "/";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=black:s=160x64:r=25:d=2 -f lavfi "
                           "-i \"aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,1),0.05)':s=48000:d=3\" -c:v libx264 -bf 3 "
                           "-pix_fmt yuv420p -c:a aac " +
                           d + "tail.ts")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(Recording(d + "next.ts", 2, 2.03, "aac").c_str()), 0);
    ASSERT_EQ(std::system(("cat " + d + "tail.ts " + d + "next.ts > " + d + "tailjoined.ts").c_str()), 0);
    const Result r = RunReframe(d + "tailjoined.ts -o " + d + "tailjoined.mp4 --resolution 11");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("warning: .*tailjoined.ts: ([0-9.]+) s of its audio are left out "
                                             "where a joined recording's sound overlaps")))
        << r.err;
    EXPECT_NEAR(std::atof(m[1].str().c_str()), 1.0, 0.05);
    const Timing t = TimingOf(d + "tailjoined.mp4");
    EXPECT_EQ(t.frames, 100);
}

// Recordings of other audio codecs joined end to end: on one track id the demuxer reads the track
// as its first codec throughout, and the seconds of sound that cannot be read so are named (and
// left out, not copied as a broken frame), whichever codec comes first; so are those of an AAC
// recording at another sample rate, which the MP4's one description of the track cannot hold. On
// a track id each, every track is named as it is, though its packets start seconds into the input.
TEST_F(ReframeMedia, SoundOfOtherCodecsJoinedOnIsNamed) {
    const std::string d = kDir + "/";
    struct Case {
        std::vector<std::string> codecs;  // each recording's, with ffmpeg's options after it
        const char* first;                // the codec the track is read as
        double lost;                      // seconds of sound named as left out
    };
    const Case cases[] = {
        // The first recording's sound is read (but for its last frame, which the AC-3 parser hands
        // out with what follows); the other two recordings' is not.
        {{"ac3", "mp2", "aac"}, "ac3", 4.0},
        {{"aac", "ac3", "mp2"}, "aac", 4.0},
        {{"mp2", "aac", "ac3"}, "mp2", 4.0},
        {{"aac", "aac -ar 44100"}, "aac", 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::string one = "cat";
        for (size_t i = 0; i < c.codecs.size(); ++i) {
            const std::string a = d + "one" + std::to_string(i) + ".ts";
            ASSERT_EQ(std::system(Recording(a, 2, 2.0 * i, c.codecs[i]).c_str()), 0);
            one += " " + a;
        }
        ASSERT_EQ(std::system((one + " > " + d + "onetrack.ts").c_str()), 0);
        const Result r = RunReframe(d + "onetrack.ts -o " + d + "onetrack.mp4 --resolution 11");
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.err, m,
                              std::regex(std::string("warning: .*onetrack.ts: ([0-9.]+) s of its audio cannot be "
                                                     "read as ") +
                                         c.first + " and are left out")))
            << r.err;
        EXPECT_NEAR(std::atof(m[1].str().c_str()), c.lost, 0.05);
        const Timing t = TimingOf(d + "onetrack.mp4");
        EXPECT_EQ(t.frames, 50 * static_cast<int>(c.codecs.size()));
        EXPECT_NEAR(t.audioStart + t.audioDuration, 2.0, 0.05);
    }

    const char* codecs[] = {"ac3", "mp2", "aac"};
    std::string own = "cat";
    for (int i = 0; i < 3; ++i) {
        const std::string b = d + "own" + std::to_string(i) + ".ts";
        char pid[32];
        std::snprintf(pid, sizeof(pid), "-streamid 1:%d", 0x101 + i);
        ASSERT_EQ(std::system(Recording(b, 2, 2 * i, codecs[i], pid).c_str()), 0);
        own += " " + b;
    }
    ASSERT_EQ(std::system((own + " > " + d + "tracks.ts").c_str()), 0);
    const Result r = RunReframe(d + "tracks.ts -o " + d + "tracks.mp4 --resolution 11");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* track : {"#2 (ac3, mono, 48000 Hz)", "#3 (mp2, mono, 48000 Hz)", "#4 (aac, mono, 48000 Hz)"})
        EXPECT_NE(r.err.find(track), std::string::npos) << track << " in " << r.err;
}

// The sound of a transport stream of two programs (two channels of a broadcast, each its own
// pictures and sound) is that of the program whose video is read, each beep with its flash,
// though the other's is the better by its bit rate, and the other program's tracks are named as
// left out. Where the video's program has no sound, the MP4 has none, and says why, as it does
// for an audio track that no packet tells the format of.
TEST_F(ReframeMedia, ATransportStreamsSoundIsThatOfItsVideosProgram) {
    const std::string d = kDir + "/";
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y ";
    // A: the flashes and their beeps; B: other pictures, and sound at a higher bit rate whose
    // beeps, half a second off the flashes, would give it away.
    ASSERT_EQ(std::system(Recording(d + "a.mkv", 3.2, 0, "aac").c_str()), 0);
    ASSERT_EQ(std::system((ffmpeg +
                           "-f lavfi -i testsrc=s=320x160:r=25:d=3.2 -f lavfi -i "
                           "\"aevalsrc='0.5*sin(2*PI*440*t)*lt(mod(t+0.5,1),0.05)':s=48000:d=3.2\" -c:v libx264 "
                           "-b:v 2M -c:a aac -b:a 256k " +
                           d + "b.mkv")
                              .c_str()),
              0);
    struct Case {
        const char* name;
        std::string make;  // ffmpeg's options making two.ts
        const char* warning;
        bool sound;  // each flash's beep with it; else no sound
    };
    const Case cases[] = {
        {"each program its sound",
         "-i " + d + "a.mkv -i " + d +
             "b.mkv -map 0:v -map 0:a -map 1:v -map 1:a -c copy -program title=A:st=0:st=1 -program "
             "title=B:st=2:st=3",
         "the MP4 takes one audio track, #2 (aac, mono, 48000 Hz); left out: #4 (aac, mono, 48000 Hz)", true},
        {"the video's program without sound",
         "-i " + d + "a.mkv -i " + d + "b.mkv -map 0:v -map 1:v -map 1:a -c copy -program st=0 -program st=1:st=2",
         "the MP4 has no sound: the program its video is in holds no audio track; left out: #3 (aac, mono, 48000 Hz)",
         false},
        {"one program, its audio track without packets",
         "-i " + d + "a.mkv -map 0:v -map 0:a -c:v copy -c:a mp2 -af atrim=end_sample=0",
         "the MP4 has no sound: no audio track says its channels and sample rate; left out: #2 (mp3, 0 channels, 0 Hz)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system((ffmpeg + c.make + " " + d + "two.ts").c_str()), 0);
        const Result r = RunReframe(d + "two.ts -o " + d + "two.mp4 --resolution 11");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("two.ts: ") + c.warning + "\n"), std::string::npos) << r.err;
        const Played p = Play(d + "two.mp4");
        std::vector<double> flashes;
        for (const Played::Picture& picture : p.pictures)
            if (Flashes(picture)) flashes.push_back(picture.time);
        EXPECT_EQ(flashes.size(), 4u);
        if (!c.sound) {
            EXPECT_TRUE(p.sound.empty());
            continue;
        }
        const std::vector<double> beeps = BeepOnsets(p);
        EXPECT_EQ(beeps.size(), flashes.size());
        for (size_t k = 0; k < std::min(flashes.size(), beeps.size()); ++k)
            EXPECT_NEAR(beeps[k], flashes[k], 0.002) << "flash " << k;
    }
}

// A copy of `in` whose video says it is a 360-degree equirectangular picture, as a camera or
// a 360 tool writes it (the spherical video boxes), made with FFmpeg's own muxer.
bool TagEquirectangular(const std::string& in, const std::string& out) {
    AVFormatContext *from = nullptr, *to = nullptr;
    if (avformat_open_input(&from, in.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(from, nullptr) >= 0 &&
              avformat_alloc_output_context2(&to, nullptr, nullptr, out.c_str()) >= 0;
    for (unsigned i = 0; ok && i < from->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(to, nullptr);
        ok = s && avcodec_parameters_copy(s->codecpar, from->streams[i]->codecpar) >= 0;
        if (!ok) break;
        s->codecpar->codec_tag = 0;
        s->time_base = from->streams[i]->time_base;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            size_t size = 0;
            AVSphericalMapping* map = av_spherical_alloc(&size);
            map->projection = AV_SPHERICAL_EQUIRECTANGULAR;
            ok = av_stream_add_side_data(s, AV_PKT_DATA_SPHERICAL, reinterpret_cast<uint8_t*>(map), size) >= 0;
        }
    }
    if (ok) {
        to->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        ok = avio_open(&to->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(to, nullptr) >= 0;
    }
    AVPacket* p = av_packet_alloc();
    while (ok && av_read_frame(from, p) >= 0) {
        av_packet_rescale_ts(p, from->streams[p->stream_index]->time_base, to->streams[p->stream_index]->time_base);
        ok = av_interleaved_write_frame(to, p) >= 0;
    }
    av_packet_free(&p);
    if (ok) ok = av_write_trailer(to) >= 0;
    if (to) avio_closep(&to->pb);
    avformat_free_context(to);
    avformat_close_input(&from);
    return ok;
}

// What the input's container says of its picture goes with it where the output is that picture
// (resolution 11, Original: a 360-degree video stays one, non-square pixels stay so) and not
// where it is a view; what the output cannot carry (a turn players apply, audio tracks past the
// first) is said in a warning.
TEST_F(ReframeMedia, WhatTheInputSaysOfItsPictureIsKeptOrNamed) {
    const std::string d = kDir + "/";
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=25 ";
    ASSERT_EQ(std::system((make + "-f lavfi -i sine -t 0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac " + d +
                           "flat.mp4 && " + make + "-t 0.4 -vf setsar=2/1 -c:v libx264 -pix_fmt yuv420p " + d +
                           "sar.mp4 && " + make + "-t 0.4 -c:v libx264 -pix_fmt yuv420p " + d +
                           "upright.mp4 && ffmpeg -hide_banner -loglevel error -y -i " + d +
                           "upright.mp4 -c copy -metadata:s:v:0 rotate=180 " + d + "turned.mp4 && " + make +
                           "-f lavfi -i sine -f lavfi -i sine=f=880 -t 0.4 -map 0 -map 1 -map 2 -c:v libx264 " +
                           "-pix_fmt yuv420p -c:a pcm_s16le -ac 1 " + d + "twomono.mov")
                              .c_str()),
              0);
    ASSERT_TRUE(TagEquirectangular(d + "flat.mp4", d + "sphere.mp4"));
    ASSERT_NE(
        programrun::capture("ffprobe -v error -show_streams " + d + "sphere.mp4").find("projection=equirectangular"),
        std::string::npos);
    struct Case {
        const char* input;
        const char* args;
        const char* stream;   // in ffprobe's -show_streams of the output; "" none
        const char* absent;   // not in it; "" none
        const char* warning;  // in the program's messages; "" none
    };
    const Case cases[] = {
        {"sphere.mp4", "--resolution 11", "projection=equirectangular", "", ""},
        {"sphere.mp4", "--resolution 3", "", "Spherical", ""},
        {"flat.mp4", "--resolution 11", "", "Spherical", ""},
        {"sar.mp4", "--resolution 11", "sample_aspect_ratio=2:1", "", ""},
        {"turned.mp4", "--resolution 11", "", "rotation", "turned 180 degrees clockwise"},
        {"twomono.mov", "--resolution 3", "", "", "left out: #3 (pcm_s16le, mono"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.args);
        const std::string out = d + "kept.mp4";
        const Result r = RunReframe(d + c.input + " -o " + out + " " + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string streams = programrun::capture("ffprobe -v error -show_streams " + out);
        if (*c.stream) {
            EXPECT_NE(streams.find(c.stream), std::string::npos) << streams;
        }
        if (*c.absent) {
            EXPECT_EQ(streams.find(c.absent), std::string::npos) << streams;
        }
        EXPECT_NE(r.err.find(*c.warning ? c.warning : ""), std::string::npos) << r.err;
        if (!*c.warning) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}

// A 16x16 RGB PNG laid out in Adam7's seven passes (its "interlace": the picture coarse first),
// its data in one stored deflate block.
bool WriteAdam7Png(const std::string& path) {
    const int w = 16, h = 16;
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, dx, dy
    std::string raw;
    for (const auto& p : passes)
        for (int y = p[1]; y < h; y += p[3]) {
            raw += '\0';  // no filter
            for (int x = p[0]; x < w; x += p[2]) raw += {static_cast<char>(x * 16), static_cast<char>(y * 16), '\x80'};
        }
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), 0xFFFFFFFFu,
                                    reinterpret_cast<const uint8_t*>(body.data()), body.size()) ^
                             0xFFFFFFFFu;
        return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
    };
    const uint16_t n = static_cast<uint16_t>(raw.size());
    const uint32_t adler = static_cast<uint32_t>(
        av_adler32_update(1, reinterpret_cast<const uint8_t*>(raw.data()), static_cast<unsigned>(raw.size())));
    const std::string zlib = std::string{'\x78',
                                         '\x01',
                                         '\x01',
                                         static_cast<char>(n & 0xFF),
                                         static_cast<char>(n >> 8),
                                         static_cast<char>(~n & 0xFF),
                                         static_cast<char>((~n >> 8) & 0xFF)} +
                             raw + be32(adler);
    const std::string header = be32(w) + be32(h) + std::string{8, 2, 0, 0, 1};  // 8-bit RGB, Adam7
    std::ofstream f(path, std::ios::binary);
    f << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", zlib) << chunk("IEND", "");
    return static_cast<bool>(f);
}

// An MJPEG video of 25 frames of 160x64 in a QuickTime file that declares them top field first,
// each frame two JPEG pictures of 160x32, its fields, as a capture card writes them: FFmpeg's
// decoder weaves the two into one frame.
bool WriteFieldMjpeg(const std::string& dir, const std::string& path) {
    if (std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=160x64:r=25 -t 1 -vf "
                     "separatefields -c:v mjpeg " +
                     dir + "field%02d.jpg")
                        .c_str()) != 0)
        return false;
    AVFormatContext* to = nullptr;
    if (avformat_alloc_output_context2(&to, nullptr, nullptr, path.c_str()) < 0) return false;
    AVStream* s = avformat_new_stream(to, nullptr);
    bool ok = s != nullptr;
    if (ok) {
        s->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        s->codecpar->codec_id = AV_CODEC_ID_MJPEG;
        s->codecpar->width = 160;
        s->codecpar->height = 64;
        s->codecpar->field_order = AV_FIELD_TT;
        s->time_base = {1, 25};
        ok = avio_open(&to->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(to, nullptr) >= 0;
    }
    AVPacket* p = av_packet_alloc();
    for (int k = 0; ok && k < 25; ++k) {
        std::string frame;
        for (int field : {2 * k, 2 * k + 1}) {
            char name[32];
            std::snprintf(name, sizeof(name), "field%02d.jpg", field + 1);
            std::ifstream f(dir + name, std::ios::binary);
            frame += std::string(std::istreambuf_iterator<char>(f), {});
        }
        ok = p && av_new_packet(p, static_cast<int>(frame.size())) >= 0;
        if (!ok) break;
        std::memcpy(p->data, frame.data(), frame.size());
        p->pts = p->dts = av_rescale_q(k, AVRational{1, 25}, s->time_base);
        p->duration = av_rescale_q(1, AVRational{1, 25}, s->time_base);
        p->flags |= AV_PKT_FLAG_KEY;
        ok = av_interleaved_write_frame(to, p) >= 0;
    }
    av_packet_free(&p);
    if (ok) ok = av_write_trailer(to) >= 0;
    avio_closep(&to->pb);
    avformat_free_context(to);
    return ok;
}

// What reframe reads of a video as a whole is named in one warning each: interlaced video, whose
// frames it reads whole (two fields woven, the output progressive, one frame for each), with the
// field order its frames say (a stream's own word is wrong for an H.264 bottom field first); and
// video tracks past the one it reads, as audio tracks are named. A progressive video says
// nothing, even where its container declares a field order for it (the frames decide), nor does a
// picture attached to the file (its cover), which is no video track, nor a PNG laid out in Adam7's
// passes, which are no fields. Only an MJPEG video's frames say nothing of their fields: its
// stream's word is taken.
TEST_F(ReframeMedia, InterlaceAndVideoTracksPastTheFirstAreNamed) {
    const std::string d = kDir + "/";
    ASSERT_TRUE(WriteAdam7Png(d + "adam7.png"));
    ASSERT_TRUE(WriteFieldMjpeg(d, d + "fields.mov"));
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=160x64:r=25 ";
    struct Case {
        const char* name;
        std::string make;     // ffmpeg's options after the picture, and the input's name (alone: made above)
        const char* output;   // the program's output
        const char* warning;  // the one warning; "" none
    };
    const Case cases[] = {
        {"H.264 top field first", "-t 1 -c:v libx264 -flags +ilme+ildct -top 1 h264tff.mp4", "out.mp4",
         "its video is interlaced, top field first; reframe reads each frame whole, its two fields woven together, "
         "and its output is progressive"},
        {"H.264 bottom field first", "-t 1 -c:v libx264 -flags +ilme+ildct -top 0 h264bff.mp4", "out.mp4",
         "its video is interlaced, bottom field first;"},
        {"MPEG-2 top field first", "-t 1 -c:v mpeg2video -flags +ilme+ildct -top 1 mpeg2tff.ts", "out.mp4",
         "its video is interlaced, top field first;"},
        {"MPEG-2 bottom field first", "-t 1 -c:v mpeg2video -flags +ilme+ildct -top 0 mpeg2bff.mpg", "out.mp4",
         "its video is interlaced, bottom field first;"},
        {"to a picture", "-t 1 -c:v libx264 -flags +ilme+ildct -top 1 h264tff.mp4", "out.png",
         "its video is interlaced, top field first;"},
        {"ProRes top field first", "-t 1 -c:v prores_ks -flags +ildct -top 1 prorestff.mov", "out.mp4",
         "its video is interlaced, top field first;"},
        {"progressive frames a Matroska file declares interlaced",
         "-t 1 -c:v libx264 coded.mp4 && ffmpeg -v error -y -i " + d + "coded.mp4 -c copy -field_order bb declared.mkv",
         "out.mp4", ""},
        {"MJPEG, two field pictures in each frame", "fields.mov", "out.mp4",
         "its video is interlaced, top field first;"},
        {"progressive ProRes a QuickTime file declares interlaced", "-t 1 -c:v prores_ks -field_order tt declared.mov",
         "out.mp4", ""},
        {"progressive H.264", "-t 1 -c:v libx264 progressive.mp4", "out.mp4", ""},
        {"progressive MPEG-2", "-t 1 -c:v mpeg2video progressive.ts", "out.mp4", ""},
        {"a second video track", "-f lavfi -i testsrc=s=320x240:r=30000/1001 -t 1 -map 0 -map 1 -c:v libx264 two.mkv",
         "out.mp4",
         "reframe reads one video track, #1 (h264, 160x64, 25 fps); left out: #2 (h264, 320x240, 29.97 fps)"},
        {"and a third, after the audio, to a picture",
         "-f lavfi -i sine -f lavfi -i testsrc=s=320x240:r=30000/1001 -t 1 -map 0 -map 1 -map 2 -map 2 -c:v libx264 "
         "-c:a aac three.mp4",
         "out.png",
         "#1 (h264, 160x64, 25 fps); left out: #3 (h264, 320x240, 29.97 fps), #4 (h264, 320x240, 29.97 fps)"},
        {"a PNG in Adam7's passes", "adam7.png", "out.png", ""},
        {"a cover picture",
         "-frames:v 1 cover.png && " + ffmpeg +
             "-i cover.png -t 1 -map 0 -map 1 -c:v:0 libx264 "
             "-c:v:1 png -disposition:v:1 attached_pic covered.mp4",
         "out.mp4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.make.find(' ') != std::string::npos) {
            ASSERT_EQ(std::system(("cd " + d + " && " + ffmpeg + c.make).c_str()), 0);
        }
        const std::string input = c.make.substr(c.make.rfind(' ') + 1);
        const Result r = RunReframe(d + input + " -o " + d + c.output + " --resolution 3 --sequence 64x64");
        ASSERT_EQ(r.status, 0) << r.err;
        size_t warnings = 0;
        for (size_t at = r.err.find("warning:"); at != std::string::npos; at = r.err.find("warning:", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, *c.warning ? 1u : 0u) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        // One frame out for each frame in: the fields are not made frames of their own.
        if (std::string(c.output) == "out.mp4") {
            EXPECT_EQ(TimingOf(d + c.output).frames, 25);
        }
    }
}

// Inputs once refused that a user has every reason to give: a name with a colon (not a URL), an
// AVIF still, a transport stream whose frame size changes part way, in a view; at Original, where
// the output has the input's size, that last one is refused in words.
TEST_F(ReframeMedia, InputsOnceRefusedAreRead) {
    const std::string d = kDir + "/";
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=";
    ASSERT_EQ(std::system((make + "256x128:r=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p " + d + "rec:01.mp4 && " + make +
                           "256x128:r=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p " + d + "small.ts && " + make +
                           "320x160:r=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p " + d + "large.ts && cd " + d +
                           " && cat small.ts large.ts > sizes.ts")
                              .c_str()),
              0);
    const bool avif =
        std::system((make + "64x32 -frames:v 1 -c:v libaom-av1 -still-picture 1 " + d + "still.avif >/dev/null 2>&1")
                        .c_str()) == 0;
    struct Case {
        std::string args;
        int status;
        const char* says;  // in the messages
    };
    std::vector<Case> cases = {
        {"rec:01.mp4 -o " + d + "colon.mp4 --resolution 3", 0, ""},
        {"sizes.ts -o " + d + "sizes.mp4 --custom 96x64", 0, ""},
        {"sizes.ts -o " + d + "sizes.mp4 --resolution 11", 1, "frame 11 is 320x160, but the video began at 256x128"},
    };
    if (avif) cases.push_back({"still.avif -o " + d + "still.png", 0, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = programrun::run(kDir, "env -C " + d + " " + kProgram, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(TimingOf(d + "sizes.mp4").frames, 20);
}

// Input cut short or damaged is refused with one line naming it, and nothing is written; the
// whole files it was cut from go through.
TEST_F(ReframeMedia, InputCutShortOrDamagedIsRefused) {
    struct Case {
        const char* name;
        const char* make;  // ffmpeg's options of the whole file
        const char* out;
        int percent;  // of the file kept
    };
    const Case cases[] = {
        {"clip.webm", "-f lavfi -i testsrc2=s=256x128:r=30 -t 4 -c:v libvpx -b:v 1M", "mp4", 50},
        {"clip.mkv", "-f lavfi -i testsrc2=s=256x128:r=30 -f lavfi -i sine -t 4 -c:v libx264 -c:a aac", "mp4", 50},
        {"pano.jpg", "-f lavfi -i testsrc2=s=1920x960 -frames:v 1", "png", 20},
        {"pano2.jpg", "-f lavfi -i testsrc2=s=1920x960 -frames:v 1", "mp4", 20},
        // A timeline that starts at 1 s, cut: its container states where the timeline ends.
        {"late.mkv", "-f lavfi -i testsrc2=s=256x128:r=30 -t 4 -c:v libx264 -output_ts_offset 1", "mp4", 50},
        // An MPEG-TS states no length: the transport packet cut part way tells it.
        {"clip.ts", "-f lavfi -i testsrc2=s=256x128:r=30 -f lavfi -i sine -t 4 -c:v libx264 -c:a aac", "mp4", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = kDir + "/" + c.name, cut = kDir + "/cut_" + c.name, out = kDir + "/damaged." + c.out;
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + std::string(c.make) + " " + whole).c_str()),
                  0);
        const std::string bytes = programrun::readFile(whole);
        // (A transport stream cut just where one of its 188-byte packets ends cannot be told from
        // a whole one; `head -c` cuts part way through one 187 times in 188.)
        size_t keep = bytes.size() * c.percent / 100;
        if (keep % 188 == 0) keep += 94;
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, keep);
        std::remove(out.c_str());
        Result r = RunReframe(cut + " -o " + out + " --resolution 3 --sequence 64x64");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("reframe: " + cut + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(out));
        r = RunReframe(whole + " -o " + out + " --resolution 3 --sequence 64x64");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Exists(out));
    }
}

// Timelines that start after 0, as ffmpeg makes them: each is read whole and its MP4 starts at its
// first frame with its 60 frames in 2 s. MP4 and QuickTime (an empty edit first), Matroska and NUT
// state where their timeline ends, counted from 0; an MPEG-TS's and FLV's length counts from
// their start.
TEST_F(ReframeMedia, TimelinesThatStartAfterZeroAreReadWhole) {
    const std::string plain = kDir + "/plain.mp4", live = kDir + "/live.ts", four = kDir + "/four.mp4";
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y ";
    ASSERT_EQ(std::system((ffmpeg + "-f lavfi -i testsrc2=s=320x160:r=30 -f lavfi -i sine=sample_rate=48000 -t 2 " +
                           "-c:v libx264 -c:a aac -pix_fmt yuv420p " + plain + " && " + ffmpeg +
                           "-f lavfi -i testsrc2=s=320x160:r=30 -t 2 -c:v libx264 -pix_fmt yuv420p " + live + " && " +
                           ffmpeg + "-f lavfi -i testsrc2=s=320x160:r=30 -f lavfi -i sine -t 4 -c:v libx264 -g 30 " +
                           "-c:a aac -pix_fmt yuv420p " + four)
                              .c_str()),
              0);
    struct Case {
        std::string name, make;    // ffmpeg's options after its input and before the file's name
        std::string written = "";  // the name ffmpeg is given, when not `name`
    };
    const Case cases[] = {
        {"late.mp4", "-i " + plain + " -c copy -output_ts_offset 1"},
        {"late.mkv", "-i " + plain + " -c copy -output_ts_offset 1"},
        {"late.mov", "-i " + plain + " -an -c copy -output_ts_offset 1"},  // video only
        {"late.nut", "-i " + plain + " -an -c copy -output_ts_offset 1"},
        // Cut from a live stream (an MPEG-TS starts at 1.4 s) with its times kept.
        {"live.mp4", "-copyts -i " + live + " -c copy"},
        {"live.mkv", "-copyts -i " + live + " -c copy"},
        {"live.flv", "-copyts -i " + live + " -c copy"},
        // The second of two 2-second segments (starting at 2 s), with audio.
        {"segment1.mp4", "-i " + four + " -c copy -f segment -segment_time 2", "segment%d.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name, out = kDir + "/late_view.mp4";
        ASSERT_EQ(std::system((ffmpeg + c.make + " " + (c.written.empty() ? in : kDir + "/" + c.written)).c_str()), 0);
        const double start = std::atof(
            programrun::capture("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + in).c_str());
        EXPECT_GT(start, 0.9);
        const Result r = RunReframe(in + " -o " + out + " --resolution 3 --sequence 64x64");
        ASSERT_EQ(r.status, 0) << r.err;
        const Timing t = TimingOf(out);
        EXPECT_EQ(t.frames, 60);
        EXPECT_NEAR(t.videoStart, 0, 1e-3);
        EXPECT_NEAR(t.videoDuration, 2.0, 2e-3);
    }
}

// Ordinary TIFF pictures, flat (200, 100, 50), come out of a view at Original with those values:
// FFmpeg's own (PackBits, LZW, 16 bits) and hand-made ones with the standard tags other writers
// add (resolution and its unit, software, date, an ICC profile) and CMYK. FFmpeg's decoder reads
// none of those tags, and stopped at them when made to fail on every error it finds.
// A little-endian TIFF of one flat pixel value, uncompressed in one strip: photometric 2 (RGB) or
// 5 (CMYK, ink set 1), 8 bits a sample.
std::string FlatTiff(int w, int h, const std::vector<uint8_t>& pixel, int photometric, bool icc) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const int spp = static_cast<int>(pixel.size());
    std::vector<Entry> entries;
    std::string data;  // after the directory: values that do not fit in an entry, then the pixels
    const uint32_t entryCount = 16 + (photometric == 5 ? 1 : 0) + (icc ? 1 : 0);
    const uint32_t dataStart = 8 + 2 + 12 * entryCount + 4;
    auto put = [&](const std::string& bytes) {
        const uint32_t at = dataStart + static_cast<uint32_t>(data.size());
        data += bytes;
        if (data.size() % 2) data += '\0';
        return at;
    };
    auto le = [](uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    std::string bits;
    for (int i = 0; i < spp; ++i) bits += le(8, 2);
    std::string pixels;
    for (int i = 0; i < w * h; ++i) pixels.append(pixel.begin(), pixel.end());
    const std::string software = "hand-made", date = "2026:01:01 00:00:00";
    std::string profile(128, '\0');
    profile.replace(36, 4, "acsp");
    const uint32_t resolution = put(le(72, 4) + le(1, 4));
    entries = {{256, 3, 1, static_cast<uint32_t>(w)},
               {257, 3, 1, static_cast<uint32_t>(h)},
               {258, 3, static_cast<uint32_t>(spp), put(bits)},
               {259, 3, 1, 1},
               {262, 3, 1, static_cast<uint32_t>(photometric)},
               {273, 4, 1, 0},  // the pixels' offset, below
               {277, 3, 1, static_cast<uint32_t>(spp)},
               {278, 4, 1, static_cast<uint32_t>(h)},
               {279, 4, 1, static_cast<uint32_t>(pixels.size())},
               {282, 5, 1, resolution},
               {283, 5, 1, resolution},
               {284, 3, 1, 1},
               {296, 3, 1, 2},  // resolution in inches
               {305, 2, static_cast<uint32_t>(software.size() + 1), put(software + '\0')},
               {306, 2, static_cast<uint32_t>(date.size() + 1), put(date + '\0')},
               {274, 3, 1, 1}};  // orientation: top left
    if (photometric == 5) entries.push_back({332, 3, 1, 1});
    if (icc) entries.push_back({34675, 7, static_cast<uint32_t>(profile.size()), put(profile)});
    entries[5].value = put(pixels);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::string file = "II*" + std::string(1, '\0') + le(8, 4) + le(entryCount, 2);
    for (const Entry& e : entries)
        file += le(e.tag, 2) + le(e.type, 2) + le(e.count, 4) +
                (e.type == 3 && e.count == 1 ? le(e.value, 2) + le(0, 2) : le(e.value, 4));
    return file + le(0, 4) + data;
}

TEST_F(ReframeMedia, OrdinaryTiffPicturesAreRead) {
    const int w = 64, h = 32;
    const std::string raw8 = kDir + "/flat8.raw", raw16 = kDir + "/flat16.raw";
    {
        std::ofstream a(raw8, std::ios::binary), b(raw16, std::ios::binary);
        for (int i = 0; i < w * h; ++i) {
            a << static_cast<char>(200) << static_cast<char>(100) << static_cast<char>(50);
            for (int v : {200, 100, 50}) b << static_cast<char>(v) << static_cast<char>(v);  // v * 257
        }
    }
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -s 64x32 ";
    struct Case {
        std::string name, make;  // ffmpeg's command, or empty for hand-made bytes
        std::string bytes;
        int tolerance;
    };
    const Case cases[] = {
        {"ffmpeg.tiff", ffmpeg + "-pix_fmt rgb24 -i " + raw8 + " -pix_fmt rgb24", "", 0},
        {"lzw.tiff", ffmpeg + "-pix_fmt rgb24 -i " + raw8 + " -pix_fmt rgb24 -compression_algo lzw", "", 0},
        {"deflate16.tiff", ffmpeg + "-pix_fmt rgb48be -i " + raw16 + " -pix_fmt rgb48le -compression_algo deflate", "",
         0},
        {"tagged.tiff", "", FlatTiff(w, h, {200, 100, 50}, 2, true), 0},
        // CMYK, 255 - C with no black: FFmpeg reads it as (255 - C) x 255 / 256, 199, 99, 49, and
        // reframe's reading of that layout may lose one more level.
        {"cmyk.tiff", "", FlatTiff(w, h, {55, 155, 205, 0}, 5, false), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = kDir + "/" + c.name, out = kDir + "/tiff_view.png";
        if (c.make.empty())
            std::ofstream(in, std::ios::binary) << c.bytes;
        else
            ASSERT_EQ(std::system((c.make + " " + in).c_str()), 0);
        const Result r = RunReframe(in + " -o " + out + " --resolution 11");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string px = Rgb(out);
        ASSERT_EQ(px.size(), static_cast<size_t>(w * h * 3));
        size_t wrong = 0;
        for (size_t i = 0; i < px.size(); i += 3)
            wrong += std::abs(static_cast<uint8_t>(px[i]) - 200) > c.tolerance ||
                     std::abs(static_cast<uint8_t>(px[i + 1]) - 100) > c.tolerance ||
                     std::abs(static_cast<uint8_t>(px[i + 2]) - 50) > c.tolerance;
        EXPECT_EQ(wrong, 0u) << "of " << px.size() / 3;
    }
}

// Damage is told as damage: a picture with 16 bytes inverted is refused exactly where FFmpeg's own
// decoder reports errors in it (the command line at its error level is the judge), with the word
// "damaged"; an MP4 of its full size whose index points past its end is damaged, not cut short.
TEST_F(ReframeMedia, DamagedInputIsRefusedAsDamaged) {
    struct Picture {
        const char* name;
        const char* make;
    };
    const Picture pictures[] = {
        {"damaged.jpg", "-f lavfi -i testsrc2=s=320x160 -frames:v 1"},
        {"damaged.png", "-f lavfi -i testsrc2=s=320x160 -frames:v 1"},
        {"damaged.webp", "-f lavfi -i testsrc2=s=320x160 -frames:v 1 -c:v libwebp -lossless 1"},
    };
    int reported = 0;
    for (const Picture& p : pictures) {
        const std::string whole = kDir + "/whole_" + p.name;
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + std::string(p.make) + " " + whole).c_str()),
                  0);
        const std::string bytes = programrun::readFile(whole);
        for (int percent : {5, 10, 25, 50, 75, 90}) {
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(percent) + " %");
            std::string damaged = bytes;
            const size_t at = bytes.size() * percent / 100;
            for (size_t i = at; i < at + 16 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(~damaged[i]);
            const std::string in = kDir + "/" + p.name, out = kDir + "/damaged_view.png";
            std::ofstream(in, std::ios::binary) << damaged;
            const bool ffmpegReports =
                !programrun::capture("ffmpeg -hide_banner -loglevel error -err_detect crccheck -i " + in +
                                     " -f null - 2>&1")
                     .empty();
            reported += ffmpegReports;
            std::remove(out.c_str());
            const Result r = RunReframe(in + " -o " + out + " --resolution 11");
            EXPECT_EQ(r.status, ffmpegReports ? 1 : 0) << r.err;
            if (ffmpegReports) {
                EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
                EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
            }
            EXPECT_EQ(Exists(out), !ffmpegReports);
        }
    }
    EXPECT_GT(reported, 6);  // the damage mostly shows

    // The MP4's first chunk offset moved far past its end; its boxes end where the file ends.
    const std::string mp4 = kDir + "/index.mp4", out = kDir + "/index_view.mp4";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=30 -t 1 "
                           "-c:v libx264 " +
                           mp4)
                              .c_str()),
              0);
    std::string bytes = programrun::readFile(mp4);
    const size_t stco = bytes.find("stco");
    ASSERT_NE(stco, std::string::npos);
    bytes.replace(stco + 12, 4, std::string("\x7f\xff\x00\x00", 4));
    std::ofstream(mp4, std::ios::binary) << bytes;
    const Result r = RunReframe(mp4 + " -o " + out + " --resolution 3 --sequence 64x64");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out));
}

// Failures say in words which file or request failed and why: no bare result code.
TEST_F(ReframeMedia, FailuresSayWhatFailedInWords) {
    const std::string a = kDir + "/first.ts", b = kDir + "/second.ts", both = kDir + "/sizes.ts";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128:r=30 -t 1 "
                           "-c:v libx264 " +
                           a +
                           " && ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=320x160:r=30 -t 1 "
                           "-c:v libx264 " +
                           b + " && cat " + a + " " + b + " > " + both)
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=s=33000x16 -frames:v 1 " + kDir +
                           "/wide.png")
                              .c_str()),
              0);
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        // The video changes its frame size part way, and the output is the input's size.
        {both + " -o " + kDir + "/failed.mp4 --resolution 11",
         1,
         {both + ": ", "frame 31 is 320x160", "began at 256x128"}},
        // Wider than a GPU texture.
        {kDir + "/wide.png -o " + kDir + "/failed.png", 1, {kDir + "/wide.png: ", "33000x16", "16384"}},
        // A frame FFmpeg's encoder cannot take, refused before any work.
        {a + " -o " + kDir + "/failed.mp4 --sequence 16384x16384", 2, {"16384x16384", "16384x16128"}},
        // A full disk: the target and the system's reason.
        {a + " -o /dev/full --resolution 3 --sequence 64x64", 1, {"/dev/full", "No space left on device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::remove((kDir + "/failed.mp4").c_str());
        std::remove((kDir + "/failed.png").c_str());
        const Result r = RunReframe(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        for (const std::string& word : c.says) EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
        EXPECT_FALSE(std::regex_search(r.err, std::regex("0x[0-9a-fA-F]{4,}"))) << r.err;
        EXPECT_FALSE(Exists(kDir + "/failed.mp4"));
        EXPECT_FALSE(Exists(kDir + "/failed.png"));
    }
    // A PNG the disk takes only part of (a limit of 1 kB on the size of a file): the file and the
    // system's reason, and no part of a picture left behind.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=256x128 -frames:v 1 " + kDir +
                           "/small.png")
                              .c_str()),
              0);
    const Result r = programrun::run(kDir, "bash",
                                     "-c \"trap '' XFSZ; ulimit -f 1; exec " + kProgram + " " + kDir +
                                         "/small.png -o " + kDir + "/failed.png --resolution 11\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(kDir + "/failed.png: File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(kDir + "/failed.png"));
}

}  // namespace
