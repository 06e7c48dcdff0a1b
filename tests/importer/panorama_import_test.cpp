// The panorama-import program as other checks drive it: --info JSON, --audio WAV export equal to
// what the audio selector hands out, exit status 1 with one line for inputs that cannot be
// imported and 2 (one line) for usage errors. Every run is bounded in time (timeout), so a hang
// fails.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClipWriter.h"
#include "ImporterHost.h"
#include "VideoModeProbe.h"
#include "Watchdog.h"
#include "address_checker.h"
#include "descriptor_limit.h"
#include "importer/SDK_File_Import.h"
#include "memory_limit.h"
#include "program_run.h"
#include "sample_map.h"
#include "scratch_dir.h"
#include "thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {

using programrun::ProgramRun;
using programrun::readFile;

fs::path gDir;
std::string gClip, gSilentClip, gFlatClip;

ProgramRun runProgram(const std::string& args) {
    return programrun::run(gDir, std::string(PANO_BUILD_DIR) + "/bin/panorama-import", args);
}

class ProgramTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_prog");
        makeclip::ClipOptions o;
        o.lensWidth = 64;
        o.frameCount = 15;
        o.threads = 2;
        gClip = (gDir / "clip.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gClip, o));
        o.audio = false;
        gSilentClip = (gDir / "silent.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gSilentClip, o));
        o.dbpm = std::vector<uint8_t>{0, 0, 0, 0x1b};  // mode 2
        gFlatClip = (gDir / "flat.mp4").string();
        ASSERT_TRUE(makeclip::writeClip(gFlatClip, o));
    }
    static void TearDownTestSuite() { fs::remove_all(gDir); }
};

}  // namespace

TEST_F(ProgramTest, InfoPrintsOneJsonObject) {
    ProgramRun r = runProgram(gClip + " --info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(programrun::lineCount(r.out), 1);
    EXPECT_NE(r.out.find("\"width\": 128"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"height\": 64"), std::string::npos);
    EXPECT_NE(r.out.find("\"frame_rate\": \"30000/1001\""), std::string::npos);
    EXPECT_NE(r.out.find("\"frames\": 15"), std::string::npos);
    EXPECT_NE(r.out.find("\"duration_us\": 500500"), std::string::npos);  // 15 x 1001 / 30000 s
    EXPECT_NE(r.out.find("\"pixel_format\": \"Yv17\""), std::string::npos);
    EXPECT_NE(r.out.find("\"video_mode\": 0"), std::string::npos);
    EXPECT_NE(r.out.find("\"audio\": {\"channels\": 2, \"sample_rate\": 48000, \"samples\": "), std::string::npos);

    r = runProgram(gSilentClip + " --info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"audio\": null"), std::string::npos) << r.out;

    // The settings act on the frames alone: the properties are the same, and the program says so.
    r = runProgram(gFlatClip + " --info --projection dewarping --stitching protector");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"video_mode\": 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\": 64, \"height\": 36"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, runProgram(gFlatClip + " --info").out);
    EXPECT_EQ(r.err,
              "panorama-import: warning: --projection and --stitching change nothing here: the clip's settings act on "
              "the frame exports, -o and --png, and neither is given\n");
}

TEST_F(ProgramTest, AudioExportEqualsTheAudioSelector) {
    const fs::path wav = gDir / "out.wav";
    ProgramRun r = runProgram(gClip + " --audio " + wav.string());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = readFile(wav);
    ASSERT_GT(bytes.size(), 56u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    uint16_t formatTag, channels;
    uint32_t rate, dataBytes;
    std::memcpy(&formatTag, bytes.data() + 20, 2);
    std::memcpy(&channels, bytes.data() + 22, 2);
    std::memcpy(&rate, bytes.data() + 24, 4);
    auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    std::memcpy(&dataBytes, bytes.data() + data + 4, 4);
    EXPECT_EQ(formatTag, 3);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000u);
    ASSERT_EQ(bytes.size(), data + 8 + dataBytes);

    // The same samples straight from the entry point.
    ImporterHost host;
    host.useEntry(&xImportEntry);
    ImporterHost::File f;
    f.path = std::u16string(gClip.begin(), gClip.end());
    ASSERT_EQ(host.open(f), 0);
    ClipInfo info;
    host.getInfo(f, &info);
    ASSERT_EQ(dataBytes, info.samples * 2 * 4);
    std::vector<float> l(info.samples), rr(info.samples);
    float* buffers[2] = {l.data(), rr.data()};
    ASSERT_EQ(host.importAudio(f, 0, static_cast<uint32_t>(info.samples), buffers), 0);
    const float* wavSamples = reinterpret_cast<const float*>(bytes.data() + data + 8);
    for (int64_t i = 0; i < info.samples; ++i) {
        ASSERT_EQ(wavSamples[2 * i], l[i]) << i;
        ASSERT_EQ(wavSamples[2 * i + 1], rr[i]) << i;
    }
    host.quiet(f);
    host.close(f);
}

