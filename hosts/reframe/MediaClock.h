// The two clocks of the reframe program's MP4 road: the reader's, which bridges the jumps of an
// input's clock as its packets are read, and the output's, which counts the MP4's times from its
// first frame. Both take plain times, with no file and no demuxer, so that each rule can be
// written down as facts in and times out and checked.
//
// The reader's clock. A format that allows its clock to jump (MPEG-TS: recordings joined end to
// end, a broadcast's clock reset) has its jumps decided by the video: a key packet whose decoding
// time does not rise (whatever the step: a stream's decoding times always rise, and a recording
// starts at a key packet), a key packet whose picture is at or before one already read (a key
// picture is shown after every picture decoded before it), a packet that falls more than
// kJumpBackUs behind the one before (a muxer that gives presentation times alone has its B-frames
// step back less), or one that lands more than kJumpAheadUs past where the video was to go on, is a
// join. The video goes on where its pictures ended: the new recording's first picture follows the
// last one shown (a jump at a packet other than a key one, a clock that wraps part way through a
// recording, goes on in decoding order). A join is one for both streams: the audio takes the
// video's offset at its first packet read after the video crossed that does not go on from the
// audio before it (an audio parser hands out a recording's last packet only once it has seen the
// next's start). Audio that crosses first (its time going back, or far ahead, before the video's
// does: the two are interleaved only roughly around a join) is held until the video decides; if the
// video goes on for kHoldUs without crossing, or the held audio spans that long (or kHoldPackets
// packets), the step was the audio's own: a far one is bridged on the audio's own (it goes on where
// it was), a small one keeps its times. A stream that leaps ahead to where the other stream already
// is had a hole of its own (its audio cut out for a while), not a jump of the clock, and the hole
// is kept. Where the recordings' audio ran a little past their video, the audio after the join then
// overlaps the audio before it; the output's clock drops what overlaps.
//
// The output's clock. The encoder counts in the input video's time base, each frame at its decoded
// time and with its own duration; where the input gives no time the frame follows the one before,
// where it gives no duration the frame rate's period stands in, and a frame that would not come
// after the one before follows it at its end (every frame is kept and shown for its duration; the
// encoder takes rising times only). The output starts at the first frame: its time, the origin, is
// taken off every frame's and every audio packet's (an MPEG-TS stream starts well after 0). An
// audio packet that starts no later than the one before, or that overlaps the one before by more
// than half its length, is left out: an MP4 holds rising times. At a join the new recording's sound
// wins from its first picture on: its first packet that reaches that picture (the reader's clock
// says which; an AAC stream's priming, which the packets after it need to decode right) is taken,
// and the old recording's tail packets it overlaps by more than half its length are left out
// instead, so that the sound after the join starts within half a packet of its time.
//
// The first audio packet of an MP4. An MP4 tells where each track starts by its edit list; one
// written without (FFmpeg writes none into a fragmented file, nor where it is told not to) cannot
// tell that its audio starts after its first sample time, and its muxer moves the first sample
// back to that time instead, stretched to where the second starts (a video with B-frames starts
// its decoding times a few frames before its first picture, and the audio's priming a frame
// before its sound). That packet still decodes to what it holds, the samples that end where the
// second starts: read at the stretched start, an AAC stream's priming stands before the first
// picture for the whole stretch, and the output's edit list, which skips what lies before the
// first picture, skips that much of the sound after the priming too. A first packet that reaches
// the next by more than its own length (as its codec tells it: a frame of a codec whose frames
// have one length, PCM's bytes; else the samples it decodes to, as an E-AC-3, Opus, FLAC or ALAC
// packet says inside) and the rounding of the container's times is taken as that long, ending
// where the next starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace mediaio {

enum class ClockStream { Video, Audio };

// A packet as the reader's clock sees it, in microseconds on the input's clock.
struct ClockPacket {
    ClockStream stream;
    int64_t dtsUs = AV_NOPTS_VALUE;  // its decoding time, when the input gives one
    int64_t ptsUs = AV_NOPTS_VALUE;  // its presentation time, when the input gives one
    int64_t durationUs = 0;          // 0 when it does not say: the step from the packet before stands in
    bool key = true;                 // a video packet that starts a picture sequence (a recording starts so)
};

class ReaderClock {
public:
    static constexpr int64_t kJumpBackUs = 100000;     // 0.1 s
    static constexpr int64_t kJumpAheadUs = 10000000;  // 10 s
    static constexpr int64_t kHoldUs = 2000000;        // 2 s
    static constexpr size_t kHoldPackets = 1000;       // audio packets held at most
    // An audio packet that starts this much before its stream's last one ends steps back (less is
    // the rounding of the container's times).
    static constexpr int64_t kRoundingUs = 1000;
    // Bridge's answer for an audio packet held until the video decides.
    static constexpr int64_t kHeld = INT64_MIN;

    // `bridges`: whether the input's format allows its clock to jump; if not, every offset is 0.
    explicit ReaderClock(bool bridges) : bridges_(bridges) {}

