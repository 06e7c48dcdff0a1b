// The host program's frame export on frames of known content: the MP4 decodes back to the same
// pictures (per-frame levels, size, colour tags) with the audio beside them, PNG frames hold the
// RGB of the frame's own matrix and range, and the program's export options answer with the
// documented exit statuses and leave no partial file behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ClipWriter.h"
#include "FrameExport.h"
#include "ImporterHost.h"
#include "imageio/PngFile.h"
#include "importer/PanoramaWorker.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The process's scratch folder, removed at exit.
const fs::path& tempDir() {
    static const scratch::ScratchDir dir("pano_export");
    return dir.path();
}

// A host frame with every luma sample at `y` and chroma at (u, v).
HostFrame flatFrame(PrPixelFormat format, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    HostFrame f;
    f.pixelFormat = format;
    f.width = w;
    f.height = h;
    const int pw[3] = {w, w / 2, w / 2}, ph[3] = {h, h / 2, h / 2};
    const uint8_t value[3] = {y, u, v};
    for (int p = 0; p < 3; ++p) {
        f.rowBytes[p] = static_cast<uint32_t>((pw[p] + 63) / 64 * 64);
        f.planes[p].assign(static_cast<size_t>(f.rowBytes[p]) * ph[p], value[p]);
    }
    return f;
}

struct Decoded {
    int width = 0, height = 0;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    std::vector<double> meanLuma;  // per video frame
    int64_t audioSamples = 0;
    int audioChannels = 0;
    int streams = 0;
};

