// The rules of reframe's two clocks, case by case: each row is the packets an input gives, in the
// order a demuxer hands them out (stream, time and duration on the input's clock), and the times
// they get. The reader's rows are inputs as users make them: MPEG-TS recordings joined end to end
// with `cat` (the transport demuxer finishes a recording's last video packet only once it has seen
// the next one's start, so audio of the second recording may come first; an audio parser hands out
// a recording's last packet late too), a join whose clock steps back less than a frame's B-frame
// delay, an audio stream with a hole of its own, a clock that leaps ahead in both streams. The
// last rows are an MP4's first audio packet, which a muxer that writes no edit list (a fragmented
// file's) stretches back to the track's start.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MediaClock.h"

namespace {

using mediaio::ClockPacket;
using mediaio::ClockStream;
using mediaio::OutputClock;
using mediaio::PacketTimes;
using mediaio::ReaderClock;

constexpr ClockStream V = ClockStream::Video;
constexpr ClockStream A = ClockStream::Audio;

constexpr int64_t kSame = INT64_MIN;  // a presentation time that is the decoding time

struct In {
    ClockStream stream;
    int64_t atMs, durationMs;
    int64_t ptsMs = kSame;   // the presentation time, when it is not `atMs`
    bool decodeTime = true;  // whether `atMs` is a decoding time (else the packet gives its presentation time only)
    bool key = true;         // a video packet that starts a picture sequence
};

// Each packet's time after the reader's clock (its decoding time, or its presentation time where
// it gives no other), in milliseconds: audio held until the video decides gets its time then.
std::vector<int64_t> Bridged(const std::vector<In>& packets, bool bridges = true) {
    ReaderClock clock(bridges);
    std::vector<int64_t> out(packets.size());
    std::vector<size_t> held;
    auto release = [&](int64_t offsetUs) {
        for (size_t i : held) out[i] = (packets[i].atMs * 1000 + offsetUs) / 1000;
        held.clear();
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        const In& p = packets[i];
        ClockPacket c{p.stream};
        if (p.decodeTime) c.dtsUs = p.atMs * 1000;
        c.ptsUs = (p.ptsMs == kSame ? p.atMs : p.ptsMs) * 1000;
        c.durationUs = p.durationMs * 1000;
        c.key = p.key;
        const int64_t offsetUs = clock.Bridge(c);
        int64_t releasedUs;
        if (clock.Released(&releasedUs)) release(releasedUs);
        if (offsetUs == ReaderClock::kHeld)
            held.push_back(i);
        else
            out[i] = (p.atMs * 1000 + offsetUs) / 1000;
    }
    release(clock.ReleaseHeld());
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

TEST(ReaderClock, TheVideoDecidesEachJoinAndTheAudioFollowsIt) {
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<int64_t> out;
        bool bridges = true;
    };
    const Case cases[] = {
        {"two recordings joined, the second's audio first: it is held until the video crosses, then takes the "
         "video's offset",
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
         {1400, 1400, 1424, 1440, 1448, 1472, 1480, 1480, 1504, 1520, 1528}},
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
        {"the second's clock starts 120 ms before the first's pictures end (B-frames: decoding 80 ms ahead): its "
         "decoding time steps back 80 ms, a join; its first picture follows the first's last, and its sound with it",
         {{V, 1320, 40, 1400},
          {V, 1360, 40, 1440},
          {A, 1450, 21},
          {A, 1471, 21},  //
          {V, 1280, 40, 1360},
          {A, 1339, 21},
          {V, 1320, 40, 1440},
          {A, 1360, 21}},
         {1320, 1360, 1450, 1471, 1400, 1459, 1440, 1480}},
        {"the second's decoding time rises but its first picture is one the first recording has shown already (it "
         "has fewer B-frames, or another frame rate): a join, its pictures after the first's, its sound with them",
         {{V, 1280, 40, 1360},
          {V, 1320, 40, 1440, true, false},
          {V, 1360, 40, 1400, true, false},
          {A, 1450, 21},
          {A, 1471, 21},  //
          {A, 1409, 21},  // the second recording's, its pictures from 1430 decoded from 1363
          {V, 1363, 33, 1430},
          {A, 1430, 21},
          {V, 1396, 33, 1463, true, false},
          {A, 1451, 21}},
         {1280, 1320, 1360, 1450, 1471, 1459, 1413, 1480, 1446, 1501}},
        {"a clock that wraps part way through a recording (at a packet other than a key one) goes on in decoding "
         "order, its sound with it",
         {{V, 1000, 40, 1080},
          {V, 1040, 40, 1240, true, false},
          {V, 1080, 40, 1160, true, false},
          {V, 1120, 40, 1120, true, false},
          {A, 1148, 21},
          {A, 1169, 21},
          {V, 1160, 40, 1200, true, false},
          {A, 1190, 21},
          {V, 1200, 40, 1400, true, false},
          {A, 11, 21},  // wrapped, 1200 ms back
          {V, 40, 40, 120, true, false},
          {A, 32, 21},
          {V, 80, 40, 80, true, false}},
         {1000, 1040, 1080, 1120, 1148, 1169, 1160, 1190, 1200, 1211, 1240, 1232, 1280}},
        {"the same decoding time again is a join too",
         {{V, 1000, 40}, {V, 1040, 40}, {V, 1040, 40}, {A, 1040, 20}},
         {1000, 1040, 1080, 1080}},
        {"the first recording's last audio packet, handed out after the video crossed, keeps its offset",
         {{V, 1400, 40}, {A, 1400, 24}, {A, 1424, 24}, {V, 1440, 40}, {V, 1000, 40}, {A, 1448, 24}, {A, 1000, 24}},
         {1400, 1400, 1424, 1440, 1480, 1448, 1480}},
        {"audio stepping back a little on its own keeps its times once the video has gone on 2 s",
         {{V, 0, 500},
          {A, 0, 500},
          {A, 500, 500},
          {A, 480, 500},
          {V, 500, 500},
          {V, 1000, 500},
          {V, 1500, 500},
          {V, 2000, 500},
          {V, 2500, 500},
          {A, 980, 500}},
         {0, 0, 500, 480, 500, 1000, 1500, 2000, 2500, 980}},
        {"audio stepping back 0.5 s on its own goes on where it was, and with the video once the video crosses",
         {{V, 0, 500},
          {A, 0, 500},
          {A, 500, 500},
          {A, 0, 500},
          {V, 500, 500},
          {V, 1000, 500},
          {V, 2600, 500},
          {V, 0, 500},
          {A, 500, 500}},
         {0, 0, 500, 1000, 500, 1000, 2600, 3100, 3600}},
        {"audio still held at the end keeps its times", {{V, 0, 500}, {A, 0, 500}, {A, 480, 500}}, {0, 0, 480}},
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
        {"a presentation time alone that steps back less than 0.1 s is the decoder's order, not a jump",
         {{V, 1000, 40, kSame, false}, {V, 1040, 40, kSame, false}, {V, 990, 40, kSame, false}},
         {1000, 1040, 990}},
        {"so is a decoding time that steps back so at a packet other than a key one (a muxer that wrote its "
         "B-frames' presentation times as their decoding times)",
         {{V, 1000, 40}, {V, 1120, 40, kSame, true, false}, {V, 1040, 40, kSame, true, false}},
         {1000, 1120, 1040}},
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

// Which audio packets start a recording after a join (their indices in `packets`), as the road
// asks the clock for each packet whose times are decided, in the order they are decided.
std::vector<size_t> RecordingStarts(const std::vector<In>& packets) {
    ReaderClock clock(true);
    std::vector<size_t> starts, held;
    auto decided = [&](size_t i, int64_t offsetUs) {
        if (clock.StartsRecording(packets[i].atMs * 1000 + offsetUs, packets[i].durationMs * 1000)) starts.push_back(i);
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        const In& p = packets[i];
        ClockPacket c{p.stream};
        c.dtsUs = p.atMs * 1000;
        c.ptsUs = (p.ptsMs == kSame ? p.atMs : p.ptsMs) * 1000;
        c.durationUs = p.durationMs * 1000;
        c.key = p.key;
        const int64_t offsetUs = clock.Bridge(c);
        int64_t releasedUs;
        if (clock.Released(&releasedUs)) {
            for (size_t h : held) decided(h, releasedUs);
            held.clear();
        }
        if (offsetUs == ReaderClock::kHeld)
            held.push_back(i);
        else if (p.stream == A)
            decided(i, offsetUs);
    }
    return starts;
}

// At a join the new recording's sound starts at its first packet that reaches its first picture
// (an AAC recording's priming, which ends there, among them): the packets before it are that
// recording's sound from before its pictures, which the old recording's tail keeps the place of.
TEST(ReaderClock, ARecordingsSoundStartsWhereItReachesItsFirstPicture) {
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<size_t> starts;
    };
    // The first recording: pictures from 1400 to 1480, its sound to 1485.
    const std::vector<In> first{{V, 1400, 40}, {A, 1400, 21}, {A, 1421, 21},
                                {V, 1440, 40}, {A, 1443, 21}, {A, 1464, 21}};
    auto then = [&](std::vector<In> second) {
        std::vector<In> all = first;
        all.insert(all.end(), second.begin(), second.end());
        return all;
    };
    const Case cases[] = {
        {"its priming, ending where its pictures start", then({{A, 979, 21}, {V, 1000, 40}, {A, 1000, 21}}), {6}},
        {"its sound from 100 ms before its pictures: the packet over its first picture",
         then({{A, 900, 21}, {A, 921, 21}, {A, 942, 21}, {A, 963, 21}, {A, 984, 21}, {V, 1000, 40}, {A, 1005, 21}}),
         {10}},
        {"its pictures first",
         then({{V, 1000, 40}, {A, 900, 21}, {A, 921, 21}, {A, 942, 21}, {A, 963, 21}, {A, 984, 21}}),
         {11}},
        {"no join, no start", first, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordingStarts(c.in), c.starts);
    }
}

// The decoder starts anew at a video packet that starts another recording (a join at a key
// packet), not where a recording's clock jumps part way (it wraps), nor where the video goes on.
TEST(ReaderClock, OnlyAJoinAtAKeyPacketStartsAnotherRecording) {
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<size_t> starts;  // the video packets that start one
    };
    const Case cases[] = {
        {"a join", {{V, 1400, 40}, {V, 1440, 40}, {V, 1000, 40}, {V, 1040, 40, kSame, true, false}}, {2}},
        {"a clock that wraps at a packet other than a key one",
         {{V, 1400, 40}, {V, 1440, 40, kSame, true, false}, {V, 0, 40, kSame, true, false}},
         {}},
        {"a key packet that goes on", {{V, 1400, 40}, {V, 1440, 40}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderClock clock(true);
        std::vector<size_t> starts;
        for (size_t i = 0; i < c.in.size(); ++i) {
            ClockPacket p{c.in[i].stream, c.in[i].atMs * 1000, c.in[i].atMs * 1000, c.in[i].durationMs * 1000,
                          c.in[i].key};
            clock.Bridge(p);
            if (clock.videoStartsRecording()) starts.push_back(i);
        }
        EXPECT_EQ(starts, c.starts);
    }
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
        {"a time that does not rise follows the frame before at its end",
         {{0, 40}, {40, 40}, {40, 40}},
         {{0, 40}, {40, 40}, {80, 40}}},
        {"frames that overlap the ones before are each shown for their duration",
         {{3920, 40}, {3960, 40}, {3880, 40}, {3920, 40}, {4040, 40}},
         {{0, 40}, {40, 40}, {80, 40}, {120, 40}, {160, 40}}},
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

TEST(OutputClock, AudioThatOverlapsIsLeftOutAndARecordingsFirstPacketWins) {
    using Audio = OutputClock::Audio;
    struct Packet {
        PacketTimes times;  // audio ticks of 1/1000 s; the video's first frame at 1000
        bool startsRecording = false;
    };
    struct Case {
        const char* name;
        std::vector<Packet> in;
        std::vector<std::pair<Audio, size_t>> out;  // what becomes of each, and how many taken it leaves out
        std::vector<int64_t> times;                 // the times of those taken in the end
    };
    const auto take = std::make_pair(Audio::Take, size_t{0});
    const auto leaveOut = std::make_pair(Audio::LeaveOut, size_t{0});
    std::vector<Packet> ten;  // packets of 10 ms from 1000 to 1100
    for (int i = 0; i < 10; ++i) ten.push_back({At(1000 + 10 * i, 10)});
    std::vector<Packet> tenThenEarly = ten;
    tenThenEarly.push_back({At(1005, 10), true});
    const Case cases[] = {
        {"one after the other", {{At(1000, 24)}, {At(1024, 24)}, {At(1048, 24)}}, {take, take, take}, {0, 24, 48}},
        {"ending before the first frame: before the start",
         {{At(970, 24)}, {At(994, 24)}},
         {{Audio::BeforeStart, 0}, take},
         {-6}},
        {"of unknown length: before the start where it starts before the first frame, not where it starts with it",
         {{At(900, 0)}, {At(1000, 0)}, {At(1012, 0)}},
         {{Audio::BeforeStart, 0}, take, take},
         {0, 12}},
        {"overlapping by more than half its length: left out",
         {{At(1000, 24)}, {At(1024, 24)}, {At(1030, 24)}, {At(1048, 24)}},
         {take, take, leaveOut, take},
         {0, 24, 48}},
        {"overlapping by less than half: taken", {{At(1000, 24)}, {At(1020, 24)}}, {take, take}, {0, 20}},
        {"the same time again: left out",
         {{At(1010, 0)}, {At(1010, 0)}, {At(1020, 0)}},
         {take, leaveOut, take},
         {10, 20}},
        {"a gap is kept", {{At(1000, 24)}, {At(5000, 24)}}, {take, take}, {0, 4000}},
        {"a recording's first packet after a join is taken, the old tail it overlaps by more than half left out",
         {{At(1000, 24)}, {At(1024, 24)}, {At(1048, 24)}, {At(1040, 24), true}, {At(1064, 24)}},
         {take, take, take, {Audio::Take, 1}, take},
         {0, 24, 40, 64}},
        {"an AAC recording's priming, ending where its pictures start, takes the place of the old tail",
         {{At(1926, 21)}, {At(1947, 21)}, {At(1968, 21)}, {At(1958, 21), true}, {At(1979, 21)}},
         {take, take, take, {Audio::Take, 1}, take},
         {926, 947, 958, 979}},
        {"overlapping more than the packets that can still be left out: left out itself",
         tenThenEarly,
         {take, take, take, take, take, take, take, take, take, take, leaveOut},
         {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputClock clock(AVRational{1, 1000}, 40);
        clock.Frame(1000, 40);
        std::vector<std::pair<Audio, size_t>> out;
        std::vector<int64_t> times;
        for (Packet p : c.in) {
            const OutputClock::AudioVerdict v = clock.PlaceAudio(&p.times, AVRational{1, 1000}, p.startsRecording);
            out.push_back({v.audio, v.dropTaken});
            if (v.audio != Audio::Take) continue;
            times.resize(times.size() - v.dropTaken);
            times.push_back(p.times.pts);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(times, c.times);
    }
}

// An MP4's first audio packet, as FFmpeg's MP4 demuxer hands it out (its times in 1/48000 s
// unless the row says otherwise), with where the next packet starts, against where that packet's
// sound lies: the MP4 of the same content that has an edit list puts it its own length before
// the next.
TEST(FirstAudioFrame, AnMp4sStretchedFirstPacketIsTheFrameThatEndsWhereTheNextStarts) {
    constexpr int64_t kNone = AV_NOPTS_VALUE;
    struct Case {
        const char* name;
        PacketTimes first;
        int64_t nextStart, lengthTicks;  // the next packet's start, and the packet's length as its codec tells it
        PacketTimes out;
        AVRational base = {1, 48000};
    };
    const Case cases[] = {
        {"fragmented (frag_keyframe+empty_moov, dash): no duration", At(0, 0), 3840, 1024, At(2816, 1024)},
        {"no fragment written (frag_custom): the stretched duration", At(0, 3840), 3840, 1024, At(2816, 1024)},
        {"MP3: its parser's frame duration, the stretch in the next's start", At(0, 1152), 3887, 1152, At(2735, 1152)},
        {"44.1 kHz", At(0, 0), 3528, 1024, At(2504, 1024), {1, 44100}},
        {"a track in milliseconds", At(0, 0), 80, 21, At(59, 21), {1, 1000}},
        {"audio that starts a second after the video", At(0, 0), 48000, 1024, At(46976, 1024)},
        {"the only packet: its stretched duration tells its end", At(0, 3840), kNone, 1024, At(2816, 1024)},
        {"an edit list placed it (a plain MP4's priming): as it is", At(-1024, 1024), 0, 1024, At(-1024, 1024)},
        {"within a millisecond of a frame: the rounding of the container's times", At(0, 0), 1070, 1024, At(0, 0)},
        {"the next overlaps it: as it is", At(0, 1024), 512, 1024, At(0, 1024)},
        {"the only packet, no duration: as it is", At(0, 0), kNone, 1024, At(0, 0)},
        {"PCM (its bytes tell its samples)", At(0, 1024), 4864, 1024, At(3840, 1024)},
        {"a length its codec does not tell: as it is", At(0, 0), 3840, 0, At(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketTimes out = mediaio::FirstAudioFrame(c.first, c.nextStart, c.lengthTicks, c.base);
        EXPECT_EQ(out.pts, c.out.pts);
        EXPECT_EQ(out.dts, c.out.dts);
        EXPECT_EQ(out.duration, c.out.duration);
    }
}

}  // namespace
