// What a replaced output keeps and where it is written: the file it replaces passes on its mode
// (never setuid, setgid or sticky), its owner (as root) and its extended attributes, an ACL among
// them; a link is followed and stays, for a file and for a frame of a folder alike, and a dangling
// one gets its file; an output of mode 0200 is written; a file mounted over another is refused
// before any work; a target that has become an input is not replaced; a commit works in the folder
// begin checked, for a file and for frames, whatever the path names by then; a folder sync that fails
// after the renames is an error; two runs of one output commit one after the other; and a file
// system without hard links (a real vfat image, where the machine can mount one) replaces files
// all the same, and one without locks commits unlocked, leaving no lock file; no run that ends
// leaves a lock file, whoever made it, on FAT and exFAT cards through FUSE as elsewhere.
//
// Moments are made exact, not raced for: this program defines rename() and renameat() (the
// commit's calls bind to them), which, once armed, says on a pipe that the commit is inside its renames and waits to be
// let on; and the other run is seen waiting for the commit lock in /proc (its system call), not timed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "OutputFile.h"
#include "address_checker.h"
#include "card_mounts.h"
#include "descriptor_limit.h"
#include "program_run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

int gPauseAtRename[2] = {-1, -1};  // armed: says 'r' on [1] at the first rename, waits for a byte on [0]
int gSyncFails = 0;                // fsync of a folder fails with this error (0: never)
int gFolderSyncs = 0;              // fsync calls on folders that went through
bool gNoLocks = false;             // flock fails as on a file system without locks (ENOLCK)
int gLockFileFails = 0;            // opening a lock file (".partial.lock") fails with this error (0: never)

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace {

void pauseIfArmed() {
    if (gPauseAtRename[1] < 0) return;
    char c = 'r';
    if (::write(gPauseAtRename[1], &c, 1) != 1) ::_exit(5);
    while (::read(gPauseAtRename[0], &c, 1) < 0 && errno == EINTR) {
    }
    gPauseAtRename[1] = -1;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    pauseIfArmed();
    return fn(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
    pauseIfArmed();
    return fn(fromDir, from, toDir, to);
}

extern "C" int fsync(int fd) {
    static const auto fn = real<int (*)(int)>("fsync");
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (gSyncFails != 0 && folder) {
        errno = gSyncFails;
        return -1;
    }
    const int r = fn(fd);
    if (r == 0 && folder) ++gFolderSyncs;
    return r;
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static const auto fn = real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const size_t length = std::strlen(path), tail = std::strlen(".partial.lock");
    if (gLockFileFails != 0 && length >= tail && std::strcmp(path + length - tail, ".partial.lock") == 0) {
        errno = gLockFileFails;
        return -1;
    }
    return fn(dir, path, flags, mode);
}

extern "C" int flock(int fd, int operation) {
    static const auto fn = real<int (*)(int, int)>("flock");
    if (gNoLocks) {
        errno = ENOLCK;
        return -1;
    }
    return fn(fd, operation);
}

namespace {

using cards::inChild;
using cards::mountCard;
using cards::withOwnMounts;
using programrun::readFile;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Begins `target`, writes `bytes` into it and commits: the error, or "" when committed.
std::string replaceWith(const fs::path& target, const std::string& bytes) {
    hostio::OutputFile out;
    std::string error;
    if (!out.begin(target.string(), &error)) return error;
    write(out.path(), bytes);
    return out.commit(&error) ? std::string() : error;
}

class OutputReplaceTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch::makeDir("replace"); }
    void TearDown() override {
        ::umount2((dir_ / "vfat").c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(OutputReplaceTest, TheModeIsPassedOnWithoutSetuidSetgidOrSticky) {
    struct Row {
        mode_t old;
        mode_t kept;
    };
    // 0200: the output is written (synced through the descriptor that wrote it, not reopened).
    for (const Row r : {Row{06755, 0755}, Row{07777, 0777}, Row{01644, 0644}, Row{0600, 0600}, Row{0200, 0200}}) {
        SCOPED_TRACE(std::to_string(r.old));
        const fs::path target = dir_ / "m.png";
        write(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), r.old), 0);
        ASSERT_EQ(replaceWith(target, "new"), "");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.kept);
        ::chmod(target.c_str(), 0600);
        EXPECT_EQ(readFile(target), "new");
    }
}

// As a user who may not read the output (mode 0200, a user other than root, who may read anything):
// the new bytes are synced through the descriptor that wrote them, so the output is written.
TEST_F(OutputReplaceTest, AnOutputTheUserMayNotReadIsWritten) {
    const fs::path target = dir_ / "w.png";
    write(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0200), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    const int status = inChild([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
        if (::access(dir_.c_str(), W_OK | X_OK) != 0) return 77;  // the scratch folder is out of reach
        return replaceWith(target, "new").empty() ? 0 : 1;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no other user can reach the scratch folder";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod(target.c_str(), 0600);
    EXPECT_EQ(readFile(target), "new");
}

TEST_F(OutputReplaceTest, OwnerAndExtendedAttributesStay) {
    const fs::path target = dir_ / "owned.png";
    write(target, "old");
    const char comment[] = "shot on the ridge";
    if (::setxattr(target.c_str(), "user.comment", comment, sizeof comment - 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    // An ACL as the kernel stores it (version 2, then tag, permissions, id per entry): the owner
    // rw, user 65534 r, the group r, the mask r, others nothing.
    const uint8_t acl[] = {2,    0, 0, 0,                           //
                           1,    0, 6, 0, 0xff, 0xff, 0xff, 0xff,   // USER_OBJ rw
                           2,    0, 4, 0, 0xfe, 0xff, 0,    0,      // USER 65534 r
                           4,    0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // GROUP_OBJ r
                           0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // MASK r
                           0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // OTHER none
    const bool withAcl = ::setxattr(target.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(replaceWith(target, "new"), "");
    EXPECT_EQ(readFile(target), "new");
    char got[64] = {};
    EXPECT_EQ(::getxattr(target.c_str(), "user.comment", got, sizeof got), static_cast<ssize_t>(sizeof comment - 1));
    EXPECT_STREQ(got, comment);
    if (withAcl) {
        uint8_t gotAcl[64] = {};
        ASSERT_EQ(::getxattr(target.c_str(), "system.posix_acl_access", gotAcl, sizeof gotAcl),
                  static_cast<ssize_t>(sizeof acl));
        EXPECT_EQ(std::memcmp(gotAcl, acl, sizeof acl), 0);
    }
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);  // the user is not locked out of their file
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// One rule for every output: a link is followed and stays; a dangling link's file is made where it
// points. The same for a frame of a folder of outputs.
TEST_F(OutputReplaceTest, ALinkIsFollowedAndStaysForFilesAndFrames) {
    fs::create_directories(dir_ / "w");
    fs::create_directories(dir_ / "else");
    fs::create_directories(dir_ / "fr");
    write(dir_ / "else/there.png", "old");
    fs::create_symlink("../else/missing.png", dir_ / "w/dangling.png");
    fs::create_symlink("../else/there.png", dir_ / "w/there.png");
    ASSERT_EQ(replaceWith(dir_ / "w/dangling.png", "new d"), "");
    ASSERT_EQ(replaceWith(dir_ / "w/there.png", "new t"), "");
    fs::create_symlink("../else/frame0.png", dir_ / "fr/f0.png");
    write(dir_ / "else/frame1.png", "old frame");
    fs::create_symlink("../else/frame1.png", dir_ / "fr/f1.png");
    hostio::OutputFolder frames;
    std::string error;
    ASSERT_TRUE(frames.begin((dir_ / "fr").string(), &error)) << error;
    write(frames.stage("f0.png"), "new f0");
    write(frames.stage("f1.png"), "new f1");
    ASSERT_TRUE(frames.commit(&error)) << error;
    for (const char* link : {"w/dangling.png", "w/there.png", "fr/f0.png", "fr/f1.png"}) {
        EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
    }
    EXPECT_EQ(readFile(dir_ / "else/missing.png"), "new d");
    EXPECT_EQ(readFile(dir_ / "else/there.png"), "new t");
    EXPECT_EQ(readFile(dir_ / "else/frame0.png"), "new f0");
    EXPECT_EQ(readFile(dir_ / "else/frame1.png"), "new f1");
}

// The target is compared with the run's inputs just before the commit: one that has become an
// input meanwhile (a name moved over it) is not replaced.
TEST_F(OutputReplaceTest, ATargetThatBecameAnInputIsNotReplaced) {
    write(dir_ / "in.mp4", "recording");
    write(dir_ / "out.mp4", "old");
    hostio::noteInputs({(dir_ / "in.mp4").string()});
    hostio::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.begin((dir_ / "out.mp4").string(), &error)) << error;
    write(out.path(), "new");
    fs::remove(dir_ / "out.mp4");
    fs::create_hard_link(dir_ / "in.mp4", dir_ / "out.mp4");
    EXPECT_FALSE(out.commit(&error));
    hostio::noteInputs({});
    EXPECT_NE(error.find("inputs of the run"), std::string::npos) << error;
    EXPECT_EQ(readFile(dir_ / "in.mp4"), "recording");
}

// The commit renames in the folder begin checked, whatever its path names by then: a folder moved
// away during the run (and another made at its path) gets the output, the new one nothing.
TEST_F(OutputReplaceTest, TheCommitWorksInTheFolderItChecked) {
    fs::create_directories(dir_ / "a");
    write(dir_ / "a/out.png", "old");
    hostio::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.begin((dir_ / "a/out.png").string(), &error)) << error;
    write(out.path(), "new");
    fs::rename(dir_ / "a", dir_ / "moved");
    fs::create_directories(dir_ / "a");
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_EQ(readFile(dir_ / "moved/out.png"), "new");
    EXPECT_TRUE(fs::is_empty(dir_ / "a"));
}

// The same for a folder of frames: the folder moved away, or swapped for a link to another folder,
// during the run. The frames land in the folder begin checked, a frame that was a link there is
// followed from there, and a run that fails takes its temporary folder out of that folder too.
TEST_F(OutputReplaceTest, FramesCommitInTheFolderItChecked) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped for a link" : "moved away");
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "fr");
        fs::create_directories(dir_ / "else");
        fs::create_directories(dir_ / "decoy");
        write(dir_ / "fr/f0.png", "old f0");
        write(dir_ / "else/frame2.png", "old f2");
        fs::create_symlink("../else/frame2.png", dir_ / "fr/f2.png");
        hostio::OutputFolder frames, failed;
        std::string error;
        ASSERT_TRUE(frames.begin((dir_ / "fr").string(), &error)) << error;
        ASSERT_TRUE(failed.begin((dir_ / "fr").string(), &error)) << error;
        for (const char* name : {"f0.png", "f1.png", "f2.png"}) write(frames.stage(name), std::string("new ") + name);
        write(failed.stage("f0.png"), "never");
        fs::rename(dir_ / "fr", dir_ / "moved");
        if (swapped)
            fs::create_directory_symlink(dir_ / "decoy", dir_ / "fr");
        else
            fs::create_directories(dir_ / "fr");
        ASSERT_TRUE(frames.commit(&error)) << error;
        failed.discard();
        EXPECT_EQ(readFile(dir_ / "moved/f0.png"), "new f0.png");
        EXPECT_EQ(readFile(dir_ / "moved/f1.png"), "new f1.png");
        EXPECT_EQ(readFile(dir_ / "else/frame2.png"), "new f2.png");
        EXPECT_TRUE(fs::is_symlink(dir_ / "moved/f2.png"));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_ / "moved")) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"f0.png", "f1.png", "f2.png"}));  // no temporary folder
        EXPECT_TRUE(fs::is_empty(dir_ / "fr"));
        EXPECT_TRUE(fs::is_empty(dir_ / "decoy"));
    }
}

