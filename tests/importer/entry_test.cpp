// The importer's entry through the real xImportEntry (linked in), played by the same host code
// the panorama-import program uses: selector table, records as bytes, settings, life cycle of the
// per-file record, and the host-time and audio-request arithmetic.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DialogScript.h"
#include "ImporterHost.h"
#include "appkit/AppKit.h"
#include "importer/LocalPrefsSetting.h"
#include "importer/SDK_File_Import.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Widens each char to one char16_t without decoding, so the result equals the path only while the
// path is plain ASCII.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Each test gets a fresh host bound to the linked entry, its own scratch folder and a dialog
// script; TearDown removes the script before deleting the folder, so no dialog can outlive the
// files it refers to.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry is called directly rather than loaded from a bundle, which lets these tests
        // read the importer's own records (LocalPrefsSetting, ImporterLocalRec8) through the blobs
        // the host holds.
        host.useEntry(&xImportEntry);
        dir = scratch::makeDir("pano_entry");
        // Dialogs shown by these tests are left as the user would leave them: with OK.
        DialogAnswers ok;
        // report counts the dialogs the script answers, which lets the settings test tell a size
        // query from a real settings pass.
        installDialogScript(ok, &report);
    }
    void TearDown() override {
        removeDialogScript();
        fs::remove_all(dir);
    }
    // A file that exists but holds no recording.
    std::string plainFile(const std::string& name) {
        auto p = dir / name;
        // Only the existence of the file matters; its text is no recording, so any call that needs
        // decoded video finds none.
        std::ofstream(p) << "not a recording";
        return p.string();
    }
    // Only the path is set; privateData, prefs and fileRef stay at the File's defaults until host
    // calls fill them.
    ImporterHost::File fileAt(const std::string& path) {
        ImporterHost::File f;
        f.path = u16(path);
        return f;
    }

    ImporterHost host;
    fs::path dir;
    DialogReport report;
};

}  // namespace

// Every selector is called with both record pointers null, pinning each handler's result for that
// case, including one number (500) far outside the table.
TEST_F(EntryTest, SelectorTable) {
    struct Case {
        csSDK_int32 selector;
        csSDK_int32 result;
    };
    const Case cases[] = {{1, 3},  {2, 3},  {7, 3},  {10, 3}, {11, 3},   {12, 0}, {13, 0}, {15, 3}, {22, 3}, {23, 0},
                          {24, 0}, {26, 3}, {28, 3}, {35, 3}, {36, 101}, {42, 0}, {43, 0}, {44, 0}, {46, 3}, {48, 3},
                          {51, 3}, {52, 0}, {53, 0}, {54, 3}, {65, 3},   {66, 0}, {67, 3}, {500, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(host.call(c.selector, nullptr, nullptr), c.result);
    }
}

// Both interface versions are run because the field at offset 72 is written only from version 6;
// under version 5 it keeps the 0xEEEEEEEE fill.
TEST_F(EntryTest, InitialisationWritesTheInformationRecord) {
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        host.setInterfaceVersion(version);
        // The 0xEE fill is a sentinel: a field the importer writes as 0 is told apart from one it
        // never touches.
        std::vector<uint8_t> raw(sizeof(imImportInfoRec), 0xEE);
        EXPECT_EQ(host.init(reinterpret_cast<imImportInfoRec*>(raw.data())), 400);
        // Fields are read by memcpy because offsets such as 145 are not 4-aligned in the packed
        // record.
        auto i32 = [&](std::size_t off) {
            int32_t v;
            std::memcpy(&v, raw.data() + off, 4);
            return v;
        };
        EXPECT_EQ(i32(8), 1);
        EXPECT_EQ(i32(36), 1);
        EXPECT_EQ(i32(40), 0);
        EXPECT_EQ(i32(44), 0);
        EXPECT_EQ(i32(48), 0);
        EXPECT_EQ(i32(52), 100);
        EXPECT_EQ(i32(64), 1);
        EXPECT_EQ(i32(68), 1);
        EXPECT_EQ(i32(72), version >= 6 ? 1 : static_cast<int32_t>(0xEEEEEEEE));
        EXPECT_EQ(i32(145), 1);
        EXPECT_EQ(raw[0], 0xEE);  // nothing else touched
        EXPECT_EQ(raw[144], 0xEE);
    }
}

