// A recording cut short, as a user meets it: with its index (the movie box) at the end, as the
// camera writes it, and moved in front of the media, where the file still opens when its tail is
// lost. Each layout is cut inside the last video sample, inside the last audio sample and inside
// the camera-data samples alone, at places found by the test's own walk of the sample tables, and
// every road is taken: -o, --png, --audio, --info and reframe's MP4 output. An output that needs
// what the file lacks fails with one line before anything is written (the target kept); missing
// camera data alone is a warning; --info says how the recording is cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CameraMeta.h"
#include "ClipWriter.h"
#include "RecordingProbe.h"
#include "importer/Mp4BoxReader.h"
#include "program_run.h"
#include "sample_map.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using samplemap::be;
using samplemap::Box;
using samplemap::boxesIn;
using samplemap::childOf;
using samplemap::Samples;
using samplemap::samplesOf;

const std::string kBin = PANO_BUILD_DIR "/bin/";

void putBe(std::string& b, uint64_t at, int bytes, uint64_t v) {
    for (int k = bytes - 1; k >= 0; --k, v >>= 8) b[at + k] = static_cast<char>(v & 0xff);
}

// The index first: the movie box moved right after 'ftyp', every chunk offset moved by its size.
std::string indexInFront(std::string b) {
    const std::vector<Box> top = boxesIn(b, 0, b.size());
    const Box moov = top.back();
    EXPECT_EQ(moov.type, "moov");
    std::string index = b.substr(moov.offset, moov.size);
    for (const Box& trak : boxesIn(index, 8, index.size())) {
        if (trak.type != "trak") continue;
        const Box stbl = childOf(index, childOf(index, childOf(index, trak, "mdia"), "minf"), "stbl");
        for (const char* type : {"stco", "co64"}) {
            const Box t = childOf(index, stbl, type);
            if (t.type.empty()) continue;
            const int bytes = t.type == "stco" ? 4 : 8;
            for (uint64_t k = 0, n = be(index, t.body() + 4, 4); k < n; ++k) {
                const uint64_t at = t.body() + 8 + k * bytes;
                putBe(index, at, bytes, be(index, at, bytes) + moov.size);
            }
        }
    }
    const uint64_t ftyp = top.front().size;
    return b.substr(0, ftyp) + index + b.substr(ftyp, moov.offset - ftyp);
}

uint64_t lastEnd(const std::vector<std::pair<uint64_t, uint64_t>>& v) {
    uint64_t e = 0;
    for (const auto& s : v) e = std::max(e, s.second);
    return e;
}

uint64_t lastStart(const std::vector<std::pair<uint64_t, uint64_t>>& v) {
    uint64_t e = 0;
    for (const auto& s : v) e = std::max(e, s.first);
    return e;
}

std::string frameName(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "frame_%06d.png", i);
    return name;
}

class CutRecording : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = scratch::makeDir("cut_recording");
        // The programs run in the folder, and name their input as the user gave it.
        previous_ = fs::current_path();
        fs::current_path(dir_);
        makeclip::ClipOptions o;
        o.lensWidth = 64;
        o.frameCount = 12;
        o.threads = 2;
        camerameta::addCameraMetadata(o, camerameta::shakeMotion(3));
        ASSERT_TRUE(makeclip::writeClip((dir_ / "end.mp4").string(), o));
        const std::string whole = programrun::readFile(dir_ / "end.mp4");
        std::ofstream(dir_ / "front.mp4", std::ios::binary) << indexInFront(whole);
        // The whole recording's frames, stabilized all through.
        const programrun::ProgramRun r = programrun::run(dir_, kBin + "panorama-import", "front.mp4 --png whole");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    static fs::path previous_;
    static fs::path dir_;
};
fs::path CutRecording::dir_, CutRecording::previous_;

