// The signal side of the whole-or-nothing outputs (OutputFile.h, OutputParts.h).
//
// The signal handler may only call async-signal-safe functions, so the temporaries' names live in
// fixed tables of slots (one for files, one for folders), each claimed with an atomic flag: begin
// claims a slot and fills in the name before it marks the slot live; commit and discard take it off
// the table after the rename or the removal. A temporary folder is emptied and removed with system
// calls alone (its entries read with getdents64), and the files written into it need no entries of
// their own: the folder's slot covers whatever is in it.
//
// A handled signal may arrive on any thread at any moment, also between creating a temporary and
// entering it in the table, or between renaming or removing it and taking it off: a clean-up run
// there would miss the new file (left behind for good) or remove a name that is gone. Each such
// pair of steps is therefore a held stretch (`Held`): a signal that arrives while any thread holds
// one is noted and acted on by the thread that ends the last stretch, once the table is right
// again. The handler and the stretches meet through two sequentially consistent atomics, the
// number of stretches under way and the signal that ends the program: whichever side writes its
// own first, the other reads it, so a stretch either sees the program ending (and makes nothing)
// or is seen by the handler (which leaves the clean-up to it).
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "OutputParts.h"

namespace hostio {
namespace parts {
namespace {

constexpr int kSlots = 32;
// Every signal whose default action ends the program and that comes from outside the program's
// own instructions: the interruptions (SIGQUIT is the terminal's other one, Ctrl+\), a kill, and
// those a user, a script or a limit sends that nothing in these programs expects (SIGUSR1 and
// SIGUSR2, the timers' SIGALRM, SIGVTALRM and SIGPROF, SIGXCPU at the limit of processor time of
// `ulimit -t`, SIGIO, SIGPWR, SIGSTKFLT, and the real-time signals below, whose numbers are known
// at run time only). Each ends the run as it would have, its temporaries removed first. SIGXFSZ is
// ignored instead (below). The signals of a fault (below) end it so too when another process sends
// them (`kill -ABRT`, a service manager's watchdog).
constexpr int kHandled[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                            SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
// The signals of a fault of the program itself, its own abort among them: left to the system, as
// a program in that state may not be trusted to remove anything. Only one another process sent
// (kill, sigqueue) is taken as the signals above are.
constexpr int kFaults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
// Signals that a write raises in place of failing: a reader that went away (SIGPIPE; a closed
// standard error must not end the run) and a file size limit (SIGXFSZ). Ignored, the write fails
// with EPIPE or EFBIG instead, and the program says which file could not be written, as FFmpeg
// does.
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};
enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX + 1];
};
Slot gSlots[kSlots];

// The temporary folders of the OutputFolders under way, and the folders their begin made: the
// deepest one (the output folder itself) and how many levels up from it.
constexpr int kFolderSlots = 4;
struct FolderSlot {
    std::atomic<int> state{kFree};
    std::atomic<int> dir{-1}, held{-1};  // see holdFolderSlot; -1 until the owner holds them
    char temporary[PATH_MAX + 1];
    char made[PATH_MAX + 1];
    int madeLevels = 0;
};
FolderSlot gFolders[kFolderSlots];

// The lock files this process has open (OutputLocks.cpp): each a name in a folder held open, and
// the descriptor that locks it.
constexpr int kLockSlots = 64;
struct LockSlot {
    std::atomic<int> state{kFree};
    int dir = -1;
    int fd = -1;
    bool exclusive = false;
    char name[NAME_MAX + 1];
};
LockSlot gLocks[kLockSlots];

// One entry as getdents64 returns it.
struct DirEntry64 {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls `f` with the name of each entry of the folder open on `fd` but "." and "..", listed from
// its start; system calls alone and no allocation, so that the signal handler may list a folder.
template <class F>
void eachEntry(int fd, F&& f) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    alignas(8) char buf[4096];
    for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const DirEntry64*>(buf + at);
            at += e->length;
            const char* entry = e->name;
            if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'))) continue;
            f(entry);
        }
    }
}

// What ends the program while an output may be half made: a signal number, or kEndNow for the
// watchdog's immediate exit; 0 while the program runs.
constexpr int kEndNow = -1;
std::atomic<int> gEnding{0};
std::atomic<int> gHeld{0};  // held stretches under way, on all threads

// Removes the temporaries, then ends the program as the signal would have. Called from the
// handler, or from the thread that ends the last held stretch.
[[noreturn]] void endBySignal(int sig) {
    removeTemporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    // Still here: the signal is blocked on this thread (as it is inside its own handler).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);
}

void onSignal(int sig) {
    int expected = 0;
    if (!gEnding.compare_exchange_strong(expected, sig)) return;  // already ending
    if (gHeld.load() == 0) endBySignal(sig);
    // Otherwise a held stretch is under way: the thread that ends the last one ends the program.
}

