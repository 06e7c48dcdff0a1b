// VideoDecoder on real clips with B-frames: every index, in order, backwards and at random,
// returns its own picture; seeks happen only where the decoder's rule says; requests without a
// picture and broken recordings end within bounded time; threads stop and join cleanly.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "address_checker.h"
#include "clip_fixture.h"
#include "decoder_test_util.h"
#include "descriptor_limit.h"
#include "thread/ThreadStart.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

using testclips::FrameFetcher;

constexpr int kFrames = 30;

std::string bframeClip() {
    makeclip::ClipOptions o = testclips::smallOptions(kFrames, 3);
    o.gopLength = 10;
    return testclips::clip("video-b3", o);
}

struct Started {
    VideoDecoder decoder;
    explicit Started(const std::string& path, DecoderType type = DecoderTypeVideo0) : decoder(type) {
        EXPECT_GE(decoder.prepareDecoder(path.c_str()), 0);
        decoder.createFrames();
        EXPECT_EQ(decoder.startDecoder(path.c_str()), 0);
    }
    ~Started() {
        decoder.stopDecoder();
        decoder.threadJoin();
        decoder.destroyFrames();
    }
};

TEST(VideoDecoder, PropertiesOfAClip) {
    // The pixel format is known only from decoding the stream's first picture: each decoder's
    // probe must reach its own stream, whichever it is.
    for (DecoderType type : {DecoderTypeVideo0, DecoderTypeVideo1}) {
        VideoDecoder o(type);
        ASSERT_GE(o.prepareDecoder(bframeClip().c_str()), 0);
        EXPECT_EQ(o.getAVPixelFormat(), AV_PIX_FMT_YUV420P) << type;
    }
    VideoDecoder d(DecoderTypeVideo1);
    ASSERT_GE(d.prepareDecoder(bframeClip().c_str()), 0);
    EXPECT_FALSE(d.usesHardware());  // no VideoToolbox here: software decoding, and the clip opens
    EXPECT_EQ(d.getVideoWidth(), 256);
    EXPECT_EQ(d.getVideoHeight(), 256);
    EXPECT_EQ(d.getFrameCount(), kFrames);
    EXPECT_EQ(d.getFrameRate().num, 30000);
    EXPECT_EQ(d.getFrameRate().den, 1001);
    EXPECT_EQ(d.getDbpm(), 0x15);
    EXPECT_EQ(d.getVideoMode(), 0);
    EXPECT_EQ(d.getYuvColorspace(), 709);
    EXPECT_EQ(d.getFullRange(), 0);
    EXPECT_EQ(VideoDecoder::frameTimeUs(30, {30000, 1001}), 1001000);
    EXPECT_EQ(VideoDecoder::frameTimeUs(7, {0, 0}),
              VideoDecoder::frameTimeUs(7, {30, 1}));  // 0/0 never divides by zero
    EXPECT_EQ(VideoDecoder::videoModeFromDbpm(0x19), 1);
    EXPECT_EQ(VideoDecoder::videoModeFromDbpm(30), -1);
    EXPECT_EQ(VideoDecoder::colorspaceToYuvColorspace(2, 1920, 1080), 709);
    EXPECT_EQ(VideoDecoder::colorspaceToYuvColorspace(2, 720, 576), 601);
}

