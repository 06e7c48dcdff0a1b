// The reframe program's picture input: a decoded picture written into host frame memory (rows with
// padding, 32- and 16-bit floats) against independent truths: RGB against v / (2^b - 1), YUV
// against its formula in double precision, both worked out here, and the rare layouts against one
// libswscale conversion of the whole picture (the program converts those in bands, which must not
// show at band borders). A rendered frame into the encoder's picture, likewise against its formula.
// Inputs are raw pictures of random bytes in a NUT file, so the decoder gives back those bytes.
// The video road: every frame the effect returns reaches the MP4 in order, read while the next one
// is made but never after the effect may reuse its memory; a failure part way ends the road.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "AudioCopier.h"
#include "ColourConversion.h"
#include "MediaIO.h"
#include "metal/Metal.h"
#include "thread_destructors.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

const std::string kDir = PANO_BUILD_DIR "/tests/reframe_media_io/" + std::to_string(getpid());

class ReframeMediaIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::system(("mkdir -p " + kDir).c_str());
        av_log_set_level(AV_LOG_QUIET);
        haveFfmpeg = std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + kDir).c_str()); }
    void SetUp() override {
        if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg command";
    }
    static bool haveFfmpeg;
};
bool ReframeMediaIo::haveFfmpeg = false;

// The picture's floats as the program writes them into a frame with `pad` spare bytes per row.
std::vector<float> ReadAsFrame(const std::string& path, int w, int h, bool half, size_t pad) {
    std::string error;
    std::unique_ptr<MediaInput> in = MediaInput::Open(path, &error);
    EXPECT_TRUE(in) << error;
    if (!in) return {};
    const size_t rowBytes = static_cast<size_t>(w) * (half ? 8 : 16) + pad;
    std::vector<uint8_t> memory(rowBytes * h, 0xAB);
    bool wrote = false;
    EXPECT_TRUE(ReadFirstPicture(
        *in,
        [&](DecodedPicture& p) {
            EXPECT_EQ(p.width(), w);
            EXPECT_EQ(p.height(), h);
            wrote = p.WriteTo(FramePixels{w, h, memory.data(), rowBytes, half});
            return wrote;
        },
        &error))
        << error;
    if (!wrote) return {};
    std::vector<float> values;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = memory.data() + rowBytes * y;
        for (int i = 0; i < w * 4; ++i)
            values.push_back(half ? metal::halfBitsToFloat(reinterpret_cast<const uint16_t*>(row)[i])
                                  : reinterpret_cast<const float*>(row)[i]);
        for (size_t b = rowBytes - pad; b < rowBytes; ++b) EXPECT_EQ(row[b], 0xAB) << "row padding written";
    }
    return values;
}

// The value of sample (x, y) of a raw picture's component c (libavutil's description of the layout).
double SampleOf(const std::vector<uint8_t>& raw, AVPixelFormat format, int w, int h, int c, int x, int y) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    uint8_t* planes[4];
    int strides[4];
    av_image_fill_arrays(planes, strides, raw.data(), format, w, h, 1);
    const AVComponentDescriptor& d = desc->comp[c];
    const uint8_t* p = planes[d.plane] + static_cast<ptrdiff_t>(strides[d.plane]) * y + d.step * x + d.offset;
    const bool bigEndian = desc->flags & AV_PIX_FMT_FLAG_BE;
    const unsigned v = d.depth <= 8 ? p[0] : bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    return (v >> d.shift) & ((1u << d.depth) - 1);
}

