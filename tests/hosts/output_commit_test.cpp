// The commit of the shared output helper against a kill and a power loss, step by step: what is on
// disk after a kill before any one step of a commit, the order of the syncs and renames, a
// rollback whose putting back fails, what a later run removes of a killed run's leftovers, and the
// umask read without being changed.
//
// The steps are made exact, not raced for: this test program defines the calls by which the
// helper changes the disk (link, linkat, rename, renameat, unlink, unlinkat, rmdir, fsync) and the umask call
// itself; each, while a case counts, notes the step and then kills the process (SIGKILL, in a
// child made for the case) before the step it is armed for, fails with EIO as armed, or calls the
// C library's own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

bool gCounting = false;
int gSteps = 0;                                      // steps taken since counting began
int gKillBefore = 0;                                 // the step before which the process dies (0: none)
std::function<bool(const std::string&)> gFailWhere;  // a step that fails with EIO
std::vector<std::string> gLog;                       // "rename FROM TO", "fsync PATH", ...
int gUmaskCalls = 0;                                 // umask() calls in this process
bool gNoProcStatus = false;                          // /proc/self/status cannot be opened
bool gNoHardLinks = false;                           // link() fails as on vfat (EPERM)
bool gNoExchange = false;                            // renameat2() cannot swap names here (EINVAL), as on NFS

bool gAsNobody = false;  // the cases run as user 65534, in a folder of that user's, over root's files

// Whether the system refuses a user a second name for another user's file here (protected hard
// links), so that cases can run as user 65534 over root's files.
bool protectedLinksHere() {
    std::ifstream in("/proc/sys/fs/protected_hardlinks");
    int on = 0;
    return ::geteuid() == 0 && (in >> on) && on == 1;
}

// A path as the file system resolves its folder, so that the log compares whatever the spelling.
std::string resolved(const char* path) {
    std::error_code ec;
    const fs::path p(path);
    const fs::path folder = fs::weakly_canonical(p.parent_path().empty() ? "." : p.parent_path(), ec);
    return (folder / p.filename()).string();
}

std::string fdPath(int fd) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Notes a step; false when it is to fail (errno set).
bool step(const std::string& what) {
    if (!gCounting) return true;
    ++gSteps;
    gLog.push_back(what);
    if (gSteps == gKillBefore) ::raise(SIGKILL);
    if (gFailWhere && gFailWhere(what)) {
        errno = EIO;
        return false;
    }
    return true;
}

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("link");
    if (!step("link " + resolved(from) + " " + resolved(to))) return -1;
    if (gNoHardLinks && gCounting) {
        errno = EPERM;
        return -1;
    }
    return fn(from, to);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (!step("link " + fdPath(fromDir) + "/" + from + " " + fdPath(toDir) + "/" + to)) return -1;
    if (gNoHardLinks && gCounting) {
        errno = EPERM;
        return -1;
    }
    return fn(fromDir, from, toDir, to, flags);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (!step("exchange " + fdPath(fromDir) + "/" + from + " " + fdPath(toDir) + "/" + to)) return -1;
    if (gNoExchange) {
        errno = EINVAL;
        return -1;
    }
    return fn(fromDir, from, toDir, to, flags);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
    return step("rename " + fdPath(fromDir) + "/" + from + " " + fdPath(toDir) + "/" + to)
               ? fn(fromDir, from, toDir, to)
               : -1;
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    return step("rename " + resolved(from) + " " + resolved(to)) ? fn(from, to) : -1;
}

extern "C" int unlink(const char* path) noexcept {
    static const auto fn = real<int (*)(const char*)>("unlink");
    return step("unlink " + resolved(path)) ? fn(path) : -1;
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
    static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
    return step("unlink " + fdPath(dirfd) + "/" + path) ? fn(dirfd, path, flags) : -1;
}

extern "C" int rmdir(const char* path) noexcept {
    static const auto fn = real<int (*)(const char*)>("rmdir");
    return step("rmdir " + resolved(path)) ? fn(path) : -1;
}

extern "C" int fsync(int fd) {
    static const auto fn = real<int (*)(int)>("fsync");
    return step("fsync " + fdPath(fd)) ? fn(fd) : -1;
}

