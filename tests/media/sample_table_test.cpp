// Presentation-order sample table: ranks from composition offsets, lookups, and agreement with
// the timestamps the demuxer actually gives the packets of real clips (with and without B-frames).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

extern "C" {
#include <libavformat/avformat.h>
}

#include "address_checker.h"
#include "clip_fixture.h"
#include "descriptor_limit.h"
#include "importer/Mp4BoxReader.h"
#include "importer/PresentationOrderTable.h"
#include "importer/UserDataAtoms.h"

namespace {

TEST(SampleTable, RanksFollowPresentationTime) {
    PresentationOrderTable t;
    // Decode order I0 P3 B1 B2: presented at 1, 4, 2, 3.
    buildPresentationOrderTable({{0, 1}, {1, 4}, {2, 2}, {3, 3}}, t);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t.decodeTimestamps.at(0), 0);
    EXPECT_EQ(t.decodeTimestamps.at(1), 2);
    EXPECT_EQ(t.decodeTimestamps.at(2), 3);
    EXPECT_EQ(t.decodeTimestamps.at(3), 1);  // P3
    EXPECT_EQ(t.presentationTimestamps.at(3), 4);
    EXPECT_EQ(t.rankOfPresentation.at(2), 1);

    // 300 samples without reordering: identity.
    std::vector<IndexEntryTiming> plain;
    for (int i = 0; i < 300; ++i) plain.push_back({i * 1001, i * 1001});
    buildPresentationOrderTable(plain, t);
    ASSERT_EQ(t.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(t.decodeTimestamps.at(i), i * 1001);

    // Equal presentation times get adjacent ranks, in either order.
    buildPresentationOrderTable({{0, 0}, {1, 5}, {2, 5}, {3, 9}}, t);
    EXPECT_EQ(t.decodeTimestamps.at(0), 0);
    EXPECT_EQ(t.decodeTimestamps.at(3), 3);
    EXPECT_TRUE((t.decodeTimestamps.at(1) == 1 && t.decodeTimestamps.at(2) == 2) ||
                (t.decodeTimestamps.at(1) == 2 && t.decodeTimestamps.at(2) == 1));
}

TEST(SampleTable, LookupClampsAndFallsBack) {
    PresentationOrderTable t;
    int32_t rank = -1;
    EXPECT_FALSE(t.rankFor(0, rank));  // empty: no value for any request
    std::vector<IndexEntryTiming> plain;
    for (int i = 0; i < 300; ++i) plain.push_back({i, i});
    buildPresentationOrderTable(plain, t);
    ASSERT_TRUE(t.rankFor(400, rank));
    EXPECT_EQ(rank, 299);
    ASSERT_TRUE(t.rankFor(17, rank));
    EXPECT_EQ(rank, 17);
    ASSERT_TRUE(t.rankFor(-3, rank));
    EXPECT_EQ(rank, 0);
    t.decodeTimestamps.erase(17);  // a rank missing from the table: the nearest one below
    ASSERT_TRUE(t.rankFor(17, rank));
    EXPECT_EQ(rank, 16);
}

// Ground truth: the timestamps of every packet of the stream as the demuxer delivers them.
struct PacketTimes {
    std::vector<int64_t> pts, dts;
};

PacketTimes readPacketTimes(const std::string& path, int streamIndex) {
    PacketTimes out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == streamIndex && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
            out.pts.push_back(pkt->pts);
            out.dts.push_back(pkt->dts);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// The sample tables are read through a second descriptor of the file: where the system refuses it
// (`ulimit -n`), the table fails with that refusal instead of coming out empty, which the decoder
// took for a file without sample tables and went by nominal times, B-frames out of order.
TEST(SampleTable, ATableTheSystemRefusesItsFileFailsWithTheRefusal) {
    if (addresschecker::kOn) GTEST_SKIP() << "the sanitizers need descriptors that the limit leaves none of";
    const std::string path = testclips::clip("order-refused", testclips::smallOptions(8, 2));
    AVFormatContext* fmt = nullptr;
    ASSERT_GE(openRecordingInput(&fmt, path.c_str()), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!descriptors::leaveSpare(0)) ::_exit(11);
        PresentationOrderTable t;
        const int ranks = buildPresentationOrderTable(fmt, 0, t);
        ::_exit(ranks == AVERROR(EMFILE) ? 0 : ranks == 0 ? 1 : 2);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    avformat_close_input(&fmt);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: an empty table; 2: a table";
}

TEST(SampleTable, AgreesWithTheDemuxersPacketTimes) {
    struct Case {
        const char* name;
        int bFrames;
        int frames;
        makeclip::VideoLayout layout;
    };
    for (const Case& c : {Case{"order-b0", 0, 24, makeclip::VideoLayout::TwoStreams},
                          Case{"order-b2", 2, 25, makeclip::VideoLayout::TwoStreams},
                          Case{"order-b3-one", 3, 23, makeclip::VideoLayout::OneStream}}) {
        makeclip::ClipOptions o = testclips::smallOptions(c.frames, c.bFrames);
        o.layout = c.layout;
        const std::string path = testclips::clip(c.name, o);
        AVFormatContext* fmt = nullptr;
        ASSERT_GE(openRecordingInput(&fmt, path.c_str()), 0);
        ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
        const int streams = c.layout == makeclip::VideoLayout::TwoStreams ? 2 : 1;
        for (int s = 0; s < streams; ++s) {
            PresentationOrderTable t;
            EXPECT_EQ(buildPresentationOrderTable(fmt, s, t), c.frames) << c.name;
            PacketTimes truth = readPacketTimes(path, s);
            ASSERT_EQ(truth.pts.size(), static_cast<size_t>(c.frames)) << c.name;
            // Rank n is the n-th smallest presentation time; its decode timestamp is that packet's.
            std::vector<size_t> order(truth.pts.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return truth.pts[a] < truth.pts[b]; });
            for (int n = 0; n < c.frames; ++n) {
                ASSERT_EQ(t.presentationTimestamps.at(n), truth.pts[order[n]])
                    << c.name << " stream " << s << " rank " << n;
                ASSERT_EQ(t.decodeTimestamps.at(n), truth.dts[order[n]]) << c.name << " stream " << s << " rank " << n;
            }
            if (c.bFrames > 0) {
                // With B-frames the decode order differs from the presentation order.
                bool reordered = false;
                for (int n = 1; n < c.frames; ++n) reordered |= t.decodeTimestamps.at(n) < t.decodeTimestamps.at(n - 1);
                EXPECT_TRUE(reordered) << c.name;
            }
        }
        avformat_close_input(&fmt);
    }
}

}  // namespace

namespace {

// Corrupted movie boxes (random bytes and sizes, truncation) never make the box readers read
// outside the file or run away; under the address sanitizer this also proves every access in range.
TEST(SampleTable, CorruptedMovieBoxesAreReadWithinBounds) {
    makeclip::ClipOptions o = testclips::smallOptions(10, 2);
    o.audio = false;
    const std::string path = testclips::clip("corrupt-source", o);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
    // The movie box is the last top-level box.
    size_t moov = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint32_t size = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) |
                              (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
        if (std::memcmp(&bytes[at + 4], "moov", 4) == 0) moov = at;
        if (size < 8) break;
        at += size;
    }
    ASSERT_GT(moov, 0u);
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> copy = bytes;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < flips; ++k) {
            const size_t at = moov + rng() % (copy.size() - moov);
            copy[at] = (round % 3 == 0) ? 0xFF : static_cast<uint8_t>(rng());
        }
        if (round % 5 == 0) copy.resize(moov + rng() % (copy.size() - moov));
        const mp4::MemoryByteSource src(copy.data(), copy.size());
        readUserDataAtoms(src);
        CompositionOffsets comp;
        for (uint32_t track = 1; track <= 2; ++track) readCompositionOffsets(src, track, comp);
    }
}

}  // namespace