TEST_F(OutputReplaceTest, AFolderSyncThatFailsAfterTheRenamesIsAnError) {
    write(dir_ / "out.png", "old");
    hostio::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.begin((dir_ / "out.png").string(), &error)) << error;
    write(out.path(), "new");
    gSyncFails = EIO;
    const bool committed = out.commit(&error);
    gSyncFails = 0;
    EXPECT_FALSE(committed);
    EXPECT_NE(error.find("cannot sync the folder " + fs::canonical(dir_).string()), std::string::npos) << error;
    EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
    EXPECT_EQ(readFile(dir_ / "out.png"), "new");  // in place, as the error says
}

// Whether thread or process `pid` waits in flock(2): the other run waiting for the commit lock.
bool waitingForLock(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_flock;
}

// Two runs of the same outputs (a file and a folder of frames): while the first is inside its
// renames, the second waits for it, and the end state is the second run's whole output, never
// frames of both.
TEST_F(OutputReplaceTest, TwoRunsOfOneOutputCommitOneAfterTheOther) {
    fs::create_directories(dir_ / "fr");
    for (int k = 0; k < 3; ++k) write(dir_ / "fr" / ("f" + std::to_string(k) + ".png"), "old");
    auto run = [&](const std::string& who, int pause[2], int ready, int go) {
        hostio::OutputFile file;
        hostio::OutputFolder frames;
        std::string error;
        if (!file.begin((dir_ / "v.png").string(), &error) || !frames.begin((dir_ / "fr").string(), &error)) return 3;
        write(file.path(), who);
        for (int k = 0; k < 3; ++k) write(frames.stage("f" + std::to_string(k) + ".png"), who);
        if (ready >= 0) {
            char c = 'b';
            if (::write(ready, &c, 1) != 1) return 4;
            while (::read(go, &c, 1) < 0 && errno == EINTR) {
            }
        }
        if (pause) {
            gPauseAtRename[0] = pause[0];
            gPauseAtRename[1] = pause[1];
        }
        hostio::OutputGroup group;
        group.add(file);
        group.add(frames);
        return group.commit(&error) ? 0 : 6;
    };
    int toA[2], fromA[2], toB[2], fromB[2];
    for (int* p : {toA, fromA, toB, fromB}) ASSERT_EQ(::pipe(p), 0);
    const pid_t b = ::fork();
    if (b == 0) ::_exit(run("B", nullptr, fromB[1], toB[0]));
    char c;
    ASSERT_EQ(::read(fromB[0], &c, 1), 1);  // B has its outputs ready
    const pid_t a = ::fork();
    if (a == 0) {
        int pause[2] = {toA[0], fromA[1]};
        ::_exit(run("A", pause, -1, -1));
    }
    ASSERT_EQ(::read(fromA[0], &c, 1), 1);                                            // A is inside its renames
    ASSERT_EQ(::write(toB[1], "g", 1), 1);                                            // B commits now
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
    while (!waitingForLock(b) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitingForLock(b));
    ASSERT_EQ(::write(toA[1], "g", 1), 1);
    int statusA = 0, statusB = 0;
    ::waitpid(a, &statusA, 0);
    ::waitpid(b, &statusB, 0);
    for (int* p : {toA, fromA, toB, fromB})
        for (int k : {0, 1}) ::close(p[k]);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << statusA;
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << statusB;
    EXPECT_EQ(readFile(dir_ / "v.png"), "B");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(readFile(dir_ / "fr" / ("f" + std::to_string(k) + ".png")), "B") << k;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// A single file bound over another (a container's -v f:f) cannot be renamed over: refused before
// any work, with the reason.
TEST_F(OutputReplaceTest, AFileMountedOverAnotherIsRefusedBeforeAnyWork) {
    write(dir_ / "host.png", "host");
    write(dir_ / "mnt.png", "under");
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            if (::mount((dir_ / "host.png").c_str(), (dir_ / "mnt.png").c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 77;
            const std::string why = hostio::refuseOutput((dir_ / "mnt.png").string(), {});
            hostio::OutputFile out;
            std::string error;
            const bool begun = out.begin((dir_ / "mnt.png").string(), &error);
            const bool said =
                why.find("mount point") != std::string::npos && error.find("mount point") != std::string::npos;
            return !begun && said ? 0 : 1;
        },
        &status);
    if (!ran) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir_ / "host.png"), "host");
}