extern "C" mode_t umask(mode_t mask) noexcept {
    static const auto fn = real<mode_t (*)(mode_t)>("umask");
    ++gUmaskCalls;
    return fn(mask);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    static const auto fn = real<FILE* (*)(const char*, const char*)>("fopen");
    if (gNoProcStatus && std::strcmp(path, "/proc/self/status") == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return fn(path, mode);
}

namespace {

using State = std::map<std::string, std::string>;

// What an output of each kind starts with, as the programs' writers start it (the leftover
// clean-up takes a temporary for a run's only when it starts so): the outputs here hold a mark of
// their kind and then a few words, and are compared by the words.
const std::string kMp4Mark(
    "\0\0\0\x18"
    "ftypmp42",
    12),
    kWavMark("RIFF\x24\0\0\0WAVE", 12), kPngMark("\x89PNG\r\n\x1a\n", 8);

std::string markOf(const std::string& name) {
    auto ends = [&](const char* tail) { return name.size() >= 4 && name.compare(name.size() - 4, 4, tail) == 0; };
    return ends(".mp4") ? kMp4Mark : ends(".wav") ? kWavMark : ends(".png") ? kPngMark : std::string();
}

// Writes `words` at `path` as an output named `name` holds them.
void put(const fs::path& path, const std::string& name, const std::string& words) {
    std::ofstream(path, std::ios::binary) << markOf(name) << words;
}

// A file's words, its mark left out.
std::string readFile(const fs::path& p) {
    const std::string bytes = programrun::readFile(p);
    for (const std::string& mark : {kMp4Mark, kWavMark, kPngMark})
        if (bytes.compare(0, mark.size(), mark) == 0) return bytes.substr(mark.size());
    return bytes;
}

// Every entry of a folder with what it holds ("<folder>" for a folder), for comparing.
State folderState(const fs::path& dir) {
    State state;
    for (const auto& e : fs::directory_iterator(dir))
        state[e.path().filename().string()] = fs::is_directory(e.path()) ? "<folder>" : readFile(e.path());
    return state;
}

// Runs `body` in a child process and returns how it ended (waitpid's status); the child's pid is
// that of a process that no longer runs once this returns.
int inChild(const std::function<void()>& body, pid_t* pid = nullptr) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (gAsNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (pid) *pid = child;
    return status;
}

class OutputCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch::makeDir("commit");
        frames_ = dir_ / "frames";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The outputs of `panorama-import ... --png frames --audio a.wav -o v.mp4` over an earlier
    // run's: a video and its audio that replace files, frames that replace three frames, one new
    // frame, and a file of the folder that is no output.
    void makeOldOutputs() {
        fs::remove_all(frames_);
        fs::create_directories(frames_);
        fs::remove(dir_ / "v.mp4");
        fs::remove(dir_ / "a.wav");
        if (gAsNobody) {  // root's files in a folder of the user's
            fs::permissions(dir_, fs::perms(0755));
            for (const fs::path& folder : {dir_, frames_}) EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        put(dir_ / "v.mp4", "v.mp4", "old video");
        put(dir_ / "a.wav", "a.wav", "old audio");
        for (const char* f : {"frame_000001.png", "frame_000002.png", "frame_000003.png"})
            put(frames_ / f, f, std::string("old ") + f);
        std::ofstream(frames_ / "notes.txt") << "notes";
    }
    // Begins, writes and commits the new outputs, with `arm` called right before the commit.
    bool commitNewOutputs(const std::function<void()>& arm, std::string* error) {
        hostio::OutputFile video, audio;
        hostio::OutputFolder frames;
        if (!video.begin((dir_ / "v.mp4").string(), error) || !audio.begin((dir_ / "a.wav").string(), error) ||
            !frames.begin(frames_.string(), error))
            return false;
        put(video.path(), "v.mp4", "new video");
        put(audio.path(), "a.wav", "new audio");
        for (const char* f : {"frame_000001.png", "frame_000002.png", "frame_000003.png", "frame_000004.png"})
            put(frames.stage(f), f, std::string("new ") + f);
        hostio::OutputGroup group;
        group.add(audio);
        group.add(video);
        group.add(frames);
        arm();
        const bool committed = group.commit(error);
        gCounting = false;
        return committed;
    }
    // A later run of the same outputs that ends before it writes anything.
    void beginAndDiscard() {
        std::string error;
        hostio::OutputFile video, audio;
        hostio::OutputFolder frames;
        ASSERT_TRUE(video.begin((dir_ / "v.mp4").string(), &error)) << error;
        ASSERT_TRUE(audio.begin((dir_ / "a.wav").string(), &error)) << error;
        ASSERT_TRUE(frames.begin(frames_.string(), &error)) << error;
    }
    // Whether every output holds its old bytes or its new ones (a frame that had none: none or
    // the new ones), and the file that is no output its own.
    void expectEachOldOrNew(const State& top, const State& frames) {
        for (const char* f : {"v.mp4", "a.wav"}) {
            SCOPED_TRACE(f);
            ASSERT_TRUE(top.count(f));
            const std::string kind = f == std::string("v.mp4") ? "video" : "audio";
            EXPECT_TRUE(top.at(f) == "old " + kind || top.at(f) == "new " + kind) << top.at(f);
        }
        for (const char* f : {"frame_000001.png", "frame_000002.png", "frame_000003.png"}) {
            SCOPED_TRACE(f);
            ASSERT_TRUE(frames.count(f));
            EXPECT_TRUE(frames.at(f) == std::string("old ") + f || frames.at(f) == std::string("new ") + f);
        }
        if (frames.count("frame_000004.png")) {
            EXPECT_EQ(frames.at("frame_000004.png"), "new frame_000004.png");
        }
        EXPECT_EQ(frames.at("notes.txt"), "notes");
    }

    void killAtEveryStep();

    fs::path dir_, frames_;
};

// Every entry of a folder, and of the folders in it, whose name or folder starts with a dot: what
// a run left beside its outputs, by path relative to the folder.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string relative = fs::relative(e.path(), dir).string();
        if (relative[0] == '.' || relative.find("/.") != std::string::npos) found.push_back(relative);
    }
    return found;
}