TEST_F(EntryTest, FormatDeclarationAndIndexErrors) {
    std::vector<uint8_t> raw(sizeof(imIndFormatRec), 0xEE);
    auto* rec = reinterpret_cast<imIndFormatRec*>(raw.data());
    // An index past the single format returns 301 and must leave every byte of the record at its
    // fill.
    EXPECT_EQ(host.getIndFormat(1, rec), 301);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(host.getIndFormat(0, rec), 0);
    // The four-character code is stored as an int32, so on a little-endian machine its bytes read
    // back reversed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()), 4), "_VOZ");  // 'ZOV_' little-endian
    int32_t field8;
    std::memcpy(&field8, raw.data() + 8, 4);
    EXPECT_EQ(field8, 1);
    EXPECT_STREQ(reinterpret_cast<char*>(raw.data() + 12), "Panorama Importer Format");
    EXPECT_STREQ(reinterpret_cast<char*>(raw.data() + 268), "Panorama File");
    // The extension list holds embedded NULs, so memcmp over all 8 bytes is used where a string
    // compare would stop at the first one.
    EXPECT_EQ(std::memcmp(raw.data() + 300, "ZOV\0ZQR\0", 8), 0);

    ImporterHost::File f;
    PrPixelFormat pf = 0;
    // Format index 1 is rejected by both per-format queries, with different results (301 and 5),
    // even on a File that was never opened.
    EXPECT_EQ(host.getPixelFormat(f, 1, &pf), 301);
    int32_t w = 0, h = 0;
    EXPECT_EQ(host.getPreferredFrameSize(f, 1, &w, &h), 5);
}

// With firstTime set and no blob, the call only reports the size the host must allocate (3144) and
// shows no dialog.
TEST_F(EntryTest, SettingsAskForTheSizeThenFillDefaultsAfterThePath) {
    auto f = fileAt(plainFile("a.mp4"));
    imFileAccessRec8 access{};
    access.filepath = f.path.c_str();
    imGetPrefsRec rec{};
    rec.firstTime = 1;
    EXPECT_EQ(host.call(imGetPrefs8, &access, &rec), 0);
    EXPECT_EQ(rec.prefsLength, 3144);
    EXPECT_EQ(report.dialogsShown, 0);

    // A blob shorter than the record is treated as a new clip: nothing is written into it.
    std::vector<char> shortBlob(100, 'q');
    // A 100-byte blob is smaller than the 3144-byte record, so the importer again reports the size
    // and leaves all 100 bytes as 'q'.
    rec.prefs = shortBlob.data();
    rec.prefsLength = 100;
    EXPECT_EQ(host.call(imGetPrefs8, &access, &rec), 0);
    EXPECT_EQ(rec.prefsLength, 3144);
    EXPECT_EQ(shortBlob, std::vector<char>(100, 'q'));
    EXPECT_EQ(report.dialogsShown, 0);

    // A full pass shows the dialog once and expires the host cache once, so frames made under the
    // old settings are not reused.
    int expiries = host.cacheExpiries();
    EXPECT_EQ(host.getPrefs(f), 0);
    EXPECT_EQ(report.dialogsShown, 1);
    EXPECT_EQ(host.cacheExpiries(), expiries + 1);
    ASSERT_EQ(f.prefs.size(), 3144u);
    auto* p = reinterpret_cast<LocalPrefsSetting*>(f.prefs.data());
    // The path is stored before the defaults are filled in, and this checks the defaults do not
    // overwrite it.
    EXPECT_EQ(std::u16string(p->path), f.path);  // the path survives the defaults
    EXPECT_EQ(p->stitchOptimizeType, 1);
    EXPECT_EQ(p->stabilize, 1);
    EXPECT_EQ(p->committedSetting.fov, 48.4);
}

// The path is 2001 units long; only its first 1023 are kept, and the fields after the path keep
// their defaults, so the copy stays inside the path field.
TEST_F(EntryTest, SettingsPathIsTruncatedTo1023Units) {
    std::u16string longPath = u"/" + std::u16string(2000, u'p');
    ImporterHost::File f;
    f.path = longPath;
    EXPECT_EQ(host.getPrefs(f), 0);
    auto* p = reinterpret_cast<LocalPrefsSetting*>(f.prefs.data());
    EXPECT_EQ(std::u16string(p->path), longPath.substr(0, 1023));
    EXPECT_EQ(p->shotStitchType, 0);  // the field after the path is intact
    EXPECT_EQ(p->stitchOptimizeType, 1);
}

