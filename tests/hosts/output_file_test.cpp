// The shared output helper on its own: which spellings name the same file, and what a target (a
// file, or a folder of files) looks like after a commit, a discard, a temporary that was never
// committed, a program that was ended by its watchdog, and a program that a signal ends at the
// worst moments: right after a temporary is made, renamed over its target or removed, or a second
// name is made for the file it replaces, before the table of temporaries has caught up.
//
// Those moments are made exact, not raced for: this test program defines mkstemp, mkdtemp, rename,
// renameat, linkat, unlink and unlinkat itself (the helper's calls bind to these), each calling the
// C library's own and then, once, striking as armed: sending SIGINT to the calling thread, or to another thread and
// waiting until that thread has run the handler (and, where the case asks, until it is held waiting in an output of its
// own begun after the signal). Each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "OutputFile.h"
#include "OutputParts.h"
#include "Watchdog.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The call after which a signal strikes, and on which thread it is handled: this one, or another
// one, which then goes on or begins an output of its own.
enum class After { kCreate, kRename, kRemove, kLink, kNothing };
enum class On { kThisThread, kOtherThread, kOtherThreadThatBegins };

std::atomic<After> gStrikeAfter{After::kNothing};
On gStrikeOn = On::kThisThread;
pthread_t gOther;  // the other thread, waiting for the signal
pid_t gOtherTid;   // its thread id (set before it says that it has run the handler)
int gHandled[2];   // a pipe on which the other thread says that it has run the handler

// Whether thread `tid` of this process is held: blocked in pause(), the wait of a thread that may
// make no output because the program is ending, or in flock(), waiting for the folder's lock that
// the ending thread holds until the program ends.
bool pausing(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && (number == SYS_pause || number == SYS_flock);
}

void strikeIf(After moment) {
    After armed = moment;
    if (!gStrikeAfter.compare_exchange_strong(armed, After::kNothing)) return;
    if (gStrikeOn == On::kThisThread) {
        ::raise(SIGINT);
        return;
    }
    ::pthread_kill(gOther, SIGINT);
    char c;
    while (::read(gHandled[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (gStrikeOn == On::kOtherThreadThatBegins) {
        // A hang guard only: the other thread gets there, or the program has ended before.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pausing(gOtherTid)) {
            if (std::chrono::steady_clock::now() > giveUp) ::_exit(8);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkstemp(char* pattern) {
    static const auto fn = real<int (*)(char*)>("mkstemp");
    const int fd = fn(pattern);
    if (fd >= 0) strikeIf(After::kCreate);
    return fd;
}

extern "C" char* mkdtemp(char* pattern) {
    static const auto fn = real<char* (*)(char*)>("mkdtemp");
    char* made = fn(pattern);
    if (made) strikeIf(After::kCreate);
    return made;
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    const int r = fn(from, to);
    if (r == 0) strikeIf(After::kRename);
    return r;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
    const int r = fn(fromDir, from, toDir, to);
    if (r == 0) strikeIf(After::kRename);
    return r;
}

extern "C" int unlink(const char* path) noexcept {
    static const auto fn = real<int (*)(const char*)>("unlink");
    const int r = fn(path);
    if (r == 0) strikeIf(After::kRemove);
    return r;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int r = fn(fromDir, from, toDir, to, flags);
    if (r == 0) strikeIf(After::kLink);
    return r;
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
    const int r = fn(dir, path, flags);
    if (r == 0) strikeIf(After::kRemove);
    return r;
}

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
        dir_ = scratch::makeDir("hostio");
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
        // Beside the target (reached through the folder's descriptor where /proc has it).
        EXPECT_EQ(fs::canonical(fs::path(out.path()).parent_path()), fs::canonical(dir_)) << out.path();
        EXPECT_EQ(fs::path(out.path()).filename().string().rfind(".other.mp4.", 0), 0u) << out.path();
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

// Whether the bytes are UTF-8 throughout (each character whole).
bool wholeUtf8(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[at]);
        const size_t length = lead < 0x80             ? 1
                              : (lead & 0xe0) == 0xc0 ? 2
                              : (lead & 0xf0) == 0xe0 ? 3
                              : (lead & 0xf8) == 0xf0 ? 4
                                                      : 0;
        if (length == 0 || at + length > s.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[at + k]) & 0xc0) != 0x80) return false;
        at += length;
    }
    return true;
}

// A long name of characters of two and three bytes (UTF-8): the temporary's name, which holds the
// name's first bytes, holds whole characters, as a file system that keeps names as UTF-16 (exFAT)
// needs to make it; the output is written.
TEST_F(OutputFileTest, ALongNameOfAccentedLettersHasATemporaryOfWholeCharacters) {
    std::string accented = "a", wide = "ab";
    for (int k = 0; k < 119; ++k) accented += "\u00e9";
    for (int k = 0; k < 80; ++k) wide += "\u65e5";
    for (const std::string& name : {accented + ".png", wide + ".png"}) {
        SCOPED_TRACE(name.size());
        hostio::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.begin((dir_ / name).string(), &error)) << error;
        const std::string temporary = fs::path(out.path()).filename().string();
        EXPECT_TRUE(wholeUtf8(temporary)) << temporary;
        EXPECT_EQ(name.rfind(temporary.substr(1, temporary.find(".partial.") - 1), 0), 0u) << temporary;
        std::ofstream(out.path()) << "new";
        ASSERT_TRUE(out.commit(&error)) << error;
        EXPECT_EQ(readFile(dir_ / name), "new");
    }
    EXPECT_EQ(
        strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4", accented + ".png", wide + ".png"}),
        0);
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

// Every entry of a folder with what it holds ("<folder>" for a folder), for comparing a folder
// before and after.
std::map<std::string, std::string> folderState(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const auto& e : fs::directory_iterator(dir))
        state[e.path().filename().string()] = fs::is_directory(e.path()) ? "<folder>" : readFile(e.path());
    return state;
}

