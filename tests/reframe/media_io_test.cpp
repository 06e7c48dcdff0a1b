// The reframe program's picture input: a decoded picture written into host frame memory (rows with
// padding, 32- and 16-bit floats) against independent truths: packed RGB against v / 255 and
// v / 65535 worked out here, every other layout against one libswscale conversion of the whole
// picture (the program converts in bands with libswscale, which must not show at band borders).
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

#include "ColourConversion.h"
#include "MediaIO.h"
#include "metal/Metal.h"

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

TEST_F(ReframeMediaIo, PicturesGoIntoFramesAsTheWholePictureConversionGivesThem) {
    struct Case {
        const char* format;
        int w, h;
    };
    const Case cases[] = {
        {"rgb24", 67, 45},   {"rgba", 64, 33},     {"bgra", 40, 20},         {"bgr24", 21, 13},
        {"rgb48be", 31, 17}, {"rgba64le", 30, 9},  {"yuv420p", 250, 300},    {"yuv420p", 251, 301},
        {"nv12", 128, 200},  {"yuv410p", 96, 200}, {"yuv422p10le", 90, 150}, {"gray", 77, 140},
        {"gbrp", 64, 130},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const AVPixelFormat format = av_get_pix_fmt(c.format);
        ASSERT_NE(format, AV_PIX_FMT_NONE);
        std::vector<uint8_t> raw(av_image_get_buffer_size(format, c.w, c.h, 1));
        for (uint8_t& b : raw) b = static_cast<uint8_t>(random());
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        if (desc->comp[0].depth > 8 && !(desc->flags & AV_PIX_FMT_FLAG_BE)) {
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

        // The truth: packed RGB by hand, the rest through libswscale over the whole picture.
        std::vector<float> truth(static_cast<size_t>(c.w) * c.h * 4);
        const std::string name = c.format;
        const bool packed = name.rfind("rgb", 0) == 0 || name.rfind("bgr", 0) == 0;
        const bool blueFirst = name.rfind("bgr", 0) == 0;
        if (packed) {
            const int channels = desc->nb_components, bytes = desc->comp[0].depth > 8 ? 2 : 1;
            for (size_t p = 0; p < static_cast<size_t>(c.w) * c.h; ++p)
                for (int k = 0; k < 4; ++k) {
                    if (k >= channels) {
                        truth[4 * p + k] = 1.f;
                        continue;
                    }
                    const int stored = blueFirst && k < 3 ? 2 - k : k;  // where channel k is in the pixel
                    const uint8_t* v = raw.data() + (p * channels + stored) * bytes;
                    const bool bigEndian = desc->flags & AV_PIX_FMT_FLAG_BE;
                    const unsigned wide = bigEndian ? (v[0] << 8 | v[1]) : (v[1] << 8 | v[0]);
                    truth[4 * p + k] = bytes == 1 ? v[0] / 255.0f : static_cast<float>(wide) / 65535.0f;
                }
        } else {
            SwsContext* sws =
                sws_getContext(c.w, c.h, format, c.w, c.h, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC, nullptr, nullptr, nullptr);
            ASSERT_TRUE(sws);
            uint8_t* src[4];
            int srcStride[4];
            av_image_fill_arrays(src, srcStride, raw.data(), format, c.w, c.h, 1);
            std::vector<uint16_t> rgba(truth.size());
            uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(rgba.data()), nullptr, nullptr, nullptr};
            int dstStride[4] = {c.w * 8, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, c.h, dst, dstStride);
            sws_freeContext(sws);
            for (size_t i = 0; i < truth.size(); ++i) truth[i] = rgba[i] / 65535.0f;
        }

        const std::vector<float> full = ReadAsFrame(path, c.w, c.h, false, 48);
        ASSERT_EQ(full.size(), truth.size());
        size_t wrong = 0;
        for (size_t i = 0; i < truth.size(); ++i) wrong += full[i] != truth[i];
        EXPECT_EQ(wrong, 0u) << "of " << truth.size() << " values";
        const std::vector<float> half = ReadAsFrame(path, c.w, c.h, true, 8);
        ASSERT_EQ(half.size(), truth.size());
        wrong = 0;
        for (size_t i = 0; i < truth.size(); ++i)
            wrong += half[i] != metal::halfBitsToFloat(metal::floatToHalfBits(truth[i]));
        EXPECT_EQ(wrong, 0u) << "of " << truth.size() << " half values";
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

// A rendered frame goes into the encoder's picture as one libswscale conversion of the whole
// frame's values rounded to 16 bits (round(v x 65535) of v clamped to 0..1, NaN as 0) gives it,
// for 32- and 16-bit float frames, in the matrix and range the picture declares: the program's
// own rounding and its table of half floats must not move a value. Two frames through one
// converter, the second in another matrix and range, so that no setting stays from the first.
TEST_F(ReframeMediaIo, FramesGoIntoTheEncodersPictureAsTheWholeFrameConversionGivesThem) {
    struct Case {
        bool half;
        int w, h;
    };
    // Frames of several bands (the last of a few rows), odd chroma widths, and one band.
    const Case cases[] = {{false, 258, 130}, {true, 98, 300}, {false, 63, 200}, {true, 130, 66}};
    std::mt19937 random(11);
    for (const Case& c : cases) {
        mediaio::FromFloat conv;
        struct Picture {
            AVColorSpace matrix;
            AVColorRange range;
        };
        for (const Picture& p :
             {Picture{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}, Picture{AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG}}) {
            SCOPED_TRACE(std::string(c.half ? "half " : "float ") + std::to_string(p.matrix) + " " +
                         std::to_string(p.range));
            const size_t values = static_cast<size_t>(c.w) * 4, rowBytes = values * (c.half ? 2 : 4) + 16;
            std::vector<uint8_t> memory(rowBytes * c.h);
            std::vector<uint16_t> wide(values * c.h);  // the truth's 16-bit values
            std::uniform_real_distribution<float> spread(-0.1f, 1.1f);
            for (int y = 0; y < c.h; ++y)
                for (size_t i = 0; i < values; ++i) {
                    float v;
                    if (c.half) {
                        const auto bits = static_cast<uint16_t>(random());
                        reinterpret_cast<uint16_t*>(memory.data() + rowBytes * y)[i] = bits;
                        v = metal::halfBitsToFloat(bits);
                    } else {
                        // Values on and beside the halfway points of the rounding, and NaN.
                        const int k = static_cast<int>(random() % 65536);
                        switch (random() % 5) {
                        case 0:
                            v = (k + 0.5f) / 65535.0f;
                            break;
                        case 1:
                            v = std::nextafter((k + 0.5f) / 65535.0f, 0.f);
                            break;
                        case 2:
                            v = std::numeric_limits<float>::quiet_NaN();
                            break;
                        default:
                            v = spread(random);
                        }
                        reinterpret_cast<float*>(memory.data() + rowBytes * y)[i] = v;
                    }
                    v = std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
                    wide[values * y + i] = static_cast<uint16_t>(std::lround(v * 65535.0f));
                }
            AVFrame* f = av_frame_alloc();
            f->format = AV_PIX_FMT_YUV420P;
            f->width = c.w;
            f->height = c.h;
            f->colorspace = p.matrix;
            f->color_range = p.range;
            ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
            ASSERT_TRUE(conv.Convert(FramePixels{c.w, c.h, memory.data(), rowBytes, c.half}, f));

            SwsContext* sws = sws_getContext(c.w, c.h, AV_PIX_FMT_RGBA64LE, c.w, c.h, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                             nullptr, nullptr, nullptr);
            ASSERT_TRUE(sws);
            int *inv, *table, srcRange, dstRange, brightness, contrast, saturation;
            sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
            sws_setColorspaceDetails(sws, inv, srcRange,
                                     sws_getCoefficients(p.matrix == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601),
                                     p.range == AVCOL_RANGE_JPEG, brightness, contrast, saturation);
            std::vector<uint8_t> truth(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.w, c.h, 1));
            uint8_t* dst[4];
            int dstStride[4];
            av_image_fill_arrays(dst, dstStride, truth.data(), AV_PIX_FMT_YUV420P, c.w, c.h, 1);
            const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(wide.data()), nullptr, nullptr, nullptr};
            const int srcStride[4] = {c.w * 8, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, c.h, dst, dstStride);
            sws_freeContext(sws);
            size_t wrong = 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int pw = plane ? c.w / 2 : c.w, ph = plane ? c.h / 2 : c.h;
                for (int y = 0; y < ph; ++y)
                    for (int x = 0; x < pw; ++x)
                        wrong += f->data[plane][y * f->linesize[plane] + x] != dst[plane][y * dstStride[plane] + x];
            }
            EXPECT_EQ(wrong, 0u);
            av_frame_free(&f);
        }
    }
}

}  // namespace