// Short of threads or memory, the importer runs on or answers in words. With every thread start
// refused but its three decoders' own (one a stream, which it cannot do without: see the next test)
// it makes its frames on the calling thread; with the memory for a frame refused it answers with
// its memory error, which the host says in words, never with "no frame", which the host would lay
// to damaged data. Each case in a child process: refusals and the shortage they leave are
// process-wide.
TEST_F(ProgramTest, ShortOfThreadsOrMemoryTheImporterRunsOnOrSaysSo) {
    enum class Short { Threads, Memory };
    for (const Short what : {Short::Threads, Short::Memory}) {
        const bool memory = what == Short::Memory;
        SCOPED_TRACE(memory ? "memory" : "threads");
        // The address checker's own memory cannot live under an address-space limit.
        if (memory && addresschecker::kOn) continue;
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::optional<platform::RefuseThreadStarts> refuse;
            if (!memory) refuse.emplace(0);
            ImporterHost host;
            host.useEntry(&xImportEntry);
            ImporterHost::File f;
            f.path = std::u16string(gClip.begin(), gClip.end());
            if (host.open(f) != 0) ::_exit(2);
            host.getPrefs(f);
            if (memory) {
                // Room for a few more pages than the process holds now: not for a frame's textures.
                if (!memorylimit::leaveRoom(rlim_t(8) << 20)) ::_exit(2);
            } else {
                refuse.reset();
                refuse.emplace(3);  // the decoders' threads, started at the first request
            }
            imFrameFormat format{0, 0, 0};
            PPixHand out = nullptr;
            const csSDK_int32 r = host.getSourceVideo(f, 0, &format, &out);
            const bool made = out != nullptr;
            if (out) host.disposeFrame(out);
            if (memory) ::_exit(r == imOutOfMemory && resultWords(r).rfind("it ran out of memory", 0) == 0 ? 0 : 3);
            ::_exit(r == imNoErr && made ? 0 : 3);
        }
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
        EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: the clip did not open; 3: another answer";
    }
}