// What a later run may leave of a killed run's: nothing, but where the system refused the old
// files a second name and the commit swapped names instead (another user's files, with protected
// hard links): killed between the swap and the rename that follows it, an old file has the
// temporary's name, and is another user's (root's here), which no clean-up removes; so does the
// temporary folder that holds such a frame.
void expectNothingLeftButSwappedOldFiles(const fs::path& dir, bool swapped) {
    for (const std::string& left : leftovers(dir)) {
        SCOPED_TRACE(left);
        const fs::path path = dir / left;
        ASSERT_TRUE(swapped) << "left behind";
        if (fs::is_directory(path)) {
            EXPECT_FALSE(fs::is_empty(path));
            continue;
        }
        struct stat st {};
        EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && st.st_uid == 0);
        const std::string bytes = readFile(path);
        ASSERT_EQ(bytes.rfind("old ", 0), 0u) << bytes;
        const std::string what = bytes.substr(4);
        const fs::path output = what == "video"   ? dir / "v.mp4"
                                : what == "audio" ? dir / "a.wav"
                                                  : dir / "frames" / what;
        EXPECT_EQ(readFile(output), "new " + what);
    }
}

// SIGKILL before each step of the commit of a video, its audio and a folder of frames, in turn
// until the commit runs through: each output holds its old bytes or its new ones, none is missing,
// the file of the folder that is no output is untouched, and a later run of the same outputs
// removes what the killed one left without changing any output, the old files of a commit killed
// between its renames and its letting go among them. The same on a file system
// without hard links (vfat, exFAT: link() says EPERM), where no second name can be kept, and where
// the system refuses the old files a second name (another user's, with protected hard links) and
// they are kept by swapping names.
TEST_F(OutputCommitTest, AKillAtAnyStepLeavesEachOutputOldOrNew) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "with hard links" : "without hard links");
        gNoHardLinks = !links;
        killAtEveryStep();
        gNoHardLinks = false;
    }
    if (!protectedLinksHere()) {
        GTEST_SKIP() << "the system refuses no second names here (needs root and fs.protected_hardlinks=1)";
    }
    SCOPED_TRACE("refused hard links");
    gAsNobody = true;
    killAtEveryStep();
    gAsNobody = false;
}

// Which file each output's name holds (device and inode), for "as it was".
std::map<std::string, std::pair<dev_t, ino_t>> identities(const fs::path& dir) {
    std::map<std::string, std::pair<dev_t, ino_t>> ids;
    for (const char* name : {"v.mp4", "a.wav", "frames/frame_000001.png", "frames/frame_000002.png",
                             "frames/frame_000003.png", "frames/frame_000004.png"}) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) == 0) ids[name] = {st.st_dev, st.st_ino};
    }
    return ids;
}

