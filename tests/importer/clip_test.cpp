// The importer end to end on synthetic recordings from make-clip: what the host is told about a
// clip, frame-time rounding at the cache lookup, the audio road with its clamping, the settings
// dialog chosen by the clip's video mode, and the life-cycle cases (quiet without start, two
// opens of one path, concurrent first requests).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "ClipWriter.h"
#include "DialogScript.h"
#include "ImporterHost.h"
#include "Mp4BoxWriter.h"
#include "importer/LocalPrefsSetting.h"
#include "importer/PanoramaWorker.h"
#include "importer/SDK_File_Import.h"
#include "sample_map.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path gDir;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Small recordings, made once for the whole suite.
struct Clips {
    std::string twoStreams;  // 64 x 64 lenses, mode 0, 30000/1001, 12 frames, audio
    std::string oneStream;   // both lenses in one 128 x 64 stream, no audio
    std::string flatView;    // mode 1 (dbpm 0x19)
    std::string modeFour;    // mode 4 (dbpm 0x18)
    std::string oneFps;      // 1/1 frame rate
};
Clips gClips;

std::string makeClip(const std::string& name, makeclip::ClipOptions o) {
    o.lensWidth = o.lensWidth == 960 ? 64 : o.lensWidth;
    o.threads = 2;
    std::string path = (gDir / name).string();
    std::string error;
    if (!makeclip::writeClip(path, o, &error)) throw std::runtime_error("make-clip: " + error);
    return path;
}

class ClipTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        gDir = scratch::makeDir("pano_clip");
        makeclip::ClipOptions base;
        base.frameCount = 12;
        gClips.twoStreams = makeClip("two.mp4", base);
        makeclip::ClipOptions one = base;
        one.layout = makeclip::VideoLayout::OneStream;
        one.audio = false;
        gClips.oneStream = makeClip("one.mp4", one);
        makeclip::ClipOptions flat = base;
        flat.dbpm = std::vector<uint8_t>{0, 0, 0, 0x19};
        flat.audio = false;
        gClips.flatView = makeClip("flat.mp4", flat);
        makeclip::ClipOptions four = base;
        four.dbpm = std::vector<uint8_t>{0, 0, 0, 0x18};
        four.audio = false;
        gClips.modeFour = makeClip("four.mp4", four);
        makeclip::ClipOptions fps1 = base;
        fps1.frameRateNum = 1;
        fps1.frameRateDen = 1;
        fps1.frameCount = 4;
        fps1.audio = false;
        gClips.oneFps = makeClip("fps1.mp4", fps1);
    }
    static void TearDownTestSuite() { fs::remove_all(gDir); }

protected:
    void SetUp() override {
        host.useEntry(&xImportEntry);
        installDialogScript(answers, &report);
    }
    void TearDown() override { removeDialogScript(); }

    // Information, open, information again: what the editor knows after importing.
    ImporterHost::File openClip(const std::string& path, ClipInfo* info = nullptr) {
        ImporterHost::File f;
        f.path = u16(path);
        host.getInfo(f);
        EXPECT_EQ(host.open(f), 0);
        host.getInfo(f, info);
        return f;
    }
    void closeClip(ImporterHost::File& f) {
        host.quiet(f);
        host.close(f);
    }

    ImporterHost host;
    DialogAnswers answers;
    DialogReport report;
};

}  // namespace