// A fault's signal: from another process, as the others; the program's own ends it at once as
// the system would have (its default action restored, and the signal sent again or the faulting
// instruction run again once this returns).
void onFault(int sig, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
        onSignal(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);  // held until this returns
}

}  // namespace

int claimSlot(const std::string& path) {
    if (path.size() > PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (gSlots[i].state.compare_exchange_strong(expected, kClaimed)) {
            std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
            gSlots[i].state.store(kLive);
            return i;
        }
    }
    return -1;
}

void releaseSlot(int& slot) {
    if (slot >= 0) gSlots[slot].state.store(kFree);
    slot = -1;
}

// The temporary folders of the OutputFolders under way, and the folders their begin made: the
int claimFolderSlot(const std::string& temporary, const std::string& made, int madeLevels) {
    if (temporary.size() > PATH_MAX || made.size() > PATH_MAX) return -1;
    for (int i = 0; i < kFolderSlots; ++i) {
        int expected = kFree;
        if (gFolders[i].state.compare_exchange_strong(expected, kClaimed)) {
            std::memcpy(gFolders[i].temporary, temporary.c_str(), temporary.size() + 1);
            std::memcpy(gFolders[i].made, made.c_str(), made.size() + 1);
            gFolders[i].madeLevels = madeLevels;
            gFolders[i].dir.store(-1);
            gFolders[i].held.store(-1);
            gFolders[i].state.store(kLive);
            return i;
        }
    }
    return -1;
}

void holdFolderSlot(int slot, int dir, int held) {
    if (slot < 0) return;
    gFolders[slot].dir.store(dir);
    gFolders[slot].held.store(held);
}

void releaseFolderSlot(int& slot) {
    if (slot >= 0) gFolders[slot].state.store(kFree);
    slot = -1;
}

int claimLockSlot(int dir, const std::string& name, int fd, bool exclusive) {
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kLockSlots; ++i) {
        int expected = kFree;
        if (gLocks[i].state.compare_exchange_strong(expected, kClaimed)) {
            gLocks[i].dir = dir;
            gLocks[i].fd = fd;
            gLocks[i].exclusive = exclusive;
            std::memcpy(gLocks[i].name, name.c_str(), name.size() + 1);
            gLocks[i].state.store(kLive);
            return i;
        }
    }
    return -1;
}

void releaseLockSlot(int& slot) {
    if (slot >= 0) gLocks[slot].state.store(kFree);
    slot = -1;
}

bool removableLockFile(int dir, const char* name, int fd) {
    struct stat locked {};
    struct stat named {};
    return ::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && locked.st_size == 0 && locked.st_nlink == 1 &&
           ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_dev == named.st_dev &&
           locked.st_ino == named.st_ino;
}

const char* folderSlotMade(int slot) { return gFolders[slot].made; }
int folderSlotLevels(int slot) { return gFolders[slot].madeLevels; }

// Removes every file in the folder, then the folder; system calls alone, so that the signal handler
// may call it. A file that another thread makes in it meanwhile keeps the folder from going
// (ENOTEMPTY) and is found by the next round; once the folder is gone, nothing more can be made in
// it.
void removeFolderNow(const char* path) { removeFolderAt(AT_FDCWD, path); }

void removeFolderAt(int dir, const char* name, int opened) {
    struct stat held {};
    if (opened >= 0 && ::fstat(opened, &held) != 0) return;
    for (int round = 0; round < 1000; ++round) {
        // Listed through the descriptor the caller holds where it has one: the clean-up then needs
        // no descriptor to spare (a commit that failed for want of descriptors still leaves nothing).
        struct stat named {};
        if (opened >= 0 && (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
                            named.st_ino != held.st_ino))
            return;  // the name holds another folder by now: not this one's to remove
        const int fd = opened >= 0 ? opened : ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        eachEntry(fd, [fd](const char* entry) { ::unlinkat(fd, entry, 0); });
        if (fd != opened) ::close(fd);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
    }
}

std::vector<std::string> folderEntries(int fd) {
    std::vector<std::string> names;
    eachEntry(fd, [&names](const char* entry) { names.emplace_back(entry); });
    return names;
}

// Removes a lock file this process holds alone in the folder at `path`, as it would when letting go
// of it, so that a folder this run made and removes again is left empty (a shared one is left: its
// lock could not be kept while looking whether others hold it too).
void removeLockFilesIn(const char* path) {
    struct stat folder {};
    if (::stat(path, &folder) != 0) return;
    for (LockSlot& l : gLocks) {
        struct stat held {};
        if (l.state.load() != kLive || !l.exclusive || ::fstat(l.dir, &held) != 0 || held.st_dev != folder.st_dev ||
            held.st_ino != folder.st_ino)
            continue;
        if (::flock(l.fd, LOCK_EX | LOCK_NB) == 0 && removableLockFile(l.dir, l.name, l.fd))
            ::unlinkat(l.dir, l.name, 0);
    }
}

