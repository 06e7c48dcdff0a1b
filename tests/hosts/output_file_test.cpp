// The shared output helper on its own: which spellings name the same file, and what a target looks
// like after a commit, a discard, a temporary that was never committed and a program that was
// ended by its watchdog.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "OutputFile.h"
#include "Watchdog.h"
#include "program_run.h"

namespace fs = std::filesystem;

namespace {

using programrun::readFile;

// Every entry of the folder but the given ones (temporaries start with a dot).
int strayEntries(const fs::path& dir, std::initializer_list<std::string> known) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) ++n;
    }
    return n;
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hostio_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "in.mp4") << "recording";
        std::ofstream(dir_ / "other.mp4") << "other";
        fs::create_symlink(dir_ / "in.mp4", dir_ / "link.mp4");
        fs::create_hard_link(dir_ / "in.mp4", dir_ / "hard.mp4");
        old_ = fs::current_path();
        fs::current_path(dir_ / "sub");
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST_F(OutputFileTest, TheSameFileUnderAnyName) {
    const std::string in = (dir_ / "in.mp4").string();
    struct Case {
        std::string output;
        bool same;
    };
    const Case cases[] = {
        {in, true},
        {"../in.mp4", true},                        // relative spelling
        {"./../in.mp4", true},                      // another relative spelling
        {(dir_ / "sub/../in.mp4").string(), true},  // through a folder and back
        {(dir_ / "link.mp4").string(), true},       // a symbolic link to it
        {(dir_ / "hard.mp4").string(), true},       // a hard link: the same inode
        {(dir_ / "other.mp4").string(), false},
        {(dir_ / "new.mp4").string(), false},  // not there yet
        {"../sub/new.mp4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(hostio::sameFile(c.output, in), c.same);
        const std::string why = hostio::refuseOutput(c.output, {(dir_ / "sub").string(), in});
        EXPECT_EQ(why.find("is the input file") != std::string::npos, c.same) << why;
    }
    // Two names that do not exist yet are the same file when they resolve to the same place.
    EXPECT_TRUE(hostio::sameFile("../sub/x.mp4", (dir_ / "sub" / "x.mp4").string()));
    EXPECT_FALSE(hostio::sameFile("x.mp4", (dir_ / "x.mp4").string()));
    // A folder and a missing folder are refused too, with what is wrong.
    EXPECT_NE(hostio::refuseOutput(dir_.string(), {in}).find("is a folder"), std::string::npos);
    EXPECT_NE(hostio::refuseOutput((dir_ / "none/x.mp4").string(), {in}).find("no such folder"), std::string::npos);
    EXPECT_EQ(hostio::refuseOutput("fresh.mp4", {in}), "");
}

TEST_F(OutputFileTest, TheTargetChangesOnlyAtCommit) {
    const fs::path target = dir_ / "other.mp4";
    std::string error;
    {
        hostio::OutputFile out;
        ASSERT_TRUE(out.begin(target.string(), &error)) << error;
        EXPECT_EQ(out.path().rfind((dir_ / ".other.mp4.").string(), 0), 0u) << out.path();
        std::ofstream(out.path()) << "half written";
        EXPECT_EQ(readFile(target), "other");
        // Never committed: the temporary goes with the object.
    }
    EXPECT_EQ(readFile(target), "other");
    EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4"}), 0);

    hostio::OutputFile out;
    ASSERT_TRUE(out.begin(target.string(), &error)) << error;
    std::ofstream(out.path()) << "complete";
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_EQ(readFile(target), "complete");
    EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4"}), 0);
}

TEST_F(OutputFileTest, ALinkedTargetReplacesTheFileAndKeepsTheLink) {
    fs::create_symlink(dir_ / "other.mp4", dir_ / "out.mp4");
    hostio::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.begin((dir_ / "out.mp4").string(), &error)) << error;
    std::ofstream(out.path()) << "new";
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_TRUE(fs::is_symlink(dir_ / "out.mp4"));
    EXPECT_EQ(readFile(dir_ / "other.mp4"), "new");
}

TEST_F(OutputFileTest, FoldersAndDevices) {
    hostio::OutputFile out;
    std::string error;
    // A folder is never replaced (nor removed).
    EXPECT_FALSE(out.begin((dir_ / "sub").string(), &error));
    EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
    EXPECT_FALSE(out.begin((dir_ / "none/x.mp4").string(), &error));
    EXPECT_NE(error.find("no such folder"), std::string::npos) << error;
    // A device is written in place: nothing to keep, and nothing may replace it.
    ASSERT_TRUE(out.begin("/dev/null", &error)) << error;
    EXPECT_EQ(out.path(), "/dev/null");
    EXPECT_TRUE(out.commit(&error));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(hostio::isDeviceOrPipe("/dev/null"));
    EXPECT_FALSE(hostio::isDeviceOrPipe((dir_ / "in.mp4").string()));
}

// The import's watchdog ends a stuck program at once; its unfinished output goes with it.
TEST_F(OutputFileTest, AStuckProgramEndsWithoutItsTemporary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path target = dir_ / "other.mp4";
    EXPECT_EXIT(
        {
            hostio::OutputFile out;
            std::string error;
            if (!out.begin(target.string(), &error)) std::_Exit(3);
            std::ofstream(out.path()) << "half written";
            Watchdog w(std::chrono::seconds(1), "stuck", 1);
            w.setBeforeExit(&hostio::removeTemporaries);
            w.arm("a call");
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "stuck");
    EXPECT_EQ(readFile(target), "other");
    EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4"}), 0);
}

}  // namespace