// RGBA of a raw YUV picture worked out in double precision: chroma interpolated linearly between
// its samples from where they sit (edges repeat): a halved sample k sits on luma sample 2k when
// co-sited (left, top), at 2k + 0.5 between two (centre) and on 2k + 1 below them (bottom); then
// the matrix of Kr, Kb (BT.601 for pictures of these sizes, which declare none) in the range of
// the `full` range or video range, clamped to 0..1. Grey has no chroma: R = G = B = its luma.
// `siting` as FFmpeg names it; unspecified as the program reads a picture that declares none:
// 4:2:0 left-sited (as H.264 and HEVC define it), a JPEG layout and other layouts centre-sited.
std::vector<double> YuvTruth(const std::vector<uint8_t>& raw, AVPixelFormat format, int w, int h, bool full,
                             AVChromaLocation siting = AVCHROMA_LOC_UNSPECIFIED) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int bits = desc->comp[0].depth, sw = desc->log2_chroma_w, sh = desc->log2_chroma_h;
    const int cw = AV_CEIL_RSHIFT(w, sw), ch = AV_CEIL_RSHIFT(h, sh);
    const bool grey = desc->nb_components == 1;
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double top = std::ldexp(1.0, bits) - 1, scale = std::ldexp(1.0, bits - 8);
    if (siting == AVCHROMA_LOC_UNSPECIFIED) {
        const std::string name = desc->name;
        siting = sw == 1 && sh == 1 && name.find("yuvj") != 0 ? AVCHROMA_LOC_LEFT : AVCHROMA_LOC_CENTER;
    }
    const bool leftSited =
        siting == AVCHROMA_LOC_LEFT || siting == AVCHROMA_LOC_TOPLEFT || siting == AVCHROMA_LOC_BOTTOMLEFT;
    const double rowAt = siting == AVCHROMA_LOC_TOPLEFT || siting == AVCHROMA_LOC_TOP         ? 0.0
                         : siting == AVCHROMA_LOC_BOTTOMLEFT || siting == AVCHROMA_LOC_BOTTOM ? 1.0
                                                                                              : 0.5;
    // Along one axis: the chroma samples around luma sample p and the weight of the first.
    auto taps = [](int p, bool halved, double at, int count, int* first, int* second) {
        const double t = halved ? (p - at) / 2 : p;
        const int k = static_cast<int>(std::floor(t));
        *first = std::clamp(k, 0, count - 1);
        *second = std::clamp(k + 1, 0, count - 1);
        return 1 - (t - k);
    };
    std::vector<double> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double luma = SampleOf(raw, format, w, h, 0, x, y);
            const double yn = full ? luma / top : (luma - 16 * scale) / (219 * scale);
            const double cspan = full ? top : 224 * scale, zero = std::ldexp(1.0, bits - 1);
            double chroma[2] = {zero, zero};
            if (!grey) {
                int x0, x1, y0, y1;
                const double wx = taps(x, sw, leftSited ? 0.0 : 0.5, cw, &x0, &x1),
                             wy = taps(y, sh, rowAt, ch, &y0, &y1);
                for (int c = 1; c <= 2; ++c) {
                    auto s = [&](int cx, int cy) { return SampleOf(raw, format, w, h, c, cx, cy); };
                    chroma[c - 1] = wy * (wx * s(x0, y0) + (1 - wx) * s(x1, y0)) +
                                    (1 - wy) * (wx * s(x0, y1) + (1 - wx) * s(x1, y1));
                }
            }
            const double pb = (chroma[0] - zero) / cspan, pr = (chroma[1] - zero) / cspan;
            const double rgb[3] = {yn + 2 * (1 - kr) * pr,
                                   yn - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr,
                                   yn + 2 * (1 - kb) * pb};
            for (double v : rgb) out.push_back(std::clamp(v, 0.0, 1.0));
            out.push_back(1.0);
        }
    return out;
}

// RGBA of a raw RGB picture (packed or planar, any channel order), each value v of b bits as
// v / (2^b - 1), alpha 1 where there is none.
std::vector<double> RgbTruth(const std::vector<uint8_t>& raw, AVPixelFormat format, int w, int h) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    std::vector<double> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                // FFmpeg names RGB layouts' components R, G, B, A whatever their order in memory;
                // a filler byte (0rgb, rgb0) is no component.
                const bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
                if (c == 3 && !alpha) {
                    out.push_back(1.0);
                    continue;
                }
                const double top = std::ldexp(1.0, desc->comp[c].depth) - 1;
                // As the program divides in single precision (exact for every value at hand).
                out.push_back(static_cast<float>(SampleOf(raw, format, w, h, c, x, y)) / static_cast<float>(top));
            }
    return out;
}

