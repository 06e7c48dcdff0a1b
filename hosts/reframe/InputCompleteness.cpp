// The rule by which a video input counts as read whole (see InputCompleteness.h).
#include "InputCompleteness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

namespace mediaio {

bool StatesTimelineEnd(const std::string& container) {
    // FFmpeg's demuxer names list the formats they read, comma-separated.
    for (const char* name : {"mov", "mp4", "matroska", "webm", "nut"}) {
        size_t at = 0;
        const std::string n(name);
        while ((at = container.find(n, at)) != std::string::npos) {
            const size_t end = at + n.size();
            if ((at == 0 || container[at - 1] == ',') && (end == container.size() || container[end] == ','))
                return true;
            at = end;
        }
    }
    return false;
}

std::string InputIncomplete(const ReadSpan& s) {
    char buf[300] = "";
    if (s.readError) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(s.readError, text, sizeof(text));
        std::snprintf(buf, sizeof(buf), "reading it failed after %lld frames (%s)", static_cast<long long>(s.frames),
                      text);
        return buf;
    }
    // The streams' times from the first frame's, as a player shows them.
    const double reached = std::isnan(s.readEnd) ? 0 : std::max(0.0, s.readEnd - s.start);
    if (s.packetBytes > 0 && s.partialBytes > 0) {
        std::snprintf(buf, sizeof(buf),
                      "the file ends at byte %lld, %lld bytes into a transport packet of %d, after %.2f s of its "
                      "streams",
                      static_cast<long long>(s.fileBytes), static_cast<long long>(s.partialBytes), s.packetBytes,
                      reached);
        return buf;
    }
    if (s.stated <= 0 || std::isnan(s.readEnd)) return "";
    // The last frame may end up to its duration after the last packet's time, which a container
    // may not give; three frames (a quarter of a second at least) are let pass.
    const double slack = std::max(0.25, s.frameRate > 0 ? 3 / s.frameRate : 0.0);
    const bool fromZero = StatesTimelineEnd(s.container);
    const double end = fromZero ? s.stated : s.start + s.stated;
    if (s.readEnd + slack >= end) return "";
    if (fromZero && s.start > slack)
        std::snprintf(buf, sizeof(buf),
                      "its streams end at %.2f s of the %.2f s its container states (its streams start at %.2f s)",
                      s.readEnd, s.stated, s.start);
    else
        std::snprintf(buf, sizeof(buf), "its streams end at %.2f s of the %.2f s its container states", reached,
                      s.stated);
    return buf;
}

}  // namespace mediaio