TEST_F(ClipTest, PropertiesReported) {
    struct Case {
        const std::string* path;
        int32_t width, height;
        int32_t num, den;
        int64_t frames;
        bool audio;
    };
    const Case cases[] = {
        {&gClips.twoStreams, 128, 64, 30000, 1001, 12, true},  // two lenses side by side
        {&gClips.oneStream, 128, 64, 30000, 1001, 12, false},  // one stream holds both
        {&gClips.flatView, 64, 36, 30000, 1001, 12, false},    // 16:9 view as wide as one lens
        {&gClips.oneFps, 128, 64, 1, 1, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.path);
        ClipInfo info;
        auto f = openClip(*c.path, &info);
        EXPECT_TRUE(info.hasVideo);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frameRateNum, c.num);
        EXPECT_EQ(info.frameRateDen, c.den);
        EXPECT_EQ(info.frames, c.frames);
        // make-clip tags its 4:2:0 video-range streams BT.709.
        EXPECT_EQ(pixelFormatName(info.pixelFormat), "Yv17");
        EXPECT_EQ(info.hasAudio, c.audio);
        if (c.audio) {
            EXPECT_EQ(info.channels, 2);
            EXPECT_EQ(info.sampleRate, 48000.0f);
            EXPECT_NEAR(static_cast<double>(info.samples), 12 * 1001.0 / 30000 * 48000, 2048);
        }
        imFileInfoRec8 raw{};
        host.getInfo(f, nullptr, &raw);
        // Packed host fields are copied out before comparing.
        EXPECT_EQ(int{raw.depth}, 32);  // 4 x bit depth 8
        EXPECT_EQ(int{raw.fieldType}, 0);
        EXPECT_EQ(int{raw.alphaType}, 1);
        EXPECT_EQ(int32_t{raw.pixelAspectNum}, 1);
        EXPECT_EQ(int32_t{raw.pixelAspectDen}, 1);
        EXPECT_EQ(int64_t{raw.vidDuration}, c.den * c.frames);
        if (c.audio) {
            EXPECT_EQ(int32_t{raw.sampleType}, 6);  // 32-bit float
        }
        PrPixelFormat pf = 0;
        EXPECT_EQ(host.getPixelFormat(f, 0, &pf), 0);
        EXPECT_EQ(pf, info.pixelFormat);
        int32_t w = 0, h = 0;
        EXPECT_EQ(host.getPreferredFrameSize(f, 0, &w, &h), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        closeClip(f);
    }
    EXPECT_EQ(host.liveHandles(), 0);
    EXPECT_EQ(host.suitesHeld(), 0);
}

TEST_F(ClipTest, FrameTimeRoundsHalfAwayFromZeroAtTheCacheLookup) {
    host.setTicksPerSecond(4);
    auto f = openClip(gClips.oneFps);
    host.getPrefs(f);
    struct Case {
        PrTime ticks;
        int32_t frame;
    };
    for (Case c : {Case{2, 1}, Case{6, 2}, Case{1, 0}, Case{5, 1}}) {
        SCOPED_TRACE(c.ticks);
        imFrameFormat format{0, 0, 0};
        PPixHand out = nullptr;
        host.getSourceVideo(f, c.ticks, &format, &out);
        EXPECT_EQ(host.lastLookupFrame(), c.frame);
        // A request without a size that misses the cache receives the clip's output size.
        EXPECT_EQ(format.inFrameWidth, 128);
        EXPECT_EQ(format.inFrameHeight, 64);
        if (out) host.disposeFrame(out);  // the next request misses the cache again
    }
    imFrameFormat sized{32, 16, 0};
    PPixHand out = nullptr;
    host.getSourceVideo(f, 0, &sized, &out);
    EXPECT_EQ(sized.inFrameWidth, 32);
    EXPECT_EQ(sized.inFrameHeight, 16);
    closeClip(f);
}

TEST_F(ClipTest, AudioIsClampedToTheClip) {
    ClipInfo info;
    auto f = openClip(gClips.twoStreams, &info);
    ASSERT_TRUE(info.hasAudio);
    const int64_t total = info.samples;
    constexpr float kUntouched = 12345.0f;
    auto run = [&](int64_t position, uint32_t count, std::vector<float>& l, std::vector<float>& r) {
        l.assign(count + 16, kUntouched);
        r.assign(count + 16, kUntouched);
        float* buffers[2] = {l.data(), r.data()};
        return host.importAudio(f, position, count, buffers);
    };
    std::vector<float> l, r;

    // Inside the clip: every sample delivered, the signal is there.
    ASSERT_EQ(run(4800, 1024, l, r), 0);
    double energy = 0;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_NE(l[i], kUntouched);
        ASSERT_NE(r[i], kUntouched);
        energy += l[i] * l[i];
    }
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(l[1024], kUntouched);

    // Straddling the end: only up to the end is handed out.
    ASSERT_EQ(run(total - 100, 300, l, r), 0);
    for (int i = 0; i < 100; ++i) ASSERT_NE(l[i], kUntouched) << i;
    for (int i = 100; i < 316; ++i) ASSERT_EQ(l[i], kUntouched) << i;

    // After the end: nothing at all, and success.
    ASSERT_EQ(run(total + 10, 50, l, r), 0);
    for (float v : l) ASSERT_EQ(v, kUntouched);

    // A request without a position continues at the end of the last one.
    ASSERT_EQ(run(0, 480, l, r), 0);
    std::vector<float> l2, r2;
    ASSERT_EQ(run(-1, 480, l2, r2), 0);
    std::vector<float> l3, r3;
    ASSERT_EQ(run(480, 480, l3, r3), 0);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(l2[i], l3[i]) << i;
    closeClip(f);
}