TEST_F(CutRecording, EveryRoadSaysWhatTheFileLacks) {
    struct Cut {
        std::string name;
        uint64_t bytes;
        bool video, audio, camera;  // whether the file holds all of it
    };
    std::vector<std::pair<std::string, std::vector<Cut>>> layouts;
    for (const std::string layout : {"front", "end"}) {
        const std::string whole = programrun::readFile(dir_ / (layout + ".mp4"));
        const Samples s = samplesOf(whole);
        ASSERT_EQ(s.video.size(), 24u);  // two lens streams of 12 frames
        ASSERT_FALSE(s.audio.empty());
        ASSERT_FALSE(s.camera.empty());
        ASSERT_FALSE(s.other.empty());  // the second camera-data track
        std::vector<Cut> cuts;
        for (const auto& [name, at] : std::vector<std::pair<std::string, uint64_t>>{
                 {"in the last video sample", lastStart(s.video) + 1},
                 {"in the last audio sample", lastStart(s.audio) + 1},
                 {"in the middle of the camera data", s.camera[s.camera.size() / 2].first + 1},
                 {"in the last sample of a track the import does not read", lastStart(s.other) + 1}}) {
            Cut c{layout + ", " + name, at, lastEnd(s.video) <= at, lastEnd(s.audio) <= at, lastEnd(s.camera) <= at};
            std::ofstream(dir_ / (layout + "_" + std::to_string(cuts.size()) + ".mp4"), std::ios::binary)
                << whole.substr(0, at);
            cuts.push_back(c);
        }
        // The camera-data cut leaves the pictures and the sound whole (its samples come last).
        if (layout == "front") {
            EXPECT_TRUE(cuts[2].video && cuts[2].audio) << "the clip's camera data is not stored last";
            EXPECT_TRUE(cuts[3].video && cuts[3].audio && cuts[3].camera) << "the unread track is not stored last";
        }
        layouts.push_back({layout, cuts});
    }

    for (const auto& [layout, cuts] : layouts) {
        for (size_t k = 0; k < cuts.size(); ++k) {
            const Cut& cut = cuts[k];
            const std::string input = layout + "_" + std::to_string(k) + ".mp4";
            const bool front = layout == "front";
            struct Road {
                std::string program, args, target;
                bool ok;
                std::string said;    // in the one line of a failure, or among the lines of a success
                bool warns = false;  // a success that must warn of the missing camera data
            };
            const std::string incomplete = "the input is incomplete (cut short or never finished)";
            const std::vector<Road> roads = {
                {"panorama-import", "-o out/o.mp4", "out/o.mp4", front && cut.video && cut.audio,
                 front ? (cut.video && cut.audio ? (cut.camera ? "" : "camera data from frame ")
                                                 : "the recording is cut short: ")
                       : "the recording is incomplete (cut short or never finished)",
                 !cut.camera},
                {"panorama-import", "--png out/frames", "out/frames/frame_000000.png", front && cut.video,
                 front ? (cut.video && !cut.camera ? "camera data from frame "
                          : cut.video              ? ""
                                                   : "video frames from ")
                       : "the recording is incomplete (cut short or never finished)",
                 !cut.camera},
                {"panorama-import", "--audio out/a.wav", "out/a.wav", front && cut.audio,
                 front ? (cut.audio ? "" : "of its audio is missing") : "the recording is incomplete"},
                {"panorama-import", "--info", "", front, front ? "\"cut_short\": {" : "the recording is incomplete"},
                {"reframe", "-o out/r.mp4", "out/r.mp4", front && cut.video && cut.audio,
                 front ? (cut.video && cut.audio ? "" : "reframe: " + input + ": the input is cut short: ")
                       : "reframe: " + input + ": " + incomplete},
            };
            for (const Road& road : roads) {
                SCOPED_TRACE(cut.name + ": " + road.program + " " + road.args);
                fs::remove_all(dir_ / "out");
                fs::create_directories(dir_ / "out/frames");
                // A target the user had: kept when the run fails.
                if (!road.target.empty()) std::ofstream(dir_ / road.target) << "the user's file";
                const programrun::ProgramRun r = programrun::run(dir_, kBin + road.program, input + " " + road.args);
                EXPECT_NE((r.err + r.out).find(road.said), std::string::npos) << r.err << r.out;
                if (road.ok) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    if (!road.target.empty()) {
                        EXPECT_NE(programrun::readFile(dir_ / road.target), "the user's file");
                    }
                    // Missing camera data with the pictures whole: a warning naming the frame.
                    const std::string warning = "panorama-import: warning: " + input +
                                                ": the recording is cut short: its camera data from frame ";
                    const size_t at = r.err.find(warning);
                    if (road.warns) {
                        EXPECT_NE(at, std::string::npos) << r.err;
                    } else if (road.program == "panorama-import" && road.args != "--info") {
                        // Cut short, with all the export reads held: still said.
                        EXPECT_NE(r.err.find("panorama-import: warning: " + input +
                                             ": the recording is cut short (the file holds "),
                                  std::string::npos)
                            << r.err;
                        EXPECT_NE(r.err.find("): what this export reads is all in the part the file holds\n"),
                                  std::string::npos)
                            << r.err;
                    }
                    // The frame it names is the first that is not stabilized as in the whole recording.
                    if (at != std::string::npos && road.args == "--png out/frames") {
                        const int named = std::atoi(r.err.c_str() + at + warning.size());
                        int first = 0;
                        while (first < 12 && programrun::readFile(dir_ / "out/frames" / frameName(first)) ==
                                                 programrun::readFile(dir_ / "whole" / frameName(first)))
                            ++first;
                        EXPECT_EQ(named, first);
                        EXPECT_LT(first, 12);
                    }
                } else {
                    EXPECT_EQ(r.status, 1) << r.err;
                    EXPECT_EQ(programrun::lineCount(r.err), 1) << r.err;
                    EXPECT_EQ(r.out, "");
                    if (!road.target.empty()) {
                        EXPECT_EQ(programrun::readFile(dir_ / road.target), "the user's file");
                    }
                    int files = 0;
                    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) files += e.is_regular_file();
                    EXPECT_EQ(files, road.target.empty() ? 0 : 1) << "an output appeared";
                }
            }
        }
    }
}

