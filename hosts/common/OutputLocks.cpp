// The locks of the outputs: flock(2) locks, which belong to an open file description, so they hold
// across threads, processes and PID namespaces alike, go with the descriptor when the process ends
// however it ends (a SIGKILL included), and work on every local file system (vfat and tmpfs among
// them).
//
// A writer locks its temporary (file or folder) as soon as it is made and keeps the descriptor
// open until the temporary is renamed into place or removed: a later run that can take the lock
// knows the writer is gone.
//
// A commit locks what it renames into, for the whole of its renames, the putting back after a
// failure and the folder syncs, so that two runs of the same output commit one after the other,
// never interleaved, and the leftover clean-up, which reads under the same lock, never sees a
// commit between its steps. It locks no more than that: runs that write different files of one
// folder go on side by side. Each lock is a lock file of its own in the folder, so that no lock is
// ever taken on the folder itself, which is the user's (`flock outs reframe ... -o outs/v.png`, the
// shell's usual way to keep its own commands apart, holds the folder's lock for as long as the
// program runs: a program that waited for it would wait for ever):
//   - ".<name>.partial.lock" is the lock of one output's name (its letters folded to lower case,
//     accented ones too, as a folder that folds case names one file by every spelling), taken by
//     a file output's begin (its clean-up and the making of its temporary) and its commit;
//   - ".partial.lock" is the folder's own: a commit of single files holds it shared beside the
//     locks of their names; a folder of outputs, which renames many names into the folder (and
//     into the folders its frames' links lead to), holds it alone, in its begin (the clean-up of
//     the temporary folders and the making of its own) and its commit.
// A lock file is made when missing and removed by the last holder as it lets go (the run that takes
// it over checks, once locked, that the name still holds the file it locked, and else takes the
// new one), so that none is left behind but by a run killed outright, whose lock file the next run
// of that name takes over and removes, whoever made it (a sticky folder, such as /tmp, lets only
// its owner remove it). A file system without flock locks (some network ones say ENOLCK) commits
// unlocked, as before, and keeps no lock file; but a lock file that cannot be opened for want of a
// descriptor or of memory (EMFILE, ENFILE, ENOMEM) is no property of the folder, and fails the
// begin or the commit that asked for it. Locks are taken in one order (the folders by device
// and inode, the folder's own lock before its names', the names in order), so that runs that share
// folders never wait on each other in a circle.
//
// A lock another run holds is waited for, and said: within half a second the program names what
// it waits for and the process that holds it (as the system lists the locks, where it does), and
// whether that process is stopped (Ctrl+Z), then goes on as soon as the lock is let go.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "OutputParts.h"
#include "ProgramStreams.h"

namespace hostio::parts {

bool lockTemporary(int fd) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool tryLockAbandoned(int fd) { return lockTemporary(fd); }

std::string lockFileName(const std::string& name) {
    if (name.empty()) return kLockTail;
    // Folded as the names themselves are compared where a folder folds case (an exFAT card folds
    // "É" and "é" into one file, whose two runs must then wait on one lock file): a name of ASCII
    // letters keeps the lock file it always had, in lower case.
    std::string folded = lowerCaseName(name);
    // Room for the dot and the tail within NAME_MAX; cut between two characters of UTF-8, never
    // inside one (names that share their first 200 bytes share a lock: one waits needlessly).
    if (folded.size() > 200) {
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(folded[cut]) & 0xC0) == 0x80) --cut;
        folded.resize(cut);
    }
    return "." + folded + kLockTail;
}

