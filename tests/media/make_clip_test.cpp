// make-clip: stream layout, frame rate, audio, product tag, metadata tracks and the nested
// container; every decoded picture carries its own frame index and shows the scene where the
// lens model puts it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "FrameCode.h"
#include "Mp4BoxWriter.h"
#include "SyntheticScene.h"
#include "clip_fixture.h"

namespace {

// Decodes every picture of a stream in presentation order (as luma planes).
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int streamIndex, int& width, int& height) {
    std::vector<std::vector<uint8_t>> pictures;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return pictures;
    avformat_find_stream_info(fmt, nullptr);
    AVStream* st = fmt->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, st->codecpar);
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(c, frame) >= 0) {
            width = frame->width;
            height = frame->height;
            std::vector<uint8_t> y(static_cast<size_t>(width) * height);
            for (int r = 0; r < height; ++r) std::memcpy(&y[r * width], frame->data[0] + r * frame->linesize[0], width);
            pictures.push_back(std::move(y));
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == streamIndex) {
            avcodec_send_packet(c, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(c, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    avformat_close_input(&fmt);
    return pictures;
}

TEST(MakeClip, StreamsRateAudioAndTag) {
    makeclip::ClipOptions o = testclips::smallOptions(12, 2);
    const std::string two = testclips::clip("props-two", o);
    o.layout = makeclip::VideoLayout::OneStream;
    o.frameRateNum = 25;
    o.frameRateDen = 1;
    o.audio = false;
    o.productTag = "DEV EDIVODAZIDO";
    const std::string one = testclips::clip("props-one", o);

    AVFormatContext* fmt = nullptr;
    ASSERT_GE(avformat_open_input(&fmt, two.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    ASSERT_EQ(fmt->nb_streams, 3u);
    for (int s = 0; s < 2; ++s) {
        const AVStream* st = fmt->streams[s];
        EXPECT_EQ(st->codecpar->codec_id, AV_CODEC_ID_H264);
        EXPECT_EQ(st->codecpar->width, 256);
        EXPECT_EQ(st->codecpar->height, 256);
        EXPECT_EQ(st->r_frame_rate.num, 30000);
        EXPECT_EQ(st->r_frame_rate.den, 1001);
        EXPECT_EQ(st->nb_frames, 12);
    }
    const AVStream* audio = fmt->streams[2];
    EXPECT_EQ(audio->codecpar->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio->codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(audio->codecpar->sample_rate, 48000);
    EXPECT_STREQ(av_dict_get(fmt->metadata, "encoder", nullptr, 0)->value, "ZORV 360");
    avformat_close_input(&fmt);

    ASSERT_GE(avformat_open_input(&fmt, one.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    ASSERT_EQ(fmt->nb_streams, 1u);
    EXPECT_EQ(fmt->streams[0]->codecpar->width, 512);
    EXPECT_EQ(fmt->streams[0]->codecpar->height, 256);
    EXPECT_EQ(fmt->streams[0]->r_frame_rate.num, 25);
    EXPECT_EQ(fmt->streams[0]->r_frame_rate.den, 1);
    EXPECT_STREQ(av_dict_get(fmt->metadata, "encoder", nullptr, 0)->value, "DEV EDIVODAZIDO");
    avformat_close_input(&fmt);
}

TEST(MakeClip, EveryPictureCarriesItsIndexAndTheModelsScene) {
    makeclip::ClipOptions o = testclips::smallOptions(20, 3);
    const std::string path = testclips::clip("code-b3", o);
    for (int s = 0; s < 2; ++s) {
        int w = 0, h = 0;
        const auto pictures = decodeLuma(path, s, w, h);
        ASSERT_EQ(pictures.size(), 20u);
        for (int n = 0; n < 20; ++n)
            EXPECT_EQ(makeclip::readFrameCodeLuma(pictures[n].data(), w, w, h), n) << "stream " << s;

        // Known directions land where the lens model says, with the scene's brightness there.
        const makeclip::ScenePanorama pano(1024, 2);
        int checked = 0;
        for (double lonDeg : {-60.0, -20.0, 30.0, 75.0, 120.0, 170.0}) {
            for (double latDeg : {-50.0, -30.0, -10.0, 25.0, 40.0, 60.0}) {
                const lens::Vec3 d = lens::directionFromLonLat(lonDeg * lens::kPi / 180, latDeg * lens::kPi / 180);
                double px, py;
                if (!lens::rayToPixel(s, d, w, px, py) || std::hypot(px - w / 2.0, py - w / 2.0) > 0.9 * w / 2)
                    continue;
                // Not on the frame code's row of blocks.
                int codeX = 0, codeY = 0;
                makeclip::frameCodeOrigin(w, h, codeX, codeY);
                const int block = makeclip::frameCodeBlock(w);
                if (py > codeY - 3 && py < codeY + block + 3 && px > codeX - 3 &&
                    px < codeX + makeclip::kFrameCodeBlocks * block + 3)
                    continue;
                // Average a 5 x 5 patch of the picture and of the scene rendered at the same pixels.
                double got = 0, want = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int x = static_cast<int>(px) + dx, y = static_cast<int>(py) + dy;
                        got += pictures[0][y * w + x];
                        lens::Vec3 ray;
                        ASSERT_TRUE(lens::pixelToRay(s, x + 0.5, y + 0.5, w, ray));
                        double u, v;
                        lens::panoramaUvFromDirection(ray, u, v);
                        float rgb[3];
                        pano.sample(u, v, rgb);
                        float yy, cb, cr;
                        makeclip::rgbToYuv709(rgb, yy, cb, cr);
                        want += yy;
                    }
                EXPECT_NEAR(got / 25, want / 25, 12.0) << "stream " << s << " lon " << lonDeg << " lat " << latDeg;
                ++checked;
            }
        }
        EXPECT_GE(checked, 8);
    }
}

TEST(MakeClip, MetadataTracksAndNestedContainer) {
    makeclip::ClipOptions o = testclips::smallOptions(6, 0);
    o.audio = false;
    makeclip::MetadataTrack t;
    t.sampleEntry = "zvqa";
    t.timescale = 30000;
    for (int i = 0; i < 6; ++i) t.samples.push_back({std::vector<uint8_t>(10 + i, static_cast<uint8_t>(i)), 1001});
    o.metadataTracks = {t};
    makeclip::NestedContainer nested;
    nested.boxType = "META";
    t.sampleEntry = "kpwe";
    nested.tracks = {t};
    o.nested = nested;
    const std::string path = testclips::clip("meta-tracks", o);

    AVFormatContext* fmt = nullptr;
    ASSERT_GE(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    ASSERT_EQ(fmt->nb_streams, 3u);
    const AVStream* meta = fmt->streams[2];
    EXPECT_EQ(meta->codecpar->codec_type, AVMEDIA_TYPE_DATA);
    EXPECT_EQ(meta->codecpar->codec_tag, MKTAG('z', 'v', 'q', 'a'));
    AVPacket* pkt = av_packet_alloc();
    int count = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == 2) {
            EXPECT_EQ(pkt->size, 10 + count);
            EXPECT_EQ(pkt->data[0], count);
            ++count;
        }
        av_packet_unref(pkt);
    }
    EXPECT_EQ(count, 6);
    avformat_close_input(&fmt);

    // The 'META' box is the last top-level box; its payload opens as a container of its own.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    const auto boxes = makeclip::listBoxes(bytes.data(), bytes.size());
    ASSERT_FALSE(boxes.empty());
    EXPECT_STREQ(boxes.back().type, "META");
    const std::vector<uint8_t> payload(bytes.begin() + boxes.back().offset + 8,
                                       bytes.begin() + boxes.back().offset + boxes.back().size);
    const std::string nestedPath = (testclips::tempDir() / "nested.mp4").string();
    f = std::fopen(nestedPath.c_str(), "wb");
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
    ASSERT_GE(avformat_open_input(&fmt, nestedPath.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(fmt->nb_streams, 1u);
    EXPECT_EQ(fmt->streams[0]->codecpar->codec_tag, MKTAG('k', 'p', 'w', 'e'));
    count = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        EXPECT_EQ(pkt->size, 10 + count);
        ++count;
        av_packet_unref(pkt);
    }
    EXPECT_EQ(count, 6);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
}

}  // namespace

namespace {

// Decodes picture n of a stream to RGB (BT.709, video range) at one pixel.
std::array<double, 3> rgbAt(const std::string& path, int stream, int n, int x, int y) {
    AVFormatContext* fmt = nullptr;
    std::array<double, 3> rgb{-1, -1, -1};
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return rgb;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, fmt->streams[stream]->codecpar);
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int seen = 0;
    bool done = false;
    auto take = [&] {
        while (!done && avcodec_receive_frame(c, frame) >= 0) {
            if (seen++ == n) {
                const double Y = frame->data[0][y * frame->linesize[0] + x] - 16.0;
                const double U = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
                const double V = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
                rgb = {1.164 * Y + 1.793 * V, 1.164 * Y - 0.213 * U - 0.533 * V, 1.164 * Y + 2.112 * U};
                done = true;
            }
            av_frame_unref(frame);
        }
    };
    while (!done && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            avcodec_send_packet(c, pkt);
            take();
        }
        av_packet_unref(pkt);
    }
    if (!done) {
        avcodec_send_packet(c, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    avformat_close_input(&fmt);
    return rgb;
}

// The lens model's axes as the synthetic camera's description states them, worked out on paper for
// a 100-pixel lens image (centre (50, 50); a ray at 90 degrees from the axis lands at
// 50 / 1.0843333 = 46.1113 pixels from it, one at 45 degrees at half that): lens 0 looks along +z,
// image x along -x, image y (down) along +y; lens 1 looks along -z, image x along +x, image y along
// +y; in the flat-view modes world = Rx(-90 degrees) * camera, so the subject (world +z) is the
// camera's -y, on the top edge's side of both images, and the zenith lies on lens 0's axis.
TEST(LensModel, AxesAsDescribed) {
    constexpr double r90 = 50 / 1.0843333, r45 = r90 / 2, s = 0.70710678118654752;
    struct Case {
        int lens;
        bool flatViewHold;
        lens::Vec3 world;
        double px, py;
    };
    const Case cases[] = {
        {0, false, {0, 0, 1}, 50, 50},        {0, false, {-1, 0, 0}, 50 + r90, 50},
        {0, false, {1, 0, 0}, 50 - r90, 50},  {0, false, {0, 1, 0}, 50, 50 + r90},
        {0, false, {0, -1, 0}, 50, 50 - r90}, {0, false, {-s, 0, s}, 50 + r45, 50},
        {1, false, {0, 0, -1}, 50, 50},       {1, false, {1, 0, 0}, 50 + r90, 50},
        {1, false, {0, 1, 0}, 50, 50 + r90},  {1, false, {0, -s, -s}, 50, 50 - r45},
        {0, true, {0, 1, 0}, 50, 50},         {0, true, {0, 0, 1}, 50, 50 - r90},
        {1, true, {0, 0, 1}, 50, 50 - r90},   {1, true, {-1, 0, 0}, 50 - r90, 50},
    };
    for (const Case& c : cases) {
        const lens::Mat3 rotation = c.flatViewHold ? lens::flatViewHold() : lens::Mat3{};
        double px = 0, py = 0;
        ASSERT_TRUE(lens::rayToPixel(c.lens, lens::worldToCamera(rotation, c.world), 100, px, py));
        EXPECT_NEAR(px, c.px, 1e-3) << "lens " << c.lens << (c.flatViewHold ? ", held" : "") << ", world (" << c.world.x
                                    << ", " << c.world.y << ", " << c.world.z << ")";
        EXPECT_NEAR(py, c.py, 1e-3) << "lens " << c.lens << (c.flatViewHold ? ", held" : "") << ", world (" << c.world.x
                                    << ", " << c.world.y << ", " << c.world.z << ")";
    }
}

TEST(MakeClip, CameraRotationTurnsTheWorldBeforeTheLenses) {
    makeclip::ClipOptions o = testclips::smallOptions(3, 0);
    o.audio = false;
    // Frame n yaws the camera by n x 90 degrees: lens 0 (forward, +z) then looks along +x, -z.
    o.rotation = [](int n) { return lens::rotationYawPitchRoll(n * lens::kPi / 2, 0, 0); };
    const std::string path = testclips::clip("rotation", o);
    struct Case {
        int frame, stream;
        const char* marker;  // expected colour at the lens centre
    };
    const std::map<std::string, makeclip::Rgb8> colours = {
        {"red", {230, 30, 30}}, {"green", {30, 200, 30}}, {"blue", {30, 60, 230}}, {"yellow", {235, 220, 40}}};
    for (const Case& c :
         {Case{0, 0, "red"}, Case{0, 1, "blue"}, Case{1, 0, "green"}, Case{1, 1, "yellow"}, Case{2, 0, "blue"}}) {
        const auto rgb = rgbAt(path, c.stream, c.frame, 128, 128);
        const makeclip::Rgb8 want = colours.at(c.marker);
        EXPECT_NEAR(rgb[0], want.r, 30) << "frame " << c.frame << " lens " << c.stream << " " << c.marker;
        EXPECT_NEAR(rgb[1], want.g, 30) << "frame " << c.frame << " lens " << c.stream << " " << c.marker;
        EXPECT_NEAR(rgb[2], want.b, 30) << "frame " << c.frame << " lens " << c.stream << " " << c.marker;
    }
}

// The flat-view modes' frames: w x w/2, row r and column c holding the whole lens image's row
// w/2 - 1 - r and column w - 1 - c; the command line picks them for a flat-view 'dbpm'.
TEST(MakeClip, FlatViewFramesHoldTheUpperHalfOfEachLensTurned) {
    makeclip::ClipOptions o = testclips::smallOptions(1, 0);
    o.audio = false;
    o.frameCode = false;
    const std::string whole = testclips::clip("lens_whole", o);
    o.lensFrame = makeclip::LensFrame::UpperHalf;
    const std::string half = testclips::clip("lens_upper_half", o);
    for (int s = 0; s < 2; ++s) {
        int ww = 0, wh = 0, hw = 0, hh = 0;
        const auto a = decodeLuma(whole, s, ww, wh);
        const auto b = decodeLuma(half, s, hw, hh);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        ASSERT_EQ(hw, ww);
        ASSERT_EQ(hh, ww / 2);
        double sum = 0;
        for (int r = 0; r < hh; ++r)
            for (int c = 0; c < hw; ++c)
                sum += std::abs(int(b[0][size_t(r) * hw + c]) - int(a[0][size_t(hh - 1 - r) * ww + (ww - 1 - c)]));
        EXPECT_LT(sum / (hw * hh), 2.0) << "stream " << s;
    }
    // The tool in a flat-view mode: half frames of a camera held with lens 0 up and its underside
    // toward longitude 0, so that the frames hold the world in front of the camera. Known
    // directions there land where the model, so held, puts them: a frame's (x, y) is the whole
    // image's (w - x, h - y).
    const std::string tool = std::string(PANO_BUILD_DIR) + "/bin/make-clip";
    const std::string out = (testclips::tempDir() / "flat_view_cli.mp4").string();
    ASSERT_EQ(std::system((tool + " " + out + " --size 256 --frames 2 --no-audio --no-code --dbpm 00000019").c_str()),
              0);
    const makeclip::ScenePanorama pano(1024, 2);
    const lens::Mat3 hold = lens::flatViewHold();
    for (int s = 0; s < 2; ++s) {
        int w = 0, h = 0;
        const auto pictures = decodeLuma(out, s, w, h);
        ASSERT_EQ(pictures.size(), 2u);
        ASSERT_EQ(w, 256);
        ASSERT_EQ(h, 128);
        int checked = 0;
        for (double lonDeg : {-70.0, -30.0, 0.0, 20.0, 60.0})
            for (double latDeg : {-60.0, -20.0, 0.0, 15.0, 50.0}) {
                const lens::Vec3 d = lens::directionFromLonLat(lonDeg * lens::kPi / 180, latDeg * lens::kPi / 180);
                double px, py;
                if (!lens::rayToPixel(s, lens::worldToCamera(hold, d), w, px, py) ||
                    std::hypot(px - w / 2.0, py - w / 2.0) > 0.9 * w / 2 || py > h - 4)
                    continue;  // outside the recorded upper half (or at its edge)
                double got = 0, want = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int x = static_cast<int>(w - px) + dx, y = static_cast<int>(h - py) + dy;
                        got += pictures[0][size_t(y) * w + x];
                        lens::Vec3 ray;
                        ASSERT_TRUE(lens::pixelToRay(s, w - x - 0.5, h - y - 0.5, w, ray));
                        double u, v;
                        lens::panoramaUvFromDirection(lens::cameraToWorld(hold, ray), u, v);
                        float rgb[3];
                        pano.sample(u, v, rgb);
                        float yy, cb, cr;
                        makeclip::rgbToYuv709(rgb, yy, cb, cr);
                        want += yy;
                    }
                EXPECT_NEAR(got / 25, want / 25, 12.0) << "stream " << s << " lon " << lonDeg << " lat " << latDeg;
                ++checked;
            }
        EXPECT_GE(checked, 8) << "stream " << s;
    }
    // The subject (the red marker at longitude 0, latitude 0) lies 90 degrees from both lens axes,
    // straight up the middle of each frame: frame (w / 2, 90 / 97.6 x h).
    for (int s = 0; s < 2; ++s) {
        int w = 0, h = 0;
        const auto pictures = decodeLuma(out, s, w, h);
        ASSERT_FALSE(pictures.empty());
        const int y = static_cast<int>(90.0 / (lens::kThetaMaxRad * 180 / lens::kPi) * h);
        const int red = 16 + (219 * (2126 * 230 + 7152 * 30 + 722 * 30) / 10000 + 127) / 255;  // about 78
        EXPECT_NEAR(pictures[0][size_t(y) * w + w / 2], red, 10) << "stream " << s;
    }
}

// A disk that fills at any point of the writing fails the clip with the file's name and the
// system's reason: in the media, in the header FFmpeg writes last, and in the last bytes of the
// movie box that is written anew at the end (a buffered tail whose failure shows only when the
// file is closed). The disk is a limit on the file's size in a child process.
TEST(MakeClip, AFullDiskFailsWithTheFileAndTheReason) {
    makeclip::ClipOptions o = testclips::smallOptions(6);
    o.lensWidth = 64;
    o.threads = 1;
    const std::string path = (testclips::tempDir() / "full.mp4").string();
    std::string error;
    ASSERT_TRUE(makeclip::writeClip(path, o, &error)) << error;
    const auto whole = static_cast<rlim_t>(std::filesystem::file_size(path));
    const std::filesystem::path said = testclips::tempDir() / "full.txt";
    for (const rlim_t limit : {whole / 4, whole - 200, whole - 1}) {
        SCOPED_TRACE("the disk fills after " + std::to_string(limit) + " of " + std::to_string(whole) + " bytes");
        std::filesystem::remove(path);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit l{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
            std::string e;
            const bool ok = makeclip::writeClip(path, o, &e);
            std::ofstream(said) << e;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the clip was reported written";
        std::ifstream in(said);
        const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(message.find(path + ": File too large"), std::string::npos) << message;
    }
}

TEST(MakeClip, CommandLineDefaultsAndUsage) {
    const std::string tool = std::string(PANO_BUILD_DIR) + "/bin/make-clip";
    const std::string out = (testclips::tempDir() / "default.mp4").string();
    ASSERT_EQ(std::system((tool + " " + out).c_str()), 0);
    AVFormatContext* fmt = nullptr;
    ASSERT_GE(avformat_open_input(&fmt, out.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    ASSERT_EQ(fmt->nb_streams, 3u);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(fmt->streams[s]->codecpar->width, 960);
        EXPECT_EQ(fmt->streams[s]->codecpar->height, 960);
        EXPECT_EQ(fmt->streams[s]->r_frame_rate.num, 30000);
        EXPECT_EQ(fmt->streams[s]->r_frame_rate.den, 1001);
        EXPECT_EQ(fmt->streams[s]->nb_frames, 60);
    }
    EXPECT_EQ(fmt->streams[2]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_STREQ(av_dict_get(fmt->metadata, "encoder", nullptr, 0)->value, "ZORV 360");
    avformat_close_input(&fmt);
    // Usage errors exit with 2 and write nothing.
    const std::string bad = (testclips::tempDir() / "bad.mp4").string();
    for (const std::string& args :
         {std::string(""), " " + bad + " --frames x", " " + bad + " --mode three", " " + bad + " --bogus"})
        EXPECT_EQ(WEXITSTATUS(std::system((tool + args + " 2>/dev/null").c_str())), 2) << args;
    EXPECT_FALSE(std::filesystem::exists(bad));
}

}  // namespace