// Decoded pictures of random bytes go into frames as worked out here: our own conversions of the
// common layouts against their formulas in double precision (YUV within 2e-6, RGB exactly), the
// half-float frame as the float frame's values rounded, and the rare layouts as one libswscale
// conversion of the whole picture gives them (which the program's bands must not show).
TEST_F(ReframeMediaIo, PicturesGoIntoFramesAsWorkedOutHere) {
    struct Case {
        const char* format;
        int w, h;
    };
    const Case cases[] = {
        {"rgb24", 67, 45},     {"rgba", 64, 33},         {"bgra", 40, 20},        {"bgr24", 21, 13},
        {"rgb48be", 31, 17},   {"rgba64le", 30, 9},      {"argb", 19, 7},         {"0bgr", 20, 6},
        {"gbrp", 64, 130},     {"gbrp10le", 33, 20},     {"gbrap", 17, 9},        {"yuv420p", 250, 300},
        {"yuv420p", 251, 301}, {"yuv420p", 64, 48},      {"yuv420p10le", 70, 41}, {"nv12", 128, 200},
        {"nv21", 37, 21},      {"yuv422p10le", 90, 150}, {"yuv444p", 33, 17},     {"yuv410p", 96, 200},
        {"gray", 77, 140},     {"gray10le", 45, 30},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const AVPixelFormat format = av_get_pix_fmt(c.format);
        ASSERT_NE(format, AV_PIX_FMT_NONE);
        std::vector<uint8_t> raw(av_image_get_buffer_size(format, c.w, c.h, 1));
        for (uint8_t& b : raw) b = static_cast<uint8_t>(random());
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        if (desc->comp[0].depth > 8 && desc->comp[0].depth < 16 && !(desc->flags & AV_PIX_FMT_FLAG_BE)) {
            // Keep 10-bit samples within their range (the high bits of each 16-bit word clear).
            for (size_t i = 1; i < raw.size(); i += 2) raw[i] &= 0x03;
        }
        const std::string rawPath = kDir + "/in.raw", path = kDir + "/in.nut";
        std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + std::string(c.format) +
                               " -s " + std::to_string(c.w) + "x" + std::to_string(c.h) + " -i " + rawPath +
                               " -c:v rawvideo -pix_fmt " + c.format + " " + path)
                                  .c_str()),
                  0);

        const std::string name = c.format;
        const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
        const bool ours = name != "yuv410p";  // the rest is libswscale's
        std::vector<double> truth;
        if (rgb) {
            truth = RgbTruth(raw, format, c.w, c.h);
        } else if (ours) {
            // A NUT file declares no range (grey: full range, YUV: video range) and no siting.
            truth = YuvTruth(raw, format, c.w, c.h, desc->nb_components == 1);
        } else {
            SwsContext* sws =
                sws_getContext(c.w, c.h, format, c.w, c.h, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC, nullptr, nullptr, nullptr);
            ASSERT_TRUE(sws);
            uint8_t* src[4];
            int srcStride[4];
            av_image_fill_arrays(src, srcStride, raw.data(), format, c.w, c.h, 1);
            std::vector<uint16_t> rgba(static_cast<size_t>(c.w) * c.h * 4);
            uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(rgba.data()), nullptr, nullptr, nullptr};
            int dstStride[4] = {c.w * 8, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, c.h, dst, dstStride);
            sws_freeContext(sws);
            for (uint16_t v : rgba) truth.push_back(v / 65535.0f);
        }
        const double tolerance = !rgb && ours ? 2e-6 : 0;

        const std::vector<float> full = ReadAsFrame(path, c.w, c.h, false, 48);
        ASSERT_EQ(full.size(), truth.size());
        size_t wrong = 0;
        double worst = 0;
        for (size_t i = 0; i < truth.size(); ++i) {
            const double off = std::abs(full[i] - truth[i]);
            wrong += off > tolerance;
            worst = std::max(worst, off);
        }
        EXPECT_EQ(wrong, 0u) << "of " << truth.size() << " values, worst off by " << worst;
        const std::vector<float> half = ReadAsFrame(path, c.w, c.h, true, 8);
        ASSERT_EQ(half.size(), truth.size());
        wrong = 0;
        for (size_t i = 0; i < truth.size(); ++i)
            wrong += half[i] != metal::halfBitsToFloat(metal::floatToHalfBits(full[i]));
        EXPECT_EQ(wrong, 0u) << "of " << truth.size() << " half values";
    }
}