// A real vfat image (no hard links): a file and frames are replaced, no second name is left, and a
// group that fails after a file was replaced says that its old bytes could not be kept.
TEST_F(OutputReplaceTest, AFileSystemWithoutHardLinksReplacesFiles) {
    const fs::path image = dir_ / "card.img", mountPoint = dir_ / "vfat";
    fs::create_directories(mountPoint);
    if (::geteuid() != 0 || std::system(("mkfs.vfat -C " + image.string() + " 4096 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot make a vfat image here (needs root and mkfs.vfat)";
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            // The kernel's own vfat where it has one, else the user-space driver (fusefat): both keep
            // FAT's rules, no hard links among them.
            const std::string paths = image.string() + " " + mountPoint.string();
            cards::Unmount unmount;
            if (std::system(("mount -o loop " + paths + " 2>/dev/null").c_str()) == 0) {
            } else if (std::system(("fusefat -o rw+ " + paths + " >/dev/null 2>&1").c_str()) == 0) {
                unmount.how = "fusermount -u " + mountPoint.string();
            } else {
                return 77;
            }
            write(mountPoint / "v.png", "old");
            fs::create_directories(mountPoint / "fr");
            write(mountPoint / "fr/f0.png", "old");
            if (!replaceWith(mountPoint / "v.png", "new").empty() || readFile(mountPoint / "v.png") != "new") return 1;
            hostio::OutputFile file;
            hostio::OutputFolder frames;
            std::string error;
            if (!file.begin((mountPoint / "v.png").string(), &error) ||
                !frames.begin((mountPoint / "fr").string(), &error))
                return 2;
            write(file.path(), "newer");
            write(frames.stage("f0.png"), "new");
            if (!frames.commit(&error) || readFile(mountPoint / "fr/f0.png") != "new") return 3;
            // A group whose second output cannot be put in place: the file replaced first keeps
            // the new bytes, and the error says so.
            fs::create_directories(mountPoint / "blocked.png");
            hostio::OutputFile blocked;
            if (!blocked.begin((mountPoint / "x.png").string(), &error)) return 4;
            write(blocked.path(), "x");
            fs::rename(mountPoint / "blocked.png", mountPoint / "x.png");
            hostio::OutputGroup group;
            group.add(file);
            group.add(blocked);
            if (group.commit(&error)) return 5;
            if (error.find("keeps no second name") == std::string::npos) return 6;
            for (const auto& e : fs::recursive_directory_iterator(mountPoint))
                if (e.path().filename().string()[0] == '.') return 7;
            return 0;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount a vfat image here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A FAT card through fusefat, mounted for every user (as a desktop mounts one for its user, or
// root for all): every file seems root's, and the driver refuses any second name, of another
// user's file as of one's own. Written by another user, a file and a frame are replaced as on any
// card without hard links, not refused for protected hard links.
TEST_F(OutputReplaceTest, AnotherUsersCardThroughFuseReplacesFilesAsAnyCard) {
    const fs::path image = dir_ / "card.img", card = dir_ / "vfat";
    fs::create_directories(card);
    fs::permissions(dir_, fs::perms(0755));
    if (::geteuid() != 0 || std::system(("mkfs.vfat -C " + image.string() + " 4096 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot make a vfat image here (needs root and mkfs.vfat)";
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            if (std::system(
                    ("fusefat -o rw+,allow_other,umask=0 " + image.string() + " " + card.string() + " >/dev/null 2>&1")
                        .c_str()) != 0)
                return 77;
            cards::Unmount unmount{"fusermount -u " + card.string()};
            write(card / "v.png", "old");
            fs::create_directories(card / "fr");
            write(card / "fr/f0.png", "old");
            const int user = inChild([&] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
                hostio::OutputFile file;
                hostio::OutputFolder frames;
                std::string error;
                if (!file.begin((card / "v.png").string(), &error) || !frames.begin((card / "fr").string(), &error)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
                write(file.path(), "new");
                write(frames.stage("f0.png"), "new");
                hostio::OutputGroup group;
                group.add(file);
                group.add(frames);
                if (!group.commit(&error)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 2;
                }
                return 0;
            });
            if (!WIFEXITED(user) || WEXITSTATUS(user) != 0) return WIFEXITED(user) ? 10 + WEXITSTATUS(user) : 9;
            if (readFile(card / "v.png") != "new" || readFile(card / "fr/f0.png") != "new") return 3;
            for (const auto& e : fs::recursive_directory_iterator(card))
                if (e.path().filename().string()[0] == '.') return 4;
            return 0;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount a vfat image through fusefat here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

// Starts a run in a child, as nobody or as root: it writes `bytes` into D/`name` and, with
// `frames`, into the folder of frames D/fr, and commits them together; with `pause`, it stops
// inside its renames (as gPauseAtRename says). Its exit is 0 once committed.
pid_t startRun(const fs::path& d, const std::string& name, const std::string& bytes, bool nobody, bool frames,
               int* pause) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    hostio::installSignalCleanup();
    hostio::OutputFile file;
    hostio::OutputFolder folder;
    std::string error;
    if (!file.begin((d / name).string(), &error) || (frames && !folder.begin((d / "fr").string(), &error))) {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::_exit(2);
    }
    write(file.path(), bytes);
    if (frames) write(folder.stage("f0.png"), bytes);
    if (pause) {
        gPauseAtRename[0] = pause[0];
        gPauseAtRename[1] = pause[1];
    }
    hostio::OutputGroup group;
    group.add(file);
    if (frames) group.add(folder);
    if (!group.commit(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::_exit(3);
    }
    ::_exit(0);
}

// Writes "<row>: left <path>" into `wrong` for each entry under `d` whose name starts with a dot:
// what a run left beside its outputs. (A file removed while open is only hidden by the FUSE
// library until its last close reaches the driver, which comes a moment after the run has ended.)
void sayLeft(const fs::path& d, const std::string& row, std::ostream& wrong) {
    auto hidden = [&] {
        for (const auto& e : fs::recursive_directory_iterator(d))
            if (e.path().filename().string().rfind(".fuse_hidden", 0) == 0) return true;
        return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // a hang guard only
    while (hidden() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const auto& e : fs::recursive_directory_iterator(d))
        if (e.path().filename().string()[0] == '.') wrong << row << ": left " << e.path() << "\n";
}

// Waits for the run `pid` and writes into `wrong` when it did not end with `code` (a negative
// one: by that signal).
void sayEnded(const std::string& row, pid_t pid, int code, std::ostream& wrong) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!(code >= 0 ? WIFEXITED(st) && WEXITSTATUS(st) == code : WIFSIGNALED(st) && WTERMSIG(st) == -code))
        wrong << row << ": ended " << st << "\n";
}

// The pipes by which a run stopped inside its renames (gPauseAtRename) says so and is let on.
struct Pause {
    int to[2], from[2];
    int pause[2];
    Pause() {
        if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
        pause[0] = to[0];
        pause[1] = from[1];
    }
    ~Pause() {
        for (int* p : {to, from})
            for (int k : {0, 1}) ::close(p[k]);
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    bool inside() {
        char c;
        return ::read(from[0], &c, 1) == 1;
    }
    void go() {
        if (::write(to[1], "g", 1) != 1) std::abort();
    }
};

// No lock file is left behind by runs that end, normally or by a signal, whoever made the lock
// file and whoever lets go of it last, on a folder of the machine's own file system and on FAT
// and exFAT cards through FUSE (where every file seems root's): a run alone, as a user and as
// root; two runs of two users writing different files of one folder, the one that did not make
// the folder's lock file letting go last; two runs of one output, the second kept waiting until
// the first has committed; a run ended by SIGTERM inside its renames.
TEST_F(OutputReplaceTest, NoLockFileIsLeftByAnyRunOfAnyUserOnAnyCard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two users and mount cards";
    fs::permissions(dir_, fs::perms(0755));
    for (const std::string place : {"folder", "fusefat", "exfat"}) {
        int status = 0;
        const bool ran = withOwnMounts(
            [&] {
                cards::Unmount unmount;
                fs::path d = dir_ / "D";
                if (place != "folder") {
                    unmount.how = mountCard(place, dir_ / (place + ".img"), dir_ / place);
                    if (unmount.how.empty()) return 77;
                    d = dir_ / place / "D";
                }
                std::ofstream wrong(dir_ / ("wrong-" + place + ".txt"));
                auto fresh = [&] {
                    fs::remove_all(d);
                    fs::create_directories(d / "fr");
                    std::error_code ignored;  // a FAT card keeps no modes: every user may write there
                    fs::permissions(d, fs::perms::all, ignored);
                    fs::permissions(d / "fr", fs::perms::all, ignored);
                };
                auto left = [&](const std::string& row) { sayLeft(d, row, wrong); };
                auto ended = [&](const std::string& row, pid_t pid, int code) { sayEnded(row, pid, code, wrong); };
                for (const bool nobody : {true, false}) {
                    const std::string row = nobody ? "alone as nobody" : "alone as root";
                    fresh();
                    ended(row, startRun(d, "v.png", "new", nobody, true, nullptr), 0);
                    if (readFile(d / "v.png") != "new" || readFile(d / "fr/f0.png") != "new")
                        wrong << row << ": not written\n";
                    left(row);
                }
                {
                    const std::string row = "two users, other files";
                    fresh();
                    Pause a, b;
                    const pid_t ra = startRun(d, "v.png", "A", false, false, a.pause);
                    if (!a.inside()) wrong << row << ": A never committed\n";
                    const pid_t rb = startRun(d, "w.png", "B", true, false, b.pause);
                    if (!b.inside()) wrong << row << ": B never committed\n";
                    a.go();
                    ended(row, ra, 0);
                    b.go();
                    ended(row, rb, 0);
                    if (readFile(d / "v.png") != "A" || readFile(d / "w.png") != "B") wrong << row << ": not written\n";
                    left(row);
                }
                {
                    const std::string row = "two users, one output";
                    fresh();
                    Pause a;
                    const pid_t ra = startRun(d, "v.png", "A", false, true, a.pause);
                    if (!a.inside()) wrong << row << ": A never committed\n";
                    const pid_t rb = startRun(d, "v.png", "B", true, true, nullptr);
                    const auto giveUp =
                        std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
                    while (!waitingForLock(rb) && std::chrono::steady_clock::now() < giveUp)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (!waitingForLock(rb)) wrong << row << ": B did not wait for A\n";
                    a.go();
                    ended(row, ra, 0);
                    ended(row, rb, 0);
                    if (readFile(d / "v.png") != "B" || readFile(d / "fr/f0.png") != "B") wrong << row << ": not B's\n";
                    left(row);
                }
                {
                    const std::string row = "ended by SIGTERM";
                    fresh();
                    Pause a;
                    const pid_t ra = startRun(d, "v.png", "A", true, true, a.pause);
                    if (!a.inside()) wrong << row << ": never committed\n";
                    ::kill(ra, SIGTERM);
                    a.go();
                    ended(row, ra, -SIGTERM);
                    left(row);
                }
                return 0;
            },
            &status);
        if (!ran) {
            std::printf("cannot mount a %s card here: skipped\n", place.c_str());
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << place << ": " << status;
        EXPECT_EQ(readFile(dir_ / ("wrong-" + place + ".txt")), "") << place;
    }
}

// On an exFAT card through exfat-fuse, which folds accented letters as it folds the others: a run
// of "É.png" inside its commit holds the lock of that name, and a run of "é.png", the same file on
// the card, waits for it (with lock files of their own, the second run went on, let go of its lock
// file, which was the first run's too, and the driver died), then writes the file after it.
TEST_F(OutputReplaceTest, TwoSpellingsOfOneNameOnAnExfatCardCommitOneAfterTheOther) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a card";
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            cards::Unmount unmount{mountCard("exfat", dir_ / "exfat.img", dir_ / "exfat")};
            if (unmount.how.empty()) return 77;
            const fs::path d = dir_ / "exfat";
            int to[2], from[2];
            if (::pipe(to) != 0 || ::pipe(from) != 0) return 2;
            int pause[2] = {to[0], from[1]};
            const pid_t a = startRun(d, "\u00c9.png", "A", false, false, pause);
            char c;
            if (::read(from[0], &c, 1) != 1) return 3;  // A is inside its renames
            const pid_t b = startRun(d, "\u00e9.png", "B", false, false, nullptr);
            int statusB = 0;
            bool waited = false, endedB = false;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
            while (!waited && !endedB && std::chrono::steady_clock::now() < giveUp) {
                waited = waitingForLock(b);
                endedB = ::waitpid(b, &statusB, WNOHANG) == b;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (::write(to[1], "g", 1) != 1) return 4;
            int statusA = 0;
            ::waitpid(a, &statusA, 0);
            if (!endedB) ::waitpid(b, &statusB, 0);
            std::ofstream wrong(dir_ / "wrong.txt");
            if (!waited) wrong << "the run of \u00e9.png did not wait for the run of \u00c9.png\n";
            if (!WIFEXITED(statusA) || WEXITSTATUS(statusA) != 0) wrong << "A ended " << statusA << "\n";
            if (!WIFEXITED(statusB) || WEXITSTATUS(statusB) != 0) wrong << "B ended " << statusB << "\n";
            if (readFile(d / "\u00c9.png") != "B") wrong << "the card holds " << readFile(d / "\u00c9.png") << "\n";
            for (const auto& e : fs::directory_iterator(d))
                if (e.path().filename().string()[0] == '.') wrong << "left " << e.path() << "\n";
            return 0;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount an exFAT image through exfat-fuse here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir_ / "wrong.txt"), "");
}

// Starts a run in a child: it writes `bytes` into each file of `files` and into the frame f0.png of
// each folder of `folders`, and commits them together; with `pause`, it stops inside its renames
// (as gPauseAtRename says). Its exit is 0 once committed.
pid_t startGroupRun(const std::vector<fs::path>& files, const std::vector<fs::path>& folders, const std::string& bytes,
                    int* pause) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    hostio::installSignalCleanup();
    std::vector<hostio::OutputFile> outFiles(files.size());
    std::vector<hostio::OutputFolder> outFolders(folders.size());
    hostio::OutputGroup group;
    std::string error;
    for (size_t k = 0; k < files.size(); ++k) {
        if (!outFiles[k].begin(files[k].string(), &error)) break;
        write(outFiles[k].path(), bytes);
        group.add(outFiles[k]);
    }
    for (size_t k = 0; error.empty() && k < folders.size(); ++k) {
        if (!outFolders[k].begin(folders[k].string(), &error)) break;
        write(outFolders[k].stage("f0.png"), bytes);
        group.add(outFolders[k]);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::_exit(2);
    }
    if (pause) {
        gPauseAtRename[0] = pause[0];
        gPauseAtRename[1] = pause[1];
    }
    if (!group.commit(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::_exit(3);
    }
    ::_exit(0);
}

// On a card whose driver gives each spelling of a name a node of its own (fusefat, exfat-fuse), one
// folder spelt two ways is one folder to the locks and the temporaries: a run whose outputs reach it
// by both spellings commits and leaves the driver well (exfat-fuse died where the run's lock file
// was open through one spelling and removed through the other); a second run of a file, or of a
// folder of frames, through the other spelling waits for the first one's commit and then writes
// after it (it went on, and removed the first one's live temporary); and the next run of a name
// removes what a killed run of that name spelt otherwise left.
TEST_F(OutputReplaceTest, OneFolderSpeltTwoWaysOnACardIsOneFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount cards";
    int mounted = 0;
    for (const std::string card : {"fusefat", "exfat"}) {
        int status = 0;
        const bool ran = withOwnMounts(
            [&] {
                cards::Unmount unmount{mountCard(card, dir_ / (card + ".img"), dir_ / card)};
                if (unmount.how.empty()) return 77;
                const fs::path m = dir_ / card;
                std::ofstream wrong(dir_ / ("wrong-" + card + ".txt"));
                auto fresh = [&] {
                    fs::remove_all(m / "cf");
                    fs::create_directories(m / "cf/fr");
                };
                auto alive = [&](const std::string& row) {
                    std::error_code ec;
                    fs::directory_iterator(m / "cf", ec);
                    if (ec) wrong << row << ": the card cannot be read any more (" << ec.message() << ")\n";
                    return !ec;
                };
                auto holds = [&](const std::string& row, const char* file, const char* bytes) {
                    if (readFile(m / file) != bytes)
                        wrong << row << ": " << file << " holds " << readFile(m / file) << "\n";
                };
                struct Row {
                    const char* what;
                    std::vector<const char*> files, folders;
                };
                const Row alone[] = {
                    {"a file through each spelling", {"CF/v.png", "cf/w.png"}, {}},
                    {"frames in one spelling, a file in the other", {"CF/x.png"}, {"cf"}},
                };
                auto paths = [&](const std::vector<const char*>& names) {
                    std::vector<fs::path> out;
                    for (const char* n : names) out.push_back(m / n);
                    return out;
                };
                for (const Row& r : alone) {
                    fresh();
                    sayEnded(r.what, startGroupRun(paths(r.files), paths(r.folders), "new", nullptr), 0, wrong);
                    if (!alive(r.what)) return 0;
                    for (const char* f : r.files) holds(r.what, f, "new");
                    for (const char* f : r.folders) holds(r.what, (std::string(f) + "/f0.png").c_str(), "new");
                    sayLeft(m, r.what, wrong);
                }
                const Row twice[] = {
                    {"a file", {"cf/z.png", "CF/z.png"}, {}},
                    {"a folder of frames", {}, {"cf/fr", "CF/FR"}},
                };
                for (const Row& r : twice) {
                    fresh();
                    auto run = [&](size_t k, const char* bytes, int* pause) {
                        return r.files.empty() ? startGroupRun({}, {m / r.folders[k]}, bytes, pause)
                                               : startGroupRun({m / r.files[k]}, {}, bytes, pause);
                    };
                    Pause a;
                    const pid_t ra = run(0, "A", a.pause);
                    if (!a.inside()) wrong << r.what << ": the first run never committed\n";
                    const pid_t rb = run(1, "B", nullptr);
                    int statusB = 0;
                    bool waited = false, endedB = false;
                    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
                    while (!waited && !endedB && std::chrono::steady_clock::now() < giveUp) {
                        waited = waitingForLock(rb);
                        endedB = ::waitpid(rb, &statusB, WNOHANG) == rb;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (!waited) wrong << r.what << ": the run through the other spelling did not wait\n";
                    a.go();
                    sayEnded(r.what, ra, 0, wrong);
                    if (!endedB) ::waitpid(rb, &statusB, 0);
                    if (!WIFEXITED(statusB) || WEXITSTATUS(statusB) != 0)
                        wrong << r.what << ": B ended " << statusB << "\n";
                    if (!alive(r.what)) return 0;
                    holds(r.what, r.files.empty() ? "cf/fr/f0.png" : "cf/z.png", "B");
                    sayLeft(m, r.what, wrong);
                }
                {
                    const std::string row = "a killed run's temporary of the name spelt otherwise";
                    fresh();
                    write(m / "CF/.V.PNG.partial.99999.abcdef", "\x89PNG\r\n\x1a\n");
                    hostio::OutputFile out;
                    std::string error;
                    if (!out.begin((m / "cf/v.png").string(), &error)) wrong << row << ": " << error << "\n";
                    out.discard();
                    sayLeft(m, row, wrong);
                }
                return 0;
            },
            &status);
        if (!ran) {
            std::printf("cannot mount a %s card here: skipped\n", card.c_str());
            continue;
        }
        ++mounted;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << card << ": " << status;
        EXPECT_EQ(readFile(dir_ / ("wrong-" + card + ".txt")), "") << card;
    }
    if (mounted == 0) GTEST_SKIP() << "cannot mount a FAT or exFAT card through FUSE here";
}

// Runs `body` as withOwnMounts does, with /proc hidden (an empty file system over it), as in a
// minimal container.
bool withoutProc(const std::function<int()>& body, int* status) {
    return withOwnMounts(
        [&] {
            if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 77;
            return body();
        },
        status);
}

// Where a frame's name is a link, the frame goes where the link points and the link stays, also
// where there is no /proc to resolve the link through: a relative link, a link to a link, and a
// dangling one whose file is made where it points.
TEST_F(OutputReplaceTest, AFrameThatIsALinkIsFollowedWithoutProc) {
    fs::create_directories(dir_ / "fr");
    fs::create_directories(dir_ / "else");
    write(dir_ / "else/one.png", "old one");
    fs::create_symlink("../else/one.png", dir_ / "fr/f1.png");
    fs::create_symlink("f1.png", dir_ / "fr/f2.png");  // through f1.png to else/one.png
    fs::create_symlink(dir_ / "else/three.png", dir_ / "fr/f3.png");
    int status = 0;
    const bool ran = withoutProc(
        [&] {
            if (::access("/proc/self/fd", F_OK) == 0) return 77;
            hostio::OutputFolder frames;
            std::string error;
            if (!frames.begin((dir_ / "fr").string(), &error)) return 2;
            write(frames.stage("f1.png"), "new one");
            write(frames.stage("f3.png"), "new three");
            if (!frames.commit(&error)) return 3;
            hostio::OutputFolder again;
            if (!again.begin((dir_ / "fr").string(), &error)) return 4;
            write(again.stage("f2.png"), "newer one");
            return again.commit(&error) ? 0 : 5;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot hide /proc here (needs root)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* link : {"f1.png", "f2.png", "f3.png"}) EXPECT_TRUE(fs::is_symlink(dir_ / "fr" / link)) << link;
    EXPECT_EQ(readFile(dir_ / "else/one.png"), "newer one");
    EXPECT_EQ(readFile(dir_ / "else/three.png"), "new three");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "fr"), fs::directory_iterator()), 3);
}

// A folder of frames made smaller by linking them into other folders: each folder the links lead
// into is held open once, however many frames lead there, so that 48 frames linked into one folder
// commit with a dozen descriptors to spare; links into 48 folders of their own cannot, and that
// commit fails leaving nothing it made, as does one with no descriptor to spare at all, and a run
// discarded then. (In a child with its limit of descriptors lowered, `ulimit -n`.)
TEST_F(OutputReplaceTest, FramesLinkedIntoAFolderShareOneDescriptorAndAFailureForWantOfThemLeavesNothing) {
    constexpr int kFrames = 48;
    struct Case {
        const char* what;
        bool ownFolders;  // each frame linked into a folder of its own, not all into one
        int spare;        // descriptors left above those open (-1: the run is discarded, none left)
        bool committed;
        bool signalled = false;  // ended by SIGTERM instead, with no descriptor to spare
    };
    const Case cases[] = {
        {"all into one folder", false, 12, true},
        {"each into a folder of its own", true, 12, false},
        {"no descriptor to spare", false, 0, false},
        {"discarded with no descriptor to spare", false, -1, false},
        {"ended by a signal with no descriptor to spare", false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (addresschecker::kOn && c.spare <= 0) continue;  // its runtime needs descriptors of its own
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "fr");
        for (int k = 0; k < kFrames; ++k) {
            const std::string name = "f" + std::to_string(k) + ".png";
            const fs::path to =
                c.ownFolders ? fs::path("../else") / std::to_string(k) / name : "../else" / fs::path(name);
            fs::create_directories(dir_ / "fr" / to.parent_path());
            fs::create_symlink(to, dir_ / "fr" / name);
        }
        const int status = inChild([&] {
            if (c.signalled) hostio::installSignalCleanup();
            hostio::OutputFolder frames;
            std::string error;
            if (!frames.begin((dir_ / "fr").string(), &error)) return 10;
            for (int k = 0; k < kFrames; ++k) write(frames.stage("f" + std::to_string(k) + ".png"), std::to_string(k));
            if (!descriptors::leaveSpare(std::max(c.spare, 0))) return 11;
            if (c.spare < 0) return 0;  // discarded as it goes
            if (c.signalled) ::raise(SIGTERM);
            const bool committed = frames.commit(&error);
            if (committed != c.committed) return 12;
            return committed || error.find("too many files open: the process may open ") != std::string::npos ? 0 : 13;
        });
        if (c.signalled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        // The links stay; the frames are where they lead, or nowhere; nothing else is left.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (!e.is_directory() || e.path().filename().string()[0] == '.')
                files.push_back(fs::relative(e.path(), dir_).string());
        EXPECT_EQ(files.size(), static_cast<size_t>(c.committed ? 2 * kFrames : kFrames));
        for (const std::string& f : files) EXPECT_EQ(f.find("/."), std::string::npos) << f;
        for (int k = 0; c.committed && k < kFrames; ++k)
            EXPECT_EQ(readFile(dir_ / "else" / ("f" + std::to_string(k) + ".png")), std::to_string(k));
    }
}

// The trial of descriptors before the work (refuseNames) takes what the commit holds open at once:
// under every limit (`ulimit -n`, as the descriptors left above those open) it lets the work begin
// exactly where the commit then goes through, and where it refuses, the commit fails too, every
// output as it was and nothing left, in words that name the limit: a folder of frames whose link
// leads into another folder, with two files of the run in a third. A commit of the two files alone
// (which has no trial) either fails so or goes through with its folder synced, never unsynced.
TEST_F(OutputReplaceTest, TheTrialOfDescriptorsBeforeTheWorkSaysWhereTheCommitGoesThrough) {
    enum : int { kRefused = 1, kCommitted = 2, kRefusalSaysLimit = 4, kErrorSaysLimit = 8, kSynced = 16 };
    auto runAt = [&](int spare, bool frames) {
        fs::remove_all(dir_);
        for (const char* d : {"fr", "else", "o"}) fs::create_directories(dir_ / d);
        write(dir_ / "fr/f0.png", "old f0");
        write(dir_ / "else/f1.png", "old f1");
        fs::create_symlink("../else/f1.png", dir_ / "fr/f1.png");
        write(dir_ / "o/v.png", "old v");
        write(dir_ / "o/a.png", "old a");
        return inChild([&] {
            hostio::OutputFile video, audio;
            hostio::OutputFolder folder;
            std::string error;
            if (!video.begin((dir_ / "o/v.png").string(), &error) ||
                !audio.begin((dir_ / "o/a.png").string(), &error) ||
                (frames && !folder.begin((dir_ / "fr").string(), &error)))
                return 100;
            write(video.path(), "new v");
            write(audio.path(), "new a");
            if (frames) {
                write(folder.stage("f0.png"), "new f0");
                write(folder.stage("f1.png"), "new f1");
            }
            if (!descriptors::leaveSpare(spare)) return 101;
            int outcome = 0;
            if (frames) {
                const std::string why = folder.refuseNames({"f0.png", "f1.png"}, {&video, &audio});
                if (!why.empty()) outcome |= kRefused;
                if (why.find("(ulimit -n)") != std::string::npos) outcome |= kRefusalSaysLimit;
            }
            hostio::OutputGroup group;
            group.add(audio);
            group.add(video);
            if (frames) group.add(folder);
            gFolderSyncs = 0;
            if (group.commit(&error)) outcome |= kCommitted;
            if (error.find("(ulimit -n)") != std::string::npos) outcome |= kErrorSaysLimit;
            if (gFolderSyncs > 0) outcome |= kSynced;
            return outcome;
        });
    };
    for (const bool frames : {true, false}) {
        bool refused = false, committed = false;
        for (int spare = 0; spare <= 16; ++spare) {
            SCOPED_TRACE((frames ? "with frames, " : "files alone, ") + std::to_string(spare) + " to spare");
            if (addresschecker::kOn && spare == 0) continue;  // its runtime needs descriptors of its own
            const int status = runAt(spare, frames);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 100) << status;
            const int outcome = WEXITSTATUS(status);
            const bool went = (outcome & kCommitted) != 0;
            refused |= (outcome & kRefused) != 0;
            committed |= went;
            if (frames) {
                EXPECT_EQ((outcome & kRefused) != 0, !went) << outcome;
                if (outcome & kRefused) {
                    EXPECT_TRUE(outcome & kRefusalSaysLimit) << outcome;
                }
            }
            if (went) {
                EXPECT_TRUE(outcome & kSynced) << outcome;
            } else {
                EXPECT_TRUE(outcome & kErrorSaysLimit) << outcome;
            }
            const char* was = went ? "new" : "old";
            EXPECT_EQ(readFile(dir_ / "o/v.png"), std::string(was) + " v");
            EXPECT_EQ(readFile(dir_ / "o/a.png"), std::string(was) + " a");
            EXPECT_EQ(readFile(dir_ / "fr/f0.png"), std::string(frames ? was : "old") + " f0");
            EXPECT_EQ(readFile(dir_ / "else/f1.png"), std::string(frames ? was : "old") + " f1");
            EXPECT_TRUE(fs::is_symlink(dir_ / "fr/f1.png"));
            for (const auto& e : fs::recursive_directory_iterator(dir_))
                EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
        }
        EXPECT_TRUE(committed);
        EXPECT_EQ(refused, frames);
    }
}

// A lock file that cannot be opened for want of descriptors or memory fails the commit, every
// output as it was and nothing left, in words that name what ran short (it went on unlocked, as
// if another run could not be writing the same outputs meanwhile); one that cannot be opened for
// another reason (a folder that takes no lock file) lets the commit go on unlocked, as before.
TEST_F(OutputReplaceTest, ALockFileRefusedForWantOfDescriptorsOrMemoryFailsTheCommit) {
    struct Row {
        int error;
        const char* says;  // "" where the commit goes through
    };
    const Row rows[] = {
        {EMFILE, ": too many files open: the process may open "},
        {ENFILE, ": too many files open in the system"},
        {ENOMEM, ": not enough memory"},
        {EACCES, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::strerror(r.error));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "fr");
        write(dir_ / "v.png", "old");
        write(dir_ / "fr/f0.png", "old");
        hostio::OutputFile file;
        hostio::OutputFolder frames;
        std::string error;
        ASSERT_TRUE(file.begin((dir_ / "v.png").string(), &error)) << error;
        ASSERT_TRUE(frames.begin((dir_ / "fr").string(), &error)) << error;
        write(file.path(), "new");
        write(frames.stage("f0.png"), "new");
        hostio::OutputGroup group;
        group.add(file);
        group.add(frames);
        gLockFileFails = r.error;
        const bool committed = group.commit(&error);
        gLockFileFails = 0;
        const bool goesOn = r.says[0] == '\0';
        EXPECT_EQ(committed, goesOn) << error;
        if (!goesOn) {
            // Whichever output's folder is locked first (the folders go by inode).
            EXPECT_TRUE(error.rfind("cannot write " + (dir_ / "v.png").string() + r.says, 0) == 0 ||
                        error.rfind("cannot write into the folder " + (dir_ / "fr").string() + r.says, 0) == 0)
                << error;
        }
        EXPECT_EQ(readFile(dir_ / "v.png"), goesOn ? "new" : "old");
        EXPECT_EQ(readFile(dir_ / "fr/f0.png"), goesOn ? "new" : "old");
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    }
}

// A frame's link changed during the run so that two outputs lead to one file by the commit, where
// the checks before the work saw two: the commit fails before it replaces anything, naming both,
// every output as it was, and leaves nothing. A link changed to lead elsewhere is followed.
TEST_F(OutputReplaceTest, ALinkChangedDuringTheRunSoThatTwoOutputsLeadToOneFileFailsTheCommit) {
    struct Row {
        const char* what;
        const char* link;  // f1.png's link, made during the run
        const char* with;  // the other output the error names; "" where the commit goes through
    };
    const Row rows[] = {
        {"to another frame", "f0.png", "fr/f0.png"},
        {"to another frame through a second link", "f2.png", "fr/f0.png"},
        {"to the file output", "../v.png", "v.png"},
        {"elsewhere", "../else/x.png", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "fr");
        fs::create_directories(dir_ / "else");
        write(dir_ / "fr/f0.png", "old f0");
        write(dir_ / "fr/f1.png", "old f1");
        write(dir_ / "v.png", "old v");
        fs::create_symlink("f0.png", dir_ / "fr/f2.png");
        hostio::OutputFile video;
        hostio::OutputFolder frames;
        std::string error;
        ASSERT_TRUE(video.begin((dir_ / "v.png").string(), &error)) << error;
        ASSERT_TRUE(frames.begin((dir_ / "fr").string(), &error)) << error;
        write(video.path(), "new v");
        write(frames.stage("f0.png"), "new f0");
        write(frames.stage("f1.png"), "new f1");
        fs::remove(dir_ / "fr/f1.png");
        fs::create_symlink(r.link, dir_ / "fr/f1.png");
        hostio::OutputGroup group;
        group.add(video);
        group.add(frames);
        const bool committed = group.commit(&error);
        if (r.with[0] == '\0') {
            EXPECT_TRUE(committed) << error;
            EXPECT_EQ(readFile(dir_ / "else/x.png"), "new f1");
            continue;
        }
        EXPECT_FALSE(committed);
        EXPECT_EQ(error, "cannot write " + (dir_ / "fr/f1.png").string() + ": it and " + (dir_ / r.with).string() +
                             " lead to one file now (a link was changed during the run), and one would be written "
                             "over the other");
        EXPECT_EQ(readFile(dir_ / "fr/f0.png"), "old f0");
        EXPECT_EQ(readFile(dir_ / "v.png"), "old v");
        EXPECT_EQ(fs::read_symlink(dir_ / "fr/f1.png"), r.link);
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    }
}

// The folder of a run's outputs moved (mv D D2) while the run writes: files written after the move
// still go into the folder begin checked (through its descriptor, where /proc gives one), and the
// run commits there; a run that fails there leaves nothing it made, the folder of frames it made
// among them. Without /proc a file cannot be opened by its old path after the move: the run fails,
// leaving nothing.
TEST_F(OutputReplaceTest, AMovedFolderGetsTheWholeRunOrNothingOfIt) {
    auto run = [&](bool fails) {
        fs::remove_all(dir_ / "D");
        fs::remove_all(dir_ / "D2");
        fs::create_directories(dir_ / "D");
        hostio::OutputFile video;
        hostio::OutputFolder frames;
        std::string error;
        if (!video.begin((dir_ / "D/o.mp4").string(), &error) || !frames.begin((dir_ / "D/fr").string(), &error))
            return 10;
        write(frames.stage("f0.png"), "f0");
        fs::rename(dir_ / "D", dir_ / "D2");
        const bool written = static_cast<bool>(std::ofstream(video.path()) << "video") &&
                             static_cast<bool>(std::ofstream(frames.stage("f1.png")) << "f1");
        if (fails || !written) {
            video.discard();
            frames.discard();
            return fs::is_empty(dir_ / "D2") && !fs::exists(dir_ / "D") ? (written ? 0 : 1) : 11;
        }
        hostio::OutputGroup group;
        group.add(video);
        group.add(frames);
        if (!group.commit(&error)) return 12;
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "D2"))
            names.push_back(fs::relative(e.path(), dir_ / "D2").string());
        std::sort(names.begin(), names.end());
        return names == std::vector<std::string>{"fr", "fr/f0.png", "fr/f1.png", "o.mp4"} &&
                       readFile(dir_ / "D2/o.mp4") == "video" && readFile(dir_ / "D2/fr/f1.png") == "f1"
                   ? 0
                   : 13;
    };
    EXPECT_EQ(run(false), 0);
    EXPECT_EQ(run(true), 0);
    int status = 0;
    if (!withoutProc([&] { return run(false); }, &status)) GTEST_SKIP() << "cannot hide /proc here (needs root)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;  // failed, nothing left
    ASSERT_TRUE(withoutProc([&] { return run(true); }, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// Before the work, a frame that could not be put in place at the commit is named with the reason:
// a folder at its name or where its link points, a link that leads to no folder, or round in a
// loop, a pipe at its name or where its link points (a frame is a file of its own), a link to a
// file on another file system or another mount of this one (no rename reaches it; /dev/null
// among them). A missing frame, a frame that is a file and a link within the file system, also
// through another link, are fine.
TEST_F(OutputReplaceTest, AFrameThatCannotBePutInPlaceIsSaidBeforeTheWork) {
    fs::create_directories(dir_ / "fr/folder.png");
    fs::create_directories(dir_ / "else");
    fs::create_directories(dir_ / "other");
    fs::create_directories(dir_ / "bound");
    write(dir_ / "fr/file.png", "old");
    write(dir_ / "else/x.png", "old");
    fs::create_symlink("../else", dir_ / "fr/to-folder.png");
    fs::create_symlink("../else/x.png", dir_ / "fr/within.png");
    fs::create_symlink("within.png", dir_ / "fr/chain.png");
    fs::create_symlink("../nowhere/x.png", dir_ / "fr/nowhere.png");
    fs::create_symlink("../other/x.png", dir_ / "fr/other-fs.png");
    fs::create_symlink("../bound/x.png", dir_ / "fr/other-mount.png");
    fs::create_symlink("itself.png", dir_ / "fr/itself.png");
    fs::create_symlink("../else/round.png", dir_ / "fr/round.png");
    fs::create_symlink("../fr/round.png", dir_ / "else/round.png");
    ASSERT_EQ(::mkfifo((dir_ / "fr/pipe.png").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir_ / "else/pipe").c_str(), 0644), 0);
    fs::create_symlink("../else/pipe", dir_ / "fr/to-pipe.png");
    fs::create_symlink("/dev/null", dir_ / "fr/to-null.png");
    struct Row {
        const char* name;
        const char* says;  // in the reason; "" for none
        bool mounts;       // needs the mounts below
    };
    const Row rows[] = {
        {"missing.png", "", false},
        {"file.png", "", false},
        {"within.png", "", false},
        {"chain.png", "", false},
        {"folder.png", ": it is a folder", false},
        {"to-folder.png", ": it is a folder", false},
        {"nowhere.png", ": it is a link that leads to no folder (No such file or directory)", false},
        {"itself.png", ": it is a link in a loop of links, or in a chain of more than 40", false},
        {"round.png", ": it is a link in a loop of links, or in a chain of more than 40", false},
        {"pipe.png", ": it is no regular file: a pipe", false},
        {"to-pipe.png", ": it is no regular file: a pipe", false},
        {"to-null.png", ": it is a link to /dev/null, on another file system or mount", false},
        {"other-fs.png", ": it is a link to " /* + other/x.png */, true},
        {"other-mount.png", ": it is a link to ", true},
    };
    // Each row's reason, from a folder of outputs begun in this process or a child.
    auto reasons = [&](bool mounts) {
        hostio::OutputFolder frames;
        std::string error, all;
        if (!frames.begin((dir_ / "fr").string(), &error)) return error;
        for (const Row& r : rows)
            if (r.mounts == mounts) all += std::string(r.name) + "=" + frames.refuseName(r.name) + "\n";
        return all;
    };
    std::string said = reasons(false);
    int status = 0;
    const bool mounted = withOwnMounts(
        [&] {
            if (::mount("none", (dir_ / "other").c_str(), "tmpfs", 0, nullptr) != 0 ||
                ::mount((dir_ / "else").c_str(), (dir_ / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 77;
            write(dir_ / "other/x.png", "old");
            std::ofstream(dir_ / "said.txt") << reasons(true);
            return 0;
        },
        &status);
    if (mounted) said += readFile(dir_ / "said.txt");
    for (const Row& r : rows) {
        if (r.mounts && !mounted) continue;
        SCOPED_TRACE(r.name);
        const std::string line = said.substr(said.find(std::string(r.name) + "="));
        const std::string reason = line.substr(line.find('=') + 1, line.find('\n') - line.find('=') - 1);
        if (r.says[0] == '\0') {
            EXPECT_EQ(reason, "");
            continue;
        }
        EXPECT_EQ(reason.rfind("cannot write " + (dir_ / "fr" / r.name).string() + r.says, 0), 0u) << reason;
        if (r.mounts) {
            EXPECT_NE(reason.find("on another file system or mount"), std::string::npos) << reason;
        }
    }
    if (!mounted) GTEST_SKIP() << "the rows with another mount need root";
}

// On a FAT card mounted through fusefat, which gives each spelling of a name an inode of its own,
// another spelling of the input (its name, or its folder's, in other letter case) is the input, as
// any other spelling is: before the work and at the commit; two new names that differ in case
// are one output. On the scratch folder, where case counts, two such names are two files.
TEST_F(OutputReplaceTest, AnotherSpellingOfTheInputOnACaseFoldingCardIsTheInput) {
    write(dir_ / "in.mp4", "recording");
    write(dir_ / "IN.MP4", "another recording");
    EXPECT_FALSE(hostio::sameFile((dir_ / "IN.MP4").string(), (dir_ / "in.mp4").string()));
    EXPECT_FALSE(hostio::sameFile((dir_ / "In.mp4").string(), (dir_ / "in.mp4").string()));
    EXPECT_EQ(hostio::sharedOutputPath({{"-o", (dir_ / "n.mp4").string()}, {"--audio", (dir_ / "N.mp4").string()}}),
              "");

    const fs::path image = dir_ / "card.img", card = dir_ / "vfat";
    fs::create_directories(card);
    if (::geteuid() != 0 || std::system(("mkfs.vfat -C " + image.string() + " 4096 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot make a vfat image here (needs root and mkfs.vfat)";
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            if (std::system(("fusefat -o rw+ " + image.string() + " " + card.string() + " >/dev/null 2>&1").c_str()) !=
                0)
                return 77;
            cards::Unmount unmount{"fusermount -u " + card.string()};
            fs::create_directories(card / "Clips");
            fs::create_directories(card / "other");
            write(card / "Clips/in.mp4", "recording");
            write(card / "other/in.mp4", "another recording");
            const std::string in = (card / "Clips/in.mp4").string();
            struct Row {
                const char* output;
                bool same;
            };
            const Row rows[] = {
                {"Clips/IN.MP4", true},  {"clips/in.mp4", true},   {"CLIPS/In.Mp4", true},      {"Clips/in.mp4", true},
                {"other/in.mp4", false}, {"Clips/new.mp4", false}, {"Clips/in.mp4.mp4", false},
            };
            std::ofstream wrong(dir_ / "wrong.txt");
            for (const Row& r : rows) {
                const std::string output = (card / r.output).string();
                const std::string why = hostio::refuseOutput(output, {in});
                if (hostio::sameFile(output, in) != r.same ||
                    (why.find("is the input file") != std::string::npos) != r.same)
                    wrong << r.output << ": " << why << "\n";
            }
            if (hostio::sharedOutputPath(
                    {{"-o", (card / "Clips/n.mp4").string()}, {"--audio", (card / "clips/N.MP4").string()}})
                    .empty())
                wrong << "two new names in other case taken for two outputs\n";
            // A file output's link to a frame of a folder on the card, spelt in other case, lands on
            // that frame.
            fs::create_directories(card / "Frames");
            fs::create_symlink(card / "FRAMES/F2.PNG", dir_ / "v.mp4");
            if (hostio::sharedFolderPath({"--png", (card / "Frames").string()}, {"f1.png", "f2.png"},
                                         {{"-o", (dir_ / "v.mp4").string()}}) !=
                "-o " + (dir_ / "v.mp4").string() + " and f2.png of --png " + (card / "Frames").string())
                wrong << "a link to a frame spelt in other case taken for another file\n";
            // At the commit too (a target that has become an input, spelt otherwise).
            hostio::noteInputs({in});
            hostio::OutputFile out;
            std::string error;
            if (!out.begin((card / "CLIPS/IN.MP4").string(), &error)) return 2;
            write(out.path(), "new");
            if (out.commit(&error) || error.find("inputs of the run") == std::string::npos)
                wrong << "committed over the input: " << error << "\n";
            if (readFile(card / "Clips/in.mp4") != "recording") wrong << "the input was replaced\n";
            return 0;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount a vfat image through fusefat here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir_ / "wrong.txt"), "");
}

// On an exFAT card through its user-space driver (exfat-fuse), which folds accented letters as it
// folds the others and gives each spelling an inode of its own: the input's name with its accented
// letters in the other case is the input, before the work and at the commit (renamed over, the
// driver lost the input). Names that differ in a letter are two files.
TEST_F(OutputReplaceTest, AnAccentedNameInOtherCaseOnAnExfatCardIsTheInput) {
    const fs::path image = dir_ / "exfat.img", card = dir_ / "exfat";
    fs::create_directories(card);
    if (::geteuid() != 0 || std::system(("truncate -s 8M " + image.string() + " && mkfs.exfat " + image.string() +
                                         " >/dev/null 2>&1 && command -v mount.exfat-fuse >/dev/null")
                                            .c_str()) != 0)
        GTEST_SKIP() << "cannot make an exFAT image here (needs root, mkfs.exfat and exfat-fuse)";
    // The driver reads a block device: the image through a loop device.
    std::string device;
    if (FILE* p = ::popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, p)) device = line;
        ::pclose(p);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) GTEST_SKIP() << "no loop device here";
    struct Detach {
        std::string how;
        ~Detach() { (void)std::system(how.c_str()); }
    } detach{"losetup -d " + device};
    int status = 0;
    const bool ran = withOwnMounts(
        [&] {
            if (std::system(("mount.exfat-fuse " + device + " " + card.string() + " >/dev/null 2>&1").c_str()) != 0)
                return 77;
            cards::Unmount unmount{"fusermount -u " + card.string()};
            write(card / "r\u00e9c.mp4", "recording");
            const std::string in = (card / "r\u00e9c.mp4").string();
            struct Row {
                const char* output;
                bool same;
            };
            const Row rows[] = {
                {"R\u00c9C.MP4", true}, {"R\u00e9c.mp4", true},  {"r\u00c9c.mp4", true},
                {"rec.mp4", false},     {"R\u00c8C.MP4", false}, {"r\u00e9c.mp4.mp4", false},
            };
            std::ofstream wrong(dir_ / "wrong.txt");
            for (const Row& r : rows) {
                const std::string output = (card / r.output).string();
                const std::string why = hostio::refuseOutput(output, {in});
                if (hostio::sameFile(output, in) != r.same ||
                    (why.find("is the input file") != std::string::npos) != r.same)
                    wrong << r.output << ": " << why << "\n";
            }
            if (hostio::sharedOutputPath(
                    {{"-o", (card / "\u00f1.mp4").string()}, {"--audio", (card / "\u00d1.MP4").string()}})
                    .empty())
                wrong << "two new names in other case taken for two outputs\n";
            hostio::noteInputs({in});
            hostio::OutputFile out;
            std::string error;
            if (!out.begin((card / "R\u00c9C.MP4").string(), &error)) return 2;
            write(out.path(), "new");
            if (out.commit(&error) || error.find("inputs of the run") == std::string::npos)
                wrong << "committed over the input: " << error << "\n";
            if (readFile(card / "r\u00e9c.mp4") != "recording") wrong << "the input was replaced\n";
            return 0;
        },
        &status);
    if (!ran) GTEST_SKIP() << "cannot mount an exFAT image through exfat-fuse here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir_ / "wrong.txt"), "");
}

// As a user, in a sticky folder (such as /tmp) that is not theirs: another user's file there is
// refused when it is begun, and named as a frame that cannot be put in place, before the work (only
// its owner may replace it); the user's own file and a new name are fine.
TEST_F(OutputReplaceTest, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directories(dir_ / "S/fr");
    for (const char* folder : {"S", "S/fr"}) fs::permissions(dir_ / folder, fs::perms(01777));
    write(dir_ / "S/root.png", "root's");
    write(dir_ / "S/fr/f0.png", "root's");
    write(dir_ / "S/theirs.png", "old");
    ASSERT_EQ(::chown((dir_ / "S/theirs.png").c_str(), 65534, 65534), 0);
    const int status = inChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        std::string error;
        hostio::OutputFile root, theirs, fresh;
        if (root.begin((dir_ / "S/root.png").string(), &error) || error.find("sticky folder") == std::string::npos)
            return 1;
        if (!theirs.begin((dir_ / "S/theirs.png").string(), &error) ||
            !fresh.begin((dir_ / "S/new.png").string(), &error))
            return 2;
        hostio::OutputFolder frames;
        if (!frames.begin((dir_ / "S/fr").string(), &error)) return 3;
        if (frames.refuseName("f0.png").find("sticky folder") == std::string::npos) return 4;
        return frames.refuseName("f1.png").empty() ? 0 : 5;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir_ / "S/root.png"), "root's");
}

// A file system without locks (flock says ENOLCK, as some network ones do): a file and a folder of
// frames are committed unlocked, as before, and no lock file is left behind.
TEST_F(OutputReplaceTest, AFileSystemWithoutLocksCommitsAndLeavesNoLockFile) {
    fs::create_directories(dir_ / "fr");
    write(dir_ / "v.png", "old");
    gNoLocks = true;
    hostio::OutputFile file;
    hostio::OutputFolder frames;
    std::string error;
    const bool begun = file.begin((dir_ / "v.png").string(), &error) && frames.begin((dir_ / "fr").string(), &error);
    if (begun) {
        write(file.path(), "new");
        write(frames.stage("f0.png"), "new f0");
    }
    hostio::OutputGroup group;
    group.add(file);
    group.add(frames);
    const bool committed = begun && group.commit(&error);
    gNoLocks = false;
    EXPECT_TRUE(committed) << error;
    EXPECT_EQ(readFile(dir_ / "v.png"), "new");
    EXPECT_EQ(readFile(dir_ / "fr/f0.png"), "new f0");
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// As a user, a frame that is a link into a folder the user may not write (root's): said before the
// work, as any frame that cannot be put in place, not after it; a link into a folder of the
// user's is fine.
TEST_F(OutputReplaceTest, AFrameLinkedIntoAFolderTheUserMayNotWriteIsSaidBeforeTheWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of two users";
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directories(dir_ / "fr");
    fs::create_directories(dir_ / "roots");
    fs::create_directories(dir_ / "theirs");
    write(dir_ / "roots/one.png", "root's");
    fs::create_symlink("../roots/one.png", dir_ / "fr/f0.png");
    fs::create_symlink("../theirs/two.png", dir_ / "fr/f1.png");
    for (const char* folder : {"fr", "theirs"}) ASSERT_EQ(::chown((dir_ / folder).c_str(), 65534, 65534), 0);
    const int status = inChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
        hostio::OutputFolder frames;
        std::string error;
        if (!frames.begin((dir_ / "fr").string(), &error)) return 1;
        if (frames.refuseName("f0.png").find("may not put a file") == std::string::npos) return 2;
        return frames.refuseName("f1.png").empty() ? 0 : 3;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_EQ(readFile(dir_ / "roots/one.png"), "root's");
}

}  // namespace
