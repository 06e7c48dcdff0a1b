// What a commit hands to the disk, and what a new file takes over from the file it replaces.
//
// The new bytes are synced through a descriptor the output holds (never a reopening of the file
// by name, which its mode may forbid: an output of mode 0200 is written, not refused at the end),
// before any name points at them; the folders after the renames into them. A folder sync that
// fails is reported: the renames are done, but whether they reach the disk is not known.
//
// A file that replaces another takes over what a user set on the old one, as editors that save by
// renaming do (`sed -i`): its permission bits without setuid, setgid and sticky (a new file made
// by these programs is no program to run with another's rights), its owner and group where this
// process may set them (root keeps another user's file theirs), and its extended attributes, ACLs
// among them, where both files can hold them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OutputParts.h"

namespace hostio {
namespace parts {
namespace {

std::atomic<bool> gSync{true};

}  // namespace

bool syncing() { return gSync.load(); }

int syncFile(int fd) { return gSync.load() && ::fsync(fd) != 0 ? errno : 0; }

int syncFolder(const std::string& folder) {
    if (!gSync.load()) return 0;
    // A folder that may be written but not read has nothing to sync it through; one that cannot be
    // opened for want of a descriptor or memory is not synced, and that is said.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? errno : 0;
    int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e == EINVAL || e == EROFS ? 0 : e;  // EINVAL: a file system that cannot sync a folder
}

// The process's umask, read without changing it: umask() tells it only by setting another one,
// and another thread may be creating a file at that moment. Linux tells it in /proc/self/status;
// where that is not to be had, a child process asks umask() for its own copy. When neither can be
// had, the most private mask.
mode_t currentUmask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    mode_t mask = 077;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return mask;
    const pid_t child = ::fork();
    if (child == 0) {
        const mode_t own = ::umask(077);
        ::_exit(::write(fds[1], &own, sizeof own) == static_cast<ssize_t>(sizeof own) ? 0 : 1);
    }
    ::close(fds[1]);
    if (child > 0) {
        mode_t got = 0;
        ssize_t n;
        while ((n = ::read(fds[0], &got, sizeof got)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof got)) mask = got & 0777;
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fds[0]);
    return mask;
}

void passOnAttributes(int fd, const std::string& oldPath, const struct stat& old) {
    // The owner first: a change of owner clears setuid and setgid, and the mode is set after it.
    // Where the process may not give the file away, it keeps at least the group where it may.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    ::fchmod(fd, old.st_mode & 0777);
    // Extended attributes (system.posix_acl_access among them, which is the file's ACL). One the
    // new file cannot take (another namespace's, a file system without them) is left.
    std::vector<char> names(4096);
    ssize_t n;
    while ((n = ::listxattr(oldPath.c_str(), names.data(), names.size())) < 0 && errno == ERANGE &&
           names.size() < (1u << 20))
        names.resize(names.size() * 4);
    std::vector<char> value(4096);
    for (ssize_t at = 0; n > 0 && at < n;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t size;
        while ((size = ::getxattr(oldPath.c_str(), name, value.data(), value.size())) < 0 && errno == ERANGE &&
               value.size() < (1u << 24))
            value.resize(value.size() * 4);
        if (size >= 0) (void)::fsetxattr(fd, name, value.data(), static_cast<size_t>(size), 0);
    }
}

}  // namespace parts

void syncOutputs(bool on) { parts::gSync.store(on); }

}  // namespace hostio
