// The `reframe` program's interface: exit status 2 for usage errors, 1 with one line for failures,
// 0 with a PNG or an MP4 (audio copied) written. Inputs are made with the ffmpeg command.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "program_run.h"

namespace {

const std::string kProgram = PANO_BUILD_DIR "/bin/reframe";
// One folder per test process: CTest runs the cases of this file as separate processes at once.
const std::string kDir = PANO_BUILD_DIR "/tests/reframe_program/" + std::to_string(getpid());

using Result = programrun::ProgramRun;

Result RunReframe(const std::string& args) { return programrun::run(kDir, kProgram, args); }

class ReframeProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::system(("mkdir -p " + kDir).c_str());
        haveFfmpeg = std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") == 0;
        if (!haveFfmpeg) return;
        std::system(
            ("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=512x256 -frames:v 1 " + kDir + "/eq.png")
                .c_str());
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=512x256:r=25 -f lavfi -i "
                     "sine=f=440:sample_rate=48000 -t 0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                     kDir + "/eq.mp4")
                        .c_str());
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + kDir).c_str()); }
    static bool haveFfmpeg;
};
bool ReframeProgram::haveFfmpeg = false;

TEST_F(ReframeProgram, UsageErrors) {
    for (const char* args :
         {"", "in.png", "in.png -o", "in.png -o out.png --resolution 13", "in.png -o out.png --projection 0",
          "in.png -o out.png --custom 10", "in.png -o out.png --drag 9:1,2", "in.png -o out.png --drag fov",
          "in.png -o out.png --pan x", "in.png -o out.png --fov 200", "in.png -o out.png --bogus 1",
          // Numbers the C library would read as others: hexadecimal, infinite, signed with '+'.
          "in.png -o out.png --fov 0x10", "in.png -o out.png --pan 0x7fff", "in.png -o out.png --tilt inf",
          "in.png -o out.png --resolution +3", "in.mp4 -o out.mp4 --frames 18446744073709551617"}) {
        const Result r = RunReframe(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(programrun::lineCount(r.err), 1) << args << ": " << r.err;
        EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << args;
    }
}

TEST_F(ReframeProgram, FailuresSayWhyInOneLine) {
    Result r = RunReframe(kDir + "/missing.png -o " + kDir + "/out.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "reframe: " + kDir + "/missing.png: no such file\n");
    std::ofstream(kDir + "/junk.png") << "not a picture";
    r = RunReframe(kDir + "/junk.png -o " + kDir + "/out.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    if (haveFfmpeg) {
        r = RunReframe(kDir + "/eq.png -o " + kDir + "/out.png --bundle " + kDir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "reframe: " + kDir + " is not an effect bundle: it holds no Contents/MacOS/ZorvReframe\n");
        // A picture cut short inside its pixel data: the header reads, the decoder finds its last
        // chunk cut.
        const std::string png = programrun::readFile(kDir + "/eq.png");
        std::ofstream(kDir + "/cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
        r = RunReframe(kDir + "/cut.png -o " + kDir + "/out.png");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "reframe: " + kDir +
                      "/cut.png: the picture is cut short or damaged: Invalid data found when processing input\n");
    }
}

TEST_F(ReframeProgram, PictureInPictureOut) {
    if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg command";
    const std::string out = kDir + "/view.png";
    std::remove(out.c_str());
    Result r =
        RunReframe(kDir + "/eq.png -o " + out + " --resolution 1 --sequence 320x180 --pan 30 --drag pantilt:20,0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(programrun::capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + out),
              "320,180\n");
    // A drag on the FOV handle changes the view.
    r = RunReframe(kDir + "/eq.png -o " + kDir + "/plain.png --resolution 1 --sequence 320x180");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunReframe(kDir + "/eq.png -o " + kDir + "/wider.png --resolution 1 --sequence 320x180 --drag fov:-60,0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(programrun::capture("md5sum < " + kDir + "/plain.png"),
              programrun::capture("md5sum < " + kDir + "/wider.png"));
    // At Original with zero angles the picture comes back as it went in.
    r = RunReframe(kDir + "/eq.png -o " + kDir + "/same.png --resolution 11");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string diff = programrun::capture("ffmpeg -hide_banner -i " + kDir + "/eq.png -i " + kDir +
                                                 "/same.png -lavfi psnr -f null - 2>&1 | grep -o 'average:[^ ]*'");
    ASSERT_FALSE(diff.empty());
    const std::string value = diff.substr(8);
    EXPECT_TRUE(value == "inf" || std::atof(value.c_str()) > 45) << diff;
}

// What the help says of the sizes and the angles: --sequence wins over the resolution's size (the
// view keeps that size, in the middle of the sequence's frame, black around it), at Original the
// output keeps the input's size, and outside Original a source angle adds to the view's angle.
TEST_F(ReframeProgram, TheSequenceSizeWinsAndSourceAnglesAddToTheView) {
    if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg command";
    auto run = [](const std::string& name, const std::string& options) {
        const Result r = RunReframe(kDir + "/eq.png -o " + kDir + "/" + name + " " + options);
        EXPECT_EQ(r.status, 0) << options << ": " << r.err;
        EXPECT_EQ(r.err, "") << options;
    };
    auto size = [](const std::string& name) {
        return programrun::capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + kDir + "/" +
                                   name);
    };
    // The RGB bytes of a picture, or of a rectangle of it (ffmpeg's crop).
    auto pixels = [](const std::string& name, const std::string& crop = "") {
        return programrun::capture("ffmpeg -v error -i " + kDir + "/" + name +
                                   (crop.empty() ? "" : " -vf crop=" + crop) +
                                   " -f rawvideo -pix_fmt rgb24 - | md5sum");
    };
    run("square.png", "--resolution 3");
    run("framed.png", "--resolution 3 --sequence 1280x1200");
    EXPECT_EQ(size("square.png"), "1080,1080\n");
    EXPECT_EQ(size("framed.png"), "1280,1200\n");
    EXPECT_EQ(pixels("framed.png", "1080:1080:100:60"), pixels("square.png"));
    EXPECT_EQ(pixels("framed.png", "100:1200:0:0"),
              programrun::capture("head -c 360000 /dev/zero | md5sum"));  // the band left of the view
    run("original.png", "--resolution 11 --sequence 320x240");
    EXPECT_EQ(size("original.png"), "512,256\n");

    struct Case {
        const char *source, *view;
    };
    for (const Case& c : {Case{"--source-pan 40", "--pan 40"}, Case{"--source-tilt 20", "--tilt 20"},
                          Case{"--source-roll 15 --roll 5", "--roll 20"}}) {
        run("source.png", std::string("--resolution 1 --sequence 320x180 ") + c.source);
        run("view.png", std::string("--resolution 1 --sequence 320x180 ") + c.view);
        EXPECT_EQ(pixels("source.png"), pixels("view.png")) << c.source;
    }
}

// Options the chosen resolution does not read change nothing in the picture, and a warning line
// says so (the run goes on): the view's options and the projection at Original, --custom away from
// Custom.
TEST_F(ReframeProgram, OptionsTheResolutionDoesNotReadAreWarnedOf) {
    if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg command";
    struct Case {
        std::string plain, with, warning;  // "" when no warning is due
    };
    const std::vector<Case> cases = {
        {"--resolution 11", "--resolution 11 --pan 40 --fov 80 --projection 1",
         "reframe: warning: --projection, --pan and --fov change nothing here: at resolution 11, Original"},
        {"--resolution 11", "--resolution 11 --eyez 1.2", "reframe: warning: --eyez changes nothing here"},
        {"--resolution 3", "--resolution 3 --custom 64x48",
         "reframe: warning: --custom changes nothing here: it sets the size of resolution 12, Custom, and resolution 3 "
         "is chosen\n"},
        {"--resolution 12 --custom 64x48", "--resolution 12 --custom 64x48 --pan 40", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.with);
        const Result plain = RunReframe(kDir + "/eq.png -o " + kDir + "/plain.png " + c.plain);
        const Result with = RunReframe(kDir + "/eq.png -o " + kDir + "/with.png " + c.with);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(with.status, 0) << with.err;
        EXPECT_EQ(plain.err, "");
        if (c.warning.empty()) {
            EXPECT_EQ(with.err, "");
            continue;
        }
        EXPECT_EQ(with.err.rfind(c.warning, 0), 0u) << with.err;
        EXPECT_EQ(programrun::lineCount(with.err), 1) << with.err;
        EXPECT_EQ(programrun::readFile(kDir + "/with.png"), programrun::readFile(kDir + "/plain.png"));
    }
}

TEST_F(ReframeProgram, VideoInMp4OutWithAudio) {
    if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg command";
    const std::string out = kDir + "/view.mp4";
    std::remove(out.c_str());
    // Standard error is a file here: the progress bar is drawn only with --progress.
    Result r = RunReframe(kDir + "/eq.mp4 -o " + out + " --resolution 3 --sequence 240x240 --projection 1 --half");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = RunReframe(kDir + "/eq.mp4 -o " + out + " --resolution 3 --sequence 240x240 --projection 1 --half --progress");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t last = r.err.rfind('\r');  // the last drawing: the whole bar, and the line closed
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(last), "\r[" + std::string(30, '#') + "] 10/10 frames\n") << r.err;
    const std::string streams = programrun::capture(
        "ffprobe -v error -show_entries stream=codec_type,width,height,nb_frames -of csv=p=0 " + out);
    EXPECT_NE(streams.find("video,240,240,10"), std::string::npos) << streams;
    EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
}

}  // namespace