TEST_F(EntryTest, InformationRecordFlagsAsBytes) {
    for (int version : {5, 6}) {
        SCOPED_TRACE(version);
        host.setInterfaceVersion(version);
        auto f = fileAt(plainFile("info.mp4"));
        imFileAccessRec8 access{};
        access.filepath = f.path.c_str();
        std::vector<uint8_t> raw(sizeof(imFileInfoRec8), 0xEE);
        auto* info = reinterpret_cast<imFileInfoRec8*>(raw.data());
        // A null privatedata makes the information call allocate a new per-file record, into which
        // importerID 42 is copied.
        info->privatedata = nullptr;
        info->importerID = 42;
        EXPECT_EQ(host.call(imGetInfo8, &access, info), 0);
        auto i32 = [&](std::size_t off) {
            int32_t v;
            std::memcpy(&v, raw.data() + off, 4);
            return v;
        };
        // The flag at offset 194 is 4 under version 6 and 0 under version 5.
        EXPECT_EQ(i32(194), version >= 6 ? 4 : 0);
        EXPECT_EQ(i32(50), 0);
        EXPECT_EQ(i32(54), 1);
        EXPECT_EQ(i32(58), 0);
        EXPECT_EQ(raw[214], 1);
        // A file with no worker gets its first two video bytes cleared and nothing after them in
        // the video part written.
        EXPECT_EQ(raw[0], 0);  // no video without a worker
        EXPECT_EQ(raw[1], 0);
        EXPECT_EQ(raw[2], 0xEE);                // nothing else of the video part written
        // The record is packed, so the pointer is copied into a local before use.
        void* privateData = info->privatedata;  // packed field: copied out
        ASSERT_NE(privateData, nullptr);
        f.privateData = privateData;
        // privateData is a handle: a pointer to the pointer to the importer's ImporterLocalRec8.
        auto* rec = *reinterpret_cast<ImporterLocalRec8**>(f.privateData);
        EXPECT_EQ(rec->importerID, 42);
        EXPECT_EQ(std::u16string(rec->path), f.path);
        // close frees the record each version allocated; liveHandles after the loop checks that
        // both were released.
        host.close(f);
    }
    EXPECT_EQ(host.liveHandles(), 0);
}

// 0x80000001 is returned both for null records and for a per-file record that holds no worker.
TEST_F(EntryTest, FrameRequestsWithoutRecordOrWorker) {
    imSourceVideoRec req{};
    EXPECT_EQ(host.call(imGetSourceVideo, nullptr, nullptr), static_cast<csSDK_int32>(0x80000001));
    EXPECT_EQ(host.call(imGetSourceVideo, nullptr, &req), static_cast<csSDK_int32>(0x80000001));
    // A record that holds no worker (information only, no open).
    auto f = fileAt(plainFile("b.mp4"));
    host.getInfo(f);
    ASSERT_NE(f.privateData, nullptr);
    imFrameFormat format{0, 0, 0};
    PPixHand out = nullptr;
    EXPECT_EQ(host.getSourceVideo(f, 0, &format, &out), static_cast<csSDK_int32>(0x80000001));
    host.close(f);
    EXPECT_EQ(host.liveHandles(), 0);
}

