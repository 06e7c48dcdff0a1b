// The parts of the whole-or-nothing outputs (OutputFile.h), each in a file of its own, as the
// commits in OutputFile.cpp use them:
//
//   SignalCleanup.cpp  the tables of temporaries the signal handlers remove, and the held stretches
//                      that keep a temporary on disk and its entry in a table in step;
//   PathIdentity.cpp   which file a path names (resolved as the system resolves it) and whether an
//                      output may be written there;
//   Syncing.cpp        the bytes and folder entries handed to the disk, and what a replaced file
//                      passes on to the one that replaces it (mode, owner, extended attributes);
//   Leftovers.cpp      what a killed run left beside an output, and the rule by which a later run
//                      removes only what it can prove is such a leftover;
//   OutputLocks.cpp    the locks: a writer's on its temporary for the temporary's whole life, and a
//                      begin's and a commit's on each name (or whole folder) it renames into.
//
// Internal to the output library; programs use OutputFile.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "OutputFile.h"

namespace hostio::parts {

// ---- SignalCleanup.cpp

// The signal handler's tables: a claimed slot names a temporary file (or a temporary folder and
// the folders its begin made, `madeLevels` of them up from `made`) until it is released.
int claimSlot(const std::string& path);
void releaseSlot(int& slot);
int claimFolderSlot(const std::string& temporary, const std::string& made, int madeLevels);
// The descriptors the folder's owner holds for it: the folder it is in (`dir`) and the temporary
// folder itself, open for reading (`held`), through which the handler empties and removes it
// without a descriptor to spare.
void holdFolderSlot(int slot, int dir, int held);
void releaseFolderSlot(int& slot);
const char* folderSlotMade(int slot);
int folderSlotLevels(int slot);

// The signal handler's table of lock files (OutputLocks.cpp): a claimed slot names the lock file
// `name` in the folder open on `dir`, open on `fd`, until it is released.
int claimLockSlot(int dir, const std::string& name, int fd, bool exclusive);
void releaseLockSlot(int& slot);
// Whether the lock file `name` in the folder open on `dir`, open on `fd`, is one this program may
// remove once it holds it alone: still the file of that name, an empty regular file with no other
// name, whoever owns it (a lock file holds nothing; it may be another user's run's, and a FAT card
// shows every file as the mounting user's). System calls alone (safe in a handler).
bool removableLockFile(int dir, const char* name, int fd);

// Removes every file in the folder, then the folder; system calls alone (safe in a handler).
void removeFolderNow(const char* path);
// The same for the folder `name` in the folder open on `dir` (AT_FDCWD: a path); listed through
// `opened`, that folder open for reading, where given, so that no new descriptor is needed.
void removeFolderAt(int dir, const char* name, int opened = -1);
// Removes `levels` folders, `deepest` and those above it, each only when empty.
void removeMadeFoldersNow(const char* deepest, int levels);
// The names in the folder open for reading on `fd` ("." and ".." left out), read from its start
// through that descriptor: no descriptor to spare is needed.
std::vector<std::string> folderEntries(int fd);

// A stretch that changes a temporary on disk and its entry in a table together: a signal that
// comes meanwhile is acted on when the last stretch under way ends (SignalCleanup.cpp).
class Held {
public:
    Held();
    ~Held();
    // Whether this thread is inside a stretch (a signal is then only noted), and whether a signal
    // has asked the program to end.
    static bool onThisThread();
    static bool ending();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// ---- PathIdentity.cpp

// The folder part of a path ("." for a bare name) and its last component.
void splitPath(const std::string& p, std::string& folder, std::string& name);
bool realPath(const std::string& p, std::string& out);
// The resolved name of a path whose last component need not exist: real folder + name. A link
// whose file is missing is followed to where that file would be, so the file is made there. False
// with errno where the path cannot be resolved, ELOOP for links that lead on beyond kLinkHops.
bool resolvedName(const std::string& p, std::string& out);
// The links the kernel follows in a row before it gives up (ELOOP): a loop of links is one.
inline constexpr int kLinkHops = 40;
// A path as the system resolves it when a program walks it, made absolute (see PathIdentity.cpp).
std::string systemPath(const std::string& p, std::error_code* error);
std::string inFolder(const std::string& folder, const std::string& name);
FileId idOf(const struct stat& st);
// The file a name holds (the name itself, not what a link names); none when there is no such name.
FileId idAt(const std::string& path);
// Whether the file is one of the run's inputs (noteInputs): by device and inode, or, given the path
// it was found at, as another spelling of an input's name in a folder that folds letter case.
bool isRunInput(const FileId& id, const std::string& path = std::string());
// A name with its letters in one case, as a folder that folds case compares names: every letter,
// accented ones too (an exFAT card folds "é" and "É" together, as the card's own table says), by the
// C library's table of UTF-8 where it has one, else ASCII letters alone; one number a character. A
// byte that is no part of a UTF-8 character stands for itself, apart from every character.
std::u32string foldedName(const std::string& name);
// The name foldedName gives, with its letters in lower case and in UTF-8 again (a byte that is no
// part of a character as it was): two names that fold alike give one. It may fold wider than a
// card's own table ("ẞ" and "ß" give one), never narrower.
std::string lowerCaseName(const std::string& name);
// The file systems of cards (statfs's f_type): FAT (vfat, msdos) and exFAT in the kernel, and any
// file system through FUSE, where the drivers of cards run in user space (fusefat, exfat-fuse).
inline constexpr long kMsdosMagic = 0x4d44, kExfatMagic = 0x2011BAB0, kFuseMagic = 0x65735546;
// Whether a folder of that file system type may fold letter case: FAT, exFAT, and FUSE, which is
// asked by the listing.
bool mayFoldCase(long fileSystemType);
// The resolved absolute path `absolute` with each name that lies in a folder that folds letter case
// spelt as that folder lists it ("/card/CF/x" for "/card/cf/x" when the card lists "CF"): some
// drivers of cards (fusefat, exfat-fuse) give each spelling of a name a node of its own, so that a
// lock taken through one spelling is not seen through another, and a file opened through both
// confuses the driver. A name the folder does not find stays as given; everything stays as given
// where no part of the path may fold case (one statfs). Listings are read once a run (again where
// a name is missing from one), so that a folder of many links lists a folder once.
std::string listedSpelling(const std::string& absolute);
// Whether the folder open on `dir` (at `path`) folds letter case: FAT and exFAT always; a FUSE file
// system as its listing answers (PathIdentity.cpp, foldsCase); no other.
bool folderFoldsCase(int dir, const std::string& path);
// Why no file can be renamed over `path` although it is a regular file: it is a mount point (a
// single file bound over another); empty when it can be.
std::string mountedFileReason(const std::string& path);

// ---- Syncing.cpp

bool syncing();
// Syncs the bytes of the file open on `fd` to the disk: 0, or why it cannot.
int syncFile(int fd);
// Syncs a folder's entries to the disk: 0, or why not. A file system that cannot sync a folder at
// all (EINVAL) is no failure, nor a folder that may not be read; a descriptor refused is.
int syncFolder(const std::string& folder);
// The process's umask, read without changing it.
mode_t currentUmask();
// Gives the new file open on `fd` what the file it replaces (`old`, as lstat/stat saw it at
// `oldPath`) has that a user set: its permission bits (never setuid, setgid or sticky), its owner
// and group where this process may set them, and its extended attributes (an ACL among them) where
// both files can hold them.
void passOnAttributes(int fd, const std::string& oldPath, const struct stat& old);

// ---- OutputLocks.cpp

// Takes the writer's lock on a temporary it made (file or folder, open on `fd`): held as long as
// the descriptor is open, in every process and PID namespace that sees the file.
bool lockTemporary(int fd);
// Whether the temporary open on `fd` can be locked: no writer holds it. Leaves it locked (by this
// descriptor) when true.
bool tryLockAbandoned(int fd);

// One lock of a begin or a commit (see OutputLocks.cpp): that of the name `name` in a folder, or,
// for an empty name, the folder's own, which keeps apart from every other run's locks there.
struct LockRequest {
    int dir = -1;             // the folder, open (a path-only descriptor will do); -1: `folder` is opened
    std::string folder;       // its path, where `dir` is -1
    std::string name;         // a name in it, or "" for the whole folder
    std::string shown;        // what a message of the wait names ("outs/v.png", "the folder frames")
    std::string folderShown;  // the same for the folder's own lock, where it differs ("the folder outs")
};

// The locks of a begin or a commit, taken in one order (folders by device and inode, a folder's own
// lock before those of its names) so that two runs that share folders never wait on each other in a
// circle, and let go when this goes.
class FolderLocks {
public:
    FolderLocks() = default;
    ~FolderLocks();
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;
    // Waits for each lock (those already held by this set are skipped), saying so when another
    // run holds one for longer than a moment. A folder that cannot be opened, or that takes no lock
    // file or no lock, is skipped: the renames into it fail with the reason where they cannot be
    // made. A descriptor or memory refused on the way (EMFILE, ENFILE, ENOMEM) is no such folder:
    // the error is returned (0 when none), with the index of the request it met in *failed, and
    // the locks taken so far are held until this goes.
    int take(const std::vector<LockRequest>& requests, size_t* failed = nullptr);

private:
    struct Lock {
        int dir;  // the folder (one of dirs_)
        FileId folder;
        std::string file;  // the lock file's name in it
        int fd;            // -1 where none could be had
        int slot;          // in the signal handler's table of lock files
        bool exclusive;
    };
    std::vector<Lock> held_;
    std::vector<int> dirs_;
};

// The lock file of `name` in its folder: ".<lowerCaseName(name)>.partial.lock" (cut to 200 bytes
// between two characters), or ".partial.lock", the folder's own, for an empty name.
std::string lockFileName(const std::string& name);
inline constexpr const char kLockTail[] = ".partial.lock";

// ---- Leftovers.cpp

// Removes what killed runs of the output `name` in `folder` left, as the rule allows; the caller
// holds the output's commit lock. What the rule keeps for what it holds is named in a warning, in
// the folder as `shown` spells it.
void removeFileLeftovers(const std::string& folder, const std::string& name, const std::string& target,
                         const std::string& shown);
// The same for the temporary folders inside a folder of outputs.
void removeFolderLeftovers(const std::string& folder, const std::string& shown);

// The names of the temporaries: a file ".<name>.partial.<pid>.XXXXXX" beside its target, the
// second name of the file it replaces the same with ".<inode of the new file>.old" (with ".old"
// alone once a run keeps it on purpose), a folder ".partial.<pid>.XXXXXX" in a folder of outputs.
inline constexpr const char kPartial[] = ".partial.";
inline constexpr const char kOld[] = ".old";

}  // namespace hostio::parts
