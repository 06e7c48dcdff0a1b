// The kinds of commit of the whole-or-nothing outputs (OutputFile.h): a file, a folder of files, and
// a group of them committed as one. The parts they stand on are each in a file of their own
// (OutputParts.h): the signal handling, path identity, syncing, locks and the leftover clean-up.
//
// A commit runs in steps: where each output goes is settled (a frame's link followed, and two
// outputs that arrive at one file refused), the commit locks of every name and folder it renames
// into are taken (waiting for another run's commit of the same outputs to end), each new file is
// given what the file it replaces passes on and is synced through the descriptor the output holds,
// a descriptor is set aside for the folder syncs, then, in one held stretch, each output is put in
// place (the file it replaces kept under a second name where the file system has hard links, or,
// where the system refuses that file one, by swapping names), the folders are synced, and what was
// kept aside is let go. A failure puts back what was replaced, in reverse order. Everything a
// commit needs beyond what it holds is had before the first output is put in place, so that a
// limit of descriptors met fails it with every target as it was.
#include "OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "Leftovers.h"
#include "OutputParts.h"
#include "ProgramStreams.h"
#include "thread/ThreadStart.h"

namespace hostio {

using namespace parts;

namespace {

// The failures of a commit that are no system error: the target has become one of the run's
// inputs; the file it replaces could be kept neither by a second name nor by swapping names; two
// outputs lead to one file.
constexpr int kBecameInput = -2;
constexpr int kUnkept = -3;
constexpr int kOneFile = -4;

const char kUnkeptText[] =
    "the system refuses the file it would replace a second name (another user's file, with protected hard "
    "links), and this file system cannot swap two names in one step, so that file could not be kept until the new "
    "one is in place";

std::string failureText(int failure) {
    if (failure == EISDIR) return "it is a folder";
    if (failure == kBecameInput) return "it is now one of the inputs of the run, which are never replaced";
    if (failure == kUnkept) return kUnkeptText;
    return platform::errorWords(failure);
}

// Whether a hard link may have failed because the file system has none (vfat and exFAT say EPERM).
// The same errors come from a file system that has them but refuses this file one:
// refusedThisFile tells the two apart.
bool noHardLinks(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK; }

// Whether a second name that the system refused the file `name` (in the folder open on `dir`, with
// the error `e`, one of those above; `file` its status) was refused this file alone, on a file
// system that has hard links: a file with as many names as it may have (EMLINK), or another user's
// file, where protected hard links (Debian's default) refuse a process that may not read and write
// it one (EPERM), or that is set-user-ID or set-group-ID and executable. They never refuse the
// file's owner, nor a process that may act for any owner (root), nor one that may read and write a
// plain file, so for those, as on FAT and exFAT, the file system has none (a card through a FUSE
// driver, fusefat or exfat-fuse, where every file seems root's and is open to all). Only a file
// system without them replaces a file with no second name kept.
bool refusedThisFile(int dir, const std::string& name, const struct stat& file, int e) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) == 0 && (fs.f_type == kMsdosMagic || fs.f_type == kExfatMagic)) return false;
    if (e == EMLINK) return true;
    if (e != EPERM || file.st_uid == ::geteuid() || ::geteuid() == 0) return false;
    const bool special = (file.st_mode & S_ISUID) != 0 || (file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
    return !S_ISREG(file.st_mode) || special || ::faccessat(dir, name.c_str(), R_OK | W_OK, AT_EACCESS) != 0;
}

// Puts the file `from` (in the folder open on `fromDir`) in place of `to` (in `toDir`) and the file
// that was there at `from`, in one step: how a file the system refuses a second name is kept.
int exchange(int fromDir, const std::string& from, int toDir, const std::string& to) {
    return ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE);
}

