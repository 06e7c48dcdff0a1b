// The kinds of commit of the whole-or-nothing outputs (OutputFile.h): a file, a folder of files, and
// a group of them committed as one. The parts they stand on are each in a file of their own
// (OutputParts.h): the signal handling, path identity, syncing, locks and the leftover clean-up.
//
// A commit runs in steps: where each output goes is settled (a frame's link followed), the commit
// locks of every name and folder it renames into are taken (waiting for another run's commit of
// the same outputs to end), each new file is given what the file it
// replaces passes on and is synced through the descriptor the output holds, then, in one held
// stretch, each output is put in place (the file it replaces kept under a second name where the
// file system has hard links), the folders are synced, and what was kept aside is let go. A
// failure puts back what was replaced, in reverse order.
#include "OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Leftovers.h"
#include "OutputParts.h"
#include "ProgramStreams.h"

namespace hostio {

using namespace parts;

namespace {

// A failure of a commit that is no system error: the target has become one of the run's inputs.
constexpr int kBecameInput = -2;

std::string failureText(int failure) {
    if (failure == EISDIR) return "it is a folder";
    if (failure == kBecameInput) return "it is now one of the inputs of the run, which are never replaced";
    return std::strerror(failure);
}

// Whether a hard link failed because the file system has none (vfat and exFAT say EPERM), so that
// the file is replaced without a second name kept.
bool noHardLinks(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK; }

// The name of a temporary of this process: "<prefix><pid>.XXXXXX", for mkstemp and mkdtemp.
std::string temporaryPattern(const std::string& prefix) {
    return prefix + std::to_string(static_cast<long>(::getpid())) + ".XXXXXX";
}

// The second name of the file a temporary replaces: ".<name>.partial.<pid>.XXXXXX.old".
std::string asideOf(const std::string& temporary) { return temporary + kOld; }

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
    std::string folder, name;
    splitPath(final_, folder, name);
    if (name.size() > 200) name.resize(200);  // room for the prefix and suffix within NAME_MAX
    std::string pattern = temporaryPattern(inFolder(folder, "." + name + kPartial));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Under the output's commit lock: the clean-up of another run never sees this temporary
    // between its making and its lock.
    FolderLocks lock;
    lock.take({{-1, folder, baseName(final_), target, {}}});
    removeFileLeftovers(folder, name, final_);
    int fd;
    {
        Held held;
        fd = ::mkstemp(buf.data());
        if (fd < 0) return fail(std::strerror(errno));
        slot_ = claimSlot(buf.data());
        if (slot_ < 0) ::unlink(buf.data());
    }
    if (slot_ < 0) {
        ::close(fd);
        return fail("too many outputs at once");
    }
    lockTemporary(fd);
    newMode_ = 0666 & ~currentUmask();
    // The folder checked here is the one the commit renames in, whatever its path names by then
    // (a link swapped during a long run).
    dirFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        const int e = errno;
        {
            Held held;
            ::unlink(buf.data());
            releaseSlot(slot_);
        }
        ::close(fd);
        return fail(std::strerror(e));
    }
    fd_ = fd;
    path_ = buf.data();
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
    const std::string name = baseName(final_), temporary = baseName(path_);
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, 0) == 0 && isRunInput(idOf(st))) {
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
        aside_ = asideOf(path_);
        if (::linkat(dirFd_, name.c_str(), dirFd_, baseName(aside_).c_str(), 0) != 0) {
            const int e = errno;
            aside_.clear();
            if (!noHardLinks(e)) {
                *failure = e;
                return false;
            }
            overwritten_ = true;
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
    if (!aside_.empty()) {
        // The replaced file's other name goes only when the target holds what the commit settled
        // on: the new file, or the old one put back. Else it may be the only copy of the old file.
        const FileId at = idIn(dirFd_, baseName(final_));
        if (committed ? at == new_ : at == idIn(dirFd_, baseName(aside_)))
            ::unlinkat(dirFd_, baseName(aside_).c_str(), 0);
        else if (committed)
            kept = final_ + ": the file it replaced is kept as " + aside_;
        else
            kept = final_ + ": its old file could not be put back" +
                   (putBackError_ != 0 ? " (" + std::string(std::strerror(putBackError_)) + ")" : std::string()) +
                   "; it is kept as " + aside_;
    } else if (!committed && overwritten_) {
        kept = final_ +
               ": its old file could not be put back (the file system keeps no second name of a file); "
               "it holds the new bytes";
    }
    if (!committed && !inPlace_) ::unlink(path_.c_str());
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
        if (!path_.empty() && !inPlace_) ::unlink(path_.c_str());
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
    // files when they are put in place.
    std::error_code ec;
    const std::string absolute = systemPath(folder, &ec);
    if (absolute.empty()) return fail(ec.message());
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
    std::string pattern = temporaryPattern(inFolder(absolute, kPartial));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    FolderLocks lock;
    const std::vector<LockRequest> wholeFolder = {{-1, absolute, "", "the folder " + folder, {}}};
    if (missing.empty()) {
        lock.take(wholeFolder);
        removeFolderLeftovers(absolute);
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
    if (!missing.empty()) lock.take(wholeFolder);  // made here: nothing to clean up in it
    // The folder checked here is the one the commit renames in, whatever its path names by then
    // (moved, or swapped for a link during a long run); the temporary folder must be in it.
    dirFd_ = ::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0 || !::mkdtemp(buf.data())) {
        const int e = errno;
        closeFd(dirFd_);
        removeMadeFoldersNow(absolute.c_str(), made);
        return fail(std::strerror(e));
    }
    slot_ = claimFolderSlot(buf.data(), absolute, made);
    if (slot_ >= 0)
        fd_ = ::openat(dirFd_, baseName(buf.data()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        const int e = slot_ < 0 ? 0 : errno;
        ::rmdir(buf.data());
        removeMadeFoldersNow(absolute.c_str(), made);
        releaseFolderSlot(slot_);
        closeFd(dirFd_);
        return fail(e == 0 ? "too many outputs at once" : std::strerror(e));
    }
    lockTemporary(fd_);
    temporary_ = buf.data();
    return true;
}

std::string OutputFolder::stage(const std::string& name) {
    names_.push_back(name);
    return temporary_ + "/" + name;
}

std::string OutputFolder::target(const std::string& name) const {
    return folder_.empty() || folder_.back() == '/' ? folder_ + name : folder_ + "/" + name;
}

bool OutputFolder::commit(std::string* error) {
    OutputGroup group;
    group.add(*this);
    return group.commit(error);
}

bool OutputFolder::resolve(int* failure, std::string* failedName) {
    // Where each file goes: its name in the folder begin checked, or, where that name is a link,
    // the file the link names (made there when missing), as for a file output; the folder that
    // holds it is opened here and renamed in from here on.
    finals_.assign(names_.size(), std::string());
    finalDirs_.assign(names_.size(), dirFd_);
    for (size_t k = 0; k < names_.size(); ++k) {
        const std::string to = target(names_[k]), through = throughFd(dirFd_, names_[k]);
        struct stat st {};
        std::string resolved;
        if (::fstatat(dirFd_, names_[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            (::stat(through.c_str(), &st) == 0 ? realPath(through, resolved) : resolvedName(through, resolved))) {
            finals_[k] = resolved;
            std::string folder, name;
            splitPath(resolved, folder, name);
            finalDirs_[k] = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (finalDirs_[k] < 0) {
                *failure = errno;
                finalDirs_[k] = dirFd_;
                *failedName = to;
                return false;
            }
        } else {
            finals_[k] = to;
        }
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
            if (::fstatat(finalDirs_[k], final.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode))
                passOnAttributes(fd, throughFd(finalDirs_[k], final), old);  // the mode and the rest stay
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
    // temporary folder (".<name>", which no staged name starts with), so that the folder holds it
    // until the new one is renamed over it, and it can be put back; where the file system has no
    // hard links, the staged file replaces it in one rename with none kept.
    replaced_.assign(names_.size(), false);
    placed_.assign(names_.size(), false);
    overwritten_.assign(names_.size(), false);
    putBackError_.assign(names_.size(), 0);
    for (size_t k = 0; k < names_.size(); ++k) {
        const std::string& name = names_[k];
        const std::string aside = "." + name, to = baseName(finals_[k]);
        const int dir = finalDirs_[k];
        struct stat st {};
        int e = 0;
        if (::fstatat(dir, to.c_str(), &st, 0) == 0 && isRunInput(idOf(st))) {
            e = kBecameInput;
        } else if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                e = EISDIR;
            } else if (::linkat(dir, to.c_str(), fd_, aside.c_str(), 0) == 0) {
                replaced_[k] = true;
            } else if (noHardLinks(errno)) {
                overwritten_[k] = true;
            } else {
                e = errno;
            }
        }
        if (e == 0) {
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
        const std::string to = baseName(finals_[k]), aside = "." + names_[k];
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
    for (size_t k = 0; k < replaced_.size(); ++k) {
        if (!replaced_[k]) continue;
        const std::string aside = "." + names_[k];
        const FileId at = idIn(finalDirs_[k], baseName(finals_[k]));
        if (committed ? at == new_[k] : at == idIn(fd_, aside))
            ::unlinkat(fd_, aside.c_str(), 0);
        else
            kept.push_back(k);
    }
    std::string note;
    if (kept.empty()) {
        removeFolderAt(dirFd_, baseName(temporary_).c_str());
    } else {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(throughFd(fd_, ""), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool keep = std::any_of(kept.begin(), kept.end(), [&](size_t k) { return name == "." + names_[k]; });
            if (!keep) ::unlinkat(fd_, name.c_str(), 0);
        }
        const size_t first = kept.front();
        const int why = putBackError_[first];
        const std::string reason = why != 0 ? " (" + std::string(std::strerror(why)) + ")" : std::string();
        if (committed)
            note = target(names_[first]) + ": the file it replaced is kept as " + temporary_ + "/." + names_[first];
        else if (kept.size() == 1)
            note = target(names_[first]) + ": its old file could not be put back" + reason + "; it is kept as " +
                   temporary_ + "/." + names_[first];
        else
            note = "the old files of " + std::to_string(kept.size()) + " files of " + folder_ +
                   " could not be put back" + reason + "; they are kept in " + temporary_ +
                   " under their names with a dot in front";
    }
    if (!committed) {
        const size_t lost = static_cast<size_t>(std::count(overwritten_.begin(), overwritten_.end(), true));
        if (lost > 0)
            note += std::string(note.empty() ? "" : "; ") + std::to_string(lost) + (lost == 1 ? " file" : " files") +
                    " of " + folder_ +
                    " could not be put back (the file system keeps no second name of a file) and hold the new bytes";
    }
    if (!committed && slot_ >= 0) removeMadeFoldersNow(folderSlotMade(slot_), folderSlotLevels(slot_));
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
    for (size_t k = 0; k < finalDirs_.size(); ++k)
        if (finalDirs_[k] != dirFd_) locks.push_back({finalDirs_[k], "", "", "the folder of " + finals_[k], {}});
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
    std::string failedName;
    // Where each output goes is settled first (a frame that is a link goes into the folder of the
    // file it names), so that the locks cover every folder the commit renames into.
    bool resolved = true;
    for (const Member& m : members_)
        if (m.folder && !(resolved = m.folder->resolve(&failure, &failedName))) break;
    // Another run's commit of the same outputs ends before this one begins: their locks are held
    // from here to the end, so two commits never interleave.
    FolderLocks locks;
    if (resolved) {
        std::vector<LockRequest> requests;
        for (const Member& m : members_) m.file ? m.file->addLocks(requests) : m.folder->addLocks(requests);
        locks.take(requests);
    }
    // The new bytes reach the disk before any name points at them. This takes as long as the disk
    // needs, outside the held stretch: a signal meanwhile ends the program with the targets as
    // they were.
    size_t prepared = 0;
    for (; resolved && prepared < members_.size(); ++prepared) {
        const Member& m = members_[prepared];
        if (m.file ? !m.file->prepare(&failure) : !m.folder->prepare(&failure, &failedName)) {
            if (m.file) failedName = m.file->target_;
            break;
        }
    }
    std::string kept, unsynced;
    {
        Held held;
        size_t placed = 0;
        if (prepared == members_.size()) {
            for (; placed < members_.size(); ++placed) {
                const Member& m = members_[placed];
                if (m.file ? !m.file->replace(&failure) : !m.folder->replace(&failure, &failedName)) {
                    if (m.file) failedName = m.file->target_;
                    break;
                }
            }
        }
        const bool committed = placed == members_.size();
        if (committed) {
            std::vector<std::string> folders;
            for (const Member& m : members_) m.file ? m.file->addFolders(folders) : m.folder->addFolders(folders);
            std::sort(folders.begin(), folders.end());
            folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
            for (const std::string& folder : folders)
                if (const int e = syncFolder(folder); e != 0 && unsynced.empty())
                    unsynced = "cannot sync the folder " + folder +
                               " to the disk after the new files were put in it: " + std::strerror(e) +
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
    if (error) *error = "cannot write " + failedName + ": " + failureText(failure) + kept;
    return false;
}

void OutputFolder::discard() {
    if (temporary_.empty() && slot_ < 0) return;
    {
        Held held;
        if (!temporary_.empty()) removeFolderAt(dirFd_, baseName(temporary_).c_str());
        if (slot_ >= 0) removeMadeFoldersNow(folderSlotMade(slot_), folderSlotLevels(slot_));
        releaseFolderSlot(slot_);
    }
    closeFolders();
    temporary_.clear();
}

void OutputFolder::closeFolders() {
    for (int& fd : finalDirs_)
        if (fd != dirFd_) closeFd(fd);
    finalDirs_.clear();
    closeFd(fd_);
    closeFd(dirFd_);
}

}  // namespace hostio