namespace {

// Offset of the body of the first box of `type` among the children of [begin, end), or 0.
size_t childBody(const std::vector<uint8_t>& f, size_t begin, size_t end, const char* type,
                 size_t* childEnd = nullptr) {
    for (const makeclip::BoxSpan& b : makeclip::listBoxes(f.data() + begin, end - begin)) {
        if (std::string(b.type) != type) continue;
        if (childEnd) *childEnd = begin + b.offset + b.size;
        return begin + b.offset + b.headerSize;
    }
    return 0;
}

// Offset of the first sample-to-time entry of the sound track's 'stts' in a recording.
size_t soundTimeToSampleEntry(const std::vector<uint8_t>& f) {
    size_t moovEnd = 0;
    const size_t moov = childBody(f, 0, f.size(), "moov", &moovEnd);
    for (const makeclip::BoxSpan& t : makeclip::listBoxes(f.data() + moov, moovEnd - moov)) {
        if (std::string(t.type) != "trak") continue;
        const size_t trakEnd = moov + t.offset + t.size;
        size_t mdiaEnd = 0, minfEnd = 0, stblEnd = 0;
        const size_t mdia = childBody(f, moov + t.offset + t.headerSize, trakEnd, "mdia", &mdiaEnd);
        const size_t hdlr = mdia ? childBody(f, mdia, mdiaEnd, "hdlr") : 0;
        if (!hdlr || std::string(f.begin() + hdlr + 8, f.begin() + hdlr + 12) != "soun") continue;
        const size_t minf = childBody(f, mdia, mdiaEnd, "minf", &minfEnd);
        const size_t stbl = childBody(f, minf, minfEnd, "stbl", &stblEnd);
        const size_t stts = childBody(f, stbl, stblEnd, "stts");
        return stts ? stts + 8 : 0;  // version/flags, entry count
    }
    return 0;
}

}  // namespace

// A sample-to-time entry of four billion samples of nearly 2^32 ticks each: the demuxer's 64-bit
// sum wraps and the stream's duration becomes about -1.16e18 ticks, which has no microsecond
// value. The clip still opens, with its video, and the audio length is reported unknown (0)
// instead of a product that overflows.
TEST_F(ClipTest, AbsurdAudioDurationLeavesTheLengthUnknown) {
    std::ifstream in(gClips.twoStreams, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t entry = soundTimeToSampleEntry(bytes);
    ASSERT_NE(entry, 0u);
    makeclip::BoxWriter patch;
    patch.bytes = std::move(bytes);
    patch.patch32(entry, 0xF0000000);      // sample count
    patch.patch32(entry + 4, 0xFFF00000);  // sample duration
    const std::string path = (gDir / "absurd_audio.mp4").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(patch.bytes.data()), patch.bytes.size());

    ClipInfo info;
    auto f = openClip(path, &info);
    EXPECT_TRUE(info.hasVideo);
    EXPECT_EQ(info.frames, 12);
    EXPECT_EQ(info.samples, 0);
    closeClip(f);
}

