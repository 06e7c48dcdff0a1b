// The locks of the outputs: flock(2) locks, which belong to an open file description, so they hold
// across threads, processes and PID namespaces alike, go with the descriptor when the process ends
// however it ends (a SIGKILL included), leave nothing on the disk to clean up, and work on every
// local file system (vfat and tmpfs among them).
//
// A writer locks its temporary (file or folder) as soon as it is made and keeps the descriptor
// open until the temporary is renamed into place or removed: a later run that can take the lock
// knows the writer is gone. A commit locks each folder it renames into, for the whole of its
// renames, the putting back after a failure and the folder syncs: two runs of the same output
// commit one after the other, never interleaved, and the leftover clean-up, which reads under the
// same lock, never sees a commit between its steps.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OutputParts.h"

namespace hostio::parts {

bool lockTemporary(int fd) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool tryLockAbandoned(int fd) { return lockTemporary(fd); }

FolderLocks::~FolderLocks() {
    for (int fd : fds_) ::close(fd);
}

void FolderLocks::take(std::vector<std::string> folders) {
    struct Open {
        int fd;
        FileId id;
    };
    std::vector<Open> opened;
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        const FileId id = idOf(st);
        // One lock per folder: a second descriptor of a folder this set holds would wait on it.
        const bool held = std::find(ids_.begin(), ids_.end(), id) != ids_.end() ||
                          std::any_of(opened.begin(), opened.end(), [&](const Open& o) { return o.id == id; });
        if (held) {
            ::close(fd);
            continue;
        }
        opened.push_back({fd, id});
    }
    std::sort(opened.begin(), opened.end(), [](const Open& a, const Open& b) {
        return a.id.device != b.id.device ? a.id.device < b.id.device : a.id.inode < b.id.inode;
    });
    for (const Open& o : opened) {
        // A file system without flock (some network ones say ENOLCK) commits unlocked, as before.
        while (::flock(o.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        fds_.push_back(o.fd);
        ids_.push_back(o.id);
    }
}

}  // namespace hostio::parts