// Removes `levels` folders, `deepest` and those above it, each only when empty (rmdir refuses any
// other; a lock file of this run in it goes first); system calls alone.
void removeMadeFoldersNow(const char* deepest, int levels) {
    char path[PATH_MAX + 1];
    size_t n = std::strlen(deepest);
    if (n > PATH_MAX) return;
    std::memcpy(path, deepest, n + 1);
    for (int k = 0; k < levels && n > 1; ++k) {
        removeLockFilesIn(path);
        if (::rmdir(path) != 0) return;
        while (n > 0 && path[n - 1] != '/') --n;  // the folder above: drop the last name
        while (n > 1 && path[n - 1] == '/') --n;
        path[n] = '\0';
    }
}

// A stretch that changes a temporary on disk and its entry in the table together (see the top of
// the file). Once the program is ending, a new stretch makes nothing. Another thread may still be inside its
// own stretch, with a temporary the table does not list yet: the thread that leaves the last
// stretch ends the program (by the signal; the watchdog waits for it and ends it itself), and
// until then this one waits.
//
// A stretch inside another on the same thread (a lock taken while folders made are entered) is part
// of the outer one: it counts once, and the outer one's end acts on the signal. Counted apart, the
// inner one would wait here for a stretch that only this thread can end.
namespace {
thread_local int tHeldDepth = 0;  // this thread's stretches under way, nested
}  // namespace

Held::Held() {
    if (tHeldDepth++ > 0) return;
    gHeld.fetch_add(1);
    const int ending = gEnding.load();
    if (ending == 0) return;
    if (gHeld.fetch_sub(1) == 1 && ending > 0) endBySignal(ending);
    for (;;) ::pause();
}

Held::~Held() {
    if (--tHeldDepth > 0) return;
    if (gHeld.fetch_sub(1) != 1) return;
    const int ending = gEnding.load();
    if (ending > 0) endBySignal(ending);
}

bool Held::onThisThread() { return tHeldDepth > 0; }

bool Held::ending() { return gEnding.load() != 0; }

}  // namespace parts

using namespace parts;

void removeTemporaries() {
    int expected = 0;
    if (gEnding.compare_exchange_strong(expected, kEndNow)) {
        // The watchdog: let a stretch under way on another thread finish (they are a system call
        // or two long; the bound only guards against one stuck in the file system).
        for (int i = 0; i < 100000 && gHeld.load() != 0; ++i) ::sched_yield();
    }
    for (Slot& s : gSlots)
        if (s.state.load() == kLive) ::unlink(s.path);
    for (FolderSlot& f : gFolders) {
        if (f.state.load() != kLive) continue;
        // Through the descriptors the owner holds where it holds them: with every descriptor taken
        // (`ulimit -n`) the folder still goes.
        const int dir = f.dir.load(), held = f.held.load();
        if (dir >= 0 && held >= 0) {
            const char* name = std::strrchr(f.temporary, '/');
            removeFolderAt(dir, name ? name + 1 : f.temporary, held);
        } else {
            removeFolderNow(f.temporary);
        }
        removeMadeFoldersNow(f.made, f.madeLevels);
    }
    // The lock files this process holds go as they go when it lets go of them: each one that no
    // other run holds (its lock taken alone, without waiting, proves that; a run that waits for it
    // takes a new one once it sees the name gone).
    for (LockSlot& l : gLocks)
        if (l.state.load() == kLive && ::flock(l.fd, LOCK_EX | LOCK_NB) == 0 && removableLockFile(l.dir, l.name, l.fd))
            ::unlinkat(l.dir, l.name, 0);
}

void installSignalCleanup() {
    // A program started with standard input, output or error closed would hand that number to the
    // next file it opens, an output among them, and its messages would land in that file: the
    // numbers are taken up by /dev/null first.
    for (int fd : {0, 1, 2}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    std::vector<int> handled(std::begin(kHandled), std::end(kHandled));
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handled.push_back(sig);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // One handler at a time per thread; a second signal while the first is being handled (or held
    // off) changes nothing: the first ends the program.
    sigemptyset(&sa.sa_mask);
    for (int sig : handled) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = 0;
    for (int sig : handled) {
        // Only a signal that would end the program as it stands: one it was started to ignore (a
        // background job's SIGINT) stays ignored, and one that something in the process handles
        // already (a profiler's SIGPROF) stays with it.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != onSignal)) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    // The faults' signals likewise, where nothing handles them already (an address checker does).
    struct sigaction fault = sa;
    fault.sa_sigaction = onFault;
    fault.sa_flags = SA_SIGINFO;
    for (int sig : kFaults) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool ours = (old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == onFault;
        if (!ours && ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)) continue;
        ::sigaction(sig, &fault, nullptr);
    }
    ignoreWriteSignals();
}

void ignoreWriteSignals() {
    for (int sig : kIgnored) std::signal(sig, SIG_IGN);
}

}  // namespace hostio