// As a user over root's files in a folder of the user's, where the system refuses those files a
// second name (protected hard links) although the file system has hard links: a failure at each
// rename or swap of the group's commit in turn (EIO) leaves every target as it was, the same file
// of the same owner with the same bytes, and nothing beside them. Where the file system cannot
// swap names either, a file output is refused when it is begun, before the work, and a frame fails
// the commit, every target as it was.
TEST_F(OutputCommitTest, FilesRefusedASecondNameAreKeptAsTheyWereWhenTheCommitFails) {
    if (!protectedLinksHere()) GTEST_SKIP() << "needs root and fs.protected_hardlinks=1";
    gAsNobody = true;
    bool ranThrough = false;
    int failed = 0;
    for (int failAt = 1; !ranThrough && failAt < 100; ++failAt) {
        SCOPED_TRACE("the rename or swap " + std::to_string(failAt) + " fails");
        makeOldOutputs();
        const auto before = identities(dir_);
        const int status = inChild([&] {
            int seen = 0;
            std::string error;
            const bool committed = commitNewOutputs(
                [&] {
                    gCounting = true;
                    gFailWhere = [&](const std::string& step) {
                        return (step.rfind("rename ", 0) == 0 || step.rfind("exchange ", 0) == 0) && ++seen == failAt;
                    };
                },
                &error);
            std::ofstream(dir_ / "error.txt") << error;
            ::_exit(committed ? 0 : 3);
        });
        ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
        const std::string error = readFile(dir_ / "error.txt");
        fs::remove(dir_ / "error.txt");
        ranThrough = WEXITSTATUS(status) == 0;
        if (ranThrough) {
            EXPECT_EQ(readFile(dir_ / "v.mp4"), "new video");
            EXPECT_EQ(readFile(frames_ / "frame_000004.png"), "new frame_000004.png");
        } else {
            ++failed;
            EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
            EXPECT_EQ(error.find("could not be put back"), std::string::npos) << error;
            EXPECT_EQ(identities(dir_), before);
            struct stat st {};
            EXPECT_TRUE(::stat((dir_ / "v.mp4").c_str(), &st) == 0 && st.st_uid == 0);
            EXPECT_EQ(readFile(dir_ / "v.mp4"), "old video");
            EXPECT_EQ(readFile(dir_ / "a.wav"), "old audio");
            EXPECT_EQ(folderState(frames_), (State{{"frame_000001.png", "old frame_000001.png"},
                                                   {"frame_000002.png", "old frame_000002.png"},
                                                   {"frame_000003.png", "old frame_000003.png"},
                                                   {"notes.txt", "notes"}}));
        }
        EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    }
    EXPECT_TRUE(ranThrough);
    EXPECT_GE(failed, 9);  // a swap and a rename for each of the five old files, less the last's

    gNoExchange = true;
    makeOldOutputs();
    const auto before = identities(dir_);
    const int status = inChild([&] {
        std::string error, said;
        hostio::OutputFile video;
        if (video.begin((dir_ / "v.mp4").string(), &error)) ::_exit(3);
        said = error;
        hostio::OutputFolder frames;
        if (!frames.begin(frames_.string(), &error)) ::_exit(4);
        put(frames.stage("frame_000001.png"), "frame_000001.png", "new frame_000001.png");
        put(frames.stage("frame_000004.png"), "frame_000004.png", "new frame_000004.png");
        if (frames.commit(&error)) ::_exit(5);
        std::ofstream(dir_ / "error.txt") << said << "\n" << error;
        ::_exit(0);
    });
    gNoExchange = gAsNobody = false;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string said = readFile(dir_ / "error.txt");
    fs::remove(dir_ / "error.txt");
    EXPECT_EQ(said.rfind("cannot write " + (dir_ / "v.mp4").string() + ": the system refuses", 0), 0u) << said;
    EXPECT_NE(said.find("\ncannot write " + (frames_ / "frame_000001.png").string() + ": the system refuses"),
              std::string::npos)
        << said;
    EXPECT_EQ(identities(dir_), before);
    EXPECT_EQ(readFile(frames_ / "frame_000001.png"), "old frame_000001.png");
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
}

