// The rules of reframe's two clocks, case by case: each row is the packets an input gives, in the
// order a demuxer hands them out (stream, time and duration on the input's clock), and the times
// they get. The reader's rows are inputs as users make them: MPEG-TS recordings joined end to end
// with `cat` (the transport demuxer finishes a recording's last video packet only once it has seen
// the next one's start, so audio of the second recording comes first), an audio stream with a hole
// of its own, a clock that leaps ahead in both streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MediaClock.h"

namespace {

using mediaio::ClockStream;
using mediaio::OutputClock;
using mediaio::PacketTimes;
using mediaio::ReaderClock;

constexpr ClockStream V = ClockStream::Video;
constexpr ClockStream A = ClockStream::Audio;

struct In {
    ClockStream stream;
    int64_t atMs, durationMs;
};

// Each packet's time after the reader's clock, in milliseconds.
std::vector<int64_t> Bridged(const std::vector<In>& packets, bool bridges = true) {
    ReaderClock clock(bridges);
    std::vector<int64_t> out;
    for (const In& p : packets)
        out.push_back((p.atMs * 1000 + clock.Bridge(p.stream, p.atMs * 1000, p.durationMs * 1000)) / 1000);
    return out;
}

// One recording as a transport stream holds it: video at 25 fps from `startMs`, audio in packets
// of 24 ms (MP2 at 48 kHz) that run one packet past the video's end, as an encoder's last frame does.
std::vector<In> Recording(int64_t startMs, int frames) {
    std::vector<In> r;
    int64_t audio = startMs;
    const int64_t end = startMs + 40 * frames;
    for (int i = 0; i < frames; ++i) {
        const int64_t at = startMs + 40 * i;
        r.push_back({V, at, 40});
        for (; audio < at + 40; audio += 24) r.push_back({A, audio, 24});
    }
    for (; audio < end + 24; audio += 24) r.push_back({A, audio, 24});
    return r;
}

// `count` copies of one recording joined with `cat`, in the order the transport demuxer hands
// them out: a video packet ends only where the next one starts, so the last video packet of each
// recording comes after the audio of the next recording's start.
std::vector<In> Joined(int count, int64_t startMs, int frames) {
    const std::vector<In> one = Recording(startMs, frames);  // video first, then its audio
    std::vector<In> all(one);
    for (int k = 1; k < count; ++k) {
        auto lastVideo = all.end();
        while ((--lastVideo)->stream != V) {
        }
        const In video = *lastVideo;
        all.erase(lastVideo);
        all.push_back(one[1]);
        all.push_back(video);
        all.push_back(one[0]);
        all.insert(all.end(), one.begin() + 2, one.end());
    }
    return all;
}

TEST(ReaderClock, EachStreamIsBridgedAndTheAudioFollowsTheVideosJump) {
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<int64_t> out;
        bool bridges = true;
    };
    const Case cases[] = {
        {"two recordings joined, the second's audio first: the audio goes on where it was until the video "
         "crosses, then takes the video's offset",
         {{V, 1400, 40},
          {A, 1400, 24},
          {A, 1424, 24},
          {V, 1440, 40},
          {A, 1448, 24},
          {A, 1472, 24},  //
          {A, 1000, 24},  // the second recording's, its clock at 1 s
          {V, 1000, 40},
          {A, 1024, 24},
          {V, 1040, 40},
          {A, 1048, 24}},
         {1400, 1400, 1424, 1440, 1448, 1472, 1496, 1480, 1504, 1520, 1528}},
        {"joined, the video first: the audio takes the video's offset at once",
         {{V, 1400, 40},
          {A, 1400, 24},
          {A, 1424, 24},
          {V, 1440, 40},
          {A, 1448, 24},
          {A, 1472, 24},  //
          {V, 1000, 40},
          {A, 1000, 24},
          {A, 1024, 24}},
         {1400, 1400, 1424, 1440, 1448, 1472, 1480, 1480, 1504}},
        {"a hole of 15 s in the audio alone is kept: the video did not jump",
         {{V, 0, 5000},
          {A, 0, 1000},
          {A, 1000, 1000},
          {A, 2000, 1000},
          {A, 3000, 1000},
          {A, 4000, 1000},
          {V, 5000, 5000},
          {V, 10000, 5000},
          {V, 15000, 5000},
          {A, 20000, 1000},
          {V, 20000, 5000}},
         {0, 0, 1000, 2000, 3000, 4000, 5000, 10000, 15000, 20000, 20000}},
        {"a hole of 15 s in the video alone is kept too",
         {{V, 0, 1000}, {A, 0, 5000}, {A, 5000, 5000}, {A, 10000, 5000}, {A, 15000, 5000}, {V, 16000, 1000}},
         {0, 0, 5000, 10000, 15000, 16000}},
        {"the clock leaps 100 s ahead in both streams, the audio first",
         {{V, 0, 1000},
          {A, 0, 1000},
          {V, 1000, 1000},
          {A, 1000, 1000},
          {A, 102000, 1000},
          {V, 102000, 1000},
          {A, 103000, 1000}},
         {0, 0, 1000, 1000, 2000, 2000, 3000}},
        {"a step back smaller than 0.1 s is the demuxer's order, not a jump",
         {{V, 1000, 40}, {V, 1040, 40}, {V, 990, 40}},
         {1000, 1040, 990}},
        {"a packet with no duration is due a step after the one before",
         {{V, 0, 0}, {V, 400, 0}, {V, 800, 0}, {V, 0, 0}},
         {0, 400, 800, 1200}},
        {"a format whose clock does not jump keeps every time", {{V, 1400, 40}, {V, 0, 40}}, {1400, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bridged(c.in, c.bridges), c.out);
    }
}

// Ten recordings of 2 s joined: the video runs on without a gap, and at every join the audio of
// the recording after it is as far from its video as in the recording itself (it keeps no join's
// overlap).
TEST(ReaderClock, TenJoinedRecordingsStayInSyncAtEveryJoin) {
    const std::vector<In> in = Joined(10, 1400, 50);
    const std::vector<int64_t> out = Bridged(in);
    std::vector<int64_t> video, audioOffsets, videoOffsets;
    for (size_t i = 0; i < in.size(); ++i) {
        (in[i].stream == V ? videoOffsets : audioOffsets).push_back(out[i] - in[i].atMs);
        if (in[i].stream == V) video.push_back(out[i]);
    }
    for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i], 1400 + 40 * static_cast<int64_t>(i)) << i;
    EXPECT_EQ(video.size(), 500u);
    // The last recording's audio has the last recording's video offset.
    EXPECT_EQ(audioOffsets.back(), videoOffsets.back());
    EXPECT_EQ(videoOffsets.back(), 9 * 2000);
}