// What is held is used: a frame count within what the file holds succeeds; a PNG from reframe
// needs only the first frame; --info of a whole recording has "cut_short": null.
TEST_F(CutRecording, WhatTheFileHoldsCanStillBeExported) {
    const std::string whole = programrun::readFile(dir_ / "front.mp4");
    const Samples s = samplesOf(whole);
    // Cut inside the last video sample: the first frame's samples are whole.
    std::ofstream(dir_ / "held.mp4", std::ios::binary) << whole.substr(0, lastStart(s.video) + 1);
    auto run = [&](const std::string& program, const std::string& args) {
        return programrun::run(dir_, kBin + program, args);
    };
    programrun::ProgramRun r = run("panorama-import", "held.mp4 --png held_frames --frames 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "held_frames/frame_000001.png"));
    EXPECT_FALSE(fs::exists(dir_ / "held_frames/frame_000002.png"));
    r = run("reframe", "held.mp4 -o held.png");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "held.png"));
    r = run("panorama-import", "front.mp4 --info");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"cut_short\": null}"), std::string::npos) << r.out;
}

// The probe's reading of the sample tables, on files encoded here by hand: four samples of 3, 5, 7
// and 9 bytes in two chunks, their sizes in each form the tables allow and their chunk offsets in
// 32 or 64 bits, the file cut inside or between them; and tables whose counts or sizes lie.
std::string u32(uint64_t v) {
    std::string b(4, '\0');
    putBe(b, 0, 4, v);
    return b;
}

std::string u64(uint64_t v) {
    std::string b(8, '\0');
    putBe(b, 0, 8, v);
    return b;
}

std::string box(const std::string& type, const std::string& body) { return u32(8 + body.size()) + type + body; }
std::string fullBox(const std::string& type, const std::string& body) { return box(type, u32(0) + body); }

// ftyp, moov (one video track), mdat with the samples; `sizes` and `offsets` are the size and
// chunk-offset tables given the samples' place (where the first chunk starts).
std::string handMadeFile(const std::function<std::string()>& sizes,
                         const std::function<std::string(uint64_t first)>& offsets, bool wrapBox = false) {
    const std::string ftyp = box("ftyp", "isom" + u32(0));
    auto moovWith = [&](uint64_t first) {
        const std::string stbl = box("stbl", fullBox("stsd", u32(1) + box("avc1", std::string(8, '\0'))) + sizes() +
                                                 fullBox("stsc", u32(1) + u32(1) + u32(2) + u32(1)) + offsets(first) +
                                                 fullBox("stts", u32(1) + u32(4) + u32(1)));
        const std::string mdia =
            box("mdia", fullBox("mdhd", u32(0) + u32(0) + u32(30) + u32(4)) +
                            fullBox("hdlr", u32(0) + "vide" + std::string(12, '\0')) + box("minf", stbl));
        return box("moov", box("trak", mdia));
    };
    const uint64_t first = ftyp.size() + moovWith(0).size() + 8;
    std::string samples;
    for (int size : {3, 5, 7, 9}) samples += std::string(size, 'x');
    std::string file = ftyp + moovWith(first) + box("mdat", samples);
    // A box whose 64-bit size, added to its place, wraps around to the start of the file.
    if (wrapBox) file = ftyp + u32(1) + "free" + u64(0 - ftyp.size());
    return file;
}