void OutputCommitTest::killAtEveryStep() {
    bool ranThrough = false;
    int sawNew = 0;
    for (int kill = 1; !ranThrough && kill < 200; ++kill) {
        SCOPED_TRACE("killed before step " + std::to_string(kill));
        makeOldOutputs();
        const int status = inChild([&] {
            std::string error;
            const bool committed = commitNewOutputs(
                [&] {
                    gCounting = true;
                    gSteps = 0;
                    gKillBefore = kill;
                },
                &error);
            ::_exit(committed ? 0 : 3);
        });
        ranThrough = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(ranThrough || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;
        const State top = folderState(dir_), frames = folderState(frames_);
        expectEachOldOrNew(top, frames);
        sawNew += top.at("v.mp4") == "new video";
        if (gAsNobody)
            inChild([&] { beginAndDiscard(); });
        else
            beginAndDiscard();
        State topAfter = folderState(dir_), framesAfter = folderState(frames_);
        for (State* state : {&topAfter, &framesAfter})
            for (auto it = state->begin(); it != state->end();) it = it->first[0] == '.' ? state->erase(it) : ++it;
        State topBefore = top, framesBefore = frames;
        for (State* state : {&topBefore, &framesBefore})
            for (auto it = state->begin(); it != state->end();) it = it->first[0] == '.' ? state->erase(it) : ++it;
        EXPECT_EQ(topAfter, topBefore);
        EXPECT_EQ(framesAfter, framesBefore);
        expectNothingLeftButSwappedOldFiles(dir_, gAsNobody);
        for (const std::string& left : leftovers(dir_)) fs::remove_all(dir_ / left);
    }
    EXPECT_TRUE(ranThrough);
    EXPECT_EQ(folderState(frames_), (State{{"frame_000001.png", "new frame_000001.png"},
                                           {"frame_000002.png", "new frame_000002.png"},
                                           {"frame_000003.png", "new frame_000003.png"},
                                           {"frame_000004.png", "new frame_000004.png"},
                                           {"notes.txt", "notes"}}));
    EXPECT_GT(sawNew, 1);  // the kills reached into the renames, not only the syncs before them
    fs::remove_all(frames_);
}

// The order of a commit on disk: each new file is synced before the rename that puts it in place,
// a replaced file first gets a second name (a hard link: the target is never without a file), and
// each folder is synced after its renames.
TEST_F(OutputCommitTest, NewBytesAreSyncedBeforeTheRenameAndTheFolderAfter) {
    makeOldOutputs();
    std::string error;
    ASSERT_TRUE(commitNewOutputs(
        [&] {
            gLog.clear();
            gCounting = true;
        },
        &error))
        << error;
    auto at = [&](const std::string& prefix, const std::string& tail) {
        for (size_t k = 0; k < gLog.size(); ++k)
            if (gLog[k].rfind(prefix, 0) == 0 && gLog[k].size() >= tail.size() &&
                gLog[k].compare(gLog[k].size() - tail.size(), tail.size(), tail) == 0)
                return static_cast<int>(k);
        return -1;
    };
    const std::string top = fs::canonical(dir_).string(), frames = fs::canonical(frames_).string();
    for (const std::string& target :
         {top + "/v.mp4", top + "/a.wav", frames + "/frame_000001.png", frames + "/frame_000004.png"}) {
        SCOPED_TRACE(target);
        const int renamed = at("rename ", " " + target);
        ASSERT_GE(renamed, 0);
        const std::string from = gLog[renamed].substr(7, gLog[renamed].size() - 8 - target.size());
        const int synced = at("fsync " + from, from);
        EXPECT_GE(synced, 0);
        EXPECT_LT(synced, renamed);
        const std::string folder = fs::path(target).parent_path().string();
        EXPECT_GT(at("fsync " + folder, folder), renamed);
        if (target.find("frame_000004") == std::string::npos) {
            const int linked = at("link " + target + " ", "");
            EXPECT_GE(linked, 0);
            EXPECT_LT(linked, renamed);
        }
    }
    for (const std::string& line : gLog) EXPECT_EQ(line.rfind("rename " + top + "/v.mp4 ", 0), std::string::npos);

    // Without the syncs (the benchmark's comparison), the same renames and no fsync.
    makeOldOutputs();
    hostio::syncOutputs(false);
    ASSERT_TRUE(commitNewOutputs(
        [&] {
            gLog.clear();
            gCounting = true;
        },
        &error))
        << error;
    hostio::syncOutputs(true);
    EXPECT_EQ(at("fsync", ""), -1);
    EXPECT_GE(at("rename ", " " + top + "/v.mp4"), 0);
}

// A commit that fails at its last output puts back what it had replaced; when putting back an old
// file fails too (EIO at its rename), the file's second name is its only copy: it stays, the error
// says where, and neither this process nor a later run after it has ended removes it. The
// targets whose old files went back hold them again.
TEST_F(OutputCommitTest, AnOldFileThatCannotBePutBackIsKeptAndNamed) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> fails;  // which put-back rename fails
        std::vector<std::string> stuck;                 // targets left with their new bytes
    };
    // A put-back is the rename of a second name: ".<temporary>.old", or ".<frame>" in the temporary
    // folder.
    auto putBackOf = [](const std::string& target) {
        return [target](const std::string& step) {
            if (step.rfind("rename ", 0) != 0) return false;
            const std::string from = step.substr(7, step.find(' ', 7) - 7);
            const std::string name = fs::path(from).filename().string();
            const bool aside = name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0
                                   ? true
                                   : from.find("/.partial.") != std::string::npos && name[0] == '.';
            return aside && (target.empty() || name.rfind("." + target + ".", 0) == 0 || name == "." + target);
        };
    };
    const Case cases[] = {
        {"the video's", putBackOf("v.mp4"), {"v.mp4"}},
        {"a frame's", putBackOf("frame_000002.png"), {"frames/frame_000002.png"}},
        {"all",
         putBackOf(""),
         {"v.mp4", "a.wav", "frames/frame_000001.png", "frames/frame_000002.png", "frames/frame_000003.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeOldOutputs();
        fs::create_directories(frames_ / "frame_000004.png");  // a folder where a frame goes: the commit fails there
        std::string error;
        pid_t pid = 0;
        const int status = inChild(
            [&] {
                std::string why;
                const bool committed = commitNewOutputs(
                    [&] {
                        gCounting = true;
                        gFailWhere = c.fails;
                    },
                    &why);
                std::ofstream(dir_ / "error.txt") << why;
                ::_exit(committed ? 3 : 0);
            },
            &pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        error = readFile(dir_ / "error.txt");
        fs::remove(dir_ / "error.txt");
        EXPECT_EQ(error.rfind("cannot write " + (frames_ / "frame_000004.png").string() + ": it is a folder; ", 0), 0u)
            << error;
        EXPECT_NE(error.find("(Input/output error)"), std::string::npos) << error;
        fs::remove(frames_ / "frame_000004.png");
        beginAndDiscard();  // the run that failed has ended: its leftovers are a dead process's
        for (const std::string target :
             {"v.mp4", "a.wav", "frames/frame_000001.png", "frames/frame_000002.png", "frames/frame_000003.png"}) {
            SCOPED_TRACE(target);
            const std::string name = fs::path(target).filename().string();
            const std::string old = "old " + (name == "v.mp4"   ? std::string("video")
                                              : name == "a.wav" ? "audio"
                                                                : name);
            const bool stuck = std::find(c.stuck.begin(), c.stuck.end(), target) != c.stuck.end();
            if (!stuck) {
                EXPECT_EQ(readFile(dir_ / target), old);
                continue;
            }
            // The old bytes are where the error says.
            std::string kept;
            for (const auto& e : fs::recursive_directory_iterator(dir_))
                if (e.is_regular_file() && e.path().filename().string()[0] == '.' && readFile(e.path()) == old)
                    kept = e.path().string();
            ASSERT_FALSE(kept.empty());
            if (c.stuck.size() == 1)
                EXPECT_NE(error.find("its old file could not be put back (Input/output error); it is kept as " + kept),
                          std::string::npos)
                    << error;
            else
                EXPECT_NE(error.find(fs::path(kept).parent_path().string()), std::string::npos) << error;
        }
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name[0] == '.' && e.is_regular_file()) {
                EXPECT_EQ(readFile(e.path()).rfind("old ", 0), 0u) << e.path();  // only kept old files are left
            }
        }
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    gFailWhere = nullptr;
}

// A failed commit names each output as it was given, the one whose old file could not be put back
// too (by its resolved path the message mixed two spellings of the run's outputs); the kept file
// is named by the path where it can be found.
TEST_F(OutputCommitTest, AFailedCommitNamesEachOutputAsItWasGiven) {
    makeOldOutputs();
    fs::create_directories(frames_ / "frame_000004.png");  // the commit fails there
    const int status = inChild([&] {
        if (::chdir(dir_.c_str()) != 0) return;
        hostio::OutputFile audio;
        hostio::OutputFolder frames;
        std::string error;
        if (!audio.begin("a.wav", &error) || !frames.begin("frames", &error)) return;
        put(audio.path(), "a.wav", "new audio");
        put(frames.stage("frame_000004.png"), "frame_000004.png", "new frame_000004.png");
        hostio::OutputGroup group;
        group.add(audio);
        group.add(frames);
        gCounting = true;
        gFailWhere = [](const std::string& step) {  // the audio's old file going back
            static const std::regex back(R"(rename \S*/\.a\.wav\.partial\.\d+\.\w{6}\.\d+\.old .*)");
            return std::regex_match(step, back);
        };
        if (!group.commit(&error)) std::ofstream("error.txt") << error;
    });
    gFailWhere = nullptr;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string kept;
    for (const std::string& left : leftovers(dir_))
        if (readFile(dir_ / left) == "old audio") kept = (dir_ / left).string();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(readFile(dir_ / "error.txt"),
              "cannot write frames/frame_000004.png: it is a folder; a.wav: its old file could "
              "not be put back (Input/output error); it is kept as " +
                  kept);
}

// An old file that cannot be put back is kept under a name no later run removes while the target
// holds other bytes; where it cannot be given that name either (EIO at every rename and link of
// its second name), it still has the name of a commit's old file, which the next run removes as a
// killed commit's, and the error says so rather than promise a kept copy.
TEST_F(OutputCommitTest, AnOldFileThatCannotBeKeptAsSuchIsSaidToGoWithTheNextRun) {
    makeOldOutputs();
    fs::create_directories(frames_ / "frame_000004.png");  // the commit fails there
    const int status = inChild([&] {
        std::string why;
        const bool committed = commitNewOutputs(
            [&] {
                gCounting = true;
                // A rename or link from the video's second name as a commit gives it.
                gFailWhere = [](const std::string& step) {
                    static const std::regex aside(R"((rename|link) \S*/\.v\.mp4\.partial\.\d+\.\w{6}\.\d+\.old .*)");
                    return std::regex_match(step, aside);
                };
            },
            &why);
        std::ofstream(dir_ / "error.txt") << why;
        ::_exit(committed ? 3 : 0);
    });
    gFailWhere = nullptr;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string error = readFile(dir_ / "error.txt");
    fs::remove(dir_ / "error.txt");
    std::string kept;
    for (const std::string& left : leftovers(dir_))
        if (readFile(dir_ / left) == "old video") kept = (dir_ / left).string();
    ASSERT_FALSE(kept.empty()) << error;
    EXPECT_NE(error.find("its old file could not be put back (Input/output error); it is kept as " + kept +
                         " until the next run of this output, which removes it: move it elsewhere"),
              std::string::npos)
        << error;
    EXPECT_EQ(readFile(dir_ / "v.mp4"), "new video");
    fs::remove(frames_ / "frame_000004.png");
    beginAndDiscard();
    EXPECT_FALSE(fs::exists(kept));  // as said
}

// What this process says on its standard error while `body` runs.
std::string saidWhile(const std::function<void()>& body, const fs::path& scratchFile) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(scratchFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, 2);
    ::close(file);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const std::string said = programrun::readFile(scratchFile);
    fs::remove(scratchFile);
    return said;
}