PacketTimes At(int64_t t, int64_t duration) { return PacketTimes{t, t, duration}; }

TEST(OutputClock, FramesCountFromTheFirstAndRiseEvenWhereTheInputsDoNot) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> in;  // time, duration (ticks of 1/1000 s)
        std::vector<std::pair<int64_t, int64_t>> out;
    };
    const Case cases[] = {
        {"from the first frame's time", {{1400, 40}, {1440, 40}}, {{0, 40}, {40, 40}}},
        {"no time: after the frame before; no duration: the period",
         {{100, 0}, {AV_NOPTS_VALUE, 0}},
         {{0, 40}, {40, 40}}},
        {"a time that does not rise goes a tick after the one before",
         {{0, 40}, {40, 40}, {40, 40}},
         {{0, 40}, {40, 40}, {41, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputClock clock(AVRational{1, 1000}, 40);
        std::vector<std::pair<int64_t, int64_t>> out;
        for (auto [t, d] : c.in) {
            const OutputClock::Placed p = clock.Frame(t, d);
            out.push_back({p.pts, p.duration});
        }
        EXPECT_EQ(out, c.out);
    }
}

TEST(OutputClock, AudioThatOverlapsWhatWasTakenIsLeftOut) {
    using Audio = OutputClock::Audio;
    struct Case {
        const char* name;
        std::vector<PacketTimes> in;  // audio ticks of 1/1000 s; the video's first frame at 1000
        std::vector<Audio> out;
        std::vector<int64_t> times;  // the times of those taken
    };
    const Case cases[] = {
        {"one after the other",
         {At(1000, 24), At(1024, 24), At(1048, 24)},
         {Audio::Take, Audio::Take, Audio::Take},
         {0, 24, 48}},
        {"ending before the first frame: before the start",
         {At(970, 24), At(994, 24)},
         {Audio::BeforeStart, Audio::Take},
         {-6}},
        {"overlapping by more than half its length (a join's overlap): left out",
         {At(1000, 24), At(1024, 24), At(1030, 24), At(1048, 24)},
         {Audio::Take, Audio::Take, Audio::LeaveOut, Audio::Take},
         {0, 24, 48}},
        {"overlapping by less than half: taken", {At(1000, 24), At(1020, 24)}, {Audio::Take, Audio::Take}, {0, 20}},
        {"the same time again: left out",
         {At(1010, 0), At(1010, 0), At(1020, 0)},
         {Audio::Take, Audio::LeaveOut, Audio::Take},
         {10, 20}},
        {"a gap is kept", {At(1000, 24), At(5000, 24)}, {Audio::Take, Audio::Take}, {0, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputClock clock(AVRational{1, 1000}, 40);
        clock.Frame(1000, 40);
        std::vector<Audio> out;
        std::vector<int64_t> times;
        for (PacketTimes p : c.in) {
            out.push_back(clock.PlaceAudio(&p, AVRational{1, 1000}));
            if (out.back() == Audio::Take) times.push_back(p.pts);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(times, c.times);
    }
}

}  // namespace
