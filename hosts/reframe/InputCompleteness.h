// Whether a video input was read to its end, told from what its container states and what reading
// it gave: the rule by which the reframe program refuses input that is cut short or damaged.
//
// A container states its length in one of two ways. MP4 and QuickTime (the movie header's
// duration, an empty edit at the start included), Matroska and WebM (the segment's duration) and NUT
// state where their timeline ends, counted from 0, so a file whose first frame lies at 1 s and that
// lasts 2 s states 3 s. Any other container's duration is FFmpeg's own measure of the streams, from
// their start to their end (an MPEG-TS states none of its own: its length is read from the last
// packets in the file, so a transport stream cut short measures as long as what is left of it, and
// only a transport packet cut part way tells it). The rule takes the facts alone, with no file and
// no demuxer, so that each case can be written down and checked.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace mediaio {

struct ReadSpan {
    std::string container;  // the demuxer's name ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts")
    double start = 0;       // the container's start, the earliest time of its streams (s)
    double stated = -1;     // the duration it states (s); -1 when it states none, or one guessed from the bit rate
    // The latest end of any packet read, on the container's clock (s); NaN when none.
    double readEnd = std::numeric_limits<double>::quiet_NaN();
    double frameRate = 25;  // of the video, for the slack a last frame's duration may take
    int readError = 0;      // the demuxer's error before the end of the input (an AVERROR code), 0 when none
    int64_t frames = 0;     // frames decoded, for the message
    // A transport stream's packets: their size (188, 192 or 204; 0 for other containers), and how
    // many bytes of a last packet the file holds after its whole ones (0 when it ends on a packet's end).
    int packetBytes = 0;
    int64_t partialBytes = 0;
    int64_t fileBytes = 0;
};

// Whether the container's stated duration counts from 0 (where its timeline ends) rather than from
// its start.
bool StatesTimelineEnd(const std::string& container);

// Why the input was not read whole, as a clause ("its streams end at 1.00 s of the 3.00 s its
// container states"), or empty when it was.
std::string InputIncomplete(const ReadSpan& span);

}  // namespace mediaio
