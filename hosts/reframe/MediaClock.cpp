// The reframe program's reader's and output's clocks (see MediaClock.h).
#include "MediaClock.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace mediaio {

int64_t ReaderClock::Bridge(ClockStream s, int64_t atUs, int64_t durationUs) {
    if (!bridges_) return 0;
    Track& t = s == ClockStream::Video ? video_ : audio_;
    Track& other = s == ClockStream::Video ? audio_ : video_;
    int64_t at = atUs + t.offsetUs;
    if (t.seen) {
        const bool back = at + kJumpBackUs < t.lastUs;
        // A leap to where the other stream already is: this stream's own hole, kept.
        const bool ahead =
            at - t.nextUs > kJumpAheadUs && !(other.seen && std::llabs(at - other.lastUs) <= kJumpAheadUs);
        if (back || ahead) {
            if (s == ClockStream::Audio && other.crossedAlone) {
                // The video has crossed this jump already: the audio takes its offset.
                other.crossedAlone = false;
                t.offsetUs = other.offsetUs;
            } else {
                t.offsetUs += t.nextUs - at;
                if (s == ClockStream::Video && other.crossedAlone) {
                    // The audio crossed first, on its own: from here on it goes with the video.
                    other.crossedAlone = false;
                    other.offsetUs = t.offsetUs;
                } else {
                    t.crossedAlone = true;
                }
            }
            at = atUs + t.offsetUs;
        }
    }
    // The next packet is due at this one's end; where a packet does not say its duration, the
    // step from the one before stands in.
    if (durationUs > 0)
        t.stepUs = durationUs;
    else if (t.seen && at > t.lastUs)
        t.stepUs = at - t.lastUs;
    t.seen = true;
    t.lastUs = at;
    t.nextUs = at + t.stepUs;
    return t.offsetUs;
}

OutputClock::Placed OutputClock::Frame(int64_t pts, int64_t duration) {
    if (origin_ == AV_NOPTS_VALUE) origin_ = pts == AV_NOPTS_VALUE ? 0 : pts;
    pts = pts == AV_NOPTS_VALUE ? nextPts_ : pts - origin_;
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) pts = lastPts_ + 1;
    if (duration <= 0) duration = period_;
    lastPts_ = pts;
    nextPts_ = pts + duration;
    return {pts, duration};
}

OutputClock::Audio OutputClock::PlaceAudio(PacketTimes* p, AVRational base) {
    const int64_t by = av_rescale_q(origin_, base_, base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= by;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= by;
    const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    const int64_t duration = std::max<int64_t>(0, p->duration);
    if (lastAudio_ == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->pts + duration <= 0) return Audio::BeforeStart;
    if (at != AV_NOPTS_VALUE) {
        if (lastAudio_ != AV_NOPTS_VALUE && (at <= lastAudio_ || (duration > 0 && lastAudioEnd_ != AV_NOPTS_VALUE &&
                                                                  at + duration / 2 < lastAudioEnd_)))
            return Audio::LeaveOut;
        lastAudio_ = at;
        lastAudioEnd_ = duration > 0 ? at + duration : AV_NOPTS_VALUE;
    }
    return Audio::Take;
}

}  // namespace mediaio
