// Log module: what vlog prints (levels, local time stamp, cut at the line buffer), where
// openLogFile makes its marker file, and how it refuses paths that would not fit a name slot.
#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs fn with standard output sent to a temporary file and returns what it printed.
template <typename Fn>
std::string captureStdout(Fn fn) {
    std::fflush(stdout);
    std::string name = (fs::temp_directory_path() / "logcapXXXXXX").string();
    int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(name.c_str());
    return text.str();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points HOME at a fresh temporary folder for the test and restores it afterwards.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        hadHome_ = home != nullptr;
        if (hadHome_) savedHome_ = home;
        home_ = scratch::makeDir("loghome");
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (hadHome_)
            setenv("HOME", savedHome_.c_str(), 1);
        else
            unsetenv("HOME");
        fs::remove_all(home_);
    }
    fs::path home_;
    bool hadHome_ = false;
    std::string savedHome_;
};

const std::regex kPrefix(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{6}\])");

}  // namespace

TEST(Vlog, PrintsOnlyAtLevelsZeroAndBelow) {
    struct Case {
        int level;
        bool printed;
    };
    for (Case c : {Case{-5, true}, Case{0, true}, Case{1, false}, Case{8, false}, Case{16, false}, Case{24, false},
                   Case{40, false}}) {
        std::string out = captureStdout([&] { vlog(c.level, "[PLUGIN-IMPORT][%d][%s] value %d\n", 7, "fn", 42); });
        if (!c.printed) {
            EXPECT_EQ(out, "") << "level " << c.level;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
        EXPECT_EQ(out.substr(m.length(0)), "[PLUGIN-IMPORT][7][fn] value 42\n");
    }
}

TEST(Vlog, TimeStampIsLocalTime) {
    // A zone far from UTC, so that a stamp in UTC would not fall inside the window.
    const char* tz = std::getenv("TZ");
    std::string savedTz = tz ? tz : "";
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    auto format = [](time_t t) {
        struct tm local;
        localtime_r(&t, &local);
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    // The stamp comes from gettimeofday; time() may read a coarser clock that is still in the
    // previous second, so the window is read from the same clock as the stamp.
    auto now = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<time_t>(tv.tv_sec);
    };
    std::string before = format(now());
    std::string out = captureStdout([] { vlog(0, "x"); });
    std::string after = format(now());
    if (tz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kPrefix)) << out;
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());
}

TEST(Vlog, LongMessageIsCutAtTheLineBuffer) {
    std::string message(10000, 'x');
    std::string out = captureStdout([&] { vlog(0, "%s", message.c_str()); });
    // 4090 bytes with the terminating NUL: 4089 characters, time stamp included.
    ASSERT_EQ(out.size(), pano_log::kLogLineBytes - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kPrefix));
    EXPECT_EQ(out.find_first_not_of('x', m.length(0)), std::string::npos);
}

TEST(Gettid, IsTheKernelThreadIdOfTheCaller) {
    EXPECT_EQ(pano_log::gettid(), static_cast<uint32_t>(::gettid()));
    uint32_t mainId = pano_log::gettid();
    uint32_t otherId = 0, otherSystemId = 1;
    std::thread([&] {
        otherId = pano_log::gettid();
        otherSystemId = static_cast<uint32_t>(::gettid());
    }).join();
    EXPECT_NE(otherId, mainId);
    EXPECT_EQ(otherId, otherSystemId);
}

TEST_F(LogFileTest, CreatesAnEmptyFileAndEmptiesItAgain) {
    openLogFile("import");
    const fs::path file = home_ / "pluginLog" / "importLog.txt";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    const mode_t mask = umask(0);
    umask(mask);
    struct stat folder;
    ASSERT_EQ(stat((home_ / "pluginLog").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0755u & ~mask);
    EXPECT_EQ(std::string(pano_log::currentLogFilePath()), file.string());

    std::ofstream(file) << "previous run\n";
    openLogFile("import");
    EXPECT_EQ(readFile(file), "");
}

TEST_F(LogFileTest, OtherNameGetsItsOwnFile) {
    fs::create_directory(home_ / "pluginLog");  // an existing folder is used as it is
    openLogFile("reframe");
    EXPECT_TRUE(fs::exists(home_ / "pluginLog" / "reframeLog.txt"));
    EXPECT_FALSE(fs::exists(home_ / "pluginLog" / "importLog.txt"));
}

TEST_F(LogFileTest, FolderThatCannotBeMadeMakesNoFile) {
    setenv("HOME", (home_ / "missing" / "deeper").c_str(), 1);
    openLogFile("import");
    EXPECT_FALSE(fs::exists(home_ / "missing"));
}

TEST_F(LogFileTest, HomeTooLongForTheFolderSlotMakesNothing) {
    // "<home>/pluginLog" would not fit 256 bytes: nothing may be made at a cut path.
    fs::path longHome = home_ / std::string(250 - home_.string().size(), 'h');
    ASSERT_TRUE(fs::create_directory(longHome));
    setenv("HOME", longHome.c_str(), 1);
    openLogFile("import");
    EXPECT_TRUE(fs::is_empty(longHome));
}

TEST_F(LogFileTest, FileNameTooLongForItsSlotMakesNoFile) {
    std::string name(240, 'n');
    openLogFile(name.c_str());
    ASSERT_TRUE(fs::is_directory(home_ / "pluginLog"));
    EXPECT_TRUE(fs::is_empty(home_ / "pluginLog"));
}

TEST_F(LogFileTest, WithoutHomeTheUserDatabaseDecides) {
    unsetenv("HOME");
    struct passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(pano_log::logHomeFolder(), entry->pw_dir);
    setenv("HOME", "", 1);  // an empty HOME names no folder either
    EXPECT_EQ(pano_log::logHomeFolder(), entry->pw_dir);
    setenv("HOME", home_.c_str(), 1);
    EXPECT_EQ(pano_log::logHomeFolder(), home_.string());
}
