// What the `reframe` program writes, measured from outside with ffprobe and ffmpeg: a video keeps
// every frame with the input's frame rate, times and duration; sizes the H.264 encoder cannot take
// are refused before anything is written; picture values come out as they went in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_run.h"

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
        std::string args, suggestion;
    };
    const Case refused[] = {
        {kDir + "/even.mp4 --custom 3x5", "4x6"},
        {kDir + "/even.mp4 --custom 1x1", "2x2"},
        {kDir + "/even.mp4 --resolution 1 --sequence 321x180", "322x180"},
        {kDir + "/odd.png --resolution 11", "200x100"},  // Original: the picture's own odd size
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

}  // namespace