// Pictures with what a NUT file cannot declare, handed over directly: a full range (a JPEG's
// layout, or declared), chroma sited anywhere FFmpeg names (H.264's left, topleft as MPEG-2
// 4:2:0 progressive frames have it, centre as JPEG, top and the bottom ones), and grey declared in
// video range, each against its truth worked out here.
TEST_F(ReframeMediaIo, DeclaredRangesAndChromaSitingGoIntoFramesAsWorkedOutHere) {
    struct Case {
        AVPixelFormat format;
        int w, h;
        AVColorRange range;
        AVChromaLocation siting;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUVJ420P, 41, 23, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED},  // centre, as JPEG's
        {AV_PIX_FMT_YUVJ420P, 41, 23, AVCOL_RANGE_JPEG, AVCHROMA_LOC_LEFT},                // H.264 in full range
        {AV_PIX_FMT_YUV420P, 40, 24, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT},
        {AV_PIX_FMT_YUV420P, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_CENTER},
        {AV_PIX_FMT_YUV420P, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT},
        {AV_PIX_FMT_YUV420P, 40, 22, AVCOL_RANGE_JPEG, AVCHROMA_LOC_TOP},
        {AV_PIX_FMT_YUV420P, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_BOTTOMLEFT},
        {AV_PIX_FMT_YUV420P, 40, 24, AVCOL_RANGE_MPEG, AVCHROMA_LOC_BOTTOM},
        {AV_PIX_FMT_NV12, 42, 26, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT},
        {AV_PIX_FMT_YUV420P10LE, 39, 25, AVCOL_RANGE_MPEG, AVCHROMA_LOC_BOTTOMLEFT},
        {AV_PIX_FMT_YUV422P, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT},     // H.264's 4:2:2
        {AV_PIX_FMT_YUV422P, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT},  // rows do not matter
        {AV_PIX_FMT_YUV444P, 20, 10, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT},     // nothing to site
        // Pictures of a chroma sample or two, whose edge rows and columns are all there is.
        {AV_PIX_FMT_YUV420P, 1, 1, AVCOL_RANGE_MPEG, AVCHROMA_LOC_TOPLEFT},
        {AV_PIX_FMT_YUV420P, 3, 1, AVCOL_RANGE_MPEG, AVCHROMA_LOC_BOTTOM},
        {AV_PIX_FMT_NV12, 1, 3, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT},
        {AV_PIX_FMT_YUV420P, 2, 2, AVCOL_RANGE_MPEG, AVCHROMA_LOC_BOTTOMLEFT},
        {AV_PIX_FMT_GRAY8, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED},
        {AV_PIX_FMT_GRAY8, 41, 23, AVCOL_RANGE_JPEG, AVCHROMA_LOC_UNSPECIFIED},
        {AV_PIX_FMT_GRAY10LE, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED},
        {AV_PIX_FMT_GRAY16LE, 41, 23, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED},
    };
    std::mt19937 random(3);
    mediaio::ToFloat conv;  // one converter for all: nothing stays from the picture before
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h) + " range " + std::to_string(c.range) + " siting " + std::to_string(c.siting));
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
        std::vector<uint8_t> raw(av_image_get_buffer_size(c.format, c.w, c.h, 1));
        for (uint8_t& b : raw) b = static_cast<uint8_t>(random());
        if (desc->comp[0].depth == 10)
            for (size_t i = 1; i < raw.size(); i += 2) raw[i] &= 0x03;
        mediaio::FramePtr f(av_frame_alloc());
        f->format = c.format;
        f->width = c.w;
        f->height = c.h;
        f->color_range = c.range;
        f->chroma_location = c.siting;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        const uint8_t* src[4];
        int srcStride[4];
        av_image_fill_arrays(const_cast<uint8_t**>(src), srcStride, raw.data(), c.format, c.w, c.h, 1);
        av_image_copy(f->data, f->linesize, src, srcStride, c.format, c.w, c.h);
        std::vector<float> out(static_cast<size_t>(c.w) * c.h * 4);
        ASSERT_TRUE(conv.Convert(
            f.get(), FramePixels{c.w, c.h, reinterpret_cast<uint8_t*>(out.data()), size_t(c.w) * 16, false}));
        // Grey is full range unless it declares video range, YUV video range unless it declares full.
        const bool grey = desc->nb_components == 1;
        const bool full =
            c.format == AV_PIX_FMT_YUVJ420P || (grey ? c.range != AVCOL_RANGE_MPEG : c.range == AVCOL_RANGE_JPEG);
        const std::vector<double> truth = YuvTruth(raw, c.format, c.w, c.h, full, c.siting);
        size_t wrong = 0;
        double worst = 0;
        for (size_t i = 0; i < truth.size(); ++i) {
            wrong += std::abs(out[i] - truth[i]) > 2e-6;
            worst = std::max(worst, std::abs(out[i] - truth[i]));
        }
        EXPECT_EQ(wrong, 0u) << "worst off by " << worst;
    }
}

