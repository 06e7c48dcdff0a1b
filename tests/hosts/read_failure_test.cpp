// A recording on a card that fails to read, and a recording cut, written over or replaced while it
// is imported, on every road of both programs. The card is a shim loaded with LD_PRELOAD that fails
// the reads of one byte range of the recording with EIO (in its media, or in its index); the
// change comes from the same shim, which cuts, overwrites or renames another file over the
// recording when the import first reads a given byte or opens it for the Nth time, so nothing here
// waits on time. The ranges come from the tests' own walk of the
// sample tables (of the pictures, the sound, the camera data and the index). Every failure is one line that says the
// file cannot be read (never that it is damaged or no recording) or that it changed during the import, with exit status
// 1, and every target is left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CameraMeta.h"
#include "ClipWriter.h"
#include "card_mounts.h"
#include "program_run.h"
#include "sample_map.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = PANO_BUILD_DIR "/bin/";

// The shim, after the sanitizer's runtime in a sanitized build (which must come first).
std::string preload() {
    const std::string runtime = PANO_PRELOAD_RUNTIME;
    return (runtime.empty() ? "" : runtime + ":") + PANO_READ_SHIM;
}

// The command that runs `program` over the shim configured by `settings` ("READ_SHIM_EIO=1-2").
std::string overShim(const std::string& program, const std::string& settings) {
    return "env LD_PRELOAD='" + preload() + "' READ_SHIM_FILE=rec.mp4 " + settings + " " + kBin + program;
}

// The names and contents of the files in a folder, and below it.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        found.insert(fs::relative(e.path(), dir).string() + "=" +
                     (e.is_regular_file() ? programrun::readFile(e.path()) : std::string("(folder)")));
    return found;
}

class ReadFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = scratch::makeDir("read_failure");
        previous_ = fs::current_path();
        fs::current_path(dir_);
        // 8 s at 10 frames a second: the importer's look at the streams when it opens the clip
        // reads their first 5 s, and the failures below lie after them. No B-frames: frame n is
        // the n-th sample of each lens stream.
        makeclip::ClipOptions o;
        o.lensWidth = 64;
        o.frameCount = 80;
        o.frameRateNum = 10;
        o.frameRateDen = 1;
        o.bFrames = 0;
        o.threads = 2;
        ASSERT_TRUE(makeclip::writeClip((dir_ / "good.mp4").string(), o));
        whole_ = programrun::readFile(dir_ / "good.mp4");
        samples_ = samplemap::samplesOf(whole_);
        ASSERT_EQ(samples_.video.size(), 160u);  // two lens streams of 80 frames
        ASSERT_FALSE(samples_.audio.empty());
        // The same with the camera's metadata, which the importer reads whole for the first frame
        // (a read that fails anywhere in the file fails that, then).
        camerameta::addCameraMetadata(o, camerameta::shakeMotion(3));
        ASSERT_TRUE(makeclip::writeClip((dir_ / "camera.mp4").string(), o));
        cameraSamples_ = samplemap::samplesOf(programrun::readFile(dir_ / "camera.mp4")).camera;
        ASSERT_FALSE(cameraSamples_.empty());
        o.frameCount = 20;
        ASSERT_TRUE(makeclip::writeClip((dir_ / "other.mp4").string(), o));
        // Another recording of the same size: the good one with its two lens tracks in the other
        // order in its index (tracks of one size), which makes another panorama of the same bytes.
        const samplemap::Box moov = samplemap::boxesIn(whole_, 0, whole_.size()).back();
        std::vector<samplemap::Box> tracks;
        for (const samplemap::Box& b : samplemap::boxesIn(whole_, moov.body(), moov.end()))
            if (b.type == "trak") tracks.push_back(b);
        ASSERT_GE(tracks.size(), 2u);
        ASSERT_EQ(tracks[0].size, tracks[1].size);
        ASSERT_EQ(tracks[0].end(), tracks[1].offset);
        std::string same = whole_;
        same.replace(tracks[0].offset, tracks[0].size, whole_.substr(tracks[1].offset, tracks[1].size));
        same.replace(tracks[1].offset, tracks[1].size, whole_.substr(tracks[0].offset, tracks[0].size));
        std::ofstream(dir_ / "same.mp4", std::ios::binary) << same;
        // No recording: the first half of one, without its index (the movie box, at the end).
        std::ofstream(dir_ / "half.mp4", std::ios::binary) << whole_.substr(0, whole_.size() / 2);
    }
    static void TearDownTestSuite() {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    struct Road {
        std::string program, args;
        std::string said;  // the start of the one line on standard error
    };

    // A fresh copy of `recording` as rec.mp4, one of `replacement` as new.mp4 (what a rename puts in
    // its place), and the outputs' folder with a file and a frame the user had there; its listing.
    static std::set<std::string> prepare(const std::string& recording, const std::string& replacement = "other.mp4") {
        fs::copy_file(dir_ / recording, dir_ / "rec.mp4", fs::copy_options::overwrite_existing);
        fs::copy_file(dir_ / replacement, dir_ / "new.mp4", fs::copy_options::overwrite_existing);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out/frames");
        for (const char* name : {"out/o.mp4", "out/a.wav", "out/r.mp4", "out/frames/frame_000000.png"})
            std::ofstream(dir_ / name) << "the user's file";
        return listing(dir_ / "out");
    }

    // What a run said of its failure: reframe names the recording's second lens stream, which it
    // does not read, in a warning before its work, and that one line may stand before the failure's.
    static std::string failureLines(const Road& road, const std::string& err) {
        const std::string lenses =
            "reframe: warning: rec.mp4: reframe reads one video track, #1 (h264, 64x64, 10 fps); left out: #2 (h264, "
            "64x64, 10 fps)\n";
        return road.program == "reframe" && err.rfind(lenses, 0) == 0 ? err.substr(lenses.size()) : err;
    }

    // Runs each road over the shim with `settings` on a fresh copy of the recording: exit status 1,
    // one line that starts with the road's words, nothing on standard output, and the outputs'
    // folder as it was.
    void expectFailures(const std::string& settings, const std::vector<Road>& roads,
                        const std::string& recording = "good.mp4", const std::string& replacement = "other.mp4") {
        for (const Road& road : roads) {
            SCOPED_TRACE(recording + ", " + settings + " (" + replacement + "): " + road.program + " " + road.args);
            const std::set<std::string> before = prepare(recording, replacement);
            const programrun::ProgramRun r =
                programrun::run(dir_, overShim(road.program, settings), "rec.mp4 " + road.args);
            const std::string said = failureLines(road, r.err);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(said.rfind(road.said, 0), 0u) << r.err;
            EXPECT_EQ(programrun::lineCount(said), 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(listing(dir_ / "out"), before);
        }
    }

    // What a run left: its status and streams, and the outputs' folder.
    struct Outcome {
        programrun::ProgramRun run;
        std::set<std::string> out;
    };
    // Runs `command` (a program, or one over the shim) on a fresh copy of `recording`.
    static Outcome runOn(const std::string& recording, const std::string& command, const std::string& args) {
        prepare(recording);
        Outcome o{programrun::run(dir_, command, "rec.mp4 " + args), {}};
        o.out = listing(dir_ / "out");
        return o;
    }

    static fs::path previous_, dir_;
    static std::string whole_;
    static samplemap::Samples samples_;
    static std::vector<std::pair<uint64_t, uint64_t>> cameraSamples_;
};
fs::path ReadFailure::previous_, ReadFailure::dir_;
std::string ReadFailure::whole_;
samplemap::Samples ReadFailure::samples_;
std::vector<std::pair<uint64_t, uint64_t>> ReadFailure::cameraSamples_;

// The good recording over the shim, with nothing to fail, imports as it does without it: the
// shim itself changes nothing.
TEST_F(ReadFailure, TheShimAloneChangesNothing) {
    fs::copy_file(dir_ / "good.mp4", dir_ / "rec.mp4", fs::copy_options::overwrite_existing);
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    const programrun::ProgramRun r =
        programrun::run(dir_, overShim("panorama-import", ""), "rec.mp4 --audio out/a.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    const programrun::ProgramRun plain = programrun::run(dir_, kBin + "panorama-import", "rec.mp4 --audio out/b.wav");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(programrun::readFile(dir_ / "out/a.wav"), programrun::readFile(dir_ / "out/b.wav"));
}

TEST_F(ReadFailure, ACardThatFailsToReadIsSaidAsOne) {
    const std::string cannot = "cannot read rec.mp4: Input/output error";
    // Frame 60 of the first lens stream; an audio sample after the first 5 s; the middle of the
    // index (the movie box, at the end of the file).
    const auto frame60 = samples_.video[60];
    const auto lateAudio = samples_.audio[samples_.audio.size() * 7 / 8];
    const samplemap::Box moov = samplemap::boxesIn(whole_, 0, whole_.size()).back();
    ASSERT_EQ(moov.type, "moov");
    auto range = [](uint64_t from, uint64_t to) {
        return "READ_SHIM_EIO=" + std::to_string(from) + "-" + std::to_string(to);
    };
    expectFailures(range(frame60.first, frame60.second),
                   {{"panorama-import", "--png out/frames", "panorama-import: " + cannot + " at frame 60 of 80\n"},
                    {"panorama-import", "-o out/o.mp4", "panorama-import: " + cannot},
                    {"reframe", "-o out/r.mp4", "reframe: " + cannot}});
    expectFailures(range(lateAudio.first, lateAudio.second),
                   {{"panorama-import", "--audio out/a.wav", "panorama-import: " + cannot + " (when the importer"}});
    // The camera data, read whole when the first frame is made: without what follows the failed
    // read the frames would not be stabilized, and no frame is made.
    const auto lateCamera = cameraSamples_[cameraSamples_.size() * 7 / 8];
    expectFailures(range(lateCamera.first, lateCamera.second),
                   {{"panorama-import", "--png out/frames",
                     "panorama-import: " + cannot + " (when the importer went to read frame 0 of 80)\n"}},
                   "camera.mp4");
    const uint64_t middle = moov.offset + moov.size / 2;
    expectFailures(range(middle, middle + 16),
                   {{"panorama-import", "--info", "panorama-import: " + cannot + "\n"},
                    {"panorama-import", "-o out/o.mp4 --png out/frames", "panorama-import: " + cannot + "\n"},
                    {"panorama-import", "--audio out/a.wav", "panorama-import: " + cannot + "\n"},
                    {"reframe", "-o out/r.mp4", "reframe: " + cannot + "\n"},
                    {"reframe", "-o out/r.png", "reframe: " + cannot + "\n"}});
}

// A card whose driver answers a read of bytes the recording holds with none, as at the file's end
// (FAT through FUSE does so under reads from several threads), in the movie box, at frame 60, at
// a late audio sample and in the camera data. Answered so once, the bytes are read again and the
// run is a plain one, byte for byte; where the answer stays, the run fails as a read that failed
// and every output is left as it was (before: for the movie box a 64-pixel panorama of one lens
// without sound, with status 0; for a frame "the importer could not read frame 60 of 80: it handed
// out nothing").
TEST_F(ReadFailure, AReadThatEndsBeforeTheFileDoesIsReadAgainThenFails) {
    const std::string cannot = "cannot read rec.mp4: Input/output error";
    const samplemap::Box moov = samplemap::boxesIn(whole_, 0, whole_.size()).back();
    ASSERT_EQ(moov.type, "moov");
    struct Place {
        std::string recording;
        uint64_t byte;
        std::vector<Road> roads;  // with the words of the failure where the answer stays
    };
    // The movie box at the first byte of its body, which its first read by every reader reaches,
    // and in its middle.
    const std::vector<Place> places = {
        {"good.mp4",
         moov.offset + 8,
         {{"panorama-import", "--info", "panorama-import: " + cannot + "\n"},
          {"panorama-import", "-o out/o.mp4", "panorama-import: " + cannot + "\n"},
          {"reframe", "-o out/r.mp4", "reframe: " + cannot + "\n"}}},
        {"good.mp4",
         moov.offset + moov.size / 2,
         {{"panorama-import", "--info", "panorama-import: " + cannot + "\n"},
          {"panorama-import", "-o out/o.mp4", "panorama-import: " + cannot + "\n"},
          {"panorama-import", "--audio out/a.wav", "panorama-import: " + cannot + "\n"},
          {"reframe", "-o out/r.mp4", "reframe: " + cannot + "\n"}}},
        {"good.mp4",
         samples_.video[60].first,
         {{"panorama-import", "-o out/o.mp4", "panorama-import: " + cannot + " at frame 60 of 80\n"},
          {"reframe", "-o out/r.mp4", "reframe: " + cannot}}},
        {"good.mp4",
         samples_.audio[samples_.audio.size() * 7 / 8].first,
         {{"panorama-import", "--audio out/a.wav", "panorama-import: " + cannot + " (when the importer"}}},
        {"camera.mp4",
         cameraSamples_[cameraSamples_.size() * 7 / 8].first,
         {{"panorama-import", "--png out/frames --frames 2",
           "panorama-import: " + cannot + " (when the importer went to read frame 0 of 2)\n"}}}};
    for (const Place& place : places) {
        const std::string at = "READ_SHIM_ZERO=" + std::to_string(place.byte);
        for (const Road& road : place.roads) {
            SCOPED_TRACE(place.recording + ", " + at + ": " + road.program + " " + road.args);
            const Outcome plain = runOn(place.recording, kBin + road.program, road.args);
            ASSERT_EQ(plain.run.status, 0) << plain.run.err;
            const Outcome once = runOn(place.recording, overShim(road.program, at + ":1"), road.args);
            EXPECT_EQ(once.run.status, 0) << once.run.err;
            EXPECT_EQ(once.run.out, plain.run.out);
            EXPECT_EQ(once.run.err, plain.run.err);
            EXPECT_EQ(once.out, plain.out);
        }
        expectFailures(at, place.roads, place.recording);
    }
}

TEST_F(ReadFailure, ARecordingChangedDuringTheImportFailsItWhole) {
    const std::string changed = "panorama-import: rec.mp4: the recording changed or was cut short during the import: ";
    // When the import first reads frame 60, or a late audio sample: the file cut there, or
    // another recording (shorter) copied over it in place.
    for (const uint64_t byte : {samples_.video[60].first, samples_.audio[samples_.audio.size() * 7 / 8].first}) {
        const std::string at = std::to_string(byte);
        const bool video = byte == samples_.video[60].first;
        for (const std::string& change : {"READ_SHIM_CUT=" + at + ":" + at, "READ_SHIM_OVER=" + at + ":other.mp4"}) {
            if (video)
                expectFailures(change, {{"panorama-import", "--png out/frames", changed},
                                        {"panorama-import", "-o out/o.mp4", changed},
                                        {"reframe", "-o out/r.mp4",
                                         "reframe: rec.mp4: the input changed or was cut short during the run: "}});
            else
                expectFailures(change, {{"panorama-import", "--audio out/a.wav", changed}});
        }
    }
}

// A decoder of the importer that cannot open the recording on its thread (a card that fails to
// read, too many open files): the clip is not taken for one without that lens or its sound, and
// the import fails, said as a read that failed or as the shortage it is: open files and their limit
// (before: "it ran out of memory or threads").
TEST_F(ReadFailure, ADecoderThatCannotOpenTheRecordingFailsTheImport) {
    const std::string unread = "panorama-import: cannot read rec.mp4: ";
    expectFailures("READ_SHIM_OPEN=5", {{"panorama-import", "--info", unread},
                                        {"panorama-import", "-o out/o.mp4", unread},
                                        {"panorama-import", "--audio out/a.wav", unread}});
    const std::string short_ =
        "panorama-import: rec.mp4: the importer could not read the clip's streams: too many files open: the "
        "process may open ";
    expectFailures("READ_SHIM_OPEN=24",
                   {{"panorama-import", "--png out/frames", short_}, {"panorama-import", "-o out/o.mp4", short_}});
}

// A touch of the recording during the import or the reframe (its time of change moved, its bytes
// as they were) cannot be told from bytes written over in place, and fails the run as that, in
// words that say both; a read of it by another program (a backup tool: its time of access moved) fails
// nothing, and the outputs are those of a run without it.
TEST_F(ReadFailure, ATouchDuringTheImportIsSaidAsOneAndAReadIsNothing) {
    const std::string at = std::to_string(samples_.video[60].first);
    const std::string touched =
        "panorama-import: rec.mp4: the recording changed or was cut short during the import: its modification time "
        "changed meanwhile (it was written to in place, or touched); no output is written\n";
    expectFailures("READ_SHIM_TOUCH=" + at + ":mtime",
                   {{"panorama-import", "--png out/frames", touched},
                    {"panorama-import", "-o out/o.mp4", touched},
                    {"reframe", "-o out/r.mp4",
                     "reframe: rec.mp4: the input changed or was cut short during the run: its modification time "
                     "changed meanwhile (it was written to in place, or touched); no output is written\n"}});
    fs::copy_file(dir_ / "good.mp4", dir_ / "rec.mp4", fs::copy_options::overwrite_existing);
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    // Its time of access a day back, before the run: the reads during the run move it (a mount with
    // `relatime` moves it once a day), and the time of status change stays.
    struct timespec dayBack[2] = {{0, 0}, {0, UTIME_OMIT}};
    dayBack[0].tv_sec = ::time(nullptr) - 2 * 86400;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "rec.mp4").c_str(), dayBack, 0), 0);
    const std::string args = "rec.mp4 --frames 70 --png out/";
    const programrun::ProgramRun read =
        programrun::run(dir_, overShim("panorama-import", "READ_SHIM_TOUCH=" + at + ":atime"), args + "read");
    EXPECT_EQ(read.status, 0) << read.err;
    const programrun::ProgramRun plain = programrun::run(dir_, kBin + "panorama-import", args + "plain");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(listing(dir_ / "out/read"), listing(dir_ / "out/plain"));
}

