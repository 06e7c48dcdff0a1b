// The camera file reader on recordings made at test time: metadata tracks of the file, the
// nested container in a top-level box, and the broken variants (missing tag, unknown product,
// no track, broken boxes, short tracks).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "assemble.pb.h"
#include "meta_clips.h"
#include "metadata/VideoMetadataInformationExtractor.h"

namespace {

namespace ps = pano_samples;
using Extractor = VideoMetadataInformationExtractor;
using metaclips::samples;
using metaclips::track;

class Reader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { metaclips::registerProducts(); }

    // Reads `path` as the import road does.
    static Extractor::ContainerVec read(const std::string& path, Extractor* ex = nullptr) {
        Extractor local;
        Extractor& e = ex ? *ex : local;
        e.setVideoPath(path.c_str());
        Extractor::ContainerVec out;
        e.getMetadata(out);
        return out;
    }

    static uint64_t firstTimestamp(const assemble::ProductMeta& c) {
        return c.frame_meta(0).frame_meta_header().frame_timestamp();
    }
};

void appendBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> boxHeader(uint32_t size, const char* type) {
    return {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
            uint8_t(type[0]),    uint8_t(type[1]),    uint8_t(type[2]),   uint8_t(type[3])};
}

TEST_F(Reader, FileTracksOfBothModels) {
    for (bool zyq : {true, false}) {
        makeclip::ClipOptions o = metaclips::tinyOptions(zyq ? "ZORV 360" : "DEV EDIVODAZIDO");
        o.dbpm = std::vector<uint8_t>{0x1a};
        o.dbpa = std::nullopt;
        o.metadataTracks = {track(samples(zyq, 5), zyq ? "zvqa" : "kpwe")};
        const std::string path = metaclips::write(zyq ? "file-zyq" : "file-vmx", o);
        Extractor ex;
        const Extractor::ContainerVec out = read(path, &ex);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->frame_meta_size(), 5);
        EXPECT_EQ(out[0]->clip_meta().clip_meta_header().product_name(), ps::typicalClip(zyq).productName);
        EXPECT_EQ(ex.getDeviceName(), zyq ? "ZORV 360" : "DEV EDIVODAZIDO");
        EXPECT_EQ(ex.getDbpm(), 26);  // "1a"
        EXPECT_EQ(ex.getDbpa(), 0);   // absent
    }
}

// Two tracks give two containers in track order; a third track is ignored; a short second
// track gives a shorter second container.
TEST_F(Reader, TwoTracksAndAThirdIgnored) {
    makeclip::ClipOptions o = metaclips::tinyOptions();
    auto tagged = [](uint64_t base) {
        return samples(
            true, 4, [](ps::ClipSampleInfo&) {},
            [base](uint64_t i, ps::FrameSampleInfo& f) { f.timestampUs = base + i; });
    };
    std::vector<std::string> shortTrack = tagged(2000);
    shortTrack.resize(2);
    o.metadataTracks = {track(tagged(1000), "zvqa"), track(shortTrack, "kpwe"), track(tagged(3000), "zvqa")};
    const Extractor::ContainerVec out = read(metaclips::write("three-tracks", o));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->frame_meta_size(), 4);
    EXPECT_EQ(firstTimestamp(*out[0]), 1000u);
    EXPECT_EQ(out[1]->frame_meta_size(), 2);
    EXPECT_EQ(firstTimestamp(*out[1]), 2000u);
}

// A nested container is read instead of the file's own tracks, two tracks included.
TEST_F(Reader, NestedContainerWinsOverFileTracks) {
    for (const char* box : {"camd", "META"}) {
        makeclip::ClipOptions o = metaclips::tinyOptions();
        auto stamped = [](uint64_t base, int n) {
            return samples(
                true, n, [](ps::ClipSampleInfo&) {},
                [base](uint64_t i, ps::FrameSampleInfo& f) { f.timestampUs = base + i; });
        };
        o.metadataTracks = {track(stamped(1000, 3))};
        makeclip::NestedContainer nested;
        nested.boxType = box;
        nested.tracks = {track(stamped(5000, 6), "zvqa"), track(stamped(7000, 6), "kpwe")};
        o.nested = nested;
        const Extractor::ContainerVec out = read(metaclips::write(std::string("nested-") + box, o));
        ASSERT_EQ(out.size(), 2u) << box;
        EXPECT_EQ(out[0]->frame_meta_size(), 6);
        EXPECT_EQ(firstTimestamp(*out[0]), 5000u);
        EXPECT_EQ(out[0]->frame_meta(5).frame_meta_header().frame_timestamp(), 5005u);
        EXPECT_EQ(out[1]->frame_meta_size(), 6);
        EXPECT_EQ(firstTimestamp(*out[1]), 7000u);
    }
}