// A video of `frames` frames at 25 fps, each a flat grey of its own level (frame i at 8 i), as the
// road hands it on from the frames `process` fills; the road's answer and its error.
class GreyFrames {
public:
    static constexpr int kW = 32, kH = 16;
    // Frames come from a ring of two buffers: each stays as it is while `process` is called once
    // more, the least the road may ask for. `failAt` (from 1) makes that call fail.
    bool Run(const std::string& in, const std::string& out, int failAt, std::string* error) {
        std::unique_ptr<MediaInput> input = MediaInput::Open(in, error);
        if (!input) return false;
        return VideoRoad::Run(
            *input, out, 0,
            [&](DecodedPicture& picture, FramePixels* result, std::string* e) {
                picture.Release();
                ++calls;
                if (calls == failAt) {
                    *e = "the effect failed";
                    return false;
                }
                std::vector<float>& buffer = ring[calls % 2];
                buffer.assign(static_cast<size_t>(kW) * kH * 4, static_cast<float>(8 * (calls - 1)) / 255.f);
                for (size_t i = 3; i < buffer.size(); i += 4) buffer[i] = 1.f;
                *result = FramePixels{kW, kH, reinterpret_cast<uint8_t*>(buffer.data()), kW * 16, false};
                return true;
            },
            [&](int64_t done, int64_t) { progress.push_back(done); }, error);
    }
    int calls = 0;
    std::vector<int64_t> progress;

private:
    std::vector<float> ring[2];
};

TEST_F(ReframeMediaIo, TheVideoRoadWritesEveryFrameInOrderAndStopsAtAFailure) {
    const std::string in = kDir + "/grey_in.mp4", out = kDir + "/grey_out.mp4";
    const int frames = 30;
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=64x32:r=25 -frames:v " +
                           std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p " + in)
                              .c_str()),
              0);
    GreyFrames road;
    std::string error;
    ASSERT_TRUE(road.Run(in, out, -1, &error)) << error;
    EXPECT_EQ(road.calls, frames);
    ASSERT_EQ(road.progress.size(), static_cast<size_t>(frames));
    EXPECT_EQ(road.progress.back(), frames);
    // Each frame's mean grey, as FFmpeg decodes the MP4, is the level it was made with.
    FILE* pipe = popen(("ffmpeg -hide_banner -loglevel error -i " + out + " -f rawvideo -pix_fmt gray -").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::vector<uint8_t> grey(static_cast<size_t>(GreyFrames::kW) * GreyFrames::kH);
    int read = 0;
    std::string wrong;
    while (std::fread(grey.data(), 1, grey.size(), pipe) == grey.size()) {
        double sum = 0;
        for (uint8_t v : grey) sum += v;
        const double want = 8.0 * read, mean = sum / static_cast<double>(grey.size());
        if (std::abs(mean - want) > 2 && wrong.empty())
            wrong = "frame " + std::to_string(read) + ": " + std::to_string(mean) + " for " + std::to_string(want);
        ++read;
    }
    pclose(pipe);
    EXPECT_EQ(read, frames);
    EXPECT_EQ(wrong, "");

    // A failure at any frame ends the road with it (the threads stopped: the call returns).
    for (int failAt : {1, 2, 3, 17}) {
        SCOPED_TRACE(failAt);
        GreyFrames failing;
        error.clear();
        EXPECT_FALSE(failing.Run(in, out, failAt, &error));
        EXPECT_EQ(error, "the effect failed");
        EXPECT_EQ(failing.calls, failAt);
        EXPECT_EQ(failing.progress.size(), static_cast<size_t>(failAt - 1));
    }
}

