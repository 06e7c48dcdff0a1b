// The reframe program's reader's and output's clocks (see MediaClock.h).
#include "MediaClock.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace mediaio {

void ReaderClock::Note(Track& t, int64_t at, int64_t durationUs) {
    // The next packet is due at this one's end; where a packet does not say its duration, the
    // step from the one before stands in.
    if (durationUs > 0)
        t.stepUs = durationUs;
    else if (t.seen && at > t.lastUs)
        t.stepUs = at - t.lastUs;
    t.seen = true;
    t.lastUs = at;
    t.nextUs = at + t.stepUs;
}

void ReaderClock::Release(int64_t offsetUs, bool withVideo) {
    // Bridged on its own: at the video's next join it goes with the video whatever its times.
    crossedAlone_ = !withVideo && offsetUs != audio_.offsetUs;
    audio_.offsetUs = offsetUs;
    if (withVideo) audio_.joins = video_.joins;
    Note(audio_, heldLastUs_ + offsetUs, heldLastStepUs_);
    held_ = 0;
    released_ = true;
    releasedOffsetUs_ = offsetUs;
}

bool ReaderClock::Released(int64_t* offsetUs) {
    if (!released_) return false;
    released_ = false;
    *offsetUs = releasedOffsetUs_;
    return true;
}

int64_t ReaderClock::ReleaseHeld() {
    if (held_ > 0) Release(heldOwnOffsetUs_, false);
    released_ = false;
    return audio_.offsetUs;
}

int64_t ReaderClock::Bridge(const ClockPacket& p) {
    if (!bridges_) return 0;
    const bool video = p.stream == ClockStream::Video;
    const bool decodeTime = p.dtsUs != AV_NOPTS_VALUE;
    const int64_t raw = decodeTime ? p.dtsUs : p.ptsUs;
    if (!video && held_ > 0) {
        // Held on with the ones before it (they are of one recording), unless the hold has lasted
        // long enough to say the step was the audio's own.
        if (held_ < kHoldPackets && (raw == AV_NOPTS_VALUE || raw - heldFirstUs_ <= kHoldUs)) {
            ++held_;
            if (raw != AV_NOPTS_VALUE) {
                heldLastUs_ = raw;
                if (p.durationUs > 0) heldLastStepUs_ = p.durationUs;
            }
            return kHeld;
        }
        Release(heldOwnOffsetUs_, false);
    }
    Track& t = video ? video_ : audio_;
    Track& other = video ? audio_ : video_;
    if (video) videoStarts_ = false;
    if (raw == AV_NOPTS_VALUE) return t.offsetUs;
    int64_t at = raw + t.offsetUs;
    if (!video && t.joins < video_.joins && (crossedAlone_ || !(t.seen && std::llabs(at - t.nextUs) <= kRoundingUs))) {
        crossedAlone_ = false;
        // The video has crossed a join, and this packet does not go on from the audio before it
        // (an audio parser hands out a recording's last packet only once it has seen the next's
        // start): this is the new recording's sound, and it goes with its pictures.
        t.offsetUs = video_.offsetUs;
        t.joins = video_.joins;
        at = raw + t.offsetUs;
    } else if (t.seen) {
        // A key picture is shown after every picture decoded before it: one at or before the last
        // shown starts another recording, though its decoding time rises (it has fewer B-frames
        // than the recording before, or another frame rate).
        const bool shownAgain = decodeTime && p.key && p.ptsUs != AV_NOPTS_VALUE && t.topUs != AV_NOPTS_VALUE &&
                                p.ptsUs + t.offsetUs <= t.topUs;
        const bool back = video ? at + kJumpBackUs < t.lastUs || (decodeTime && p.key && at <= t.lastUs) || shownAgain
                                : at + kRoundingUs < t.nextUs;
        // A leap to where the other stream already is: this stream's own hole, kept.
        const bool ahead =
            at - t.nextUs > kJumpAheadUs && !(other.seen && std::llabs(at - other.lastUs) <= kJumpAheadUs);
        if (video && (back || ahead)) {
            // The new recording's first picture follows the last one shown (its decoding time
            // where it gives no presentation time). A recording starts at a key packet: a clock
            // that jumps elsewhere (wraps part way through a recording) goes on in decoding order,
            // as the pictures after that packet may come before it.
            if (p.key && p.ptsUs != AV_NOPTS_VALUE && t.endUs != AV_NOPTS_VALUE)
                t.offsetUs = t.endUs - p.ptsUs;
            else
                t.offsetUs += t.nextUs - at;
            ++t.joins;
            at = raw + t.offsetUs;
            joinUs_ = p.key && p.ptsUs != AV_NOPTS_VALUE ? p.ptsUs + t.offsetUs : at;
            videoStarts_ = p.key;
            t.endUs = t.topUs = AV_NOPTS_VALUE;
            if (held_ > 0) Release(t.offsetUs, true);
        } else if (!video && (back || ahead)) {
            // Crossed before the video: held until the video decides. Should the step be the
            // audio's own, a far one goes on where the audio was and a small one keeps its times.
            held_ = 1;
            heldFirstUs_ = heldLastUs_ = raw;
            heldLastStepUs_ = p.durationUs;
            heldVideoUs_ = video_.lastUs;
            heldOwnOffsetUs_ = ahead || at + kJumpBackUs < t.lastUs ? t.offsetUs + t.nextUs - at : t.offsetUs;
            return kHeld;
        }
    }
    Note(t, at, p.durationUs);
    if (video) {
        if (p.ptsUs != AV_NOPTS_VALUE) {
            const int64_t end = p.ptsUs + t.offsetUs + t.stepUs;
            if (t.endUs == AV_NOPTS_VALUE || end > t.endUs) t.endUs = end;
            if (t.topUs == AV_NOPTS_VALUE || p.ptsUs + t.offsetUs > t.topUs) t.topUs = p.ptsUs + t.offsetUs;
        }
        if (held_ > 0 && at - heldVideoUs_ > kHoldUs) Release(heldOwnOffsetUs_, false);
    }
    return t.offsetUs;
}