namespace {

// The processes other than this one that hold a lock on the file (device and inode) as the system
// lists them (/proc/locks; a process of another PID namespace shows as 0 there, and is left out).
std::vector<long> holdersOf(const struct stat& st) {
    std::vector<long> pids;
    std::ifstream in("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(in, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> where) || where != wanted) continue;
        if (pid > 0 && pid != ::getpid() && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

// Whether the process is stopped (Ctrl+Z, SIGSTOP) or held by a debugger.
bool stopped(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'T' || stat[end + 2] == 't');
}

// "outs/v.png is being written by another run (process 1234, which is stopped): waiting for it".
void sayWaiting(int fd, const std::string& shown) {
    std::string who;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const std::vector<long> pids = holdersOf(st);
        for (size_t k = 0; k < pids.size() && k < 3; ++k) {
            who += k == 0 ? "" : k + 1 == pids.size() || k == 2 ? " and " : ", ";
            who += std::to_string(pids[k]);
            if (stopped(pids[k])) who += ", which is stopped";
        }
        if (!who.empty()) who = (pids.size() > 1 ? " (processes " : " (process ") + who + ")";
    }
    std::fprintf(messages(), "%s: %s is being written by another run%s: waiting for it\n",
                 program_invocation_short_name, shown.c_str(), who.c_str());
}

// Takes the lock on `fd` as `how` (LOCK_SH, LOCK_EX), waiting as long as another run holds it and
// saying so when that is longer than a moment. False when the file system takes no locks.
bool waitForLock(int fd, int how, const std::string& shown) {
    using Clock = std::chrono::steady_clock;
    const auto sayAt = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (Clock::now() >= sayAt) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sayWaiting(fd, shown);
    // Inside a held stretch a signal only notes that the program is to end: the wait then polls, so
    // that such a signal ends it (the lock not taken) instead of waiting for the other run first.
    if (Held::onThisThread()) {
        for (;;) {
            if (Held::ending()) {
                errno = EINTR;
                return false;
            }
            if (::flock(fd, how | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (;;) {
        if (::flock(fd, how) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether an error is a shortage of descriptors or memory, which no folder is to blame for.
bool shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

// Opens (making it when missing) and locks the lock file `file` in the folder open on `dir`: its
// descriptor, or -1 when there is none to be had (a folder that takes no new file or no lock: the
// commit goes on unlocked, and its renames fail with the reason where they cannot be made; or a
// shortage, said in *refused, which fails the commit).
// The lock file is entered in the signal handler's table (`slot`) as it is opened, so that a signal
// that ends the program removes it as the program would have.
int takeLockFile(int dir, const std::string& file, int how, const std::string& shown, int* slot, int* refused) {
    // Open for writing where it may be (a network file system that keeps flock locks as its own
    // record locks takes an exclusive one only so), else for reading, which is all a lock needs.
    constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    auto open = [&](int flags) {
        const int fd = ::openat(dir, file.c_str(), kOpen | O_RDWR | flags, 0644);
        return fd >= 0 || (errno != EACCES && errno != EROFS && errno != EISDIR)
                   ? fd
                   : ::openat(dir, file.c_str(), kOpen | O_RDONLY | flags, 0644);
    };
    auto drop = [slot](int fd) {
        {
            Held held;
            releaseLockSlot(*slot);
        }
        ::close(fd);
    };
    for (int round = 0; round < 100; ++round) {
        bool made = true;
        int fd, error = 0;
        {
            Held held;
            fd = open(O_CREAT | O_EXCL);
            if (fd < 0 && errno == EEXIST) {
                made = false;
                fd = open(0);
            }
            error = fd < 0 ? errno : 0;
            if (fd >= 0) *slot = claimLockSlot(dir, file, fd, how == LOCK_EX);
        }
        if (fd < 0 && error == ENOENT && !made) continue;  // let go and removed meanwhile
        if (fd < 0) {
            if (shortage(error)) *refused = error;
            return -1;
        }
        // Any user who may write into the folder may lock it too (a lock needs no more than reading).
        if (made) ::fchmod(fd, 0644);
        if (!waitForLock(fd, how, shown)) {
            // The program is ending by a signal: the lock file stays in the handler's table, which
            // removes it as the program ends where no other run holds it.
            if (errno == EINTR && Held::ending()) return -1;
            // A file system without locks (ENOLCK): no run can hold the file, which goes again. A
            // lock refused for another reason (an exclusive one on a file open for reading alone,
            // on a network file system) may be held by another run: only one made here goes.
            const bool noLocks = errno == ENOLCK;
            {
                Held held;
                if ((made || noLocks) && removableLockFile(dir, file.c_str(), fd)) ::unlinkat(dir, file.c_str(), 0);
            }
            drop(fd);
            return -1;
        }
        // Still the lock file of that name: the last holder removes it as it lets go, and a run that
        // locked the removed one takes the new one instead.
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) == 0 && ::fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            idOf(locked) == idOf(named))
            return fd;
        drop(fd);
    }
    return -1;
}

// Lets go of a lock file, removing it when no other run holds it (the lock taken alone, without
// waiting, proves that) and it is what this program makes: an empty regular file with no other name,
// of any user (the last holder may be another user's run; a card through FUSE shows every file as
// the mounting user's).
void letGo(int dir, const std::string& file, int fd, int& slot, bool exclusive) {
    {
        Held held;
        if ((exclusive || ::flock(fd, LOCK_EX | LOCK_NB) == 0) && removableLockFile(dir, file.c_str(), fd))
            ::unlinkat(dir, file.c_str(), 0);
        releaseLockSlot(slot);
    }
    ::close(fd);
}

}  // namespace

FolderLocks::~FolderLocks() {
    for (size_t k = held_.size(); k-- > 0;) {
        Lock& h = held_[k];
        if (h.fd >= 0) letGo(h.dir, h.file, h.fd, h.slot, h.exclusive);
    }
    for (int dir : dirs_) ::close(dir);
}

int FolderLocks::take(const std::vector<LockRequest>& requests, size_t* failed) {
    // The folders, each once (by device and inode), with what is to be locked in each.
    struct Folder {
        int dir = -1;
        FileId id;
        bool whole = false;
        size_t wholeRequest = 0;         // the request the folder's own lock is for
        std::vector<std::string> files;  // the names' lock files
        std::vector<size_t> fileRequests;
        std::string shownWhole;
        std::vector<std::string> shown;
    };
    std::vector<Folder> folders;
    int refused = 0;
    auto refuse = [&](int e, size_t request) {
        refused = e;
        if (failed) *failed = request;
        for (const Folder& f : folders) ::close(f.dir);
        return e;
    };
    for (size_t k = 0; k < requests.size(); ++k) {
        const LockRequest& r = requests[k];
        const int dir = r.dir >= 0 ? ::fcntl(r.dir, F_DUPFD_CLOEXEC, 0)
                                   : ::open(r.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 && shortage(errno)) return refuse(errno, k);
        if (dir < 0) continue;  // the renames into it fail with the reason
        struct stat st {};
        if (::fstat(dir, &st) != 0) {
            const int e = errno;
            ::close(dir);
            if (shortage(e)) return refuse(e, k);
            continue;
        }
        const FileId id = idOf(st);
        auto f = std::find_if(folders.begin(), folders.end(), [&](const Folder& g) { return g.id == id; });
        if (f == folders.end()) {
            Folder added;
            added.dir = dir;
            added.id = id;
            folders.push_back(std::move(added));
            f = folders.end() - 1;
        } else {
            ::close(dir);
        }
        if (f->shownWhole.empty() || (r.name.empty() && !f->whole)) {
            f->shownWhole = r.name.empty() || r.folderShown.empty() ? r.shown : r.folderShown;
            f->wholeRequest = k;
        }
        if (r.name.empty()) {
            f->whole = true;
        } else {
            const std::string file = lockFileName(r.name);
            if (std::find(f->files.begin(), f->files.end(), file) == f->files.end()) {
                f->files.push_back(file);
                f->fileRequests.push_back(k);
                f->shown.push_back(r.shown);
            }
        }
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return a.id.device != b.id.device ? a.id.device < b.id.device : a.id.inode < b.id.inode;
    });
    // Every folder is held by this set from here (and closed with it), also those after a shortage.
    for (const Folder& f : folders) dirs_.push_back(f.dir);
    for (Folder& f : folders) {
        // A lock this set holds already is not taken again: a second descriptor would wait on it.
        const bool holdsWhole = std::any_of(held_.begin(), held_.end(), [&](const Lock& h) {
            return h.folder == f.id && h.exclusive && h.file == kLockTail;
        });
        if (holdsWhole) continue;
        auto take = [&](const std::string& file, bool exclusive, const std::string& shown, size_t request) {
            const bool held = std::any_of(held_.begin(), held_.end(),
                                          [&](const Lock& h) { return h.folder == f.id && h.file == file; });
            if (held) return true;
            int slot = -1, error = 0;
            const int fd = takeLockFile(f.dir, file, exclusive ? LOCK_EX : LOCK_SH, shown, &slot, &error);
            held_.push_back({f.dir, f.id, file, fd, slot, exclusive});
            if (error == 0) return true;
            refused = error;
            if (failed) *failed = request;
            return false;
        };
        if (f.whole) {
            if (!take(kLockTail, true, f.shownWhole, f.wholeRequest)) return refused;
            continue;
        }
        if (f.files.empty()) continue;
        if (!take(kLockTail, false, f.shownWhole, f.wholeRequest)) return refused;
        std::vector<size_t> order(f.files.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return f.files[a] < f.files[b]; });
        for (size_t k : order)
            if (!take(f.files[k], true, f.shown[k], f.fileRequests[k])) return refused;
    }
    return 0;
}

}  // namespace hostio::parts