TEST(VideoDecoder, EveryIndexInOrderWithoutSeeking) {
    Started s(bframeClip());
    FrameFetcher fetch{s.decoder};
    for (int n = 0; n < kFrames; ++n) {
        FrameData* f = fetch.get(n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(testclips::frameCode(f), n);
        EXPECT_EQ(testclips::frameCodeFromTexture(f), n);  // the texture shows the same picture
        EXPECT_EQ(f->texture->pixelFormat(), MTL::PixelFormatBGRA8Unorm);
        EXPECT_EQ(f->timeUs, VideoDecoder::frameTimeUs(n, {30000, 1001}));
    }
    EXPECT_EQ(s.decoder.getSeekCount(), 0);
    EXPECT_EQ(fetch.popped, kFrames);  // exactly one frame per request
}

TEST(VideoDecoder, EveryIndexBackwardsAndAtRandom) {
    Started s(bframeClip());
    FrameFetcher fetch{s.decoder};
    for (int n = kFrames - 1; n >= 0; --n) {
        FrameData* f = fetch.get(n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(testclips::frameCode(f), n);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        const int n = static_cast<int>(rng() % kFrames);
        FrameData* f = fetch.get(n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(testclips::frameCode(f), n);
    }
}

// Waits until the thread has moved on to the given index (it decodes ahead of the pops).
void waitForLast(VideoDecoder& d, int index) {
    testclips::waitUntil([&] { return d.getFrameIndexLast() == index; });
    ASSERT_EQ(d.getFrameIndexLast(), index);
}

FrameData* popUntilIndex(VideoDecoder& d, int n) {
    for (int i = 0; i < 10; ++i) {
        FrameData* f = testclips::popWithin(d.blockDeque.get());
        if (!f || f->frameIndex == n) return f;
    }
    return nullptr;
}

TEST(VideoDecoder, SeeksOnlyBackwardsOrMoreThanFiveAhead) {
    Started s(bframeClip());
    FrameFetcher fetch{s.decoder};
    for (int n = 0; n <= 10; ++n) ASSERT_NE(fetch.get(n), nullptr);
    // Frame 11 is queued and 12 decoded behind it.
    waitForLast(s.decoder, 12);
    s.decoder.setVideoFrameIndex(17);  // five ahead: decodes on
    FrameData* f = popUntilIndex(s.decoder, 17);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testclips::frameCode(f), 17);
    EXPECT_EQ(s.decoder.getSeekCount(), 0);
    waitForLast(s.decoder, 19);
    s.decoder.setVideoFrameIndex(25);  // six ahead: seeks
    f = popUntilIndex(s.decoder, 25);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testclips::frameCode(f), 25);
    EXPECT_EQ(s.decoder.getSeekCount(), 1);
    waitForLast(s.decoder, 27);
    s.decoder.setVideoFrameIndex(27);  // the one being decoded: seeks back to it
    // The 27 decoded before the request may still come first; the seek and a new 27 follow it.
    for (int i = 0; i < 10; ++i) {
        f = testclips::popWithin(s.decoder.blockDeque.get());
        if (!f || (f->frameIndex == 27 && s.decoder.getSeekCount() == 2)) break;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameIndex, 27);
    EXPECT_EQ(testclips::frameCode(f), 27);
    EXPECT_EQ(s.decoder.getSeekCount(), 2);
}

TEST(VideoDecoder, IndexAtOrBeyondTheEndIsAnsweredWithoutPicture) {
    Started s(bframeClip());
    FrameFetcher fetch{s.decoder};
    ASSERT_NE(fetch.get(kFrames - 1), nullptr);
    EXPECT_EQ(fetch.get(kFrames), nullptr);
    EXPECT_EQ(fetch.get(kFrames + 40), nullptr);
    // And the decoder still serves real frames afterwards.
    FrameData* f = fetch.get(3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testclips::frameCode(f), 3);
}

TEST(VideoDecoder, StreamEndingEarlyGivesNoPictureThenRecovers) {
    // The movie box first, then cut the media data: the index promises frames the file lacks.
    const std::string whole = bframeClip();
    const std::string front = (testclips::tempDir() / "movie-first.mp4").string();
    ASSERT_TRUE(testclips::remuxMovieFirst(whole, front));
    const std::string cut = (testclips::tempDir() / "cut.mp4").string();
    std::filesystem::copy_file(front, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(front) * 6 / 10);

    Started s(cut);
    ASSERT_EQ(s.decoder.getFrameCount(), kFrames);
    FrameFetcher fetch{s.decoder};
    EXPECT_EQ(fetch.get(kFrames - 1), nullptr);
    FrameData* f = fetch.get(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testclips::frameCode(f), 1);
}

TEST(VideoDecoder, ContainerWithoutFrameCountOrSampleTables) {
    // Fragmented MP4: no frame count in the movie box (0) and no sample tables to rank by.
    const std::string fragmented = (testclips::tempDir() / "fragmented.mp4").string();
    ASSERT_TRUE(testclips::remuxMovieFirst(bframeClip(), fragmented, true));
    Started s(fragmented);
    EXPECT_EQ(s.decoder.getTimestampMap().size(), 0u);
    EXPECT_EQ(s.decoder.getFrameCount(), kFrames);  // from the duration and the frame rate
    FrameFetcher fetch{s.decoder};
    for (int n : {0, 1, 2, 3, 9, 4, 20, 29, 28, 0}) {
        FrameData* f = fetch.get(n);
        ASSERT_NE(f, nullptr) << n;
        EXPECT_EQ(testclips::frameCode(f), n);
    }
    EXPECT_EQ(fetch.get(kFrames), nullptr);
}

TEST(VideoDecoder, OneStreamClipHasNoSecondDecoder) {
    makeclip::ClipOptions o = testclips::smallOptions(8, 1);
    o.layout = makeclip::VideoLayout::OneStream;
    const std::string path = testclips::clip("video-one", o);
    VideoDecoder second(DecoderTypeVideo1);
    EXPECT_EQ(second.prepareDecoder(path.c_str()), -1);
    Started s(path);
    EXPECT_EQ(s.decoder.getVideoWidth(), 512);
    FrameData* f = testclips::popWithin(s.decoder.blockDeque.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testclips::frameCode(f), 0);  // lens 0, the left half
}

TEST(VideoDecoder, BrokenRecordingsFailToOpen) {
    const auto dir = testclips::tempDir();
    const std::string whole = bframeClip();
    const std::string cut = (dir / "no-movie-box.mp4").string();
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) / 2);  // the movie box is last
    const std::string text = (dir / "text.mp4").string();
    std::ofstream(text) << "not a recording\n";
    const std::string empty = (dir / "empty.mp4").string();
    std::ofstream(empty).close();
    for (const std::string& p : {cut, text, empty, (dir / "missing.mp4").string()}) {
        VideoDecoder d(DecoderTypeVideo0);
        EXPECT_LT(d.prepareDecoder(p.c_str()), 0) << p;
    }
    VideoDecoder d(DecoderTypeVideo0);
    EXPECT_EQ(d.prepareDecoder(nullptr), -2);
}