// A folder of outputs: nothing changes in the folder before the commit, a discard leaves it as it
// was (and removes a folder that begin made), a commit replaces the files of its names and leaves
// the others, and a commit that fails partway puts back what it had replaced.
TEST_F(OutputFileTest, AFolderChangesOnlyAtCommit) {
    const fs::path pngs = dir_ / "pngs";
    fs::create_directories(pngs / "b");
    std::ofstream(pngs / "a") << "old a";
    std::ofstream(pngs / "notes.txt") << "notes";
    const auto before = folderState(pngs);
    std::string error;
    for (const char* kept : {"b", ""}) {
        SCOPED_TRACE(kept);
        hostio::OutputFolder out;
        ASSERT_TRUE(out.begin(pngs.string(), &error)) << error;
        std::ofstream(out.stage("a")) << "new a";
        std::ofstream(out.stage("b")) << "new b";
        std::ofstream(out.stage("c")) << "new c";
        EXPECT_EQ(strayEntries(pngs, {"a", "b", "notes.txt"}), 1);  // the temporary folder
        EXPECT_EQ(readFile(pngs / "a"), "old a");
        if (*kept) {
            // "b" is a folder: "a" was replaced before the commit met it, and is put back.
            EXPECT_FALSE(out.commit(&error));
            EXPECT_EQ(error, "cannot write " + (pngs / "b").string() + ": it is a folder");
            EXPECT_EQ(folderState(pngs), before);
            fs::remove(pngs / "b");
        }
        // Not committed (or failed): the temporary folder goes with the object.
    }
    EXPECT_EQ(strayEntries(pngs, {"a", "notes.txt"}), 0);
    EXPECT_EQ(readFile(pngs / "a"), "old a");

    hostio::OutputFolder out;
    ASSERT_TRUE(out.begin((pngs.string() + "/"), &error)) << error;
    std::ofstream(out.stage("a")) << "new a";
    std::ofstream(out.stage("c")) << "new c";
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_EQ(folderState(pngs),
              (std::map<std::string, std::string>{{"a", "new a"}, {"c", "new c"}, {"notes.txt", "notes"}}));

    // A folder that begin made, two levels deep, goes again with the output.
    {
        hostio::OutputFolder made;
        ASSERT_TRUE(made.begin("../new/frames", &error)) << error;
        std::ofstream(made.stage("a")) << "new a";
        EXPECT_TRUE(fs::is_directory(dir_ / "new/frames"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_FALSE(out.begin((pngs / "a").string(), &error));
    EXPECT_NE(error.find("it is no folder"), std::string::npos) << error;
}

// Runs `body` in a child process and returns how the child ended (waitpid's status).
int inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The import's watchdog ends a stuck program at once; its unfinished output goes with it.
TEST_F(OutputFileTest, AStuckProgramEndsWithoutItsTemporary) {
    const fs::path target = dir_ / "other.mp4";
    const int status = inChild([&] {
        hostio::OutputFile out;
        std::string error;
        if (!out.begin(target.string(), &error)) ::_exit(3);
        std::ofstream(out.path()) << "half written";
        hostio::OutputFolder frames, made;
        if (!frames.begin((dir_ / "sub").string(), &error) || !made.begin((dir_ / "made").string(), &error)) ::_exit(3);
        std::ofstream(frames.stage("frame")) << "half written";
        Watchdog w(std::chrono::seconds(1), "stuck", 1);
        w.setBeforeExit(&hostio::removeTemporaries);
        w.arm("a call");
        for (;;) ::pause();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(readFile(target), "other");
    EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4"}), 0);
    EXPECT_EQ(strayEntries(dir_ / "sub", {}), 0);
    EXPECT_FALSE(fs::exists(dir_ / "made"));
}

// SIGINT at each moment where a temporary and the table of temporaries disagree, handled on the
// thread that is making the output or on another one, which may then begin an output of its own
// (it must make nothing, nor end the program before the table is right): the program ends by the
// signal, no temporary is left, and the target holds the old text or, once renamed, the whole new
// one.
TEST_F(OutputFileTest, ASignalAtTheWorstMomentLeavesNoTemporary) {
    struct Case {
        After moment;
        const char* target;  // what the target holds afterwards
    };
    const Case cases[] = {
        {After::kCreate, "other"},
        {After::kRename, "complete"},
        {After::kRemove, "other"},
        {After::kLink, "other"},  // the second name begin tries on the file it is to replace
    };
    for (On on : {On::kThisThread, On::kOtherThread, On::kOtherThreadThatBegins}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("moment " + std::to_string(static_cast<int>(c.moment)) + ", thread " +
                         std::to_string(static_cast<int>(on)));
            std::ofstream(dir_ / "other.mp4") << "other";
            for (const auto& e : fs::directory_iterator(dir_))  // left by a failed case before
                if (e.path().filename().string()[0] == '.') fs::remove(e.path());
            const int status = inChild([&] {
                std::signal(SIGINT, SIG_DFL);
                hostio::installSignalCleanup();
                std::thread other;
                if (on != On::kThisThread) {
                    // The other thread starts with SIGINT blocked, so that a signal sent before it
                    // waits stays pending; sigsuspend then lets it in and returns once the handler
                    // has run on that thread.
                    if (::pipe(gHandled) != 0) ::_exit(4);
                    sigset_t sigint, none;
                    sigemptyset(&sigint);
                    sigaddset(&sigint, SIGINT);
                    sigemptyset(&none);
                    ::pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
                    other = std::thread([this, none, on] {
                        gOtherTid = static_cast<pid_t>(::syscall(SYS_gettid));
                        ::sigsuspend(&none);
                        if (::write(gHandled[1], "x", 1) != 1) ::_exit(6);
                        if (on == On::kOtherThreadThatBegins) {
                            hostio::OutputFile second;
                            std::string error;
                            second.begin((dir_ / "second.mp4").string(), &error);
                            ::_exit(7);  // it should have been held until the program ended
                        }
                        for (;;) ::pause();
                    });
                    ::pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
                    gOther = other.native_handle();
                }
                gStrikeOn = on;
                gStrikeAfter = c.moment;
                hostio::OutputFile out;
                std::string error;
                if (!out.begin((dir_ / "other.mp4").string(), &error)) ::_exit(3);
                if (c.moment == After::kRemove) {
                    out.discard();
                } else {
                    std::ofstream(out.path()) << "complete";
                    out.commit(&error);
                }
                ::_exit(5);  // the signal should have ended the program by now
            });
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
            EXPECT_EQ(readFile(dir_ / "other.mp4"), c.target);
            EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4"}), 0);
        }
    }
}

// A stretch inside another on one thread (a folder of frames that begin makes, whose lock is taken
// while the folders made are entered) with a signal come meanwhile: the inner stretch goes on and
// the outer one's end ends the program by the signal. Before, the inner one waited for ever for a
// stretch only its own thread could end. (SIGALRM, at its default, ends a child that hangs.)
TEST_F(OutputFileTest, ASignalDuringNestedStretchesEndsTheProgramWhenTheOuterEnds) {
    const int status = inChild([] {
        std::signal(SIGINT, SIG_DFL);
        hostio::installSignalCleanup();
        std::signal(SIGALRM, SIG_DFL);
        ::alarm(20);
        {
            hostio::parts::Held outer;
            ::raise(SIGINT);  // noted only: a stretch is under way
            { hostio::parts::Held inner; }
            if (!hostio::parts::Held::ending() || !hostio::parts::Held::onThisThread()) ::_exit(3);
        }
        ::_exit(5);  // the outer stretch's end should have ended the program
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

// SIGINT at the moments of a folder of outputs: right after its temporary folder is made (in a
// folder that begin made too), after a file is written into it, and inside the commit, after its
// first rename (the commit is one step: it ends first, and the program with it). The program ends
// by the signal, no temporary is left, and the folder holds what it held or the whole new output.
TEST_F(OutputFileTest, ASignalLeavesAFolderAsItWasOrComplete) {
    const fs::path pngs = dir_ / "pngs";
    struct Case {
        After moment;
        bool strikeAfterWriting;
        bool complete;
    };
    const Case cases[] = {
        {After::kCreate, false, false}, {After::kNothing, true, false}, {After::kRename, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("moment " + std::to_string(static_cast<int>(c.moment)));
        fs::remove_all(pngs);
        fs::create_directories(pngs);
        std::ofstream(pngs / "a") << "old a";
        std::ofstream(pngs / "notes.txt") << "notes";
        const auto before = folderState(pngs);
        const int status = inChild([&] {
            std::signal(SIGINT, SIG_DFL);
            hostio::installSignalCleanup();
            gStrikeOn = On::kThisThread;
            gStrikeAfter = c.moment;
            hostio::OutputFolder out, made;
            std::string error;
            if (!made.begin((dir_ / "made/frames").string(), &error)) ::_exit(3);
            if (!out.begin(pngs.string(), &error)) ::_exit(3);
            std::ofstream(out.stage("a")) << "new a";
            std::ofstream(out.stage("b")) << "new b";
            if (c.strikeAfterWriting) ::raise(SIGINT);
            out.commit(&error);
            ::_exit(5);  // the signal should have ended the program by now
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
        EXPECT_EQ(folderState(pngs), c.complete ? (std::map<std::string, std::string>{
                                                      {"a", "new a"}, {"b", "new b"}, {"notes.txt", "notes"}})
                                                : before);
        EXPECT_FALSE(fs::exists(dir_ / "made"));
    }
}

// Which outputs of one run name one path, as the file system sees it: through links, hard links,
// "..", a trailing slash, and for names not there yet through their resolved folder and through a
// link to where one is to be made (before: found only once the commit had made it, after the work).
// /dev/null takes any number of outputs.
TEST_F(OutputFileTest, TwoOutputsAtOnePathAreFound) {
    fs::create_symlink(dir_ / "other.mp4", dir_ / "other-link.wav");
    fs::create_symlink(dir_ / "missing.mp4", dir_ / "missing-link.wav");
    fs::create_symlink("missing2.mp4", dir_ / "missing2-link.wav");
    struct Case {
        std::string a, b;
        bool shared;
    };
    const Case cases[] = {
        {"../same.mp4", "../same.mp4/", true},                       // not there yet, a trailing slash
        {"../sub/../same.mp4", (dir_ / "same.mp4").string(), true},  // not there yet, by two spellings
        {"../none/../same.mp4", "../same.mp4", true},                // through a folder that does not exist
        {"../other.mp4", "../other-link.wav", true},                 // a link to a file
        {"../missing.mp4", "../missing-link.wav", true},             // a link to a file not there yet
        {"../missing2-link.wav", "../missing2.mp4", true},           // the same, the link's target relative
        {"../missing-link.wav", "../missing2.mp4", false},
        {"../in.mp4", "../hard.mp4", true},          // a hard link
        {"../sub", (dir_ / "sub/").string(), true},  // an existing folder
        {"../same.mp4", "../same.wav", false},
        {"../other.mp4", "../in.mp4", false},
        {"/dev/null", "/dev/null", false},  // a device: nothing there is replaced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        const std::string said = hostio::sharedOutputPath({{"-o", c.a}, {"--audio", "../free.wav"}, {"--png", c.b}});
        EXPECT_EQ(said, c.shared ? "-o " + c.a + " and --png " + c.b : "");
    }
    EXPECT_EQ(hostio::sharedOutputPath({{"-o", "a.mp4"}}), "");
    EXPECT_FALSE(fs::exists(dir_ / "same.mp4"));
}

// Which frames of a folder of outputs land on one file with another frame or another output once
// links are followed: a link to a frame the folder's export writes (there or not yet), two links to
// one file (by two spellings, through a chain of links), a frame's link to the video and the
// video's link to a frame, also where the file is missing. A link to a file the export does not
// write, a hard link (each name is replaced on its own), a device, and links in a loop, are fine.
TEST_F(OutputFileTest, FramesThatLandOnOneFileAreFound) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> links;  // name below dir_ -> where it points
        std::string said;
    };
    const std::string of = " of --png ../fr";
    const Case cases[] = {
        {{}, ""},
        {{{"fr/f1.png", "f0.png"}}, "f0.png and f1.png" + of},
        {{{"fr/f1.png", "f0.png"}, {"fr/f0.png", "../else/zero.png"}}, "f0.png and f1.png" + of},  // on through f0
        {{{"fr/f3.png", "../chain.png"}, {"chain.png", "fr/f0.png"}}, "f0.png and f3.png" + of},
        {{{"fr/f2.png", "../else/a.png"}, {"fr/f4.png", "../sub/../else/./a.png"}}, "f2.png and f4.png" + of},
        {{{"fr/f2.png", "../out.mp4"}}, "-o ../out.mp4 and f2.png" + of},
        {{{"out.mp4", "fr/f3.png"}}, "-o ../out.mp4 and f3.png" + of},
        {{{"fr/f3.png", "../else/a.png"}, {"fr/f4.png", "../out.mp4"}, {"fr/f5.png", "../else/a.png"}},
         "-o ../out.mp4 and f4.png" + of},   // the pair met first, taking the video first
        {{{"fr/f1.png", "f9.png"}}, ""},     // not among the frames
        {{{"fr/f1.png", "F0.PNG"}}, ""},     // another file where the folder tells letter case apart
        {{{"fr/f1.png", "/dev/null"}}, ""},  // a device takes any number
        {{{"fr/f2.png", "../else/a.png"}, {"fr/f3.png", "../else/b.png"}}, ""},
        // Links in a loop lead to no file (the frames are refused as such before the work).
        {{{"fr/f1.png", "../loop.png"}, {"fr/f2.png", "../loop.png"}, {"loop.png", "loop.png"}}, ""},
    };
    const std::vector<std::string> frames = {"f0.png", "f1.png", "f2.png", "f3.png", "f4.png", "f5.png"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        fs::remove_all(dir_ / "fr");
        fs::remove_all(dir_ / "else");
        fs::remove(dir_ / "out.mp4");
        fs::remove(dir_ / "chain.png");
        fs::remove(dir_ / "loop.png");
        fs::create_directories(dir_ / "fr");
        fs::create_directories(dir_ / "else");
        std::ofstream(dir_ / "else/a.png") << "a";
        std::ofstream(dir_ / "fr/f5.png") << "an old frame";
        for (const auto& [name, to] : c.links) {
            fs::remove(dir_ / name);
            fs::create_symlink(to, dir_ / name);
        }
        EXPECT_EQ(hostio::sharedFolderPath({"--png", "../fr"}, frames, {{"-o", "../out.mp4"}}), c.said);
    }
    // Two names of one file are replaced each on its own.
    fs::remove(dir_ / "fr/f1.png");
    fs::create_hard_link(dir_ / "fr/f5.png", dir_ / "fr/f1.png");
    fs::create_hard_link(dir_ / "fr/f5.png", dir_ / "out.mp4");
    EXPECT_EQ(hostio::sharedFolderPath({"--png", "../fr"}, frames, {{"-o", "../out.mp4"}}), "");
    // A folder not there yet holds no frame that meets another.
    EXPECT_EQ(hostio::sharedFolderPath({"--png", "../none"}, frames, {{"-o", "../out.mp4"}}), "");
}

// A group of outputs (a file that replaces one, a new file and a folder of files) changes no
// target before its commit, and at the commit every one of them, or none: when one output cannot
// be put in place (a folder where a frame goes, a folder where a file goes, both made after the
// outputs began), those already in place are put back byte for byte, and no temporary is left.
TEST_F(OutputFileTest, AGroupOfOutputsChangesTogetherOrNotAtAll) {
    const fs::path pngs = dir_ / "pngs";
    enum class Fault { kNone, kFolderAtAFrame, kFolderAtTheNewFile };
    for (Fault fault : {Fault::kNone, Fault::kFolderAtAFrame, Fault::kFolderAtTheNewFile}) {
        SCOPED_TRACE(static_cast<int>(fault));
        fs::remove_all(pngs);
        fs::remove_all(dir_ / "new.wav");
        fs::create_directories(pngs);
        std::ofstream(dir_ / "other.mp4") << "other";
        std::ofstream(pngs / "a") << "old a";
        std::ofstream(pngs / "notes.txt") << "notes";
        const auto before = folderState(dir_), framesBefore = folderState(pngs);
        std::string error;
        hostio::OutputFile video, audio;
        hostio::OutputFolder frames;
        ASSERT_TRUE(video.begin((dir_ / "other.mp4").string(), &error)) << error;
        ASSERT_TRUE(frames.begin(pngs.string(), &error)) << error;
        ASSERT_TRUE(audio.begin((dir_ / "new.wav").string(), &error)) << error;
        std::ofstream(video.path()) << "new video";
        std::ofstream(frames.stage("a")) << "new a";
        std::ofstream(frames.stage("b")) << "new b";
        std::ofstream(audio.path()) << "new audio";
        EXPECT_EQ(readFile(dir_ / "other.mp4"), "other");
        if (fault == Fault::kFolderAtAFrame) fs::create_directories(pngs / "b");
        if (fault == Fault::kFolderAtTheNewFile) fs::create_directories(dir_ / "new.wav");
        hostio::OutputGroup group;
        group.add(video);
        group.add(frames);
        group.add(audio);
        const bool committed = group.commit(&error);
        EXPECT_EQ(committed, fault == Fault::kNone) << error;
        const std::string failedAt = fault == Fault::kFolderAtAFrame       ? (pngs / "b").string()
                                     : fault == Fault::kFolderAtTheNewFile ? (dir_ / "new.wav").string()
                                                                           : "";
        if (!committed) {
            EXPECT_EQ(error, "cannot write " + failedAt + ": it is a folder");
        }
        if (committed) {
            EXPECT_EQ(readFile(dir_ / "other.mp4"), "new video");
            EXPECT_EQ(readFile(dir_ / "new.wav"), "new audio");
            EXPECT_EQ(folderState(pngs),
                      (std::map<std::string, std::string>{{"a", "new a"}, {"b", "new b"}, {"notes.txt", "notes"}}));
            continue;
        }
        if (fault == Fault::kFolderAtAFrame) fs::remove(pngs / "b");
        if (fault == Fault::kFolderAtTheNewFile) fs::remove(dir_ / "new.wav");
        EXPECT_EQ(folderState(dir_), before);  // no temporary either
        EXPECT_EQ(folderState(pngs), framesBefore);
    }
}

// SIGINT inside a group's commit, right after its first rename: the commit is one step, so every
// output is in place when the program ends by the signal. SIGINT after the outputs are written but
// before the commit: every target is as it was. No temporary is left either way.
TEST_F(OutputFileTest, ASignalLeavesAGroupAsItWasOrComplete) {
    const fs::path pngs = dir_ / "pngs";
    for (const bool inTheCommit : {true, false}) {
        SCOPED_TRACE(inTheCommit ? "in the commit" : "before the commit");
        fs::remove_all(pngs);
        fs::create_directories(pngs);
        std::ofstream(pngs / "a") << "old a";
        std::ofstream(dir_ / "other.mp4") << "other";
        const auto before = folderState(dir_), framesBefore = folderState(pngs);
        const int status = inChild([&] {
            std::signal(SIGINT, SIG_DFL);
            hostio::installSignalCleanup();
            hostio::OutputFile video, audio;
            hostio::OutputFolder frames;
            std::string error;
            if (!video.begin((dir_ / "other.mp4").string(), &error) || !frames.begin(pngs.string(), &error) ||
                !audio.begin((dir_ / "new.wav").string(), &error))
                ::_exit(3);
            std::ofstream(video.path()) << "new video";
            std::ofstream(frames.stage("a")) << "new a";
            std::ofstream(audio.path()) << "new audio";
            if (!inTheCommit) ::raise(SIGINT);
            gStrikeOn = On::kThisThread;
            gStrikeAfter = After::kRename;
            hostio::OutputGroup group;
            group.add(video);
            group.add(frames);
            group.add(audio);
            group.commit(&error);
            ::_exit(5);  // the signal should have ended the program by now
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
        if (inTheCommit) {
            EXPECT_EQ(readFile(dir_ / "other.mp4"), "new video");
            EXPECT_EQ(readFile(dir_ / "new.wav"), "new audio");
            EXPECT_EQ(folderState(pngs), (std::map<std::string, std::string>{{"a", "new a"}}));
            EXPECT_EQ(strayEntries(dir_, {"sub", "in.mp4", "other.mp4", "link.mp4", "hard.mp4", "pngs", "new.wav"}), 0);
            fs::remove(dir_ / "new.wav");
        } else {
            EXPECT_EQ(folderState(dir_), before);
            EXPECT_EQ(folderState(pngs), framesBefore);
        }
    }
}

}  // namespace