// Another recording renamed over the input (`mv new.mp4 rec.mp4`, as a sync tool puts a new
// version in place) as the run opens the input for the Nth time, for every open the run makes: the
// programs open it by its name again and again (their probes, the importer's reader and each of
// its decoders), and a run whose opens do not all reach the file it began with fails whole, in one
// line that says so; also when what was put in place is no recording, which the readers would
// otherwise call the input's fault. The opens are counted in a run of the shim that changes
// nothing; a rename before the first open makes the other recording the input, and one at the open
// after the last never comes: both runs end as plain runs on that recording and on the input do.
TEST_F(ReadFailure, AnotherFileRenamedOverTheInputAtAnyOfItsOpensFailsTheRun) {
    const std::string imported =
        "panorama-import: rec.mp4: the recording changed during the import: another file was put in its place; no "
        "output is written\n";
    const std::string reframed =
        "reframe: rec.mp4: the input changed during the run: another file was put in its place; no output is "
        "written\n";
    const std::vector<Road> roads = {{"panorama-import", "--info", imported},
                                     {"panorama-import", "--audio out/a.wav", imported},
                                     {"panorama-import", "-o out/o.mp4 --png out/frames --frames 5", imported},
                                     {"reframe", "-o out/r.mp4", reframed},
                                     {"reframe", "-o out/r.png", reframed}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.program + " " + road.args);
        fs::remove(dir_ / "opens.txt");
        const Outcome counted = runOn("good.mp4", overShim(road.program, "READ_SHIM_OPENS=opens.txt"), road.args);
        ASSERT_EQ(counted.run.status, 0) << counted.run.err;
        const int opens = programrun::lineCount(programrun::readFile(dir_ / "opens.txt"));
        ASSERT_GE(opens, 2);  // the run's own first open, and the reader's
        const Outcome input = runOn("good.mp4", kBin + road.program, road.args);
        const Outcome other = runOn("other.mp4", kBin + road.program, road.args);
        ASSERT_EQ(input.run.status, 0) << input.run.err;
        ASSERT_EQ(other.run.status, 0) << other.run.err;
        ASSERT_TRUE(input.run.out != other.run.out || input.out != other.out);
        // A run may open the input once more or less than the count (as its threads meet): each run
        // lists its own opens of the input, and a rename at an open it made fails it, one at an
        // open it did not make changes nothing.
        int renamed = 0;
        for (int n = 1; n <= opens + 1; ++n)
            for (const char* replacement : {"other.mp4", "half.mp4"}) {
                if (n == 1 && replacement != std::string("other.mp4")) continue;
                SCOPED_TRACE("the rename of " + std::string(replacement) + " at open " + std::to_string(n) + " of " +
                             std::to_string(opens));
                fs::remove(dir_ / "opens.txt");
                const std::set<std::string> before = prepare("good.mp4", replacement);
                const std::string settings =
                    "READ_SHIM_OPENS=opens.txt READ_SHIM_SWAP=" + std::to_string(n) + ":new.mp4";
                Outcome swapped{programrun::run(dir_, overShim(road.program, settings), "rec.mp4 " + road.args), {}};
                swapped.out = listing(dir_ / "out");
                const bool made = programrun::lineCount(programrun::readFile(dir_ / "opens.txt")) >= n;
                if (n == 1 || !made) {
                    // Before the first open the run is one of the other recording; after the last,
                    // one of the input.
                    const Outcome& plain = n == 1 ? other : input;
                    EXPECT_EQ(swapped.run.status, 0) << swapped.run.err;
                    EXPECT_EQ(swapped.run.out, plain.run.out);
                    EXPECT_EQ(swapped.run.err, plain.run.err);
                    EXPECT_EQ(swapped.out, plain.out);
                    continue;
                }
                ++renamed;
                const std::string said = failureLines(road, swapped.run.err);
                EXPECT_EQ(swapped.run.status, 1) << swapped.run.err;
                EXPECT_EQ(said.rfind(road.said, 0), 0u) << swapped.run.err;
                EXPECT_EQ(programrun::lineCount(said), 1) << swapped.run.err;
                EXPECT_EQ(swapped.run.out, "");
                EXPECT_EQ(swapped.out, before);
            }
        EXPECT_GE(renamed, 2 * (opens - 2)) << "the rename came at too few of the run's opens";
    }
}

