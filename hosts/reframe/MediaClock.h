// The two clocks of the reframe program's MP4 road: the reader's, which bridges the jumps of an
// input's clock as its packets are read, and the output's, which counts the MP4's times from its
// first frame. Both take plain times, with no file and no demuxer, so that each rule can be
// written down as facts in and times out and checked.
//
// The reader's clock. A format that allows its clock to jump (MPEG-TS: recordings joined end to
// end, a broadcast's clock reset) has each stream followed on its own: a packet that falls more
// than kJumpBackUs behind its stream's last, or lands more than kJumpAheadUs past where its stream
// was to go on, is where that stream crosses a jump. A stream that leaps ahead to where the other
// stream already is had a hole of its own (its audio cut out for a while), not a jump of the clock,
// and the hole is kept. A jump of the clock is seen in both streams, each at its own packet (the
// two are interleaved only roughly around a join): the video goes on where it was, and the audio
// takes the video's offset, so that the two recordings' sound stays with their pictures. Until
// the video has crossed, audio that crossed first goes on where it was. Where the recordings'
// audio ran a little past their video, the audio after the join then overlaps the audio before it;
// the output's clock drops what overlaps.
//
// The output's clock. The encoder counts in the input video's time base, each frame at its decoded
// time and with its own duration; where the input gives no time the frame follows the one before,
// where it gives no duration the frame rate's period stands in, and a frame that would not come
// after the one before goes one tick after it (the encoder takes rising times only). The output
// starts at the first frame: its time, the origin, is taken off every frame's and every audio
// packet's (an MPEG-TS stream starts well after 0). An audio packet that starts no later than the
// one before, or that overlaps the one before by more than half its length, is left out: an MP4
// holds rising times, and a join's overlap would otherwise put the sound after it late.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

namespace mediaio {

enum class ClockStream { Video, Audio };

class ReaderClock {
public:
    static constexpr int64_t kJumpBackUs = 100000;     // 0.1 s
    static constexpr int64_t kJumpAheadUs = 10000000;  // 10 s

    // `bridges`: whether the input's format allows its clock to jump; if not, every offset is 0.
    explicit ReaderClock(bool bridges) : bridges_(bridges) {}

    // The offset (microseconds) to add to a packet of `s` read at `atUs` on the input's clock (its
    // decoding time), lasting `durationUs` (0 when it does not say; the step from the stream's
    // packet before then stands in).
    int64_t Bridge(ClockStream s, int64_t atUs, int64_t durationUs);

private:
    struct Track {
        bool seen = false;
        int64_t offsetUs = 0;            // added to this stream's times
        int64_t lastUs = 0, nextUs = 0;  // the last packet's bridged time, and where the next is due
        int64_t stepUs = 0;              // the last packet's duration
        bool crossedAlone = false;       // crossed a jump the other stream has not crossed yet
    };
    bool bridges_;
    Track video_, audio_;
};

// Times of a packet or frame, in its stream's time base.
struct PacketTimes {
    int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE, duration = 0;
};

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
    // audio stream's), and what becomes of it.
    enum class Audio { Take, BeforeStart, LeaveOut };
    Audio PlaceAudio(PacketTimes* p, AVRational base);

private:
    AVRational base_;
    int64_t period_;
    int64_t origin_ = AV_NOPTS_VALUE;  // the first frame's time in the input
    int64_t nextPts_ = 0, lastPts_ = AV_NOPTS_VALUE;
    // The last audio packet taken, on the output: its time and its end.
    int64_t lastAudio_ = AV_NOPTS_VALUE, lastAudioEnd_ = AV_NOPTS_VALUE;
};

}  // namespace mediaio
