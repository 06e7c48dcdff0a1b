// The rule by which reframe tells a video input read whole from one cut short, case by case: each
// row is what a container states and what reading it gave, with figures as FFmpeg gives them for
// files made with the ffmpeg command line (a late start by -output_ts_offset, an MPEG-TS's own
// start, a live recording copied with its times kept).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "InputCompleteness.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using mediaio::InputIncomplete;
using mediaio::ReadSpan;

constexpr const char* kMov = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kMkv = "matroska,webm";

TEST(InputCompleteness, StatedDurationsCountFromWhereTheContainerCountsThem) {
    struct Case {
        const char* name;
        const char* container;
        double start, stated, readEnd;
        const char* says;  // in the clause; "" for an input read whole
    };
    const Case cases[] = {
        // Whole files.
        {"mp4 from 0", kMov, 0, 2.0, 2.0, ""},
        {"mp4 at 1 s (an empty edit)", kMov, 1.0, 3.0, 3.0, ""},
        {"mp4 at 1 s, audio's priming before", kMov, 0.978, 3.0, 2.999, ""},
        {"mkv at 1 s", kMkv, 1.0, 3.0, 3.0, ""},
        {"mkv copied from a live stream", kMkv, 1.467, 3.466, 3.467, ""},
        {"nut copied from a live stream", "nut", 1.467, 3.433, 3.467, ""},
        {"mpegts at 1.4 s", "mpegts", 1.4, 2.0, 3.4, ""},
        {"flv copied from a live stream", "flv", 1.467, 2.066, 3.5, ""},
        {"last frame's duration not given", kMov, 0, 2.0, 2.0 - 2.5 / 30, ""},
        {"no stated duration", "mpegts", 1.4, -1, 1.5, ""},
        {"nothing read", kMov, 0, 2.0, std::nan(""), ""},
        // Cut short.
        {"mp4 from 0, half", kMov, 0, 4.0, 2.0, "its streams end at 2.00 s of the 4.00 s its container states"},
        {"mp4 at 1 s, half", kMov, 1.0, 3.0, 2.0,
         "its streams end at 2.00 s of the 3.00 s its container states (its streams start at 1.00 s)"},
        {"mkv at 1 s, half", kMkv, 1.0, 3.0, 2.0, "its streams end at 2.00 s of the 3.00 s"},
        {"mpegts at 1.4 s, half", "mpegts", 1.4, 2.0, 2.4, "its streams end at 1.00 s of the 2.00 s"},
        {"flv, half", "flv", 1.467, 2.066, 2.5, "its streams end at 1.03 s of the 2.07 s"},
        {"past the slack", kMov, 0, 2.0, 2.0 - 0.26, "its streams end at 1.74 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadSpan s;
        s.container = c.container;
        s.start = c.start;
        s.stated = c.stated;
        s.readEnd = c.readEnd;
        s.frameRate = 30;
        const std::string why = InputIncomplete(s);
        if (*c.says == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST(InputCompleteness, AReadErrorOrATransportPacketCutPartWayTellsACut) {
    ReadSpan s;
    s.container = "mpegts";
    s.start = 1.4;
    s.readEnd = 1.8;
    s.stated = 0.4;  // an MPEG-TS measures as long as what is left of it
    s.frames = 12;
    s.packetBytes = 188;
    s.fileBytes = 18931;
    EXPECT_EQ(InputIncomplete(s), "");  // ends where a packet ends: cannot be told from a whole one
    s.partialBytes = 131;
    EXPECT_EQ(InputIncomplete(s),
              "the file ends at byte 18931, 131 bytes into a transport packet of 188, after 0.40 s of its streams");
    s.readError = AVERROR_INVALIDDATA;
    const std::string why = InputIncomplete(s);
    EXPECT_EQ(why.rfind("reading it failed after 12 frames (", 0), 0u) << why;
}

TEST(InputCompleteness, ContainersThatStateWhereTheirTimelineEnds) {
    EXPECT_TRUE(mediaio::StatesTimelineEnd(kMov));
    EXPECT_TRUE(mediaio::StatesTimelineEnd(kMkv));
    EXPECT_TRUE(mediaio::StatesTimelineEnd("nut"));
    for (const char* other : {"mpegts", "flv", "avi", "asf", "ogg", "mpeg", "movie", "mp4x", ""})
        EXPECT_FALSE(mediaio::StatesTimelineEnd(other)) << other;
}

}  // namespace