// A rendered frame goes into the encoder's 8-bit YUV 4:2:0 picture as worked out here in double
// precision, for 32- and 16-bit float frames, in the matrix and range the picture declares: each
// value clamped to 0..1 (NaN as 0), luma round(16 + 219 (Kr R + Kg G + Kb B)) (full range: 255 and
// no 16), chroma of the 2 x 2 pixels' mean (a missing last column repeats) rounded to nearest, no
// dither. A value whose exact result lies within 1e-4 of a halfway point may come out either way
// (the program works in single precision). Two frames through one converter, the second in
// another matrix and range, so that no setting stays from the first.
TEST_F(ReframeMediaIo, FramesGoIntoTheEncodersPictureAsWorkedOutHere) {
    struct Case {
        bool half;
        int w, h;
    };
    // Frames of several bands (the last of a few rows), odd sizes, and one band.
    const Case cases[] = {{false, 258, 130}, {true, 98, 300}, {false, 63, 201}, {true, 131, 66}};
    std::mt19937 random(11);
    for (const Case& c : cases) {
        mediaio::FromFloat conv;
        struct Picture {
            AVColorSpace matrix;
            AVColorRange range;
        };
        for (const Picture& p :
             {Picture{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}, Picture{AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG}}) {
            SCOPED_TRACE(std::string(c.half ? "half " : "float ") + std::to_string(c.w) + "x" + std::to_string(c.h) +
                         " " + std::to_string(p.matrix) + " " + std::to_string(p.range));
            const size_t values = static_cast<size_t>(c.w) * 4, rowBytes = values * (c.half ? 2 : 4) + 16;
            std::vector<uint8_t> memory(rowBytes * c.h);
            std::vector<double> clamped(values * c.h);  // the values the truth works from
            std::uniform_real_distribution<float> spread(-0.1f, 1.1f);
            for (int y = 0; y < c.h; ++y)
                for (size_t i = 0; i < values; ++i) {
                    float v;
                    if (c.half) {
                        const auto bits = static_cast<uint16_t>(random());
                        reinterpret_cast<uint16_t*>(memory.data() + rowBytes * y)[i] = bits;
                        v = metal::halfBitsToFloat(bits);
                    } else {
                        switch (random() % 6) {
                        case 0:  // a flat area's level, on a luma step
                            v = static_cast<float>(random() % 220) / 219.f;
                            break;
                        case 1:
                            v = std::numeric_limits<float>::quiet_NaN();
                            break;
                        default:
                            v = spread(random);
                        }
                        reinterpret_cast<float*>(memory.data() + rowBytes * y)[i] = v;
                    }
                    clamped[values * y + i] = std::isnan(v) ? 0.0 : std::clamp<double>(v, 0.0, 1.0);
                }
            AVFrame* f = av_frame_alloc();
            f->format = AV_PIX_FMT_YUV420P;
            f->width = c.w;
            f->height = c.h;
            f->colorspace = p.matrix;
            f->color_range = p.range;
            ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
            ASSERT_TRUE(conv.Convert(FramePixels{c.w, c.h, memory.data(), rowBytes, c.half}, f));

            const bool full = p.range == AVCOL_RANGE_JPEG;
            const double kr = p.matrix == AVCOL_SPC_BT709 ? 0.2126 : 0.299,
                         kb = p.matrix == AVCOL_SPC_BT709 ? 0.0722 : 0.114;
            const double kg = 1 - kr - kb, ySpan = full ? 255 : 219, cSpan = full ? 255 : 224, yZero = full ? 0 : 16;
            size_t wrong = 0, ties = 0;
            auto check = [&](double exact, uint8_t got) {
                const double rounded = std::clamp(std::floor(exact + 0.5), 0.0, 255.0);
                const bool tie = std::abs(exact - std::floor(exact) - 0.5) < 1e-4;
                ties += tie;
                wrong += got != rounded && !(tie && std::abs(got - rounded) <= 1);
            };
            auto rgb = [&](int x, int y, int ch) { return clamped[values * y + 4 * static_cast<size_t>(x) + ch]; };
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x)
                    check(yZero + ySpan * (kr * rgb(x, y, 0) + kg * rgb(x, y, 1) + kb * rgb(x, y, 2)),
                          f->data[0][y * f->linesize[0] + x]);
            for (int y = 0; y < (c.h + 1) / 2; ++y)
                for (int x = 0; x < (c.w + 1) / 2; ++x) {
                    double mean[3] = {};
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx)
                            for (int ch = 0; ch < 3; ++ch)
                                mean[ch] += rgb(std::min(2 * x + dx, c.w - 1), std::min(2 * y + dy, c.h - 1), ch) / 4;
                    const double luma = kr * mean[0] + kg * mean[1] + kb * mean[2];
                    check(128 + cSpan * (mean[2] - luma) / (2 * (1 - kb)), f->data[1][y * f->linesize[1] + x]);
                    check(128 + cSpan * (mean[0] - luma) / (2 * (1 - kr)), f->data[2][y * f->linesize[2] + x]);
                }
            EXPECT_EQ(wrong, 0u) << "(" << ties << " near halfway points)";
            av_frame_free(&f);
        }
    }
}