    // The offset (microseconds) to add to a packet's times, or kHeld for an audio packet whose
    // offset is decided later (by Released or ReleaseHeld). A packet with no time gets the offset
    // in force and changes nothing.
    int64_t Bridge(const ClockPacket& p);
    // After Bridge: whether the audio packets held so far are decided now, and their offset (one
    // for all of them, in the order they were held). Once only.
    bool Released(int64_t* offsetUs);
    // At the end of the input: the offset of the audio packets still held (the audio's own).
    int64_t ReleaseHeld();
    // Whether an audio packet whose times are now decided (bridged: its start and duration), asked
    // of each in the order they are decided, starts the recording after a join: the first after
    // the audio crossed one that reaches that recording's first picture (ends later than half
    // its length before it). The ones before it are that recording's sound from before its
    // pictures, whose place the old recording's tail keeps.
    bool StartsRecording(int64_t atUs, int64_t durationUs);
    // After Bridge of a video packet: whether it starts another recording (a join at a key
    // packet; a clock that jumps elsewhere goes on within one recording).
    bool videoStartsRecording() const { return videoStarts_; }

private:
    struct Track {
        bool seen = false;
        int64_t offsetUs = 0;            // added to this stream's times
        int64_t lastUs = 0, nextUs = 0;  // the last packet's bridged time, and where the next is due
        int64_t stepUs = 0;              // the last packet's duration
        int64_t endUs = AV_NOPTS_VALUE;  // the video: where the pictures read so far end (bridged)
        int64_t topUs = AV_NOPTS_VALUE;  // the video: the latest picture read so far (bridged)
        int joins = 0;                   // the joins this stream has crossed with the video
    };
    // Notes a packet at `at` (bridged) as the stream's last.
    static void Note(Track& t, int64_t at, int64_t durationUs);
    // Lets the held audio go with `offsetUs`.
    void Release(int64_t offsetUs, bool withVideo);
    bool bridges_;
    Track video_, audio_;
    // Audio held since it crossed alone: how many packets, where the first lies (raw), the
    // audio's own offset for them, and where the video was when the hold began.
    size_t held_ = 0;
    int64_t heldFirstUs_ = 0, heldLastUs_ = 0, heldLastStepUs_ = 0, heldOwnOffsetUs_ = 0, heldVideoUs_ = 0;
    bool released_ = false, crossedAlone_ = false;
    int64_t releasedOffsetUs_ = 0;
    // Where the pictures of the recording after the last join start (bridged), the joins whose
    // sound has been asked for its start, and whether that start is still to come.
    int64_t joinUs_ = AV_NOPTS_VALUE;
    int startsAsked_ = 0;
    bool startToCome_ = false;
    bool videoStarts_ = false;  // the last video packet bridged starts a recording
};

// Times of a packet or frame, in its stream's time base.
struct PacketTimes {
    int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE, duration = 0;
};

// The first audio packet of an MP4, from its times, where the next packet starts (AV_NOPTS_VALUE
// when none follows: its duration then tells where it ends), its own length (AudioPacketLength in
// AudioCopier.h; 0 where nothing tells it, which leaves it as it is) and the stream's time base, in
// which all of them count. Its times, moved where it was stretched.
PacketTimes FirstAudioFrame(PacketTimes first, int64_t nextStart, int64_t lengthTicks, AVRational base);

class OutputClock {
public:
    // `videoBase`: the input video's time base, in which the encoder counts; `periodTicks`: a
    // frame's period in it.
    OutputClock(AVRational videoBase, int64_t periodTicks) : base_(videoBase), period_(periodTicks) {}

    AVRational base() const { return base_; }
    bool started() const { return origin_ != AV_NOPTS_VALUE; }

    // A decoded frame's time and duration on the output, in the video's time base, from its time
    // on the input (AV_NOPTS_VALUE when none) and duration (0 when none); the first frame sets
    // the origin.
    struct Placed {
        int64_t pts, duration;
    };
    Placed Frame(int64_t pts, int64_t duration);

    // An audio packet (the origin known) moved to the output's clock (its times in `base`, the
    // audio stream's), and what becomes of it: taken, before the start, or left out. A packet that
    // starts a recording after a join (`startsRecording`) is taken, and the last `dropTaken`
    // packets taken before it, which it overlaps, are left out instead (at most kRecent of them).
    static constexpr size_t kRecent = 8;
    enum class Audio { Take, BeforeStart, LeaveOut };
    struct AudioVerdict {
        Audio audio;
        size_t dropTaken = 0;
    };
    AudioVerdict PlaceAudio(PacketTimes* p, AVRational base, bool startsRecording = false);
    // A time in `base` (the origin known) on the output's clock.
    int64_t ToOutput(int64_t t, AVRational base) const { return t - av_rescale_q(origin_, base_, base); }

private:
    AVRational base_;
    int64_t period_;
    int64_t origin_ = AV_NOPTS_VALUE;  // the first frame's time in the input
    int64_t nextPts_ = 0, lastPts_ = AV_NOPTS_VALUE;
    // The last audio packet taken, on the output: its time and its end.
    int64_t lastAudio_ = AV_NOPTS_VALUE, lastAudioEnd_ = AV_NOPTS_VALUE;
    // The starts and ends of the last packets taken (kRecent at most, none taken with no time
    // among them), and the end of the one before them.
    std::deque<std::pair<int64_t, int64_t>> recent_;
    int64_t endBeforeRecent_ = AV_NOPTS_VALUE;
};

}  // namespace mediaio