// Twelve pictures of 178,956,971 ticks at 30000 ticks a second (as a damaged sample-to-time table
// gives): the frame rate is 30000/178956971, and its denominator times 12 passes the 32-bit length
// of the information record by 5, where it wrapped to -11 frames. Such a clip is refused as too
// long, and nothing the host is told is negative; 4 ticks less per picture fit, and are told.
TEST_F(ClipTest, ALengthTheRecordCannotHoldIsRefusedNotWrapped) {
    makeclip::ClipOptions o;
    o.frameCount = 12;
    o.bFrames = 0;
    o.audio = false;
    const std::string made = makeClip("long_frames.mp4", o);
    std::ifstream in(made, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    struct Case {
        uint32_t ticks;
        csSDK_int32 result;
        int64_t frames;
        int32_t vidDuration;
    };
    for (const Case c : {Case{178956971, imClipTooLong, 0, 0}, Case{178956967, imNoErr, 12, 2147483604}}) {
        SCOPED_TRACE(c.ticks);
        std::string patched = bytes;
        samplemap::setVideoFrameDuration(patched, c.ticks);
        const std::string path = (gDir / ("ticks_" + std::to_string(c.ticks) + ".mp4")).string();
        std::ofstream(path, std::ios::binary) << patched;

        ImporterHost::File f;
        f.path = u16(path);
        host.getInfo(f);
        ASSERT_EQ(host.open(f), 0);
        ClipInfo info;
        imFileInfoRec8 raw{};
        EXPECT_EQ(host.getInfo(f, &info, &raw), c.result);
        EXPECT_TRUE(info.hasVideo);
        EXPECT_EQ(info.width, 128);
        EXPECT_EQ(info.height, 64);
        EXPECT_EQ(info.frameRateNum, 30000);
        EXPECT_EQ(info.frameRateDen, static_cast<int32_t>(c.ticks));
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_EQ(int32_t{raw.vidDuration}, c.vidDuration);
        closeClip(f);
    }
    EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(ClipTest, SettingsDialogFollowsTheVideoMode) {
    {
        auto f = openClip(gClips.flatView);
        host.getPrefs(f);
        EXPECT_TRUE(report.flatViewDialog);
        closeClip(f);
    }
    {
        // Mode 4: stabilization shown off and disabled; the options cannot turn it on.
        answers.stabilize = true;
        installDialogScript(answers, &report);
        auto f = openClip(gClips.modeFour);
        host.getPrefs(f);
        EXPECT_FALSE(report.flatViewDialog);
        auto* p = reinterpret_cast<LocalPrefsSetting*>(f.prefs.data());
        EXPECT_EQ(p->stabilize, 0);
        EXPECT_EQ(p->stabilizeEnabled, 0);
        EXPECT_EQ(p->directionLockEnabled, 0);
        EXPECT_FALSE(report.warnings.empty());
        closeClip(f);
    }
}

// The worker behind a file's private data (this test links the importer in).
PanoramaWorker* workerOf(const ImporterHost::File& f) {
    return (*reinterpret_cast<ImporterLocalRec8**>(f.privateData))->worker;
}

TEST_F(ClipTest, FrameRequestsCopyTheSettingsOnlyFromAFullBlob) {
    for (const std::string* clip : {&gClips.twoStreams, &gClips.flatView}) {
        SCOPED_TRACE(*clip);
        auto f = openClip(*clip);
        imFrameFormat format{0, 0, 0};
        PPixHand out = nullptr;
        // A blob shorter than the record is not read: the worker keeps its defaults (stabilization
        // aside, which the frame switches off for a recording without metadata).
        f.prefs.assign(100, static_cast<char>(0xFF));
        host.getSourceVideo(f, 0, &format, &out);
        PanoramaWorker* w = workerOf(f);
        ASSERT_TRUE(w->hasStart());
        EXPECT_TRUE(w->getColorAdjust());
        EXPECT_FALSE(w->getDirectionLock());
        EXPECT_EQ(w->getInnateLensType(), 0);
        EXPECT_EQ(w->getStitcherType(), 0);

        f.prefs.assign(kLocalPrefsSettingSize, 0);
        auto* p = reinterpret_cast<LocalPrefsSetting*>(f.prefs.data());
        initPrefsSetting(p);
        p->shotStitchType = 1;
        p->stitchOptimizeType = 0;
        p->stabilize = 0;
        p->directionLock = 1;
        p->chromaticAberrationCorrect = 0;
        p->fov = 80.0;
        p->eyez = 0.2;
        host.getSourceVideo(f, 0, &format, &out);
        EXPECT_EQ(w->getInnateLensType(), 1);
        EXPECT_EQ(w->getStitcherType(), 1);  // optimisation off: simple stitching
        EXPECT_FALSE(w->getStabilize());
        EXPECT_TRUE(w->getDirectionLock());
        EXPECT_FALSE(w->getColorAdjust());
        // The view only for the flat-view modes.
        const bool flat = clip == &gClips.flatView;
        EXPECT_EQ(w->getFov(), flat ? 80.0 : 48.4);
        EXPECT_EQ(w->getEyez(), flat ? 0.2 : 0.81);
        closeClip(f);
    }
}

TEST_F(ClipTest, DialogAnswersReachTheBlob) {
    answers.stitching = "protector";
    answers.opticalFlow = false;
    answers.colorCorrection = false;
    answers.projection = "dewarping";
    installDialogScript(answers, &report);
    auto f = openClip(gClips.flatView);
    host.getPrefs(f);
    auto* p = reinterpret_cast<LocalPrefsSetting*>(f.prefs.data());
    EXPECT_EQ(p->shotStitchType, 1);
    EXPECT_EQ(p->stitchOptimizeType, 0);
    EXPECT_EQ(p->chromaticAberrationCorrect, 0);
    EXPECT_EQ(p->projectionChoicesType, 2);
    EXPECT_EQ(p->fov, 80.0);
    EXPECT_EQ(p->committedSetting.projectionChoicesType, 2);
    EXPECT_TRUE(report.warnings.empty());
    // Cancel leaves everything as it was.
    const auto before = f.prefs;
    answers = DialogAnswers{};
    answers.stitching = "normal";
    answers.finish = "cancel";
    installDialogScript(answers, &report);
    host.getPrefs(f);
    EXPECT_EQ(f.prefs, before);
    closeClip(f);
}

TEST(PixelFormat, ChosenFromTheDecodedFormatColourspaceAndRange) {
    struct Case {
        bool decoder;
        int avFormat, colorspace, fullRange;
        const char* name;
    };
    const Case cases[] = {
        {true, 0, 709, 0, "Yv17"},  {true, 0, 709, 1, "Yv1F"},  {true, 12, 601, 1, "Yv1f"},
        {true, 0, 601, 0, "Yv12"},  {true, 23, 601, 0, "Yv12"}, {true, 24, 709, 1, "Yv1F"},
        {true, 0, 240, 0, "Yv17"},  {true, 4, 601, 0, "Yv17"},  // 4:2:2
        {true, 62, 601, 1, "Yv17"},                             // 10-bit 4:2:0
        {false, 0, 601, 1, "Yv17"},                             // no video decoder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixelFormatName(PanoramaWorker::avPixelFormatToPremierePixelFormat(c.decoder, c.avFormat,
                                                                                     c.colorspace, c.fullRange)),
                  c.name);
    }
}