// What a later run removes of the temporaries beside its outputs: those of its own naming that it
// can prove abandoned (lockable, its user's, one name) and that hold what a run writes there (empty,
// or started as the output's kind; a temporary folder of frames of the export's naming), when they
// hold no bytes that exist nowhere else (a second name of a file that its target still holds, the
// old file of a commit whose new file its target holds, staged new files); nothing a writer still
// holds locked (whatever its process id says), nothing that is an input of the run, nothing of
// another output, of another shape (a user's own hidden copies), nor a kept old file whose target
// holds other bytes. A file or folder of its naming that holds anything else is the user's: kept
// whole, and named in a warning; nothing else kept is said.
TEST_F(OutputCommitTest, ALaterRunRemovesOnlyWhatItCanProveAbandoned) {
    pid_t ended = 0;
    inChild([] {}, &ended);
    const std::string gone = std::to_string(ended), live = std::to_string(::getpid());
    makeOldOutputs();
    // Frames that are links to files elsewhere: a commit replaced the files the links lead to.
    fs::create_directories(dir_ / "elsewhere");
    for (const char* f : {"five", "six"}) put(dir_ / "elsewhere" / (std::string(f) + ".png"), ".png", f);
    fs::create_symlink("../elsewhere/five.png", frames_ / "frame_000005.png");
    fs::create_symlink("../elsewhere/six.png", frames_ / "frame_000006.png");
    auto inode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return std::to_string(st.st_ino);
    };
    const std::string video = inode(dir_ / "v.mp4"), frame3 = inode(frames_ / "frame_000003.png"),
                      five = inode(frames_ / "frame_000005.png");
    struct Entry {
        std::string path;   // in the scratch folder; a trailing slash makes a folder
        std::string mark;   // what the bytes start with
        const char* holds;  // bytes, or "=v.mp4": a hard link to that file
        bool removed;
    };
    const std::string mp4 = kMp4Mark, wav = kWavMark, png = kPngMark, none;
    const std::vector<Entry> entries = {
        {".v.mp4.partial." + gone + ".aB3xY9", mp4, "half a video", true},
        {".v.mp4.partial." + live + ".aB3xY9", mp4, "half a video, of a process id that runs", true},
        {".v.mp4.partial." + gone + ".eMpTy1", none, "", true},
        {".v.mp4.partial." + gone + ".aB3xY9.old", none, "=v.mp4", true},
        {".v.mp4.partial." + gone + ".Qq1Qq1.old", mp4, "an older video, kept", false},  // v.mp4 holds other bytes
        // A commit killed before its rename (the old file has both names), and after it (v.mp4 is
        // the new file the name names; the old one has no other name).
        {".v.mp4.partial." + gone + ".kIlLd1." + video + ".old", none, "=v.mp4", true},
        {".v.mp4.partial." + gone + ".kIlLd2." + video + ".old", mp4, "the video a killed commit replaced", true},
        {".v.mp4.partial." + gone + ".kIlLd3.1" + video + ".old", mp4, "replaced by a file no longer there", false},
        {".v.mp4.partial." + gone + ".wR1tEr", mp4, "a running import's video (locked)", false},
        {".v.mp4.partial." + gone + ".InPuT1", mp4, "a recording read by the run", false},
        {".v.mp4.partial." + gone + ".HaRd11", none, "a file with another name", false},
        {".v.mp4." + gone + ".backup", mp4, "a user's own copy", false},
        {".v.mp4.1999.before", mp4, "a user's own copy", false},
        {".v.mp4.partial." + gone + ".aB3xY9.bak", mp4, "another shape", false},
        {".v.mp4.partial." + gone + ".aB3.xY9", mp4, "another shape", false},
        {".w.mp4.partial." + gone + ".aB3xY9", mp4, "another output", false},
        {".a.wav.partial." + gone + ".zzzzzz", wav, "half an audio", true},
        // A user's own files of that shape: kept, and said.
        {".v.mp4.partial.2023.take02", none, "take two of the scene, the user's", false},
        {".a.wav.partial." + gone + ".nOtEs1", mp4, "a video under an audio's name", false},
        {"frames/.partial." + gone + ".aB3xY9/frame_000001.png", png, "a staged frame", true},
        {"frames/.partial." + gone + ".aB3xY9/.frame_000002.png", none, "=frames/frame_000002.png", true},
        {"frames/.partial." + gone + ".aB3xY9/.frame_000003.png." + frame3 + ".old", png, "a replaced frame", true},
        {"frames/.partial." + gone + ".cD4eF5/.frame_000009.png", png, "a frame whose name is gone", false},
        {"frames/.partial." + gone + ".cD4eF5/frame_000009.png", png, "a staged frame", true},
        {"frames/.partial." + gone + ".LiNkEd/.frame_000005.png." + five + ".old", png, "five, replaced", true},
        {"frames/.partial." + gone + ".LiNkEd/.frame_000006.png", none, "=elsewhere/six.png", true},
        {"frames/.partial." + gone + ".InPuT2/frame_000001.png", png, "a recording read by the run", false},
        {"frames/.partial." + gone + ".wR1tEr/frame_000001.png", png, "a running import's frame (locked)", false},
        {"frames/.incomplete." + gone + ".aB3xY9/frame_000001.png", png, "a user's folder", false},
        // A user's own folders of that shape, kept whole, and said.
        {"frames/.partial.2024.backup/notes.txt", none, "the user's notes", false},
        {"frames/.partial." + gone + ".MiXeD1/frame_000001.png", png, "a frame", false},
        {"frames/.partial." + gone + ".MiXeD1/notes.txt", none, "the user's notes", false},
        {"frames/.partial." + gone + ".NoPng1/frame_000001.png", none, "the user's text", false},
    };
    for (const Entry& e : entries) {
        fs::create_directories((dir_ / e.path).parent_path());
        if (e.holds[0] == '=')
            fs::create_hard_link(dir_ / (e.holds + 1), dir_ / e.path);
        else
            std::ofstream(dir_ / e.path, std::ios::binary) << e.mark << e.holds;
    }
    fs::create_hard_link(dir_ / (".v.mp4.partial." + gone + ".HaRd11"), dir_ / "kept-elsewhere.mp4");
    // A writer's lock, held by another process (as a run in another PID namespace holds it).
    int toWriter[2], fromWriter[2];
    ASSERT_EQ(::pipe(toWriter), 0);
    ASSERT_EQ(::pipe(fromWriter), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int file = ::open((dir_ / (".v.mp4.partial." + gone + ".wR1tEr")).c_str(), O_RDWR);
        const int folder = ::open((frames_ / (".partial." + gone + ".wR1tEr")).c_str(), O_RDONLY | O_DIRECTORY);
        const bool locked = ::flock(file, LOCK_EX) == 0 && ::flock(folder, LOCK_EX) == 0;
        char c = locked ? 'y' : 'n';
        if (::write(fromWriter[1], &c, 1) != 1) ::_exit(2);
        while (::read(toWriter[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(fromWriter[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    hostio::noteInputs({(dir_ / (".v.mp4.partial." + gone + ".InPuT1")).string(),
                        (frames_ / (".partial." + gone + ".InPuT2") / "frame_000001.png").string()});
    const std::string said = saidWhile([&] { beginAndDiscard(); }, dir_ / "said.txt");
    hostio::noteInputs({});
    ASSERT_EQ(::write(toWriter[1], "x", 1), 1);
    ::waitpid(writer, nullptr, 0);
    for (int fd : {toWriter[0], toWriter[1], fromWriter[0], fromWriter[1]}) ::close(fd);
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir_ / e.path), !e.removed) << e.path;
    for (const char* folder : {".aB3xY9", ".LiNkEd"})
        EXPECT_FALSE(fs::exists(frames_ / (".partial." + gone + folder))) << folder;
    EXPECT_EQ(readFile(dir_ / "v.mp4"), "old video");
    EXPECT_EQ(readFile(frames_ / "frame_000002.png"), "old frame_000002.png");
    EXPECT_EQ(readFile(dir_ / "elsewhere/six.png"), "six");
    const std::string top = dir_.string(), frames = frames_.string();  // as given to the outputs
    const std::vector<std::string> warnings = {
        top + "/.v.mp4.partial.2023.take02 has the name of a run's leftover but is no MP4 file: kept",
        top + "/.a.wav.partial." + gone + ".nOtEs1 has the name of a run's leftover but is no WAV file: kept",
        frames + "/.partial.2024.backup has the name of a run's leftover but holds other files: kept",
        frames + "/.partial." + gone + ".MiXeD1 has the name of a run's leftover but holds other files: kept",
        frames + "/.partial." + gone + ".NoPng1 has the name of a run's leftover but holds other files: kept",
    };
    for (const std::string& w : warnings)
        EXPECT_NE(said.find(std::string(program_invocation_short_name) + ": warning: " + w + "\n"), std::string::npos)
            << w << "\nsaid:\n"
            << said;
    EXPECT_EQ(programrun::lineCount(said), static_cast<int>(warnings.size())) << said;
}

// As root: another user's file or folder of this program's naming stays, and nothing is said of
// it, whatever it holds (it is theirs, not an abandoned temporary of this run's user).
TEST_F(OutputCommitTest, AnotherUsersTemporaryStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    makeOldOutputs();
    const fs::path theirs = dir_ / ".v.mp4.partial.12345.aB3xY9", folder = frames_ / ".partial.12345.aB3xY9";
    std::ofstream(theirs) << "theirs";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "theirs";
    for (const fs::path& p : {theirs, folder}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    EXPECT_EQ(saidWhile([&] { beginAndDiscard(); }, dir_ / "said.txt"), "");
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// A new output gets the mode the umask allows, and the umask is read without being changed (a
// thread that creates a file meanwhile gets the program's own): from /proc/self/status, or where
// that cannot be read, in a child process.
TEST_F(OutputCommitTest, TheUmaskIsReadWithoutChangingIt) {
    for (const bool procStatus : {true, false}) {
        SCOPED_TRACE(procStatus ? "from /proc" : "from a child process");
        const mode_t before = ::umask(027);
        gUmaskCalls = 0;
        gNoProcStatus = !procStatus;
        hostio::OutputFile out;
        std::string error;
        const bool begun = out.begin((dir_ / "new.mp4").string(), &error);
        const int calls = gUmaskCalls;
        gNoProcStatus = false;
        ::umask(before);
        ASSERT_TRUE(begun) << error;
        EXPECT_EQ(calls, 0);
        std::ofstream(out.path()) << "new";
        ASSERT_TRUE(out.commit(&error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "new.mp4").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        fs::remove(dir_ / "new.mp4");
    }
}

}  // namespace