// The input renamed over or removed after the run's last open of it, as the run reads frame 60 or
// a late audio sample: everything read was of one file, but the input's name no longer leads to
// what was imported, and the run fails as it does for a change of the file itself.
TEST_F(ReadFailure, TheInputReplacedOrRemovedAfterItsLastOpenFailsTheRun) {
    const std::string frame = std::to_string(samples_.video[60].first);
    const std::string audio = std::to_string(samples_.audio[samples_.audio.size() * 7 / 8].first);
    const std::string put = "changed during the import: another file was put in its place; no output is written\n";
    const std::string gone = "was moved away or removed during the import; no output is written\n";
    expectFailures("READ_SHIM_RENAME=" + frame + ":new.mp4",
                   {{"panorama-import", "--png out/frames", "panorama-import: rec.mp4: the recording " + put},
                    {"panorama-import", "-o out/o.mp4", "panorama-import: rec.mp4: the recording " + put},
                    {"reframe", "-o out/r.mp4",
                     "reframe: rec.mp4: the input changed during the run: another file was put in its place; no "
                     "output is written\n"}});
    expectFailures("READ_SHIM_RENAME=" + audio + ":new.mp4",
                   {{"panorama-import", "--audio out/a.wav", "panorama-import: rec.mp4: the recording " + put}});
    expectFailures("READ_SHIM_RENAME=" + frame + ":",
                   {{"panorama-import", "-o out/o.mp4", "panorama-import: rec.mp4: the recording " + gone},
                    {"reframe", "-o out/r.mp4",
                     "reframe: rec.mp4: the input was moved away or removed during the run; "
                     "no output is written\n"}});
}