// Whether a sticky folder (such as /tmp), open on `dir`, keeps this process from replacing `file`
// in it: there only the file's owner, the folder's owner and root may remove or replace a file.
bool stickyKeeps(int dir, const struct stat& file) {
    struct stat folder {};
    const uid_t me = ::geteuid();
    return ::fstat(dir, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && file.st_uid != me && folder.st_uid != me &&
           me != 0;
}

const char kStickyText[] =
    "it is another user's file in a folder where only a file's owner may replace it (a sticky folder, such as "
    "/tmp): write elsewhere";

// Whether an exchange failed because the file system cannot swap names (vfat, NFS, some FUSE).
bool cannotSwap(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

// The name of a temporary of this process: "<prefix><pid>.XXXXXX", for mkstemp and mkdtemp.
std::string temporaryPattern(const std::string& prefix) {
    return prefix + std::to_string(static_cast<long>(::getpid())) + ".XXXXXX";
}

// Gives a new file the mode and what else the file it replaces passes on (or, for a new name,
// `newMode`), through the descriptor that wrote it.
void giveAttributes(int fd, const std::string& final, mode_t newMode) {
    struct stat old {};
    if (::stat(final.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        passOnAttributes(fd, final, old);
    else
        ::fchmod(fd, newMode);
}

// The file a name in the folder open on `dir` holds (the name itself, not what a link names).
FileId idIn(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? idOf(st) : FileId{};
}

std::string baseName(const std::string& path) {
    std::string folder, name;
    splitPath(path, folder, name);
    return name;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A name in the folder open on `dir` as a path that reaches it through that descriptor, whatever
// the folder's own path names by now, for the calls that take a path alone.
std::string throughFd(int dir, const std::string& name) { return "/proc/self/fd/" + std::to_string(dir) + "/" + name; }

// Whether such paths can be had: not where /proc is missing (a minimal container).
bool procFds() { return ::access("/proc/self/fd", X_OK) == 0; }

// A name in the folder open on `dir`, whose path was `folder` when it was opened, as a path for
// the calls that take a path alone: through the descriptor where /proc has it, else by that path.
std::string pathIn(int dir, const std::string& folder, const std::string& name) {
    return procFds() ? throughFd(dir, name) : inFolder(folder, name);
}

// Where the name `name` in the folder open on `dir` (at the path `folder`) puts a file when it is a
// link: the folder that holds the file it names, followed link by link as the kernel follows it,
// through descriptors (so that neither /proc nor the folder's path by now is needed). True with
// that folder opened in *to (-1 when the name is no link) and the file's path in *final; false
// with errno when a link leads to no folder, or on and on (a loop of links: ELOOP). A folder on a
// card is opened again by its path spelt as listed (listedSpelling), so that every run reaches it
// through one node whatever spelling its links give.
bool followLink(int dir, const std::string& folder, const std::string& name, int* to, std::string* final) {
    int at = dir, opened = -1;
    std::string atPath = folder, atName = name;
    auto failed = [&](int e) {
        if (opened >= 0) ::close(opened);
        errno = e;
        return false;
    };
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::fstatat(at, atName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == kLinkHops) return failed(ELOOP);
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(at, atName.c_str(), buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) break;
        const std::string text(buf, static_cast<size_t>(n));
        std::string linkFolder, linkName;
        splitPath(text, linkFolder, linkName);
        const bool absolute = text[0] == '/';
        int next = absolute ? ::open(linkFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(at, linkFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return failed(errno);
        std::string real;
        atPath = absolute ? linkFolder : linkFolder == "." ? atPath : inFolder(atPath, linkFolder);
        if (realPath(atPath, real)) atPath = real;
        struct statfs fs {};
        if (::fstatfs(next, &fs) == 0 && mayFoldCase(fs.f_type)) {
            if (const std::string listed = listedSpelling(atPath); listed != atPath) {
                // (On the same card: a path that names another folder by now is not taken.)
                const int again = ::open(listed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                struct stat was {
                }, is{};
                if (again < 0) {
                    const int e = errno;
                    ::close(next);
                    return failed(e);
                }
                if (::fstat(next, &was) == 0 && ::fstat(again, &is) == 0 && was.st_dev == is.st_dev) {
                    ::close(next);
                    next = again;
                    atPath = listed;
                } else {
                    ::close(again);
                }
            }
        }
        if (opened >= 0) ::close(opened);
        opened = at = next;
        atName = linkName;
    }
    *to = opened;
    *final = inFolder(atPath, atName);
    return true;
}

// Which mount a folder open on `dir` is on (a rename reaches no other), or its device where the
// kernel does not say.
uint64_t mountOf(int dir) {
    struct statx sx {};
    if (::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
    struct stat st {};
    return ::fstat(dir, &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

// The second name a commit gives the file it replaces, while it puts the new file `newFile` in
// its place: `base` (the temporary's name, or the frame's with a dot in front) with the new file's
// inode and ".old". A run killed between the rename and the letting go leaves it; the next run of
// the output removes it once it sees that the output holds that very new file (Leftovers.h).
std::string commitAside(const std::string& base, const FileId& newFile) {
    return base + "." + std::to_string(newFile.inode) + kOld;
}

// Gives a replaced file that a run keeps on purpose (its old bytes could not be put back), at
// `aside` in the folder open on `dir`, the name `kept`, which a later run's clean-up removes only
// while the output holds that very file: the name a commit gave it would be removed as a killed
// commit's once the output holds the new file. The name the file has then (`aside` when it could
// not be renamed).
std::string keepOnPurpose(int dir, const std::string& aside, const std::string& kept) {
    if (aside == kept) return aside;
    // A link first, which never replaces a file; a rename where the system refuses the file a
    // second name (another user's, with protected hard links).
    if (::linkat(dir, aside.c_str(), dir, kept.c_str(), 0) == 0) {
        ::unlinkat(dir, aside.c_str(), 0);
        return kept;
    }
    return ::renameat(dir, aside.c_str(), dir, kept.c_str()) == 0 ? kept : aside;
}

// Where a commit puts one output: the name `final`'s last part in the folder open on `dir`, said
// as `shown`.
struct Arrival {
    int dir;
    const std::string* final;
    std::string shown;
};

// Whether two of the outputs arrive at one file: one folder (by device and inode, every folder
// reached through one spelling) and one name there, letter case aside where the folder folds it.
// Two names of one file (hard links) arrive apart. True with the first pair met, in order, in
// *first and *second.
bool oneFile(const std::vector<Arrival>& arrivals, size_t* first, size_t* second) {
    struct Folder {
        std::string key;  // device and inode
        bool folds;
    };
    std::map<int, Folder> folders;  // by descriptor: a few, however many outputs
    std::unordered_map<std::string, size_t> seen;
    for (size_t k = 0; k < arrivals.size(); ++k) {
        const Arrival& a = arrivals[k];
        std::string path, name;
        splitPath(*a.final, path, name);
        auto at = folders.find(a.dir);
        if (at == folders.end()) {
            struct stat st {};
            if (::fstat(a.dir, &st) != 0) continue;
            at = folders
                     .emplace(a.dir, Folder{std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/",
                                            folderFoldsCase(a.dir, path)})
                     .first;
        }
        const auto [met, added] = seen.emplace(at->second.key + (at->second.folds ? lowerCaseName(name) : name), k);
        if (!added) {
            *first = met->second;
            *second = k;
            return true;
        }
    }
    return false;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::begin(const std::string& target, std::string* error) {
    discard();
    target_ = target;
    inPlace_ = false;
    new_ = FileId{};
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot write " + target + ": " + why;
        return false;
    };
    if (target.empty()) return fail("no file name");
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("it is a folder");
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: nothing there to keep.
            inPlace_ = true;
            final_ = path_ = target;
            return true;
        }
        if (!realPath(target, final_)) return fail(std::strerror(errno));
        if (const std::string why = mountedFileReason(final_); !why.empty()) return fail(why);
    } else if (!resolvedName(target, final_)) {
        return fail(errno == ENOENT ? "no such folder" : std::strerror(errno));
    }
    std::string folder, name, targetName;
    splitPath(final_, folder, name);
    // On a card, the folder by the one spelling its listing gives, whatever spelling the target
    // has: runs of the output through other spellings meet on its locks and temporaries.
    folder = listedSpelling(folder);
    final_ = inFolder(folder, name);
    targetName = name;
    if (name.size() > 200) {  // room for the prefix and suffix within NAME_MAX
        // Cut before a character, not inside one: a file system that keeps names as UTF-16
        // (exFAT) refuses a name that is no UTF-8.
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
        name.resize(cut);
    }
    // The folder checked here is the one the commit renames in, whatever its path names by then
    // (moved, or a link swapped during a long run); the temporary is made, written and removed
    // through it too, where /proc gives a path through a descriptor.
    dirFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return fail(platform::errorWords(errno));
    std::string pattern = temporaryPattern(pathIn(dirFd_, folder, "." + name + kPartial));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Under the output's commit lock: the clean-up of another run never sees this temporary
    // between its making and its lock.
    FolderLocks lock;
    std::vector<LockRequest> locks;
    addLocks(locks);  // the folder just checked, not its path again
    if (const int e = lock.take(locks); e != 0) {
        closeFd(dirFd_);
        return fail(platform::errorWords(e));
    }
    // What is kept is named in the folder as given, where that is the folder of the file (a link
    // to a file elsewhere: that file's folder).
    std::string givenFolder, givenName, realGiven;
    splitPath(target, givenFolder, givenName);
    removeFileLeftovers(folder, name, final_,
                        realPath(givenFolder, realGiven) && listedSpelling(realGiven) == folder ? givenFolder : folder);
    int fd;
    {
        Held held;
        fd = ::mkstemp(buf.data());
        if (fd < 0) {
            const int e = errno;
            closeFd(dirFd_);
            return fail(platform::errorWords(e));
        }
        slot_ = claimSlot(buf.data());
        if (slot_ < 0) ::unlink(buf.data());
    }
    if (slot_ < 0) {
        ::close(fd);
        closeFd(dirFd_);
        return fail("too many outputs at once");
    }
    lockTemporary(fd);
    newMode_ = 0666 & ~currentUmask();
    fd_ = fd;
    path_ = buf.data();
    // A file the system refuses a second name although the file system has hard links (another
    // user's, with protected hard links) is kept at the commit by swapping names instead; where the
    // file system cannot do that either, the run is refused now, before the work.
    // (Tried on the file itself, and on a second empty file of the temporary's naming: a kill
    // meanwhile leaves only what a later run's clean-up removes.)
    const std::string temporary = baseName(path_), probe = temporary + kOld;
    bool refused = false;
    if (::fstatat(dirFd_, targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (stickyKeeps(dirFd_, st)) {
            discard();
            return fail(kStickyText);
        }
        int linked;
        {
            Held held;  // the second name gone again before a signal ends the program
            linked = ::linkat(dirFd_, targetName.c_str(), dirFd_, probe.c_str(), 0) == 0 ? 0 : errno;
            if (linked == 0) ::unlinkat(dirFd_, probe.c_str(), 0);
        }
        refused = linked != 0 && noHardLinks(linked) && refusedThisFile(dirFd_, targetName, st, linked);
    }
    if (refused) {
        int swapped = 0;
        {
            Held held;
            std::string other = temporaryPattern(pathIn(dirFd_, folder, "." + name + kPartial));
            const int otherFd = ::mkstemp(other.data());
            if (otherFd < 0) {
                swapped = errno;
            } else {
                ::close(otherFd);
                swapped = exchange(dirFd_, temporary, dirFd_, baseName(other)) == 0 ? 0 : errno;
                if (swapped == 0 && exchange(dirFd_, temporary, dirFd_, baseName(other)) != 0) swapped = errno;
                ::unlinkat(dirFd_, baseName(other).c_str(), 0);
            }
        }
        if (swapped != 0) {
            discard();
            return fail(cannotSwap(swapped) ? kUnkeptText : std::strerror(swapped));
        }
    }
    return true;
}

bool OutputFile::commit(std::string* error) {
    OutputGroup group;
    group.add(*this);
    return group.commit(error);
}

bool OutputFile::prepare(int* failure) {
    if (inPlace_) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        *failure = errno;
        return false;
    }
    new_ = idOf(st);
    if (!(idIn(dirFd_, baseName(path_)) == new_)) {
        *failure = ENOENT;  // the temporary was removed or replaced by another hand
        return false;
    }
    giveAttributes(fd_, final_, newMode_);
    *failure = syncFile(fd_);
    return *failure == 0;
}

bool OutputFile::replace(int* failure) {
    existed_ = false;
    overwritten_ = false;
    putBackError_ = 0;
    aside_.clear();
    if (inPlace_) return true;
    std::string folder, name;
    splitPath(final_, folder, name);
    const std::string temporary = baseName(path_);
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, 0) == 0 && isRunInput(idOf(st), final_)) {
        *failure = kBecameInput;
        return false;
    }
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *failure = EISDIR;
            return false;
        }
        // A second name for the file replaced, so that it can be put back; where the file system
        // has no hard links, none: the rename below replaces the file in one step all the same.
        aside_ = inFolder(folder, commitAside(temporary, new_));  // ".<name>.partial.<pid>.XXXXXX.<inode>.old"
        const std::string aside = baseName(aside_);
        if (::linkat(dirFd_, name.c_str(), dirFd_, aside.c_str(), 0) != 0) {
            const int e = errno;
            if (!noHardLinks(e)) {
                aside_.clear();
                *failure = e;
                return false;
            }
            if (!refusedThisFile(dirFd_, name, st, e)) {
                aside_.clear();
                overwritten_ = true;
            } else {
                // Refused a second name though the file system has them (another user's file, with
                // protected hard links): the new file and the old swap names in one step, and the
                // old one takes the second name from the temporary's.
                if (exchange(dirFd_, temporary, dirFd_, name) != 0) {
                    aside_.clear();
                    *failure = cannotSwap(errno) ? kUnkept : errno;
                    return false;
                }
                existed_ = true;
                if (::renameat(dirFd_, temporary.c_str(), dirFd_, aside.c_str()) != 0) {
                    *failure = errno;
                    aside_ = inFolder(folder, temporary);  // where the old file is
                    putBack();
                    return false;
                }
                return true;
            }
        }
        existed_ = true;
    }
    if (::renameat(dirFd_, temporary.c_str(), dirFd_, name.c_str()) == 0) return true;
    *failure = errno;
    overwritten_ = false;  // the old file is still in place
    putBack();             // a second name goes at settle
    return false;
}

void OutputFile::putBack() {
    if (inPlace_) return;
    if (existed_ && overwritten_) {
        putBackError_ = EPERM;  // no second name was kept: the old bytes are gone
    } else if (existed_) {
        // The target holds the old file already (a second name kept and the new one never in
        // place), or gets it back by the name it was kept under.
        const std::string name = baseName(final_), aside = baseName(aside_);
        if (!(idIn(dirFd_, name) == idIn(dirFd_, aside))) {
            if (::renameat(dirFd_, aside.c_str(), dirFd_, name.c_str()) == 0)
                aside_.clear();
            else
                putBackError_ = errno;
        }
    } else if (idIn(dirFd_, baseName(final_)) == new_) {
        ::unlinkat(dirFd_, baseName(final_).c_str(), 0);  // no file was there: the new one goes
    }
    existed_ = false;
}

std::string OutputFile::settle(bool committed) {
    std::string kept;
    bool keepAside = false;
    if (!aside_.empty()) {
        // The replaced file's other name goes only when the target holds what the commit settled
        // on: the new file, or the old one put back. Else it may be the only copy of the old file.
        const FileId at = idIn(dirFd_, baseName(final_));
        if (committed ? at == new_ : at == idIn(dirFd_, baseName(aside_)))
            ::unlinkat(dirFd_, baseName(aside_).c_str(), 0);
        else
            keepAside = true;
        std::string until;
        if (keepAside) {
            std::string folder, name;
            splitPath(aside_, folder, name);
            const std::string keptName = keepOnPurpose(dirFd_, name, baseName(path_) + kOld);
            aside_ = inFolder(folder, keptName);
            // Left with the name a commit gave it while the output holds the new file: the next
            // run takes it for a killed commit's, and the message says so.
            if (keptName == commitAside(baseName(path_), new_) && at == new_)
                until = " until the next run of this output, which removes it: move it elsewhere";
        }
        // The output as given (the other outputs of the group are said so too); the kept file by
        // the path where it can be found.
        if (keepAside && committed)
            kept = target_ + ": the file it replaced is kept as " + aside_ + until;
        else if (keepAside)
            kept = target_ + ": its old file could not be put back" +
                   (putBackError_ != 0 ? " (" + std::string(std::strerror(putBackError_)) + ")" : std::string()) +
                   "; it is kept as " + aside_ + until;
    } else if (!committed && overwritten_) {
        kept = target_ +
               ": its old file could not be put back (the file system keeps no second name of a file); "
               "it holds the new bytes";
    }
    if (!committed && !inPlace_ && !(keepAside && baseName(aside_) == baseName(path_)))
        ::unlinkat(dirFd_, baseName(path_).c_str(), 0);
    releaseSlot(slot_);
    closeFd(fd_);
    closeFd(dirFd_);
    path_.clear();
    aside_.clear();
    existed_ = false;
    overwritten_ = false;
    putBackError_ = 0;
    return kept;
}

void OutputFile::addFolders(std::vector<std::string>& folders) const {
    if (inPlace_) return;
    std::string folder, name;
    splitPath(final_, folder, name);
    folders.push_back(folder);
}

void OutputFile::addLocks(std::vector<LockRequest>& locks) const {
    if (inPlace_) return;
    std::string folder, name;
    splitPath(target_, folder, name);
    locks.push_back(
        {dirFd_, "", baseName(final_), target_, folder == "." ? "the current folder" : "the folder " + folder});
}

void OutputFile::discard() {
    if (path_.empty() && slot_ < 0) return;
    {
        Held held;
        if (!path_.empty() && !inPlace_) ::unlinkat(dirFd_, baseName(path_).c_str(), 0);
        releaseSlot(slot_);
    }
    closeFd(fd_);
    closeFd(dirFd_);
    path_.clear();
}

OutputFolder::~OutputFolder() { discard(); }

bool OutputFolder::begin(const std::string& folder, std::string* error) {
    discard();
    folder_ = folder;
    names_.clear();
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot write into the folder " + folder + ": " + why;
        return false;
    };
    if (folder.empty()) return fail("no folder name");
    // The folder and those above it that are missing, as an absolute path without "." or "..", so
    // that the signal handler can walk up from it; resolved as the system resolves the folder's
    // files when they are put in place; on a card, by the one spelling the listings give
    // (listedSpelling), so that runs of the folder through other spellings meet on its lock and
    // temporary folders.
    std::error_code ec;
    std::string absolute = systemPath(folder, &ec);
    if (absolute.empty()) return fail(ec.message());
    absolute = listedSpelling(absolute);
    std::vector<std::string> missing;  // deepest first
    for (std::string p = absolute;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(p == absolute ? "it is no folder" : p + " is no folder");
            break;
        }
        if (errno != ENOENT) return fail(std::strerror(errno));
        missing.push_back(p);
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        p.resize(slash);
    }
    FolderLocks lock;
    auto wholeFolder = [&] { return std::vector<LockRequest>{{-1, absolute, "", "the folder " + folder, {}}}; };
    if (missing.empty()) {
        if (const int e = lock.take(wholeFolder()); e != 0) return fail(platform::errorWords(e));
        removeFolderLeftovers(absolute, folder);
    }
    Held held;
    // The folders made here, counted up from the deepest (one that another program makes meanwhile
    // is not this output's, nor are those above it).
    int made = 0;
    for (size_t k = missing.size(); k-- > 0;) {
        if (::mkdir(missing[k].c_str(), 0777) == 0) {
            ++made;
        } else if (errno == EEXIST) {
            made = 0;
        } else {
            const int e = errno;
            if (made > 0) removeMadeFoldersNow(missing[k + 1].c_str(), made);  // the last one made
            return fail(std::strerror(e));
        }
    }
    if (!missing.empty()) {
        // Made here, or by another run meanwhile through another spelling, which is then the one.
        absolute = listedSpelling(absolute);
        if (const int e = lock.take(wholeFolder()); e != 0) {  // nothing to clean up in it
            removeMadeFoldersNow(absolute.c_str(), made);
            return fail(platform::errorWords(e));
        }
    }
    std::string pattern = temporaryPattern(inFolder(absolute, kPartial));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The folder checked here is the one the commit renames in, whatever its path names by then
    // (moved, or swapped for a link during a long run); the temporary folder must be in it.
    dirFd_ = ::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0 || !::mkdtemp(buf.data())) {
        const int e = errno;
        closeFd(dirFd_);
        removeMadeFoldersNow(absolute.c_str(), made);
        return fail(platform::errorWords(e));
    }
    // The signal handler and discard remove the temporary folder, and the folders made here, through
    // descriptors of the folders they are in where /proc has paths for them, so that a folder moved
    // during the run keeps nothing the run made.
    std::string madePath = absolute;
    madeBelow_.clear();
    if (made > 0) {
        std::string above, name;
        splitPath(missing[static_cast<size_t>(made) - 1], above, name);
        aboveFd_ = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (aboveFd_ >= 0) madeBelow_ = absolute.substr(above == "/" ? 1 : above.size() + 1);
        if (aboveFd_ >= 0 && procFds()) madePath = throughFd(aboveFd_, madeBelow_);
    }
    const std::string temporaryPath = procFds() ? throughFd(dirFd_, baseName(buf.data())) : std::string(buf.data());
    slot_ = claimFolderSlot(temporaryPath, madePath, made);
    if (slot_ >= 0)
        fd_ = ::openat(dirFd_, baseName(buf.data()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = slot_ < 0 ? 0 : errno;
        ::rmdir(buf.data());
        removeMadeFoldersNow(absolute.c_str(), made);
        releaseFolderSlot(slot_);
        closeFd(dirFd_);
        closeFd(aboveFd_);
        return fail(e == 0 ? "too many outputs at once" : platform::errorWords(e));
    }
    lockTemporary(fd_);
    holdFolderSlot(slot_, dirFd_, fd_);
    temporary_ = buf.data();
    absolute_ = absolute;
    return true;
}

std::string OutputFolder::stage(const std::string& name) {
    names_.push_back(name);
    // Through the temporary folder's descriptor where /proc has a path for it: the frames go on
    // into the folder begin checked when its path is moved meanwhile.
    return procFds() ? throughFd(fd_, name) : temporary_ + "/" + name;
}

std::string OutputFolder::target(const std::string& name) const {
    return folder_.empty() || folder_.back() == '/' ? folder_ + name : folder_ + "/" + name;
}

std::string OutputFolder::refuseName(const std::string& name) const {
    int linked = -1;
    const std::string why = refusal(name, &linked);
    if (linked >= 0) ::close(linked);
    return why;
}

std::string OutputFolder::refusal(const std::string& name, int* linked) const {
    std::string final, why;
    if (!followLink(dirFd_, absolute_, name, linked, &final)) {
        const int e = errno;
        *linked = -1;
        if (e == ELOOP)
            why = "it is a link in a loop of links, or in a chain of more than " + std::to_string(kLinkHops) + " (" +
                  std::strerror(e) + ")";
        else if (platform::isShortage(e))
            why = "its link cannot be followed: " + platform::shortageWords(e);
        else
            why = "it is a link that leads to no folder (" + std::string(std::strerror(e)) + ")";
        return "cannot write " + target(name) + ": " + why;
    }
    struct stat st {};
    const int dir = *linked >= 0 ? *linked : dirFd_;
    const bool there = ::fstatat(dir, baseName(final).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (there && stickyKeeps(dir, st))
        why = kStickyText;
    else if (*linked >= 0 && mountOf(*linked) != mountOf(dirFd_))
        why = "it is a link to " + final + ", on another file system or mount than " + folder_ +
              ", where a frame made in " + folder_ +
              " cannot be renamed into place: write the frames elsewhere, or "
              "put a file in place of the link";
    else if (there && !S_ISREG(st.st_mode))
        // A frame is a picture in a file of its own: a pipe or a device at its name would be
        // replaced by one, not written into.
        why = std::string("it is no regular file: ") + (S_ISFIFO(st.st_mode)   ? "a pipe"
                                                        : S_ISSOCK(st.st_mode) ? "a socket"
                                                        : S_ISCHR(st.st_mode)  ? "a character device"
                                                        : S_ISBLK(st.st_mode)  ? "a block device"
                                                                               : "of another kind");
    else if (*linked >= 0 && ::faccessat(*linked, ".", W_OK | X_OK, AT_EACCESS) != 0)
        why = "it is a link to " + final + ", in a folder where this user may not put a file (" + std::strerror(errno) +
              "): write the frames elsewhere, or put a file in place of the link";
    return why.empty() ? why : "cannot write " + target(name) + ": " + why;
}

std::string OutputFolder::refuseNames(const std::vector<std::string>& names,
                                      const std::vector<const OutputFile*>& others) const {
    // What the commit holds open at once, counted as resolve, addLocks and FolderLocks::take open
    // it: each folder the links lead into, held by resolve (once a folder and mount); a second
    // descriptor of every folder the commit locks (once a folder) and a lock file in each, the
    // folder's own for this folder and those the links lead into, for another file output's
    // folder its shared one and one a name; and one at a time beside them (a staged file opened to
    // be synced, a folder synced).
    using Key = std::tuple<uint64_t, uint64_t, uint64_t>;  // device, inode, mount
    auto keyOf = [](int dir) {
        struct stat st {};
        return ::fstat(dir, &st) == 0 ? Key{st.st_dev, st.st_ino, mountOf(dir)} : Key{};
    };
    auto idOfDir = [](int dir) {
        struct stat st {};
        return ::fstat(dir, &st) == 0 ? idOf(st) : FileId{};
    };
    auto byId = [](const FileId& a, const FileId& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    };
    std::set<Key> held{keyOf(dirFd_)};
    std::set<FileId, decltype(byId)> whole({idOfDir(dirFd_)}, byId);
    for (const std::string& name : names) {
        int linked = -1;
        const std::string why = refusal(name, &linked);
        if (linked >= 0) {
            held.insert(keyOf(linked));
            whole.insert(idOfDir(linked));
            ::close(linked);
        }
        if (!why.empty()) return why;
    }
    const size_t elsewhere = held.size() - 1;
    if (elsewhere == 0) return {};
    std::map<FileId, std::set<std::string>, decltype(byId)> fileFolders(byId);
    for (const OutputFile* f : others) {
        if (!f || f->path_.empty() || f->inPlace_ || f->dirFd_ < 0) continue;
        const FileId id = idOfDir(f->dirFd_);
        if (whole.count(id) == 0) fileFolders[id].insert(lockFileName(baseName(f->final_)));
    }
    size_t need = elsewhere + 2 * whole.size() + 1;
    for (const auto& [id, lockFiles] : fileFolders) need += 2 + lockFiles.size();
    // Taken here as a trial, and let go at once.
    std::vector<int> trial;
    int refused = 0;
    for (size_t k = 0; k < need && refused == 0; ++k) {
        const int fd = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            trial.push_back(fd);
        else
            refused = errno;
    }
    for (int fd : trial) ::close(fd);
    if (refused == 0) return {};
    return "cannot write into the folder " + folder_ + ": its frames' links lead into " + std::to_string(elsewhere) +
           (elsewhere == 1 ? " other folder, which the commit holds" : " other folders, which the commit holds each") +
           " open with its lock while the frames are put in place: " + platform::shortageWords(refused);
}

bool OutputFolder::commit(std::string* error) {
    OutputGroup group;
    group.add(*this);
    return group.commit(error);
}

bool OutputFolder::resolve(int* failure, std::string* failedName) {
    // Where each file goes: its name in the folder begin checked, or, where that name is a link,
    // the file the link names (made there when missing), as for a file output; the folder that
    // holds it is opened here and renamed in from here on. A folder is held open once, however
    // many frames lead into it (a folder of frames made smaller by linking repeated ones into
    // another holds thousands of such links, and a descriptor apiece would run out).
    closeLinkFolders();
    finals_.assign(names_.size(), std::string());
    finalDirs_.assign(names_.size(), dirFd_);
    // A folder by device, inode and the mount it was reached through (a rename reaches no other).
    using Key = std::tuple<uint64_t, uint64_t, uint64_t>;
    auto keyOf = [](int dir) {
        struct stat st {};
        return ::fstat(dir, &st) == 0 ? Key{st.st_dev, st.st_ino, mountOf(dir)} : Key{};
    };
    std::map<Key, int> open{{keyOf(dirFd_), dirFd_}};
    for (size_t k = 0; k < names_.size(); ++k) {
        const std::string to = target(names_[k]);
        int linked = -1;
        std::string resolved;
        if (!followLink(dirFd_, absolute_, names_[k], &linked, &resolved)) {
            *failure = errno;
            *failedName = to;
            return false;
        }
        finals_[k] = linked >= 0 ? resolved : to;
        if (linked < 0) continue;
        const Key key = keyOf(linked);
        if (const auto held = key == Key{} ? open.end() : open.find(key); held != open.end()) {
            ::close(linked);
            finalDirs_[k] = held->second;
            continue;
        }
        linkDirs_.push_back({linked, resolved});
        if (!(key == Key{})) open.emplace(key, linked);
        finalDirs_[k] = linked;
    }
    return true;
}

bool OutputFolder::prepare(int* failure, std::string* failedName) {
    new_.assign(names_.size(), FileId{});
    // The disk is handed every file's bytes first, so that it writes them in one stream while the
    // syncs below wait for one file after another.
    for (size_t k = 0; syncing() && k < names_.size(); ++k) {
        const int fd = ::openat(fd_, names_[k].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    for (size_t k = 0; k < names_.size(); ++k) {
        const char* staged = names_[k].c_str();
        int fd = ::openat(fd_, staged, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == EACCES) fd = ::openat(fd_, staged, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        *failure = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : 0;
        if (*failure == 0) {
            new_[k] = idOf(st);
            const std::string final = baseName(finals_[k]);
            struct stat old {};
            std::string folder, name;
            splitPath(finals_[k], folder, name);
            if (::fstatat(finalDirs_[k], final.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode))
                passOnAttributes(fd, pathIn(finalDirs_[k], folder, final), old);  // the mode and the rest stay
            *failure = syncFile(fd);
        }
        if (fd >= 0) ::close(fd);
        if (*failure != 0) {
            *failedName = target(names_[k]);
            return false;
        }
    }
    return true;
}

bool OutputFolder::replace(int* failure, std::string* failedName) {
    // Each file of the folder that a staged file replaces first gets a second name in the
    // temporary folder (".<name>.<inode of the new file>.old", which no staged name starts with),
    // so that the folder holds it until the new one is renamed over it, and it can be put back;
    // where the file system has no hard links, the staged file replaces it in one rename with none
    // kept.
    replaced_.assign(names_.size(), false);
    placed_.assign(names_.size(), false);
    overwritten_.assign(names_.size(), false);
    putBackError_.assign(names_.size(), 0);
    for (size_t k = 0; k < names_.size(); ++k) {
        const std::string& name = names_[k];
        const std::string aside = commitAside("." + name, new_[k]), to = baseName(finals_[k]);
        const int dir = finalDirs_[k];
        struct stat st {};
        int e = 0;
        bool swapped = false;
        if (::fstatat(dir, to.c_str(), &st, 0) == 0 && isRunInput(idOf(st), finals_[k])) {
            e = kBecameInput;
        } else if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                e = EISDIR;
            } else if (::linkat(dir, to.c_str(), fd_, aside.c_str(), 0) == 0) {
                replaced_[k] = true;
            } else if (const int refused = errno; !noHardLinks(refused)) {
                e = refused;
            } else if (!refusedThisFile(dir, to, st, refused)) {
                overwritten_[k] = true;
            } else if (exchange(fd_, name, dir, to) != 0) {
                e = cannotSwap(errno) ? kUnkept : errno;  // as for a file (see OutputFile::replace)
            } else {
                // The new file is in place and the old one has the staged name: it takes the second
                // name, or goes back at once.
                swapped = true;
                placed_[k] = true;
                if (::renameat(fd_, name.c_str(), fd_, aside.c_str()) == 0) {
                    replaced_[k] = true;
                } else {
                    e = errno;
                    // Back over the new one (which stays in place, rather than none, should this fail too).
                    ::renameat(fd_, name.c_str(), dir, to.c_str());
                    placed_[k] = false;
                }
            }
        }
        if (e == 0 && !swapped) {
            if (::renameat(fd_, name.c_str(), dir, to.c_str()) == 0) {
                placed_[k] = true;
            } else {
                e = errno;
                overwritten_[k] = false;
            }
        }
        if (e != 0) {
            *failure = e;
            *failedName = target(name);
            putBack();
            return false;
        }
    }
    return true;
}

void OutputFolder::putBack() {
    for (size_t k = replaced_.size(); k-- > 0;) {
        const std::string to = baseName(finals_[k]), aside = commitAside("." + names_[k], new_[k]);
        const int dir = finalDirs_[k];
        if (replaced_[k]) {
            // As for a file: the folder holds the old file already, or gets it back.
            if (!(idIn(dir, to) == idIn(fd_, aside))) {
                if (::renameat(fd_, aside.c_str(), dir, to.c_str()) == 0)
                    replaced_[k] = false;
                else
                    putBackError_[k] = errno;
            }
        } else if (overwritten_[k]) {
            putBackError_[k] = EPERM;  // no second name was kept: the file holds the new bytes
        } else if (placed_[k] && idIn(dir, to) == new_[k]) {
            ::unlinkat(dir, to.c_str(), 0);  // no file of that name was there
        }
        placed_[k] = false;
    }
}

std::string OutputFolder::settle(bool committed) {
    // A second name of a replaced file goes only when the folder holds what the commit settled
    // on under that file's name (see OutputFile::settle); the other files of the temporary folder
    // are staged files, new bytes that go.
    std::vector<size_t> kept;
    std::vector<std::string> keptNames;  // the name each kept file has in the temporary folder
    bool leftToNextRun = false;          // one still has the name a commit gave it (see OutputFile::settle)
    for (size_t k = 0; k < replaced_.size(); ++k) {
        if (!replaced_[k]) continue;
        const std::string aside = commitAside("." + names_[k], new_[k]);
        const FileId at = idIn(finalDirs_[k], baseName(finals_[k]));
        if (committed ? at == new_[k] : at == idIn(fd_, aside)) {
            ::unlinkat(fd_, aside.c_str(), 0);
            continue;
        }
        kept.push_back(k);
        keptNames.push_back(keepOnPurpose(fd_, aside, "." + names_[k]));
        if (keptNames.back() == aside && at == new_[k]) leftToNextRun = true;
    }
    // The folders the links lead into are let go first, and the temporary folder is listed through
    // the descriptor held on it: a commit that failed for want of descriptors leaves nothing.
    closeLinkFolders();
    std::string note;
    if (kept.empty()) {
        removeFolderAt(dirFd_, baseName(temporary_).c_str(), fd_);
    } else {
        // Read through the descriptor held on it (its path may be moved, /proc missing, no
        // descriptor to spare).
        for (const std::string& name : folderEntries(fd_))
            if (std::find(keptNames.begin(), keptNames.end(), name) == keptNames.end())
                ::unlinkat(fd_, name.c_str(), 0);
        const size_t first = kept.front();
        const int why = putBackError_[first];
        const std::string reason = why != 0 ? " (" + std::string(std::strerror(why)) + ")" : std::string();
        const std::string until = leftToNextRun ? " until the next run of this folder, which removes " +
                                                      std::string(kept.size() == 1 ? "it" : "some") + ": move " +
                                                      (kept.size() == 1 ? "it" : "them") + " elsewhere"
                                                : std::string();
        if (committed)
            note =
                target(names_[first]) + ": the file it replaced is kept as " + temporary_ + "/" + keptNames[0] + until;
        else if (kept.size() == 1)
            note = target(names_[first]) + ": its old file could not be put back" + reason + "; it is kept as " +
                   temporary_ + "/" + keptNames[0] + until;
        else
            note = "the old files of " + std::to_string(kept.size()) + " files of " + folder_ +
                   " could not be put back" + reason + "; they are kept in " + temporary_ +
                   " under their names with a dot in front" + until;
    }
    if (!committed) {
        const size_t lost = static_cast<size_t>(std::count(overwritten_.begin(), overwritten_.end(), true));
        if (lost > 0)
            note += std::string(note.empty() ? "" : "; ") + std::to_string(lost) + (lost == 1 ? " file" : " files") +
                    " of " + folder_ +
                    " could not be put back (the file system keeps no second name of a file) and hold the new bytes";
    }
    if (!committed) removeMade();
    releaseFolderSlot(slot_);
    closeFolders();
    temporary_.clear();
    names_.clear();
    replaced_.clear();
    placed_.clear();
    overwritten_.clear();
    return note;
}

void OutputFolder::addFolders(std::vector<std::string>& folders) const {
    // The folder's new entries, and the entries of the folders that begin made in those above.
    std::string folder = slot_ >= 0 ? std::string(folderSlotMade(slot_)) : folder_;
    folders.push_back(folder);
    for (int k = 0; slot_ >= 0 && k < folderSlotLevels(slot_); ++k) {
        std::string above, name;
        splitPath(folder, above, name);
        folders.push_back(above);
        folder = above;
    }
    // A frame that is a link to a file elsewhere is renamed into that file's folder.
    for (const std::string& final : finals_) {
        std::string above, name;
        splitPath(final, above, name);
        folders.push_back(above);
    }
}

void OutputFolder::addLocks(std::vector<LockRequest>& locks) const {
    // The whole folder, and the folders its frames' links lead to (each file's folder is locked
    // once, however many frames lead there).
    locks.push_back({dirFd_, "", "", "the folder " + folder_, {}});
    for (const LinkFolder& f : linkDirs_) locks.push_back({f.fd, "", "", "the folder of " + f.shown, {}});
}

bool OutputGroup::commit(std::string* error) {
    for (const Member& m : members_) {
        if (m.file && m.file->path_.empty()) {
            if (error) *error = "cannot write " + m.file->target_ + ": the output was not begun";
            return false;
        }
        if (m.folder && m.folder->temporary_.empty()) {
            if (error) *error = "cannot write into the folder " + m.folder->folder_ + ": the output was not begun";
            return false;
        }
    }
    int failure = 0;
    std::string failedName, oneFileWith;
    // How a failure names an output: a file as given, a folder of outputs as a whole.
    auto named = [](const Member& m) { return m.file ? m.file->target_ : "into the folder " + m.folder->folder_; };
    // Where each output goes is settled first (a frame that is a link goes into the folder of the
    // file it names), so that the locks cover every folder the commit renames into.
    bool ready = true;
    for (const Member& m : members_)
        if (m.folder && !(ready = m.folder->resolve(&failure, &failedName))) break;
    // A link changed during the run may lead two outputs to one file by now, where the checks
    // before the work saw two: the rule of those checks again, on where the commit puts each.
    if (ready) {
        std::vector<Arrival> arrivals;
        for (const Member& m : members_) {
            if (m.file && !m.file->inPlace_) arrivals.push_back({m.file->dirFd_, &m.file->final_, m.file->target_});
            for (size_t k = 0; m.folder && k < m.folder->names_.size(); ++k)
                arrivals.push_back(
                    {m.folder->finalDirs_[k], &m.folder->finals_[k], m.folder->target(m.folder->names_[k])});
        }
        size_t first = 0, second = 0;
        if (oneFile(arrivals, &first, &second)) {
            ready = false;
            failure = kOneFile;
            failedName = arrivals[second].shown;
            oneFileWith = arrivals[first].shown;
        }
    }
    // Another run's commit of the same outputs ends before this one begins: their locks are held
    // from here to the end, so two commits never interleave. A lock that cannot be had for want of
    // descriptors or memory fails the commit, every target as it was.
    FolderLocks locks;
    if (ready) {
        std::vector<LockRequest> requests;
        std::vector<size_t> whose;  // per request, the member it is for
        for (size_t k = 0; k < members_.size(); ++k) {
            members_[k].file ? members_[k].file->addLocks(requests) : members_[k].folder->addLocks(requests);
            whose.resize(requests.size(), k);
        }
        size_t at = 0;
        if (const int e = locks.take(requests, &at); e != 0) {
            ready = false;
            failure = e;
            failedName = named(members_[whose[at]]);
        }
    }
    // The new bytes reach the disk before any name points at them. This takes as long as the disk
    // needs, outside the held stretch: a signal meanwhile ends the program with the targets as
    // they were.
    size_t prepared = 0;
    for (; ready && prepared < members_.size(); ++prepared) {
        const Member& m = members_[prepared];
        if (m.file ? !m.file->prepare(&failure) : !m.folder->prepare(&failure, &failedName)) {
            if (m.file) failedName = m.file->target_;
            break;
        }
    }
    // The folders are synced once the outputs are in place, which takes a descriptor: one is held
    // from here, so that a limit of descriptors met then fails the commit now, every target as it
    // was, rather than leave the new files in place unsynced.
    int reserve = -1;
    if (ready && prepared == members_.size() && syncing()) {
        reserve = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (reserve < 0 && platform::isShortage(errno)) {
            ready = false;
            failure = errno;
            failedName = named(members_[0]);
        }
    }
    std::string kept, unsynced;
    {
        Held held;
        size_t placed = 0;
        if (ready && prepared == members_.size()) {
            for (; placed < members_.size(); ++placed) {
                const Member& m = members_[placed];
                if (m.file ? !m.file->replace(&failure) : !m.folder->replace(&failure, &failedName)) {
                    if (m.file) failedName = m.file->target_;
                    break;
                }
            }
        }
        const bool committed = placed == members_.size();
        closeFd(reserve);
        if (committed) {
            std::vector<std::string> folders;
            for (const Member& m : members_) m.file ? m.file->addFolders(folders) : m.folder->addFolders(folders);
            std::sort(folders.begin(), folders.end());
            folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
            for (const std::string& folder : folders)
                if (const int e = syncFolder(folder); e != 0 && unsynced.empty())
                    unsynced = "cannot sync the folder " + folder +
                               " to the disk after the new files were put in it: " + platform::errorWords(e) +
                               " (the files are in place, but may not survive a power loss)";
        } else {
            for (size_t k = placed; k-- > 0;) {
                if (members_[k].file)
                    members_[k].file->putBack();
                else
                    members_[k].folder->putBack();
            }
        }
        for (const Member& m : members_) {
            const std::string note = m.file ? m.file->settle(committed) : m.folder->settle(committed);
            if (!note.empty()) kept += "; " + note;
        }
        if (committed) {
            // A kept copy is never left without a word.
            if (!kept.empty())
                std::fprintf(messages(), "%s: warning: %s\n", program_invocation_short_name, kept.c_str() + 2);
            if (unsynced.empty()) return true;
            if (error) *error = unsynced;
            return false;
        }
    }
    if (error)
        *error = "cannot write " + failedName + ": " +
                 (failure == kOneFile ? "it and " + oneFileWith +
                                            " lead to one file now (a link was changed during the run), and one "
                                            "would be written over the other"
                                      : failureText(failure)) +
                 kept;
    return false;
}

void OutputFolder::discard() {
    if (temporary_.empty() && slot_ < 0) return;
    closeLinkFolders();
    {
        Held held;
        if (!temporary_.empty()) removeFolderAt(dirFd_, baseName(temporary_).c_str(), fd_);
        removeMade();
        releaseFolderSlot(slot_);
    }
    closeFolders();
    temporary_.clear();
}

void OutputFolder::removeMade() {
    if (slot_ < 0) return;
    if (aboveFd_ < 0 || procFds()) {
        removeMadeFoldersNow(folderSlotMade(slot_), folderSlotLevels(slot_));  // through aboveFd_ where it can
        return;
    }
    // No /proc: through the folder above them all the same, name by name up from the deepest.
    std::string below = madeBelow_;
    for (int k = 0; k < folderSlotLevels(slot_) && !below.empty(); ++k) {
        if (::unlinkat(aboveFd_, below.c_str(), AT_REMOVEDIR) != 0) return;
        const size_t slash = below.rfind('/');
        below.resize(slash == std::string::npos ? 0 : slash);
    }
}

void OutputFolder::closeLinkFolders() {
    for (LinkFolder& f : linkDirs_) closeFd(f.fd);
    linkDirs_.clear();
    finalDirs_.clear();
}

void OutputFolder::closeFolders() {
    closeLinkFolders();
    closeFd(fd_);
    closeFd(dirFd_);
    closeFd(aboveFd_);
}

}  // namespace hostio