// Each audio packet's length as the program works it out, against the length FFmpeg's muxer wrote
// into the file's index for it from its encoder's frame (an MP4 with an edit list keeps each
// sample's own duration): told by its codec, or decoded alone; Opus's pre-skip counted, a FLAC
// or ALAC stream's shorter last packet too. A codec whose frames have one length pads its last to
// it, and the index gives that one only the sound's part.
TEST_F(ReframeMediaIo, AnAudioPacketsLengthIsTheOneItsFileGivesIt) {
    struct Case {
        const char* name;
        std::string file, codec;  // the file made, and ffmpeg's options for its audio
        bool lastPadded;
        int rate = 48000;
    };
    const Case cases[] = {
        {"Opus", "opus.mp4", "-c:a libopus", true},
        {"FLAC", "flac.mp4", "-c:a flac -strict -2", false},
        {"FLAC at 44.1 kHz, its blocks of 4096", "flac44.mp4", "-c:a flac -strict -2", false, 44100},
        {"ALAC", "alac.mp4", "-c:a alac", false},
        {"ALAC in QuickTime", "alac.mov", "-c:a alac", false},
        {"AAC, as its codec tells", "aac.mp4", "-c:a aac", true},
        {"E-AC-3, whose frames hold their blocks", "eac3.mp4", "-c:a eac3", false},
        {"PCM in QuickTime, as its bytes tell", "pcm.mov", "-c:a pcm_s24le", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = kDir + "/" + c.file;
        char cmd[512];
        std::snprintf(cmd, sizeof(cmd),
                      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=f=1000:r=%d -t 0.5 %s %s", c.rate,
                      c.codec.c_str(), path.c_str());
        ASSERT_EQ(std::system(cmd), 0);
        AVFormatContext* fmt = nullptr;
        ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
        const AVStream* audio = fmt->streams[0];
        std::vector<std::pair<int64_t, int64_t>> lengths;  // the program's, the index's
        AVPacket* p = av_packet_alloc();
        while (av_read_frame(fmt, p) >= 0) {
            lengths.emplace_back(mediaio::AudioPacketLength(audio->codecpar, audio->time_base, p), p->duration);
            av_packet_unref(p);
        }
        av_packet_free(&p);
        ASSERT_GT(lengths.size(), 2u);
        int64_t total = 0;
        for (size_t k = 0; k < lengths.size(); ++k) {
            if (c.lastPadded && k + 1 == lengths.size())
                EXPECT_GT(lengths[k].first, lengths[k].second) << "the last packet";
            else
                EXPECT_EQ(lengths[k].first, lengths[k].second) << "packet " << k;
            total += lengths[k].second;
        }
        EXPECT_GE(total, av_rescale_q(c.rate / 2, AVRational{1, c.rate}, audio->time_base));
        avformat_close_input(&fmt);
    }
}

// The headers at the start of audio packets, as a transport stream holds them, written out by hand
// from the codecs' layouts: each read as its own codec's, none as another's.
TEST(AudioFrameHeaders, EachCodecsHeaderIsReadAndNoOtherCodecsIs) {
    using mediaio::AudioFrameHeader;
    struct Case {
        const char* name;
        AVCodecID codec;
        std::vector<uint8_t> data;
        bool valid;
        int size, kind;
        bool atLeast;
    };
    const std::vector<uint8_t> adts48{0xFF, 0xF1, 0x4C, 0x40, 0x19, 0x1F, 0xFC};  // AAC-LC mono 48 kHz, 200 bytes
    const std::vector<uint8_t> adts44{0xFF, 0xF1, 0x50, 0x40, 0x19, 0x1F, 0xFC};  // the same at 44.1 kHz
    const std::vector<uint8_t> ac3{0x0B, 0x77, 0x12, 0x34, 0x0C, 0x40};           // 48 kHz, 96 kb/s
    const std::vector<uint8_t> ac3At44{0x0B, 0x77, 0x12, 0x34, 0x55, 0x40};       // 44.1 kHz, 192 kb/s, padded
    const std::vector<uint8_t> eac3{0x0B, 0x77, 0x02, 0xFF, 0x34, 0x80};          // 768 words
    const std::vector<uint8_t> mp2{0xFF, 0xFD, 0x80, 0x00};                       // MPEG-1 layer II
    const std::vector<uint8_t> mp3{0xFF, 0xFB, 0x90, 0x00};                       // MPEG-1 layer III
    const Case cases[] = {
        {"ADTS at 48 kHz", AV_CODEC_ID_AAC, adts48, true, 200, 3, false},
        {"ADTS at 44.1 kHz: another kind", AV_CODEC_ID_AAC, adts44, true, 200, 4, false},
        {"AC-3 read as AAC", AV_CODEC_ID_AAC, ac3, false, 0, 0, false},
        {"MPEG audio read as AAC", AV_CODEC_ID_AAC, mp2, false, 0, 0, false},
        {"ADTS cut short", AV_CODEC_ID_AAC, {0xFF, 0xF1, 0x4C}, false, 0, 0, false},
        {"AC-3 at 48 kHz", AV_CODEC_ID_AC3, ac3, true, 384, 0, false},
        {"AC-3 at 44.1 kHz", AV_CODEC_ID_AC3, ac3At44, true, 836, 0, false},
        {"E-AC-3", AV_CODEC_ID_EAC3, eac3, true, 1536, 0, true},
        {"ADTS read as AC-3", AV_CODEC_ID_AC3, adts48, false, 0, 0, false},
        {"layer II", AV_CODEC_ID_MP2, mp2, true, 0, 2, false},
        {"layer III: another kind", AV_CODEC_ID_MP2, mp3, true, 0, 1, false},
        {"ADTS (layer 0) read as MPEG audio", AV_CODEC_ID_MP2, adts48, false, 0, 0, false},
        {"AC-3 read as MPEG audio", AV_CODEC_ID_MP3, ac3, false, 0, 0, false},
        {"a codec without headers", AV_CODEC_ID_OPUS, adts48, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioFrameHeader h =
            mediaio::ReadAudioFrameHeader(c.codec, c.data.data(), static_cast<int>(c.data.size()));
        EXPECT_EQ(h.valid, c.valid);
        if (!h.valid) continue;
        EXPECT_EQ(h.size, c.size);
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.sizeAtLeast, c.atLeast);
    }
}

// The conversions' rows are kept per thread without a thread_local destructor, whose registration
// the C library ends the program over when memory is short: a frame to the encoder's picture and
// that picture back.
TEST(ReframeColourScratch, RowsKeptPerThreadRegisterNoThreadDestructor) {
    const int w = 40, h = 24;
    std::vector<float> pixels(static_cast<size_t>(w) * h * 4, 0.5f);
    const FramePixels frame{w, h, reinterpret_cast<uint8_t*>(pixels.data()), static_cast<size_t>(w) * 16, false};
    mediaio::FramePtr yuv(av_frame_alloc());
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = w;
    yuv->height = h;
    ASSERT_EQ(av_frame_get_buffer(yuv.get(), 0), 0);
    EXPECT_EQ(thread_destructors::registeredBy([&] {
                  mediaio::FromFloat to;
                  EXPECT_TRUE(to.Convert(frame, yuv.get()));
                  mediaio::ToFloat back;
                  EXPECT_TRUE(back.Convert(yuv.get(), frame));
              }),
              0);
}

}  // namespace