// The run's first open of the input is the watch's, which holds the file the run began with: where
// it fails (a card that fails to read, too many open files, the file removed a moment before), the
// run cannot tell a change from none and ends at once, saying why (before, it went on unwatched
// and said "the importer cannot open it: it could not open the file (result 2)").
TEST_F(ReadFailure, AWatchThatCannotHoldTheInputEndsTheRunAtOnce) {
    struct Case {
        std::string settings, said;
    };
    for (const Case& c :
         {Case{"READ_SHIM_OPEN_AT=1:5", "cannot read rec.mp4: Input/output error\n"},
          Case{"READ_SHIM_RUN='1:rm rec.mp4'", "cannot read rec.mp4: No such file or directory\n"},
          Case{"READ_SHIM_OPEN_AT=1:24", "cannot read rec.mp4: too many files open: the process may open "}})
        expectFailures(c.settings, {{"panorama-import", "-o out/o.mp4", "panorama-import: " + c.said},
                                    {"panorama-import", "--info", "panorama-import: " + c.said},
                                    {"reframe", "-o out/r.mp4", "reframe: " + c.said}});
}

// Every open of the recording the run makes (its probes, each decoder of the importer with its
// user-data atoms and sample tables, the camera data's reader), failed by the system at any one
// of them: a card that fails to read, or too many open files. The run fails whole in one line that
// says the file cannot be read, or names the shortage, never imports a clip without that lens, its
// atoms or its camera data (before: a refused open of the second lens's sample tables gave a
// 64-pixel one-lens panorama with status 0, one of the atoms or of the camera data an unstabilized
// one). Where every open from one on fails, the line names the error (the program's own look
// after the importer's failure meets it too). The opens are counted in a run that changes nothing;
// those of the importer's decoders come in any order, and whichever the Nth is, the run fails.
TEST_F(ReadFailure, AnOpenOfTheRecordingThatFailsAtAnyPointFailsTheRun) {
    const std::vector<std::pair<std::string, Road>> roads = {
        {"good.mp4", {"panorama-import", "--info", "panorama-import: "}},
        {"camera.mp4", {"panorama-import", "-o out/o.mp4 --frames 2", "panorama-import: "}},
        {"good.mp4", {"reframe", "-o out/r.png", "reframe: "}}};
    for (const auto& [recording, road] : roads) {
        SCOPED_TRACE(recording + ": " + road.program + " " + road.args);
        fs::remove(dir_ / "opens.txt");
        const Outcome counted = runOn(recording, overShim(road.program, "READ_SHIM_OPENS=opens.txt"), road.args);
        ASSERT_EQ(counted.run.status, 0) << counted.run.err;
        const int opens = programrun::lineCount(programrun::readFile(dir_ / "opens.txt"));
        ASSERT_GE(opens, road.program == "reframe" ? 3 : 9);
        // Once (the next open may well succeed), and from the Nth open on (a card that has stopped
        // reading), where the error itself is named.
        struct Case {
            std::string from;
            int error;
            std::string named;
        };
        for (int n = 1; n <= opens; ++n)
            for (const Case& c : {Case{"", EIO, "cannot read rec.mp4: "},
                                  Case{"", EMFILE, "too many files open: the process may open "},
                                  Case{"-", EIO, "cannot read rec.mp4: Input/output error"}}) {
                const std::string settings =
                    "READ_SHIM_OPEN_AT=" + std::to_string(n) + c.from + ":" + std::to_string(c.error);
                expectFailures(settings, {road}, recording);
                const std::string said = failureLines(road, programrun::readFile(dir_ / "stderr.txt"));
                EXPECT_NE(said.find(c.named), std::string::npos) << settings << ": " << said;
            }
    }
}

