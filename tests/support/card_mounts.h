// Memory cards for the tests, as a camera's card is read on a desktop: FAT through fusefat and
// exFAT through exfat-fuse, mounted in a mount namespace of the test's own (so that its mounts go
// with it whatever happens to the test). Mounting needs root; a machine that allows no namespace,
// no FUSE or no such driver skips the case.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace cards {

// Runs `body` in a child process and returns how it ended (waitpid's status).
inline int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Runs `body` in a child with a mount namespace of its own (so that its mounts go with it), as
// root; false when the machine allows none (the case is then skipped). A body that returns 77 says
// it could not mount what it needs: skipped as well.
inline bool withOwnMounts(const std::function<int()>& body, int* status) {
    if (::geteuid() != 0) return false;
    *status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        return body();
    });
    return !(WIFEXITED(*status) && WEXITSTATUS(*status) == 77);
}

// Mounts a card made in `image` at `card` for every user, as a desktop mounts one (every file
// seems the mounting user's there, whoever made it): a FAT card through fusefat ("fusefat"), or an
// exFAT one through exfat-fuse on a loop device (any other kind). The command that unmounts it, or
// "" when it cannot be mounted here.
inline std::string mountCard(const std::string& kind, const std::filesystem::path& image,
                             const std::filesystem::path& card) {
    std::filesystem::create_directories(card);
    if (kind == "fusefat") {
        if (std::system(("mkfs.vfat -C " + image.string() +
                         " 4096 >/dev/null 2>&1 && fusefat -o rw+,allow_other,umask=0 " + image.string() + " " +
                         card.string() + " >/dev/null 2>&1")
                            .c_str()) != 0)
            return "";
        return "fusermount -u " + card.string();
    }
    if (std::system(
            ("truncate -s 8M " + image.string() + " && mkfs.exfat " + image.string() + " >/dev/null 2>&1").c_str()) !=
        0)
        return "";
    std::string device;
    if (FILE* p = ::popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, p)) device = line;
        ::pclose(p);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) return "";
    if (std::system(
            ("mount.exfat-fuse -o allow_other,umask=0 " + device + " " + card.string() + " >/dev/null 2>&1").c_str()) !=
        0) {
        (void)std::system(("losetup -d " + device).c_str());
        return "";
    }
    return "fusermount -u " + card.string() + "; losetup -d " + device;
}

// Runs the command that unmounts a card (mountCard's) when it goes out of scope, however the scope
// is left; none where it is empty.
struct Unmount {
    std::string how;
    ~Unmount() {
        if (!how.empty()) (void)std::system(how.c_str());
    }
};

}  // namespace cards