bool ReaderClock::StartsRecording(int64_t atUs, int64_t durationUs) {
    if (audio_.joins > startsAsked_) {
        startsAsked_ = audio_.joins;
        startToCome_ = true;
    }
    if (!startToCome_) return false;
    if (joinUs_ != AV_NOPTS_VALUE && atUs != AV_NOPTS_VALUE && durationUs > 0 &&
        atUs + durationUs <= joinUs_ - durationUs / 2)
        return false;
    startToCome_ = false;
    return true;
}

PacketTimes FirstAudioFrame(PacketTimes first, int64_t nextStart, int64_t lengthTicks, AVRational base) {
    const int64_t start = first.dts != AV_NOPTS_VALUE ? first.dts : first.pts;
    const int64_t end = nextStart != AV_NOPTS_VALUE                     ? nextStart
                        : start != AV_NOPTS_VALUE && first.duration > 0 ? start + first.duration
                                                                        : AV_NOPTS_VALUE;
    if (lengthTicks <= 0 || start == AV_NOPTS_VALUE || end == AV_NOPTS_VALUE) return first;
    const int64_t rounding = std::max<int64_t>(1, av_rescale_q(ReaderClock::kRoundingUs, AV_TIME_BASE_Q, base));
    if (end - start <= lengthTicks + rounding) return first;
    const int64_t by = end - lengthTicks - start;
    if (first.pts != AV_NOPTS_VALUE) first.pts += by;
    if (first.dts != AV_NOPTS_VALUE) first.dts += by;
    first.duration = lengthTicks;
    return first;
}

OutputClock::Placed OutputClock::Frame(int64_t pts, int64_t duration) {
    if (origin_ == AV_NOPTS_VALUE) origin_ = pts == AV_NOPTS_VALUE ? 0 : pts;
    pts = pts == AV_NOPTS_VALUE ? nextPts_ : pts - origin_;
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) pts = nextPts_;
    if (duration <= 0) duration = period_;
    lastPts_ = pts;
    nextPts_ = pts + duration;
    return {pts, duration};
}

OutputClock::AudioVerdict OutputClock::PlaceAudio(PacketTimes* p, AVRational base, bool startsRecording) {
    const int64_t by = av_rescale_q(origin_, base_, base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= by;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= by;
    const int64_t at = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    const int64_t duration = std::max<int64_t>(0, p->duration);
    // Before the start: a packet that ends by the first frame, or, of unknown length (a fragmented
    // MP4 may not say its samples' durations), that starts before it: one that starts with the
    // first frame is its first sound, and the one before it stays for the decoder.
    if (lastAudio_ == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE &&
        (duration > 0 ? p->pts + duration <= 0 : p->pts < 0))
        return {Audio::BeforeStart};
    if (at == AV_NOPTS_VALUE) {
        // Taken as it comes; the ones before it stay.
        recent_.clear();
        endBeforeRecent_ = AV_NOPTS_VALUE;
        return {Audio::Take};
    }
    size_t drop = 0;
    if (lastAudio_ != AV_NOPTS_VALUE) {
        // Overlapping a packet by more than half its length (the rounding of the container's times
        // is far less).
        auto overlaps = [&](int64_t start, int64_t end) {
            return at <= start || (duration > 0 && end != AV_NOPTS_VALUE && at + duration / 2 < end);
        };
        if (startsRecording) {
            while (drop < recent_.size() &&
                   overlaps(recent_[recent_.size() - 1 - drop].first, recent_[recent_.size() - 1 - drop].second))
                ++drop;
            // Overlapping more than the packets that can still be left out: it goes itself.
            if (drop == recent_.size() && endBeforeRecent_ != AV_NOPTS_VALUE &&
                overlaps(AV_NOPTS_VALUE, endBeforeRecent_))
                return {Audio::LeaveOut};
            if (drop == recent_.size() && recent_.empty() && overlaps(lastAudio_, lastAudioEnd_))
                return {Audio::LeaveOut};
            recent_.resize(recent_.size() - drop);
        } else if (overlaps(lastAudio_, lastAudioEnd_)) {
            return {Audio::LeaveOut};
        }
    }
    lastAudio_ = at;
    lastAudioEnd_ = duration > 0 ? at + duration : AV_NOPTS_VALUE;
    recent_.emplace_back(lastAudio_, lastAudioEnd_);
    if (recent_.size() > kRecent) {
        endBeforeRecent_ = recent_.front().second;
        recent_.pop_front();
    }
    return {Audio::Take, drop};
}

}  // namespace mediaio