// A change of the recording that keeps its size and time of modification, made at an open of it
// during the run: bytes written over in place with the time set back (another recording of the
// same size: the lenses of the other order), its permissions taken (root still reads it), or a
// second name linked to it. Each moves its time of status change, and the run fails in words that
// say so (before: status 0, the first with the other recording's pictures).
TEST_F(ReadFailure, AChangeThatKeepsTheSizeAndTimeOfTheRecordingFailsTheRun) {
    fs::remove(dir_ / "opens.txt");
    const std::string args = "-o out/o.mp4 --frames 2";
    const Outcome counted = runOn("good.mp4", overShim("panorama-import", "READ_SHIM_OPENS=opens.txt"), args);
    ASSERT_EQ(counted.run.status, 0) << counted.run.err;
    const int opens = programrun::lineCount(programrun::readFile(dir_ / "opens.txt"));
    const Outcome other = runOn("same.mp4", kBin + "panorama-import", args);
    ASSERT_EQ(other.run.status, 0) << other.run.err;
    ASSERT_NE(other.out, counted.out);  // the other recording makes another panorama
    const std::string words =
        "changed or was cut short during the import: its status changed meanwhile (written to with its time set "
        "back, its times set by another program, or its permissions, owner or names changed)";
    const bool root = ::geteuid() == 0;
    for (const std::string change : {"touch -r rec.mp4 time.txt && cat same.mp4 >rec.mp4 && touch -r time.txt rec.mp4",
                                     "chmod 000 rec.mp4", "ln -f rec.mp4 second.mp4"})
        for (const int n : {2, opens / 2, opens}) {
            const std::string run = "READ_SHIM_RUN='" + std::to_string(n) + ":" + change + "'";
            // Without root the file's permissions taken fail the reads after them first.
            const bool seen = root || change.rfind("chmod", 0) != 0;
            expectFailures(run, {{"panorama-import", args,
                                  seen ? "panorama-import: rec.mp4: the recording " : "panorama-import: "}});
            const std::string said = programrun::readFile(dir_ / "stderr.txt");
            EXPECT_TRUE(!seen || said.find(words) != std::string::npos) << run << ": " << said;
            fs::permissions(dir_ / "rec.mp4", fs::perms::owner_read | fs::perms::owner_write);
        }
    expectFailures("READ_SHIM_RUN='2:chmod 000 rec.mp4'",
                   {{"reframe", "-o out/r.mp4",
                     root ? "reframe: rec.mp4: the input changed or was cut short during the run: its status changed "
                            "meanwhile (written to with its time set back, its times set by another program, or its "
                            "permissions, owner or names changed); no output is written\n"
                          : "reframe: "}});
}