// A nested payload FFmpeg cannot open, or one whose samples yield nothing, falls back to the
// file's tracks; the failed attempt leaves no container behind.
TEST_F(Reader, BrokenNestedContainerFallsBackToFileTracks) {
    makeclip::ClipOptions o = metaclips::tinyOptions();
    o.metadataTracks = {track(samples(true, 3))};
    makeclip::NestedContainer garbage;
    garbage.boxType = "META";
    garbage.rawPayload = std::vector<uint8_t>(300, 0x5a);
    o.nested = garbage;
    Extractor ex;
    ex.setVideoPath(metaclips::write("nested-garbage", o).c_str());
    Extractor::ContainerVec direct;
    EXPECT_EQ(ex.getMetadataFromCentralizedStorage(direct), -1);
    EXPECT_TRUE(direct.empty());
    Extractor::ContainerVec out;
    ex.getMetadata(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->frame_meta_size(), 3);

    // Nested tracks without samples: their containers have no content, the file's tracks are read.
    makeclip::NestedContainer empty;
    makeclip::MetadataTrack t = track({});
    empty.tracks = {t, t};
    o.nested = empty;
    const Extractor::ContainerVec out2 = read(metaclips::write("nested-empty", o));
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0]->frame_meta_size(), 3);
    EXPECT_EQ(out2[0]->clip_meta().clip_meta_header().product_name(), "ZORV 360");
}

// Failures: nothing is read and the product key tells why.
TEST_F(Reader, MissingTagUnknownProductNoTrackNoFile) {
    struct Case {
        const char* name;
        std::optional<std::string> product;
        bool withTrack;
        const char* key;
        int openResult;
    } cases[] = {
        {"no-tag", std::nullopt, true, "NO_RECOGNIZE", -4},
        {"unknown-product", std::string("zorv 360"), true, "zorv 360", -4},
        {"no-track", std::string("ZORV 360"), false, "ZORV 360", -3},
    };
    for (const Case& c : cases) {
        makeclip::ClipOptions o = metaclips::tinyOptions();
        o.productTag = c.product;
        if (c.withTrack) o.metadataTracks = {track(samples(true, 2))};
        const std::string path = metaclips::write(c.name, o);
        Extractor ex;
        EXPECT_TRUE(read(path, &ex).empty()) << c.name;
        EXPECT_EQ(ex.getDeviceName(), c.key) << c.name;
        EXPECT_EQ(ex.openResource(0, true), c.openResult) << c.name;
        EXPECT_EQ(ex.closeResource(), 0);
    }
    Extractor ex;
    EXPECT_TRUE(read((metaclips::tempDir() / "absent.mp4").string(), &ex).empty());
    EXPECT_EQ(ex.openResource(0, true), -1);
}

TEST_F(Reader, WantedTrackIndex) {
    makeclip::ClipOptions o = metaclips::tinyOptions();
    o.metadataTracks = {track(samples(true, 2))};
    Extractor ex;
    ex.setVideoPath(metaclips::write("one-track", o).c_str());
    EXPECT_EQ(ex.openResource(0, false), 0);
    ex.closeResource();
    EXPECT_EQ(ex.openResource(1, false), -3);
    EXPECT_EQ(ex.openResource(7, false), -3);
    // Single-container reading of the file's first track.
    assemble::ProductMeta one;
    ex.getMetadata(one);
    EXPECT_EQ(one.frame_meta_size(), 2);
}

// Broken top-level boxes after the movie end the box walk; the file's tracks are still read
// and nothing hangs or reads past the file. Boxes that are well formed but unusual are walked.
TEST_F(Reader, TopLevelBoxWalk) {
    const std::vector<uint8_t> nestedBytes = makeclip::buildMetadataContainer({track(samples(true, 4))});
    auto nestedBox = [&](uint32_t size) {
        std::vector<uint8_t> b = boxHeader(size, "camd");
        b.insert(b.end(), nestedBytes.begin(), nestedBytes.end());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
        int expectFrames;  // 4: nested container found, 2: file's own track
    };
    std::vector<uint8_t> large = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 24, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> largeThenNested = large;
    const std::vector<uint8_t> nb = nestedBox(uint32_t(8 + nestedBytes.size()));
    largeThenNested.insert(largeThenNested.end(), nb.begin(), nb.end());
    std::vector<uint8_t> tooSmall = boxHeader(4, "free");
    tooSmall.insert(tooSmall.end(), nb.begin(), nb.end());
    std::vector<uint8_t> zeroLarge = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> pastEnd = boxHeader(0x7fffff00u, "camd");
    pastEnd.insert(pastEnd.end(), nestedBytes.begin(), nestedBytes.end());
    const Case cases[] = {
        {"largesize-24-then-nested", largeThenNested, 4},
        {"size-0-nested", nestedBox(0), 4},
        {"size-smaller-than-header", tooSmall, 2},
        {"largesize-0", zeroLarge, 2},
        {"past-end-of-file", pastEnd, 2},
        {"truncated-header", {0, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        makeclip::ClipOptions o = metaclips::tinyOptions();
        o.metadataTracks = {track(samples(true, 2))};
        const std::string path = metaclips::write(std::string("walk-") + c.name, o);
        appendBytes(path, c.tail);
        const Extractor::ContainerVec out = read(path);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0]->frame_meta_size(), c.expectFrames) << c.name;
    }
}

}  // namespace