RecordingProbe probeBytes(const std::string& bytes) {
    RecordingProbe p;
    const mp4::MemoryByteSource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    probeBoxes(src, p);
    return p;
}

TEST(RecordingProbeTables, SamplesHeldInEveryTableForm) {
    const std::function<std::string()> stsz = [] {
        return fullBox("stsz", u32(0) + u32(4) + u32(3) + u32(5) + u32(7) + u32(9));
    };
    auto stz2 = [](int bits) {
        return [bits] {
            std::string fields;
            if (bits == 4) fields = std::string{0x35, 0x79};
            if (bits == 8) fields = std::string{3, 5, 7, 9};
            if (bits == 16) fields = u32(0x00030005) + u32(0x00070009);
            return fullBox("stz2", std::string(3, '\0') + static_cast<char>(bits) + u32(4) + fields);
        };
    };
    const std::function<std::string(uint64_t)> stco = [](uint64_t first) {
        return fullBox("stco", u32(2) + u32(first) + u32(first + 8));
    };
    const std::function<std::string(uint64_t)> co64 = [](uint64_t first) {
        return fullBox("co64", u32(2) + u64(first) + u64(first + 8));
    };
    struct Form {
        std::string name;
        std::function<std::string()> sizes;
        std::function<std::string(uint64_t)> offsets;
    };
    for (const Form& f : std::vector<Form>{{"stsz, stco", stsz, stco},
                                           {"stz2 4-bit, co64", stz2(4), co64},
                                           {"stz2 8-bit, stco", stz2(8), stco},
                                           {"stz2 16-bit, co64", stz2(16), co64}}) {
        const std::string whole = handMadeFile(f.sizes, f.offsets);
        const uint64_t first = whole.size() - 24;  // the samples fill the end of the file
        // Cut: held samples, by where the file ends.
        for (const auto& [bytes, held] : std::vector<std::pair<uint64_t, uint64_t>>{
                 {whole.size(), 4}, {first + 8, 2}, {first + 9, 2}, {first + 15, 3}, {first + 1, 0}}) {
            SCOPED_TRACE(f.name + ", " + std::to_string(bytes) + " bytes");
            const RecordingProbe p = probeBytes(whole.substr(0, bytes));
            ASSERT_EQ(p.tracks.size(), 1u);
            EXPECT_EQ(p.tracks[0].samples, 4u);
            EXPECT_EQ(p.tracks[0].held, held);
            EXPECT_EQ(p.tracks[0].lastEnd, whole.size());
            EXPECT_EQ(p.samplesCut(), held < 4);
            EXPECT_EQ(p.expectedBytes(), whole.size());
            EXPECT_EQ(heldMedia(p).videoFramesHeld, static_cast<int64_t>(held));
            EXPECT_EQ(missingMedia(p, "the input", 2, 0).empty(), held >= 2);
        }
    }
    // Tables that lie: counts past their box, sizes and offsets that overflow, a sample count
    // too large to walk, a box whose size wraps around. The track is left out or its samples
    // counted as missing; the probe returns.
    const std::function<std::string()> tooMany = [] { return fullBox("stsz", u32(0) + u32(1000) + u32(3)); };
    const std::function<std::string()> huge = [] { return fullBox("stsz", u32(0) + u32(0xffffffff) + u32(3)); };
    const std::function<std::string()> endless = [] { return fullBox("stsz", u32(1) + u32(0xfffffff0)); };
    const std::function<std::string(uint64_t)> overflow = [](uint64_t) {
        return fullBox("co64", u32(2) + u64(UINT64_MAX - 4) + u64(UINT64_MAX));
    };
    EXPECT_TRUE(probeBytes(handMadeFile(tooMany, stco)).tracks.empty());
    EXPECT_TRUE(probeBytes(handMadeFile(huge, stco)).tracks.empty());
    EXPECT_TRUE(probeBytes(handMadeFile(endless, stco)).tracks.empty());
    const RecordingProbe wrapped = probeBytes(handMadeFile(stsz, overflow));
    ASSERT_EQ(wrapped.tracks.size(), 1u);
    EXPECT_EQ(wrapped.tracks[0].held, 0u);
    EXPECT_EQ(wrapped.tracks[0].lastEnd, UINT64_MAX);
    const RecordingProbe wrap = probeBytes(handMadeFile(stsz, stco, true));
    EXPECT_FALSE(wrap.index);
}

}  // namespace