TEST_F(ClipTest, QuietingOneOfTwoOpensKeepsTheOthersVideoMode) {
    auto a = openClip(gClips.flatView);
    auto b = openClip(gClips.flatView);
    host.quiet(a);
    host.getPrefs(b);
    EXPECT_TRUE(report.flatViewDialog);  // b's mode is still known
    host.close(a);
    closeClip(b);
    EXPECT_EQ(lookupVideoMode(gClips.flatView), -1);
    EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(ClipTest, QuietWithoutStartAndCloseAfterIt) {
    auto f = openClip(gClips.twoStreams);
    EXPECT_EQ(host.quiet(f), 0);  // the prepared decoders never ran
    EXPECT_EQ(host.close(f), 0);
    EXPECT_EQ(host.liveHandles(), 0);
    EXPECT_EQ(host.suitesHeld(), 0);
}

TEST_F(ClipTest, ConcurrentFirstRequestsStartTheClipOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ClipInfo info;
        auto f = openClip(gClips.twoStreams, &info);
        host.getPrefs(f);
        std::vector<float> l(2048), r(2048);
        std::atomic<int> audioResult{-1};
        std::thread audio([&] {
            float* buffers[2] = {l.data(), r.data()};
            audioResult = host.importAudio(f, 0, 2048, buffers);
        });
        std::thread video([&] {
            imFrameFormat format{0, 0, 0};
            PPixHand out = nullptr;
            host.getSourceVideo(f, 0, &format, &out);
        });
        audio.join();
        video.join();
        EXPECT_EQ(audioResult.load(), 0);
        closeClip(f);
    }
}

TEST(Worker, StartFromManyThreadsRunsOnce) {
    PanoramaWorker worker;
    worker.prepare(gClips.twoStreams.empty() ? "/nonexistent" : gClips.twoStreams.c_str());
    worker.setStabilize(false, true);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { worker.start(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(worker.hasStart());
    // start ran once, before the settings below: a second start would reset them.
    worker.setStabilize(false, true);
    worker.start();
    EXPECT_FALSE(worker.getStabilize());
}