// Another recording put at the input's name at one open of the run (its old file kept by a second
// name) and the input put back at a later one, for every two opens of the run: every open by the
// name reached the input or the other recording, and the name leads to the input again at the end,
// where the watch looks. The input's time of status change moved with its names, and the run fails
// (before: some of those runs ended with status 0 and lenses of the two recordings in one clip).
TEST_F(ReadFailure, AnotherFileAtTheNameBetweenTwoOpensFailsTheRun) {
    const std::string gone = "ln rec.mp4 keep.mp4 && mv new.mp4 rec.mp4", back = "mv keep.mp4 rec.mp4";
    for (const Road& road : {Road{"panorama-import", "--info", "panorama-import: rec.mp4: the recording changed "},
                             Road{"panorama-import", "--audio out/a.wav",
                                  "panorama-import: rec.mp4: the recording "
                                  "changed "}}) {
        SCOPED_TRACE(road.args);
        fs::remove(dir_ / "opens.txt");
        const Outcome counted = runOn("good.mp4", overShim(road.program, "READ_SHIM_OPENS=opens.txt"), road.args);
        ASSERT_EQ(counted.run.status, 0) << counted.run.err;
        const int opens = programrun::lineCount(programrun::readFile(dir_ / "opens.txt"));
        for (int i = 2; i <= opens; ++i)
            for (int j = i + 1; j <= opens; ++j) {
                fs::remove(dir_ / "keep.mp4");
                expectFailures("READ_SHIM_RUN='" + std::to_string(i) + ":" + gone + "' READ_SHIM_RUN2='" +
                                   std::to_string(j) + ":" + back + "'",
                               {road});
            }
    }
}