TEST(VideoDecoder, StopsAndJoinsInEveryState) {
    const std::string path = bframeClip();
    {  // never started
        VideoDecoder d(DecoderTypeVideo0);
        ASSERT_GE(d.prepareDecoder(path.c_str()), 0);
        d.stopDecoder();
        d.threadJoin();
    }
    {  // blocked in push (nobody pops): frame 0 is queued and frame 1 decoded behind it
        Started s(path);
        waitForLast(s.decoder, 1);
    }
    {  // waiting at the end of the stream
        Started s(path);
        FrameFetcher fetch{s.decoder};
        ASSERT_NE(fetch.get(kFrames - 1), nullptr);
        testclips::waitUntil([&] { return s.decoder.getVideoEof(); });
        EXPECT_TRUE(s.decoder.getVideoEof());
        s.decoder.stopDecoder();
        EXPECT_EQ(s.decoder.blockDeque->pop(), nullptr);  // terminated: no frame
    }
    {  // destroyed while running, without an explicit stop
        VideoDecoder d(DecoderTypeVideo0);
        ASSERT_GE(d.prepareDecoder(path.c_str()), 0);
        d.createFrames();
        ASSERT_EQ(d.startDecoder(path.c_str()), 0);
        EXPECT_EQ(d.startDecoder(path.c_str()), -1);  // one thread per decoder
    }
}

}  // namespace

// Memory that runs short on a decoder's own thread (`ulimit -v`) ends that decoding and is noted
// as a shortage for the importer's answer; thrown out of the thread, it ended the program with an
// abort.
TEST(VideoDecoder, MemoryRunningShortOnItsThreadEndsTheDecodingNotTheProgram) {
    struct RunsShort : DecoderBase {
        RunsShort() : DecoderBase(DecoderTypeVideo0) {}
        int32_t startDecoderFfmpeg() override { throw std::bad_alloc(); }
        int32_t getAVMediaType() override { return AVMEDIA_TYPE_VIDEO; }
        int32_t openCodecContext() override { return 0; }
        void notify() override {}
    };
    const uint64_t before = platform::shortagesNoted();
    RunsShort d;
    ASSERT_EQ(d.startDecoder(nullptr), 0);
    d.threadJoin();
    EXPECT_FALSE(d.isRunning());
    EXPECT_EQ(platform::shortagesNoted(), before + 1);
}

// A recording the system will not open for a decoder (no descriptor left, `ulimit -n`) is the
// system's refusal, noted as a shortage, not a recording without the stream: taken for the latter,
// a clip was imported with one lens and no sound.
TEST(VideoDecoder, ARecordingTheSystemWillNotOpenIsNoMissingStream) {
    // The sanitizers' runtime checks take descriptors of their own (a pipe to test memory), which
    // the limit leaves none of.
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    const std::string path = bframeClip();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Every descriptor from the lowest free one on is refused.
        if (!descriptors::leaveSpare(0)) ::_exit(11);
        VideoDecoder d(DecoderTypeVideo0);
        const int32_t opened = d.prepareDecoder(path.c_str());
        // What ran short is kept for the host, which names open files, not memory.
        ::_exit(opened >= 0 ? 1 : !d.hasOpenFailed() ? 2 : platform::lastShortage() != EMFILE ? 3 : 0);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: opened; 2: taken for a recording without the stream; 3: noted as "
                                      "another shortage";
}