// A stream's decoder whose thread the system refuses (`ulimit -u`) leaves the clip without that
// stream's pictures or samples: what needs them is answered with the memory error, which the host
// says with the limit. Before, the decoder was dropped at the first request and the clip went on
// without it: frames drawn from the first lens stream alone (another picture, status 0), audio
// answered as served with nothing written. Each case in a child process, as above.
TEST_F(ProgramTest, ADecoderRefusedItsThreadFailsWhatNeedsItsStream) {
    struct Case {
        const char* refused;
        unsigned startsAllowed;  // of the three decoders, in slot order: lens 0, lens 1, audio
        csSDK_int32 frame, audio;
    };
    const Case cases[] = {
        {"the first lens stream's", 0, imOutOfMemory, imOutOfMemory},
        {"the second lens stream's", 1, imOutOfMemory, imOutOfMemory},
        {"the audio stream's", 2, imNoErr, imOutOfMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ImporterHost host;
            host.useEntry(&xImportEntry);
            ImporterHost::File f;
            f.path = std::u16string(gClip.begin(), gClip.end());
            if (host.open(f) != 0) ::_exit(2);
            host.getPrefs(f);
            ClipInfo info;
            if (host.getInfo(f, &info) != imNoErr || info.samples < 1024) ::_exit(2);
            platform::RefuseThreadStarts refuse(c.startsAllowed);
            imFrameFormat format{0, 0, 0};
            PPixHand out = nullptr;
            const csSDK_int32 frame = host.getSourceVideo(f, 0, &format, &out);
            const bool made = out != nullptr;
            if (out) host.disposeFrame(out);
            std::vector<float> l(1024), r(1024);
            float* buffers[2] = {l.data(), r.data()};
            const csSDK_int32 audio = host.importAudio(f, 0, 1024, buffers);
            if (frame != c.frame || made != (c.frame == imNoErr)) ::_exit(3);
            ::_exit(audio == c.audio ? 0 : 4);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
        EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: the clip did not open; 3: another frame answer; 4: another audio answer";
    }
}

// Recordings make-clip does not write (no video, one audio channel), made by the ffmpeg program.
TEST_F(ProgramTest, AudioOnlyAndMonoRecordings) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg program";
    const fs::path stereo = gDir / "stereo_only.mp4", mono = gDir / "mono_only.mp4";
    for (auto [path, channels] : {std::pair{stereo, 2}, std::pair{mono, 1}}) {
        std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac " +
                          std::to_string(channels) + " -c:a aac " + path.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    ProgramRun r = runProgram(stereo.string() + " --info");
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a video stream: null for every property of the video.
    EXPECT_EQ(r.out.rfind("{\"width\": null, \"height\": null, \"frame_rate\": null, \"frames\": null, "
                          "\"duration_us\": null, \"pixel_format\": null, \"video_mode\": null, ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(
        r.out.find("\"audio\": {\"channels\": 2, \"sample_rate\": 48000, \"samples\": 48000, \"not_served\": null}"),
        std::string::npos)
        << r.out;
    r = runProgram(stereo.string() + " --audio " + (gDir / "stereo.wav").string());
    EXPECT_EQ(r.status, 0) << r.err;

    // A mono stream is reported, but its samples cannot be served: one line saying why, status 1.
    r = runProgram(mono.string() + " --audio " + (gDir / "mono.wav").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("it has 1 channel, and the importer serves two-channel audio only"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(gDir / "mono.wav"));
}

// The clip's video mode, read by the program from the recording: where the system refuses the read
// its descriptor (`ulimit -n`), the refusal is the answer, never a mode. Before, the mode came out
// -1 and the run went on: --info printed "video_mode": -1 with status 0, and a flat-view clip's MP4
// said it was a 360-degree video.
TEST_F(ProgramTest, AVideoModeTheSystemWillNotReadIsNoMode) {
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    int readError = 0;
    ASSERT_EQ(probeVideoMode(gFlatClip, &readError), 2);
    ASSERT_EQ(readError, 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!descriptors::leaveSpare(0)) ::_exit(11);
        int error = 0;
        const int mode = probeVideoMode(gFlatClip, &error);
        ::_exit(mode == -1 && error == EMFILE ? 0 : error == 0 ? 1 : 2);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: no error: a mode of -1 taken for the clip's; 2: another error";
}

// The equirectangular MP4 says it is a 360-degree video, as cameras write it (ffprobe reads the
// spherical box); a flat-view clip's MP4 is a flat video and says nothing of the kind.
TEST_F(ProgramTest, TheEquirectangularMp4SaysItIs360) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe program";
    const std::pair<std::string, bool> cases[] = {{gClip, true}, {gFlatClip, false}};
    for (const auto& [clip, sphere] : cases) {
        SCOPED_TRACE(clip);
        const std::string out = (gDir / "tagged.mp4").string();
        const ProgramRun r = runProgram(clip + " -o " + out + " --frames 2");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string streams = programrun::capture("ffprobe -v error -show_streams -select_streams v " + out);
        EXPECT_EQ(streams.find("projection=equirectangular") != std::string::npos, sphere) << streams;
    }
}

TEST_F(ProgramTest, InputsThatCannotBeImported) {
    const fs::path text = gDir / "notes.txt";
    std::ofstream(text) << "not a recording\n";
    const fs::path empty = gDir / "empty.mp4";
    std::ofstream(empty).close();
    const fs::path truncated = gDir / "truncated.mp4";
    {
        std::string head = readFile(gClip).substr(0, 2000);
        std::ofstream(truncated, std::ios::binary) << head;
    }
    // Pictures so long (a damaged sample-to-time table) that the frame rate's denominator times the
    // frame count passes the editor's 32-bit length: once told as a negative number of frames.
    const fs::path tooLong = gDir / "too_long.mp4";
    {
        std::string bytes = readFile(gSilentClip);
        samplemap::setVideoFrameDuration(bytes, 178956971);
        std::ofstream(tooLong, std::ios::binary) << bytes;
    }
    const std::vector<std::string> argLists = {(gDir / "missing.mp4").string() + " --info",
                                               text.string() + " --info",
                                               empty.string() + " --info",
                                               truncated.string() + " --info",
                                               gDir.string() + " --info",
                                               gSilentClip + " --audio " + (gDir / "x.wav").string(),
                                               tooLong.string() + " --info",
                                               tooLong.string() + " --png " + (gDir / "frames").string()};
    for (const std::string& args : argLists) {
        SCOPED_TRACE(args);
        ProgramRun r = runProgram(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("panorama-import: ", 0), 0u) << r.err;
        if (args.rfind(tooLong.string(), 0) == 0) {
            EXPECT_NE(r.err.find("cannot describe the clip"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("32-bit"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(gDir / "frames"));
}

TEST_F(ProgramTest, UsageErrors) {
    const std::vector<std::string> argLists = {std::string(""),
                                               gClip,
                                               gClip + " --bogus",
                                               gClip + " --stabilize maybe",
                                               gClip + " --projection fisheye",
                                               gClip + " --audio",
                                               "--info",
                                               gClip + " " + gClip + " --info",
                                               gClip + " --info --call-timeout 0"};
    for (const std::string& args : argLists) {
        SCOPED_TRACE(args);
        ProgramRun r = runProgram(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(WatchdogDeathTest, AStuckCallEndsTheProgramWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Watchdog w(std::chrono::seconds(1), "panorama-import: clip.mp4: the importer stopped answering", 1);
            w.arm("reading frame 12");
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1),
        "the importer stopped answering: reading frame 12 did not finish within 1 s \\(see --call-timeout\\)");
    // Calls that return in time leave the program alone, and the watchdog goes without waiting out
    // its limit (a long one, so that no pause of a busy machine between arm and disarm can end the
    // test program).
    Watchdog w(std::chrono::seconds(600), "unused", 1);
    for (int i = 0; i < 3; ++i) {
        w.arm("quick");
        w.disarm();
    }
}