// A recording on a memory card, FAT or exFAT through FUSE as a desktop reads a camera's card: a
// run of each program alone, and one during which another program reads the recording through (a
// backup tool, at the run's second open and at its last), is never taken for a changed recording:
// those drivers, as the machine's own file systems, leave the time of status change of a file that
// is only read as it was. Needs root, to mount the cards.
TEST_F(ReadFailure, ARecordingOnACardThatIsOnlyReadIsNoChange) {
    std::ofstream(dir_ / "cards.txt", std::ios::trunc);
    // Runs on the card the mount namespace's child is in; what went wrong goes into cards.txt.
    auto onCard = [&](const std::string& kind, std::ofstream& said) {
        for (const std::string program : {"panorama-import", "reframe"}) {
            const std::string args = "rec.mp4 --frames 5 -o out/";
            const programrun::ProgramRun plain =
                programrun::run(fs::current_path(), kBin + program, args + "plain.mp4");
            if (plain.status != 0) said << kind << " " << program << " alone: " << plain.err;
            fs::remove(dir_ / "opens.txt");
            (void)programrun::run(fs::current_path(),
                                  overShim(program, "READ_SHIM_OPENS=" + (dir_ / "opens.txt").string()),
                                  args + "counted.mp4");
            const int opens = programrun::lineCount(programrun::readFile(dir_ / "opens.txt"));
            for (const int n : {2, opens}) {
                const std::string name = "read" + std::to_string(n) + ".mp4";
                const std::string read = "READ_SHIM_RUN='" + std::to_string(n) + ":cat rec.mp4 >/dev/null'";
                const programrun::ProgramRun r =
                    programrun::run(fs::current_path(), overShim(program, read), args + name);
                if (r.status != 0) said << kind << " " << program << " read at open " << n << ": " << r.err;
                if (programrun::readFile("out/" + name) != programrun::readFile("out/plain.mp4"))
                    said << kind << " " << program << " read at open " << n << ": another output\n";
            }
        }
    };
    int status = 0;
    const bool ran = cards::withOwnMounts(
        [&]() -> int {
            // The child ends here whatever happens: an exception is said, and fails the case.
            try {
                for (const std::string kind : {"fusefat", "exfat"}) {
                    const fs::path card = dir_ / ("card-" + kind);
                    const std::string unmount = cards::mountCard(kind, dir_ / (kind + ".img"), card);
                    if (unmount.empty()) return 77;
                    {
                        std::ofstream said(dir_ / "cards.txt", std::ios::app);
                        // (A card keeps no modes: the recording is written there, not copied with its mode.)
                        std::ofstream(card / "rec.mp4", std::ios::binary) << whole_;
                        fs::create_directories(card / "out");
                        fs::current_path(card);  // the child's own
                        onCard(kind, said);
                        fs::current_path(dir_);
                    }
                    (void)std::system(unmount.c_str());
                }
                return 0;
            } catch (const std::exception& e) {
                std::ofstream(dir_ / "cards.txt", std::ios::app) << e.what() << "\n";
                return 1;
            }
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount FAT and exFAT cards here (needs root, FUSE, fusefat and exfat-fuse)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(programrun::readFile(dir_ / "cards.txt"), "");
}

}  // namespace