Decoded decodeFile(const std::string& path) {
    Decoded d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return d;
    avformat_find_stream_info(fmt, nullptr);
    d.streams = static_cast<int>(fmt->nb_streams);
    std::vector<AVCodecContext*> codecs(fmt->nb_streams, nullptr);
    for (unsigned s = 0; s < fmt->nb_streams; ++s) {
        const AVCodec* c = avcodec_find_decoder(fmt->streams[s]->codecpar->codec_id);
        codecs[s] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(codecs[s], fmt->streams[s]->codecpar);
        avcodec_open2(codecs[s], c, nullptr);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&](unsigned s) {
        while (avcodec_receive_frame(codecs[s], frame) == 0) {
            if (codecs[s]->codec_type == AVMEDIA_TYPE_VIDEO) {
                d.width = frame->width;
                d.height = frame->height;
                d.range = frame->color_range;
                d.space = frame->colorspace;
                double sum = 0;
                for (int y = 0; y < frame->height; ++y)
                    for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
                d.meanLuma.push_back(sum / (frame->width * frame->height));
            } else {
                d.audioSamples += frame->nb_samples;
                d.audioChannels = frame->ch_layout.nb_channels;
            }
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        const unsigned s = static_cast<unsigned>(pkt->stream_index);
        avcodec_send_packet(codecs[s], pkt);
        drain(s);
        av_packet_unref(pkt);
    }
    for (unsigned s = 0; s < fmt->nb_streams; ++s) {
        avcodec_send_packet(codecs[s], nullptr);
        drain(s);
        avcodec_free_context(&codecs[s]);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return d;
}

struct ProgramRun {
    int status = -1;
    std::string err;
};

ProgramRun runProgram(const std::string& args) {
    const std::string program = std::string(PANO_BUILD_DIR) + "/bin/panorama-import";
    const fs::path err = tempDir() / "stderr.txt";
    const std::string cmd = "timeout 300 " + program + " " + args + " >/dev/null 2>" + err.string();
    const int raw = std::system(cmd.c_str());
    ProgramRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

constexpr PrPixelFormat kYv17 = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709;
constexpr PrPixelFormat kYv1F = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange;
constexpr PrPixelFormat kYv12 = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601;

}  // namespace

TEST(FrameExport, Mp4HoldsTheFramesInOrderWithTheAudio) {
    const std::string out = (tempDir() / "levels.mp4").string();
    constexpr int kFrames = 8, kRate = 48000;
    Mp4Export mp4;
    std::string error;
    ASSERT_TRUE(mp4.open(out, 64, 48, 25, 1, kYv17, 2, kRate, error)) << error;
    std::vector<float> left(kRate / 25), right(kRate / 25);
    // Odd frames are lent rather than copied: once handed back they are blacked out, which would
    // show in the file had the encoder read them after that.
    std::deque<HostFrame> lent;
    std::atomic<int> released{0};
    for (int i = 0; i < kFrames; ++i) {
        HostFrame f = flatFrame(kYv17, 64, 48, static_cast<uint8_t>(30 + 25 * i), 128, 128);
        if (i % 2) {
            HostFrame& own = lent.emplace_back(std::move(f));
            ASSERT_TRUE(mp4.writeVideo(
                own,
                [&own, &released] {
                    std::fill(own.planes[0].begin(), own.planes[0].end(), 0);
                    ++released;
                },
                error))
                << error;
        } else {
            ASSERT_TRUE(mp4.writeVideo(f, error)) << error;
        }
        for (size_t n = 0; n < left.size(); ++n) left[n] = right[n] = 0.25f * std::sin(0.05f * n);
        float* planes[2] = {left.data(), right.data()};
        // Audio arrives in pieces that do not match the encoder's frames.
        ASSERT_TRUE(mp4.writeAudio(planes, 700, error)) << error;
        float* rest[2] = {left.data() + 700, right.data() + 700};
        ASSERT_TRUE(mp4.writeAudio(rest, static_cast<int>(left.size()) - 700, error)) << error;
    }
    ASSERT_TRUE(mp4.finish(error)) << error;
    EXPECT_EQ(released.load(), kFrames / 2);

    Decoded d = decodeFile(out);
    EXPECT_EQ(d.streams, 2);
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 48);
    EXPECT_EQ(d.range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(d.space, AVCOL_SPC_BT709);
    ASSERT_EQ(d.meanLuma.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(d.meanLuma[i], 30 + 25 * i, 2.0) << "frame " << i;
    EXPECT_EQ(d.audioChannels, 2);
    // Every sample written comes back (the encoder pads to whole frames).
    EXPECT_GE(d.audioSamples, kFrames * kRate / 25);
    EXPECT_LE(d.audioSamples, kFrames * kRate / 25 + 3 * 1024);
}

// The encoders open on the encoding thread: one that refuses its settings (AAC at 1 Hz) fails
// the writes and the finish with its reason (also when no frame was written), and every lent
// frame is still handed back exactly once.
TEST(FrameExport, FramesHandedBackTogetherAreAllTakenAgain) {
    // The export has the frame being made and the queued ones out at once, and they come back
    // together: every one is taken again (its planes already mapped), none is made afresh. A
    // frame of another size is never taken.
    ImporterHost host;
    const PrPixelFormat format = PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709;
    std::vector<PPixHand> out;
    for (int i = 0; i < 4; ++i) out.push_back(host.makeFrame(format, 128, 64));
    for (PPixHand h : out) host.disposeFrame(h);
    host.makeFrame(format, 64, 64);
    EXPECT_EQ(host.framesMade(), 5);
    for (int i = 0; i < 4; ++i) host.makeFrame(format, 128, 64);
    EXPECT_EQ(host.framesMade(), 5);
}

TEST(FrameExport, EncoderThatCannotOpenFailsTheNextCallsAndHandsFramesBack) {
    const HostFrame f = flatFrame(kYv17, 64, 48, 100, 128, 128);
    for (const int frames : {0, 4}) {
        SCOPED_TRACE(frames);
        Mp4Export mp4;
        std::string error;
        ASSERT_TRUE(mp4.open((tempDir() / "refused.mp4").string(), 64, 48, 25, 1, kYv17, 2, 1, error)) << error;
        std::atomic<int> released{0};
        int lent = 0;
        bool failed = false;
        for (; lent < frames && !failed; ++lent)
            failed = !mp4.writeVideo(
                f, [&released] { ++released; }, error);
        std::string finishError;
        EXPECT_FALSE(mp4.finish(finishError));
        EXPECT_NE(finishError.find("cannot open the AAC encoder"), std::string::npos) << finishError;
        if (failed) {
            EXPECT_EQ(error, finishError);
        }
        EXPECT_EQ(released.load(), lent);
    }
}

TEST(FrameExport, OddSizesLoseTheirLastRowAndColumnInMp4) {
    const std::string out = (tempDir() / "odd.mp4").string();
    Mp4Export mp4;
    std::string error;
    ASSERT_TRUE(mp4.open(out, 65, 37, 30000, 1001, kYv1F, 0, 0, error)) << error;
    HostFrame f = flatFrame(kYv1F, 65, 37, 200, 128, 128);
    ASSERT_TRUE(mp4.writeVideo(f, error)) << error;
    ASSERT_TRUE(mp4.finish(error)) << error;
    Decoded d = decodeFile(out);
    EXPECT_EQ(d.streams, 1);
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 36);
    EXPECT_EQ(d.range, AVCOL_RANGE_JPEG);
    ASSERT_EQ(d.meanLuma.size(), 1u);
    EXPECT_NEAR(d.meanLuma[0], 200, 2.0);
}

TEST(FrameExport, PngUsesTheFramesMatrixAndRange) {
    // YUV of pure red in BT.709 video range, and black/white at both ranges.
    struct Case {
        PrPixelFormat format;
        uint8_t y, u, v;
        int r, g, b;
    };
    const Case cases[] = {
        {kYv17, 63, 102, 240, 255, 0, 0},
        {kYv17, 235, 128, 128, 255, 255, 255},
        {kYv17, 16, 128, 128, 0, 0, 0},
        {kYv1F, 255, 128, 128, 255, 255, 255},
        {kYv1F, 0, 128, 128, 0, 0, 0},
        // The same bytes as the 709 red, read with the 601 matrix: a different colour.
        {kYv12, 63, 102, 240, 233, 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        HostFrame f = flatFrame(c.format, 7, 5, c.y, c.u, c.v);  // odd size: PNG keeps all of it
        const std::string path = (tempDir() / ("c" + std::to_string(n++) + ".png")).string();
        std::string error;
        ASSERT_TRUE(writeHostFramePng(f, path, error)) << error;
        // The header (IHDR, at bytes 16 to 28): 8 bits per channel, colour type 2, RGB without
        // alpha, as the help says.
        const std::string bytes = programrun::readFile(path);
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(bytes[24], 8);
        EXPECT_EQ(bytes[25], 2);
        imageio::PngImage img;
        ASSERT_TRUE(imageio::readPngFile(path, imageio::PngPixelFormat::RGBA8, img, &error)) << error;
        ASSERT_EQ(img.width, 7);
        ASSERT_EQ(img.height, 5);
        const uint8_t* p = img.pixels.data() + 4 * (2 * 7 + 6);  // the last column
        EXPECT_NEAR(p[0], c.r, 4) << n;
        EXPECT_NEAR(p[1], c.g, 4) << n;
        EXPECT_NEAR(p[2], c.b, 4) << n;
    }
}

// The chroma of a 4:2:0 frame sits between the two luma rows it belongs to: with one luma level,
// reddish chroma in chroma rows 0 .. 3 and greenish below, rows 7 and 8 of the picture mirror each other
// and the rows beyond are pure (the colours once came out half a row low).
TEST(FrameExport, ChromaSitsBetweenItsTwoLumaRows) {
    HostFrame f = flatFrame(kYv17, 16, 16, 120, 128, 180);  // red well inside the range (no clipping)
    for (int y = 4; y < 8; ++y)
        for (int x = 0; x < 8; ++x) f.planes[2][y * f.rowBytes[2] + x] = 90;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(hostFrameToRgb(f, rgb));
    auto r = [&](int y) { return int(rgb[(y * 16 + 5) * 3]); };
    const int top = r(0), bottom = r(15);
    ASSERT_GT(top - bottom, 100);
    for (int y = 1; y < 7; ++y) EXPECT_NEAR(r(y), top, 1) << "row " << y;
    for (int y = 9; y < 15; ++y) EXPECT_NEAR(r(y), bottom, 1) << "row " << y;
    EXPECT_NEAR(r(7) + r(8), top + bottom, 2);
    EXPECT_NEAR(r(7) - r(8), (top - bottom) / 2.0, 3);
}

TEST(FrameExport, ProgramOptionsAndFailures) {
    makeclip::ClipOptions o;
    o.lensWidth = 64;
    o.frameCount = 6;
    o.threads = 2;
    const std::string clip = (tempDir() / "clip.mp4").string();
    ASSERT_TRUE(makeclip::writeClip(clip, o));

    for (const char* args : {" -o", " --png", " --frames -1 -o x.mp4", " --frames x -o x.mp4", ""}) {
        ProgramRun r = runProgram(clip + args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
    }
    // A missing input: status 1, one line, and no output file.
    const fs::path out = tempDir() / "none.mp4";
    ProgramRun r = runProgram((tempDir() / "missing.mp4").string() + " -o " + out.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
}