// The information call alone creates one handle and holds no suites; open then acquires six
// through the broker that call left in the record.
TEST_F(EntryTest, InformationBeforeOpenThenFramesUseCheckedSuitesAndCloseFreesTheRecord) {
    auto f = fileAt(plainFile("c.mp4"));
    ClipInfo info;
    EXPECT_EQ(host.getInfo(f, &info), 0);
    EXPECT_FALSE(info.hasVideo);
    EXPECT_FALSE(info.hasAudio);
    EXPECT_EQ(host.liveHandles(), 1);
    EXPECT_EQ(host.suitesHeld(), 0);

    int32_t fileType = 0;
    EXPECT_EQ(host.open(f, false, &fileType), 0);
    EXPECT_EQ(fileType, MAKE_FILE_TYPE('Z', 'O', 'R', 'V'));
    EXPECT_EQ(host.suitesHeld(), 6);  // the broker the information call filled in works
    EXPECT_NE(f.fileRef, -1);

    // Frame requests reach the cache with the frame and the settings blob.
    host.getPrefs(f);
    imFrameFormat format{0, 0, 0};
    PPixHand out = nullptr;
    int lookups = host.cacheLookups();
    csSDK_int32 r = host.getSourceVideo(f, 0, &format, &out);
    // 0x80000000, not 0x80000001: a worker exists, the cache was consulted once, and no picture
    // could be produced.
    EXPECT_EQ(r, static_cast<csSDK_int32>(0x80000000));  // no picture: the frame road is not built yet
    EXPECT_EQ(host.cacheLookups(), lookups + 1);

    // Quiet releases every suite and resets fileRef to -1; close afterwards only frees the record.
    EXPECT_EQ(host.quiet(f), 0);
    EXPECT_EQ(f.fileRef, -1);
    EXPECT_EQ(host.suitesHeld(), 0);
    EXPECT_EQ(host.close(f), 0);
    EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(EntryTest, CacheHitReturnsTheHostFrame) {
    auto f = fileAt(plainFile("d.mp4"));
    host.getInfo(f);
    host.open(f);
    host.getPrefs(f);
    PPixHand cached = host.makeFrame(PrPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709, 64, 32);
    // The cached frame is keyed by importer ID, frame 0 and the exact bytes of the settings blob.
    host.addToCache(f.importerID, 0, 0, f.prefs, cached);
    imFrameFormat format{64, 32, 0};
    PPixHand out = nullptr;
    EXPECT_EQ(host.getSourceVideo(f, 0, &format, &out), 0);
    EXPECT_EQ(out, cached);
    // Another blob (settings changed) misses.
    reinterpret_cast<LocalPrefsSetting*>(f.prefs.data())->stabilize = 0;
    out = nullptr;
    EXPECT_NE(host.getSourceVideo(f, 0, &format, &out), 0);
    EXPECT_EQ(out, nullptr);
    host.quiet(f);
    host.close(f);
}

TEST_F(EntryTest, RefusedSuitesAreCheckedBeforeUse) {
    // With two of the six suites refused, open still succeeds holding four, and the frame request
    // fails with 0x80000000 instead of using a missing suite.
    host.refuseSuite(kPrSDKTimeSuite);
    host.refuseSuite(kPrSDKPPixCacheSuite);
    auto f = fileAt(plainFile("e.mp4"));
    EXPECT_EQ(host.open(f), 0);
    EXPECT_EQ(host.suitesHeld(), 4);
    imFrameFormat format{0, 0, 0};
    PPixHand out = nullptr;
    EXPECT_EQ(host.getSourceVideo(f, 0, &format, &out), static_cast<csSDK_int32>(0x80000000));
    host.quiet(f);
    EXPECT_EQ(host.suitesHeld(), 0);
    host.close(f);
    EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(EntryTest, HostWithoutSuiteBrokerGetsNoSuitesAndNoCrash) {
    // Without a broker the importer acquires nothing, yet open, settings, frame requests, quiet
    // and close all complete.
    host.setBrokerAvailable(false);
    auto f = fileAt(plainFile("nobroker.mp4"));
    EXPECT_EQ(host.open(f), 0);
    EXPECT_EQ(host.suitesHeld(), 0);
    host.getPrefs(f);
    imFrameFormat format{0, 0, 0};
    PPixHand out = nullptr;
    EXPECT_EQ(host.getSourceVideo(f, 0, &format, &out), static_cast<csSDK_int32>(0x80000000));
    EXPECT_EQ(host.quiet(f), 0);
    EXPECT_EQ(host.close(f), 0);
    EXPECT_EQ(host.liveHandles(), 0);
}

TEST_F(EntryTest, FailedOpenKeepsNoWorkerAndCloseFreesTheRecord) {
    fs::create_directories(dir / "folder.mp4");
    // A missing file and a folder both fail to open with 2, yet a per-file record is still
    // allocated and must be freed by close.
    for (const fs::path& p : {dir / "missing.mp4", dir / "folder.mp4"}) {
        SCOPED_TRACE(p);
        auto f = fileAt(p.string());
        EXPECT_EQ(host.open(f), 2);
        ASSERT_NE(f.privateData, nullptr);
        ClipInfo info;
        host.getInfo(f, &info);
        EXPECT_FALSE(info.hasVideo);
        imFrameFormat format{0, 0, 0};
        PPixHand out = nullptr;
        EXPECT_EQ(host.getSourceVideo(f, 0, &format, &out), static_cast<csSDK_int32>(0x80000001));
        float* none[2] = {nullptr, nullptr};
        // Audio without a worker returns 0 without writing to the null buffers.
        EXPECT_EQ(host.importAudio(f, 0, 100, none), 0);
        EXPECT_EQ(host.close(f), 0);
        EXPECT_EQ(host.liveHandles(), 0);
        EXPECT_EQ(host.suitesHeld(), 0);
    }
}

// After quiet, close has no suites left to release; the counts show it releases none twice.
TEST_F(EntryTest, CloseAfterQuietOnlyDisposes) {
    auto f = fileAt(plainFile("g.mp4"));
    host.open(f);
    host.quiet(f);
    EXPECT_EQ(host.suitesHeld(), 0);
    host.close(f);
    EXPECT_EQ(host.liveHandles(), 0);
    EXPECT_EQ(host.suitesHeld(), 0);
}

// A reopen after quiet acquires the suites afresh, so the time suite has been acquired twice in
// all.
TEST_F(EntryTest, ReopenAfterQuietAcquiresTheSuitesAgain) {
    auto f = fileAt(plainFile("h.mp4"));
    host.open(f);
    host.quiet(f);
    EXPECT_EQ(host.open(f), 0);
    EXPECT_EQ(host.suitesHeld(), 6);
    EXPECT_EQ(host.acquisitions(kPrSDKTimeSuite), 2);
    host.quiet(f);
    host.close(f);
    EXPECT_EQ(host.suitesHeld(), 0);
}

// The video-mode map holds one entry per path however many opens share it, and drops it only when
// the last open on that path is quieted.
TEST_F(EntryTest, TwoOpensOfOnePathKeepOneCountedEntry) {
    std::string path = plainFile("same.mp4");
    auto a = fileAt(path), b = fileAt(path);
    int before = videoModeMapSize();
    host.open(a);
    host.open(b);
    EXPECT_EQ(videoModeMapSize(), before + 1);
    host.quiet(a);
    EXPECT_EQ(videoModeMapSize(), before + 1);  // b is still open on that path
    host.quiet(b);
    EXPECT_EQ(videoModeMapSize(), before);
    host.close(a);
    host.close(b);
    EXPECT_EQ(host.liveHandles(), 0);
}

// imSaveFile8 copies over an existing destination, moves by removing the source, and returns 14
// when the destination folder or the source is missing; imDeleteFile returns 15 for a file already
// deleted.
TEST_F(EntryTest, SaveCopiesOrMovesAndDeleteRemoves) {
    const std::string src = plainFile("src.mp4");
    fs::create_directories(dir / "out");
    const std::u16string source = u16(src);
    auto save = [&](const std::string& dest, bool copy) {
        const std::u16string d = u16(dest);
        imSaveFileRec8 rec{};
        rec.sourcePath = source.c_str();
        rec.destPath = d.c_str();
        rec.doCopy = copy ? 1 : 0;
        return host.call(imSaveFile8, &rec, nullptr);
    };
    std::ofstream(dir / "out" / "copy.mp4") << "old contents";
    EXPECT_EQ(save((dir / "out" / "copy.mp4").string(), true), 0);  // overwrites
    EXPECT_TRUE(fs::exists(src));
    std::ifstream in(dir / "out" / "copy.mp4");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not a recording");
    EXPECT_EQ(save((dir / "no-such-folder" / "x.mp4").string(), true), 14);
    EXPECT_EQ(save((dir / "out" / "moved.mp4").string(), false), 0);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_TRUE(fs::exists(dir / "out" / "moved.mp4"));
    EXPECT_EQ(save((dir / "out" / "again.mp4").string(), false), 14);  // the source is gone

    auto del = [&](const std::string& path) {
        const std::u16string p = u16(path);
        imDeleteFileRec rec{};
        rec.deleteFilePath = p.c_str();
        return host.call(imDeleteFile, &rec, nullptr);
    };
    EXPECT_EQ(del((dir / "out" / "moved.mp4").string()), 0);
    EXPECT_FALSE(fs::exists(dir / "out" / "moved.mp4"));
    EXPECT_EQ(del((dir / "out" / "moved.mp4").string()), 15);
}

// The frame is the host time t/T seconds times num/den, and the time is t/T in microseconds, both
// rounded half away from zero; e.g. 8475667200 of 254016000000 ticks is 1001/30000 s, 33367 us,
// exactly frame 1.
TEST(HostTime, FrameIndexAndTimeRoundHalfAwayFromZero) {
    struct Case {
        int64_t t, T;
        int32_t num, den;
        int32_t frame;
        int64_t timeUs;
    };
    const Case cases[] = {
        {2, 4, 1, 1, 1, 500000},   // 0.5 rounds up
        {6, 4, 1, 1, 2, 1500000},  // 1.5 rounds up
        {0, 4, 1, 1, 0, 0},
        {-2, 4, 1, 1, -1, -500000},                                  // away from zero below it too
        {254016000000LL, 254016000000LL, 30000, 1001, 30, 1000000},  // 29.97 rounds to 30
        {8475667200LL, 254016000000LL, 30000, 1001, 1, 33367},       // one NTSC frame
        {5, 4, 0, 0, 0, 1250000},                                    // no frame rate: frame 0, no division by zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        HostFrameTime ft = frameForHostTime(c.t, c.T, c.num, c.den);
        EXPECT_EQ(ft.frame, c.frame);
        EXPECT_EQ(ft.timeUs, c.timeUs);
    }
}

// In every case first is position, or next when position is -1; count is min(size, total - first);
// next becomes first + count. Past the end count goes negative: position 2600 of 2500 gives -100
// and next 2500.
TEST(AudioRequest, ClampedToTheClip) {
    struct Case {
        int64_t position;
        uint32_t size;
        int64_t next, total;
        int64_t first, count, nextAfter;
    };
    const Case cases[] = {
        {1000, 2000, 0, 2500, 1000, 1500, 2500},  // straddles the end
        {2600, 100, 0, 2500, 2600, -100, 2500},   // after the end: nothing
        {0, 2500, 0, 2500, 0, 2500, 2500},        // exactly the clip
        {-1, 100, 700, 2500, 700, 100, 800},      // continues where the last one ended
        {2500, 10, 0, 2500, 2500, 0, 2500},       // at the end: nothing
        {0, 0, 0, 2500, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        AudioSpan s = clampAudioRequest(c.position, c.size, c.next, c.total);
        EXPECT_EQ(s.first, c.first);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.next, c.nextAfter);
    }
}

// The duration is den times frames and must fit an int32: 1001 x 2145338 = 2147483338 fits, one
// frame more gives 2147484339 and is refused, as are negative inputs.
TEST(HostVideoDuration, FitsTheRecordOrIsRefused) {
    struct Case {
        int32_t den;
        int64_t frames;
        bool fits;
        int32_t duration;
    };
    const Case cases[] = {
        {1001, 12, true, 12012},
        {1, 0, true, 0},
        {1001, 2145338, true, 2147483338},  // 19.9 hours at 29.97 fps: the last count that fits
        {1001, 2145339, false, 0},          // 2,147,484,339 ticks
        {178956970, 12, true, 2147483640},  // 7 below 2^31 - 1
        {178956971, 12, false, 0},          // 5 above: wrapped, -2,147,483,644 (no frames)
        {212675821, 8311, false, 0},        // wrapped to a negative duration (-9 frames)
        {1, int64_t{1} << 62, false, 0},    // the 64-bit product overflows too
        {30, -1, false, 0},
        {-1, 12, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.den << " x " << c.frames);
        // Starting at -1 shows that a refusal writes 0 rather than leaving the output untouched.
        csSDK_int32 duration = -1;
        EXPECT_EQ(hostVideoDuration(c.den, c.frames, &duration), c.fits);
        EXPECT_EQ(duration, c.duration);
    }
}

TEST(HostFramePlanes, KeepTheirBytesAcrossBothKindsOfStorage) {
    // Small planes come from the heap, frame-sized ones are blocks from the kernel (in huge pages
    // from a few megabytes); growing, shrinking, copying and moving a plane across those sizes
    // keeps what was written.
    const size_t sizes[] = {
        1000, platform::kMapFromBytes - 1, platform::kMapFromBytes, platform::kHugePagesFromBytes, size_t(9) << 20,
        3000};
    PlaneBytes plane;
    size_t filled = 0;
    // The i >> 13 term makes the pattern differ between blocks, so bytes moved to the wrong place
    // would not match by chance.
    auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 13)); };
    // Sizes climb across both storage thresholds and then fall to 3000; each step writes only the
    // newly grown tail, so earlier bytes check that resize kept them.
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        plane.resize(n);
        for (size_t i = filled; i < n; ++i) plane[i] = byteAt(i);
        filled = n;
        PlaneBytes copy = plane;
        plane.shrink_to_fit();
        PlaneBytes moved = std::move(copy);
        ASSERT_EQ(moved.size(), n);
        // The stride of 4093 is odd, so the sampled bytes land at shifting offsets within each
        // page.
        for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(moved[i], byteAt(i)) << i;
        ASSERT_EQ(moved[n - 1], byteAt(n - 1));
        ASSERT_EQ(plane[n - 1], byteAt(n - 1));
    }
}
