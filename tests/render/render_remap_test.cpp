// Remap-file reader: whole files, missing, odd-sized, short and long files, with the buffers
// guarded against overruns and the open failures reported on standard error; the tables a
// pipeline build reads (mapped files or read buffers) against the reader's buffers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "address_checker.h"
#include "memory_limit.h"
#include "render/PanoUtil.h"
#include "scratch_dir.h"
#include "thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 8, kH = 4, kGrid = kW * kH, kGuard = 4;
constexpr csv_data kCanary{0xDEADBEEFu, 0xFEEDFACEu};

struct ReaderFixture : ::testing::Test {
    fs::path dir;
    PanoContext ctx;
    // Each buffer: kGrid records, then kGuard canaries that must survive.
    std::vector<csv_data> buf00, buf01;

    void SetUp() override {
        if (!dir.empty()) fs::remove_all(dir);  // called again by a test for each of its cases
        dir = scratch::makeDir(std::string("render_remap_") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ctx.mesh_width = kW;
        ctx.mesh_height = kH;
        ctx.resource_path = dir.string();
        buf00.assign(kGrid + kGuard, csv_data{0, 0});
        buf01.assign(kGrid + kGuard, csv_data{0, 0});
        for (int i = 0; i < kGuard; ++i) buf00[kGrid + i] = buf01[kGrid + i] = kCanary;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file of `records` records whose values name the lens and index; `extraBytes` appended.
    void write(const char* name, int records, uint32_t lens, int extraBytes = 0) {
        FILE* f = std::fopen((dir / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < records; ++i) {
            const csv_data d{lens * 1000u + static_cast<uint32_t>(i), static_cast<uint32_t>(i) * 7u};
            std::fwrite(&d, sizeof d, 1, f);
        }
        for (int i = 0; i < extraBytes; ++i) std::fputc(0x55, f);
        std::fclose(f);
    }
    bool read(std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        const bool ok = PanoUtil::setBinCSVBuf00(buf00.data(), buf01.data(), "any", &ctx);
        const std::string e = ::testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return ok;
    }
    void expectRecords(const std::vector<csv_data>& b, uint32_t lens, int count) {
        for (int i = 0; i < kGrid; ++i) {
            const csv_data want = i < count ? csv_data{lens * 1000u + i, i * 7u} : csv_data{0, 0};
            ASSERT_EQ(b[i].x, want.x) << i;
            ASSERT_EQ(b[i].y, want.y) << i;
        }
        for (int i = 0; i < kGuard; ++i) ASSERT_EQ(b[kGrid + i].x, kCanary.x) << "overrun";
    }
};

}  // namespace

TEST_F(ReaderFixture, WholeFilesAreRead) {
    write("remap_0.bin", kGrid, 1);
    write("remap_1.bin", kGrid, 2);
    std::string err;
    EXPECT_TRUE(read(&err));
    EXPECT_EQ(err, "");
    expectRecords(buf00, 1, kGrid);
    expectRecords(buf01, 2, kGrid);
}

TEST_F(ReaderFixture, MissingLens0FileStillReadsLens1) {
    write("remap_1.bin", kGrid, 2);
    std::string err;
    EXPECT_FALSE(read(&err));
    EXPECT_NE(err.find("mesh 00 文件打开失败"), std::string::npos) << err;
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    expectRecords(buf00, 0, 0);
    expectRecords(buf01, 2, kGrid);
}

TEST_F(ReaderFixture, BothMissingAreBothReported) {
    std::string err;
    EXPECT_FALSE(read(&err));
    EXPECT_NE(err.find("mesh 00 文件打开失败"), std::string::npos);
    EXPECT_NE(err.find("mesh 01 文件打开失败"), std::string::npos);
}

TEST_F(ReaderFixture, OddSizedLens0FileStopsTheReading) {
    write("remap_0.bin", 1, 1, 4);  // 12 bytes
    write("remap_1.bin", kGrid, 2);
    std::string err;
    EXPECT_FALSE(read(&err));
    EXPECT_EQ(err, "");  // only the log hears of it
    expectRecords(buf00, 0, 0);
    expectRecords(buf01, 0, 0);  // lens 1 is not read after a faulty lens-0 file
}

TEST_F(ReaderFixture, ShortFileFillsItsRecordsAndLeavesTheRestZero) {
    write("remap_0.bin", 5, 1);
    write("remap_1.bin", kGrid, 2);
    EXPECT_TRUE(read());
    expectRecords(buf00, 1, 5);
    expectRecords(buf01, 2, kGrid);
}

TEST_F(ReaderFixture, LongFileGivesItsFirstGridRecordsWithoutOverrun) {
    write("remap_0.bin", kGrid + 3, 1);
    write("remap_1.bin", kGrid * 2, 2);
    EXPECT_TRUE(read());
    expectRecords(buf00, 1, kGrid);
    expectRecords(buf01, 2, kGrid);
}

TEST_F(ReaderFixture, NoContextOrBuffers) {
    EXPECT_FALSE(PanoUtil::setBinCSVBuf00(buf00.data(), buf01.data(), "", nullptr));
    write("remap_0.bin", kGrid, 1);
    write("remap_1.bin", kGrid, 2);
    EXPECT_FALSE(PanoUtil::setBinCSVBuf00(nullptr, buf01.data(), "", &ctx));  // nothing written anywhere
    expectRecords(buf01, 0, 0);
}

TEST(PanoUtil, MeshBundleNameIsConstant) {
    EXPECT_EQ(PanoUtil::getMeshPathFromSerialNum(nullptr), "stitcher.bundle");
    PanoContext c;
    EXPECT_EQ(PanoUtil::getMeshPathFromSerialNum(&c), "stitcher.bundle");
}

// The tables a pipeline build reads hold exactly what the reader leaves in zero-filled buffers,
// whatever the files; only files holding the whole grid (in whole records) are mapped.
TEST_F(ReaderFixture, LoadedTablesEqualTheReadersBuffers) {
    struct File {
        int records;  // -1: no file
        int extraBytes;
    };
    struct Case {
        const char* name;
        File lens0, lens1;
        bool mapped;
    };
    const Case cases[] = {
        {"whole", {kGrid, 0}, {kGrid, 0}, true},
        {"long", {kGrid + 3, 0}, {kGrid * 2, 0}, true},
        {"short lens 0", {5, 0}, {kGrid, 0}, false},
        {"short lens 1", {kGrid, 0}, {kGrid - 1, 0}, false},
        {"odd-sized lens 0", {kGrid, 4}, {kGrid, 0}, false},
        {"odd-sized long lens 1", {kGrid, 0}, {kGrid + 1, 3}, false},
        {"no lens 0", {-1, 0}, {kGrid, 0}, false},
        {"no lens 1", {kGrid, 0}, {-1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // an empty folder and fresh zero-filled buffers
        if (c.lens0.records >= 0) write("remap_0.bin", c.lens0.records, 1, c.lens0.extraBytes);
        if (c.lens1.records >= 0) write("remap_1.bin", c.lens1.records, 2, c.lens1.extraBytes);
        read();
        ::testing::internal::CaptureStderr();
        std::unique_ptr<PanoRemapTables> tables = PanoUtil::loadRemapTables(&ctx);
        ::testing::internal::GetCapturedStderr();
        ASSERT_NE(tables, nullptr);
        EXPECT_EQ(tables->mapped(), c.mapped);
        for (int i = 0; i < kGrid; ++i) {
            ASSERT_EQ(tables->lens0()[i].x, buf00[i].x) << i;
            ASSERT_EQ(tables->lens0()[i].y, buf00[i].y) << i;
            ASSERT_EQ(tables->lens1()[i].x, buf01[i].x) << i;
            ASSERT_EQ(tables->lens1()[i].y, buf01[i].y) << i;
        }
    }
    EXPECT_EQ(PanoUtil::loadRemapTables(nullptr), nullptr);
}

// Tables the memory cannot hold (under an address-space limit) are no tables, and a shortage noted
// for the importer's answer: it then answers the frame with its memory error, not as one it could
// not find (before: "it handed out nothing"). In a child process: the limit and the note are
// process-wide.
TEST_F(ReaderFixture, TablesTheMemoryCannotHoldAreAShortage) {
    if (addresschecker::kOn) GTEST_SKIP() << "the address checker's own memory cannot live under the limit";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ctx.mesh_width = ctx.mesh_height = 4096;  // 256 MiB a lens
        if (!memorylimit::leaveRoom(rlim_t(64) << 20)) ::_exit(2);
        const uint64_t before = platform::shortagesNoted();
        const bool none = PanoUtil::loadRemapTables(&ctx) == nullptr;
        ::_exit(none && platform::shortagesNoted() == before + 1 && platform::lastShortage() == ENOMEM ? 0 : 3);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "2: no limit could be set; 3: tables, or no shortage noted";
}
