// Whole-or-nothing outputs (see OutputFile.h).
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
#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hostio {
namespace {

constexpr int kSlots = 32;
// SIGQUIT is the terminal's other interruption (Ctrl+\): it ends a run as SIGINT does, without a
// core file's worth of half-made outputs left behind.
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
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
// deepest one (the output folder itself) and how many levels up from it.
constexpr int kFolderSlots = 4;
struct FolderSlot {
    std::atomic<int> state{kFree};
    char temporary[PATH_MAX + 1];
    char made[PATH_MAX + 1];
    int madeLevels = 0;
};
FolderSlot gFolders[kFolderSlots];

int claimFolderSlot(const std::string& temporary, const std::string& made, int madeLevels) {
    if (temporary.size() > PATH_MAX || made.size() > PATH_MAX) return -1;
    for (int i = 0; i < kFolderSlots; ++i) {
        int expected = kFree;
        if (gFolders[i].state.compare_exchange_strong(expected, kClaimed)) {
            std::memcpy(gFolders[i].temporary, temporary.c_str(), temporary.size() + 1);
            std::memcpy(gFolders[i].made, made.c_str(), made.size() + 1);
            gFolders[i].madeLevels = madeLevels;
            gFolders[i].state.store(kLive);
            return i;
        }
    }
    return -1;
}

void releaseFolderSlot(int& slot) {
    if (slot >= 0) gFolders[slot].state.store(kFree);
    slot = -1;
}

// One entry as getdents64 returns it.
struct DirEntry64 {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Removes every file in the folder, then the folder; system calls alone, so that the signal handler
// may call it. A file that another thread makes in it meanwhile keeps the folder from going
// (ENOTEMPTY) and is found by the next round; once the folder is gone, nothing more can be made in
// it.
void removeFolderNow(const char* path) {
    for (int round = 0; round < 1000; ++round) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        alignas(8) char buf[4096];
        for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
            for (long at = 0; at < n;) {
                const auto* e = reinterpret_cast<const DirEntry64*>(buf + at);
                at += e->length;
                const char* name = e->name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                ::unlinkat(fd, name, 0);
            }
        }
        ::close(fd);
        if (::rmdir(path) == 0 || errno != ENOTEMPTY) return;
    }
}

// Removes `levels` folders, `deepest` and those above it, each only when empty (rmdir refuses any
// other); system calls alone.
void removeMadeFoldersNow(const char* deepest, int levels) {
    char path[PATH_MAX + 1];
    size_t n = std::strlen(deepest);
    if (n > PATH_MAX) return;
    std::memcpy(path, deepest, n + 1);
    for (int k = 0; k < levels && n > 1; ++k) {
        if (::rmdir(path) != 0) return;
        while (n > 0 && path[n - 1] != '/') --n;  // the folder above: drop the last name
        while (n > 1 && path[n - 1] == '/') --n;
        path[n] = '\0';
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

// A stretch that changes a temporary on disk and its entry in the table together (see the top of
// the file). Once the program is ending, a new stretch makes nothing. Another thread may still be
// inside its own stretch, with a temporary the table does not list yet: the thread that leaves
// the last stretch ends the program (by the signal; the watchdog waits for it and ends it itself),
// and until then this one waits.
class Held {
public:
    Held() {
        gHeld.fetch_add(1);
        const int ending = gEnding.load();
        if (ending == 0) return;
        if (gHeld.fetch_sub(1) == 1 && ending > 0) endBySignal(ending);
        for (;;) ::pause();
    }
    ~Held() {
        if (gHeld.fetch_sub(1) != 1) return;
        const int ending = gEnding.load();
        if (ending > 0) endBySignal(ending);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The folder part of a path ("." for a bare name) and its last component.
void splitPath(const std::string& p, std::string& folder, std::string& name) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = s;
    } else {
        folder = slash == 0 ? "/" : s.substr(0, slash);
        name = s.substr(slash + 1);
    }
}

bool realPath(const std::string& p, std::string& out) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return false;
    out = buf;
    return true;
}

// The resolved name of a path whose last component need not exist: real folder + name.
bool resolvedName(const std::string& p, std::string& out) {
    std::string folder, name;
    splitPath(p, folder, name);
    if (name.empty() || name == "." || name == "..") return realPath(p, out);
    std::string real;
    if (!realPath(folder, real)) return false;
    out = real == "/" ? "/" + name : real + "/" + name;
    return true;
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

std::atomic<bool> gSync{true};

FileId idOf(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// The file a name holds (the name itself, not what a link names); none when there is no such name.
FileId idAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? idOf(st) : FileId{};
}

// Syncs a complete output's bytes to the disk and notes its file: 0, or why it cannot.
int syncNewFile(const std::string& path, FileId* id) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    struct stat st {};
    int e = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (e == 0) *id = idOf(st);
    if (e == 0 && gSync.load() && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    return e;
}

// Syncs a folder's entries (the renames into it) to the disk. The renames are done by then and
// cannot be undone more surely than they were made: a failure is not reported (nor is a file
// system that cannot sync a folder).
void syncFolder(const std::string& folder) {
    if (!gSync.load()) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The name of a temporary of this process: "<prefix><pid>.XXXXXX", for mkstemp and mkdtemp.
std::string temporaryPattern(const std::string& prefix) {
    return prefix + std::to_string(static_cast<long>(::getpid())) + ".XXXXXX";
}

// Whether `rest` is what follows a temporary's prefix ("<pid>.XXXXXX", then `tail`), with a
// process id of a process that no longer runs. A process that runs (also one that may not be
// signalled) or a name of another shape is not ours to clean up after.
bool leftoverOfEndedProcess(const std::string& rest, const char* tail) {
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    const size_t tailLength = std::strlen(tail);
    if (digits == 0 || digits > 9 || rest.size() != digits + 7 + tailLength || rest[digits] != '.' ||
        rest.compare(digits + 7, std::string::npos, tail) != 0)
        return false;
    for (size_t k = digits + 1; k < digits + 7; ++k)
        if (!std::isalnum(static_cast<unsigned char>(rest[k]))) return false;
    const long pid = std::strtol(rest.substr(0, digits).c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Removes what a killed run of the output `name` in `folder` left (see OutputFile.h): its
// temporary (".<name>.<pid>.XXXXXX", new bytes that never got in place) and the second name it
// kept of the file it replaced (the same plus ".old") where the target is that very file.
void removeFileLeftovers(const std::string& folder, const std::string& name, const std::string& target) {
    const std::string prefix = "." + name + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = entry.substr(prefix.size());
        const bool old = leftoverOfEndedProcess(rest, ".old");
        if (!old && !leftoverOfEndedProcess(rest, "")) continue;
        const std::string path = inFolder(folder, entry);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (old && !(idAt(target) == idOf(st))) continue;
        ::unlink(path.c_str());
    }
}

// The same for a folder of outputs: a temporary folder of a process that no longer runs loses
// its staged files (new bytes) and each second name of a replaced file that the folder still
// holds under its own name; it goes when nothing else is left in it.
void removeFolderLeftovers(const std::string& folder) {
    const std::string prefix = ".incomplete.";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.compare(0, prefix.size(), prefix) != 0 || !leftoverOfEndedProcess(entry.substr(prefix.size()), ""))
            continue;
        const std::string temporary = inFolder(folder, entry);
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::error_code inner;
        for (std::filesystem::directory_iterator f(temporary, inner), fend; !inner && f != fend; f.increment(inner)) {
            const std::string name = f->path().filename().string();
            const std::string path = inFolder(temporary, name);
            struct stat fs {};
            if (::lstat(path.c_str(), &fs) != 0 || S_ISDIR(fs.st_mode)) continue;
            if (name[0] == '.' && !(idAt(inFolder(folder, name.substr(1))) == idOf(fs))) continue;
            ::unlink(path.c_str());
        }
        ::rmdir(temporary.c_str());
    }
}

// A path as the system resolves it when a program walks it, made absolute: the longest leading
// part that exists, its links and ".." followed (so "lnk/.." is the folder above the one the link
// names, not the current folder), then the names that do not exist yet, with "." and ".." taken
// among themselves. Empty, with the system's reason in *error, when it cannot be resolved (a
// current folder longer than the system takes).
std::string systemPath(const std::string& p, std::error_code* error) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(p, ec);
    if (!ec) full = std::filesystem::weakly_canonical(full, ec);
    if (ec) {
        *error = ec;
        return {};
    }
    std::string s = full.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Where a path is, as the file system sees it: the deepest folder on it that exists (by device and
// inode, so that a bind mount or another mount of it is the same folder) and the names below it
// that do not exist yet. A path that cannot be resolved is nowhere.
struct Place {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string below;

    bool operator==(const Place& o) const {
        return known && o.known && device == o.device && inode == o.inode && below == o.below;
    }
};

Place placeOf(const std::string& p) {
    Place place;
    std::error_code ec;
    std::string existing = systemPath(p, &ec);
    if (existing.empty()) return place;
    for (;;) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) {
            place.known = true;
            place.device = st.st_dev;
            place.inode = st.st_ino;
            return place;
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos) return place;
        place.below = existing.substr(slash) + place.below;
        existing.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea || eb) return false;  // one exists, the other does not
    return placeOf(a) == placeOf(b);
}

namespace {

bool isCharDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string withoutTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Two outputs at one path: the same file, or two names not there yet that resolve alike.
bool onePath(const std::string& a, const std::string& b) {
    if (isCharDevice(a) || isCharDevice(b)) return false;
    if (sameFile(a, b)) return true;
    struct stat st {};
    if (::stat(a.c_str(), &st) == 0 || ::stat(b.c_str(), &st) == 0) return false;  // sameFile has answered
    return placeOf(withoutTrailingSlashes(a)) == placeOf(withoutTrailingSlashes(b));
}

}  // namespace

std::string sharedOutputPath(const std::vector<NamedOutput>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t k = i + 1; k < outputs.size(); ++k)
            if (onePath(outputs[i].path, outputs[k].path))
                return outputs[i].option + " " + outputs[i].path + " and " + outputs[k].option + " " + outputs[k].path;
    return {};
}

bool isDeviceOrPipe(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string notAFolder(const std::string& path) {
    // Each leading part in turn, from the first component on; a missing one ends the walk (what
    // follows it does not exist either).
    for (size_t end = path.find_first_not_of('/');;) {
        const size_t slash = end == std::string::npos ? std::string::npos : path.find('/', end);
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (part.empty() || ::stat(part.c_str(), &st) != 0) return {};
        if (!S_ISDIR(st.st_mode)) return part;
        if (slash == std::string::npos) return {};
        end = path.find_first_not_of('/', slash);
        if (end == std::string::npos) return {};
    }
}

std::string notAFolderReason(const std::string& part) {
    struct stat st {};
    const bool file = ::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return part + (file ? " is a file, not a folder" : " is not a folder");
}

std::string refuseOutput(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs)
        if (sameFile(output, in)) return output + " is the input file " + in;
    struct stat st {};
    std::string resolved;
    if (::stat(output.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return output + " is a folder";
        if (!S_ISREG(st.st_mode)) return {};  // written in place
        if (!realPath(output, resolved)) return output + ": " + std::strerror(errno);
    } else {
        // A name longer than the system takes, a loop of links, a folder that may not be searched.
        if (errno != ENOENT && errno != ENOTDIR) return output + ": " + std::strerror(errno);
        std::string folder, name;
        splitPath(output, folder, name);
        if (const std::string file = notAFolder(folder); !file.empty()) return output + ": " + notAFolderReason(file);
        if (!resolvedName(output, resolved))
            return output + ": " + (errno == ENOENT ? std::string("no such folder") : std::strerror(errno));
    }
    // The longest name the output takes on its way: its temporary beside it (".<name>.XXXXXX", the
    // name cut to 200 bytes), and, at the commit, that name with ".old" for the file it replaces.
    std::string folder, name;
    splitPath(resolved, folder, name);
    if (folder.size() + 2 + std::min<size_t>(name.size(), 200) + 7 + 4 >= PATH_MAX)
        return output + ": " + std::strerror(ENAMETOOLONG) + " (with the temporary file written beside it)";
    return {};
}

std::string refuseOutputFolder(const std::string& folder, size_t longestName) {
    std::error_code ec;
    const std::string absolute = systemPath(folder, &ec);
    if (absolute.empty()) return folder + ": " + ec.message();
    // The files go into ".incomplete.XXXXXX" inside the folder, and the files they replace are
    // kept there under ".<name>" until the commit.
    if (absolute.size() + std::strlen("/.incomplete.XXXXXX") + 2 + longestName >= PATH_MAX)
        return folder + ": " + std::strerror(ENAMETOOLONG) + " (with the temporary folder made inside it)";
    return {};
}

bool endsWithNoCase(const std::string& name, const char* tail) {
    const size_t n = std::strlen(tail);
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, tail) == 0;
}

std::string nameTarget(std::string message, const std::string& temporary, const std::string& target) {
    if (temporary.empty() || temporary == target) return message;
    for (size_t at = message.find(temporary); at != std::string::npos; at = message.find(temporary, at + target.size()))
        message.replace(at, temporary.size(), target);
    return message;
}

void syncOutputs(bool on) { gSync.store(on); }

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
    mode_t mode = 0666 & ~currentUmask();
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("it is a folder");
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: nothing there to keep.
            inPlace_ = true;
            final_ = path_ = target;
            return true;
        }
        if (!realPath(target, final_)) return fail(std::strerror(errno));
        mode = st.st_mode & 07777;
    } else if (!resolvedName(target, final_)) {
        return fail(errno == ENOENT ? "no such folder" : std::strerror(errno));
    }
    std::string folder, name;
    splitPath(final_, folder, name);
    if (name.size() > 200) name.resize(200);  // room for the prefix and suffix within NAME_MAX
    removeFileLeftovers(folder, name, final_);
    std::string pattern = temporaryPattern(inFolder(folder, "." + name + "."));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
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
    path_ = buf.data();
    ::fchmod(fd, mode);
    ::close(fd);
    return true;
}

bool OutputFile::commit(std::string* error) {
    OutputGroup group;
    group.add(*this);
    return group.commit(error);
}

bool OutputFile::prepare(int* failure) {
    if (inPlace_) return true;
    *failure = syncNewFile(path_, &new_);
    return *failure == 0;
}

bool OutputFile::replace(int* failure) {
    existed_ = false;
    putBackError_ = 0;
    aside_.clear();
    if (inPlace_) return true;
    struct stat st {};
    if (::lstat(final_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *failure = EISDIR;
            return false;
        }
        // A second name for the file replaced, so that the target is never missing; where the file
        // system has no hard links, the file is moved aside instead.
        aside_ = path_ + ".old";
        if (::link(final_.c_str(), aside_.c_str()) != 0 &&
            (errno == EEXIST || ::rename(final_.c_str(), aside_.c_str()) != 0)) {
            *failure = errno;
            aside_.clear();
            return false;
        }
        existed_ = true;
    }
    if (::rename(path_.c_str(), final_.c_str()) == 0) return true;
    *failure = errno;
    putBack();  // the file moved aside goes back; a second name goes at settle
    return false;
}

void OutputFile::putBack() {
    if (inPlace_) return;
    if (existed_) {
        // The target holds the old file already (a second name kept and the new one never in
        // place), or gets it back by the name it was kept under.
        if (!(idAt(final_) == idAt(aside_))) {
            if (::rename(aside_.c_str(), final_.c_str()) == 0)
                aside_.clear();
            else
                putBackError_ = errno;
        }
    } else if (idAt(final_) == new_) {
        ::unlink(final_.c_str());  // no file was there: the new one goes
    }
    existed_ = false;
}

std::string OutputFile::settle(bool committed) {
    std::string kept;
    if (!aside_.empty()) {
        // The replaced file's other name goes only when the target holds what the commit settled
        // on: the new file, or the old one put back. Else it may be the only copy of the old file.
        const FileId at = idAt(final_);
        if (committed ? at == new_ : at == idAt(aside_))
            ::unlink(aside_.c_str());
        else if (committed)
            kept = final_ + ": the file it replaced is kept as " + aside_;
        else
            kept = final_ + ": its old file could not be put back" +
                   (putBackError_ != 0 ? " (" + std::string(std::strerror(putBackError_)) + ")" : std::string()) +
                   "; it is kept as " + aside_;
    }
    if (!committed && !inPlace_) ::unlink(path_.c_str());
    releaseSlot(slot_);
    path_.clear();
    aside_.clear();
    existed_ = false;
    putBackError_ = 0;
    return kept;
}

void OutputFile::addFolders(std::vector<std::string>& folders) const {
    if (inPlace_) return;
    std::string folder, name;
    splitPath(final_, folder, name);
    folders.push_back(folder);
}

void OutputFile::discard() {
    if (path_.empty() && slot_ < 0) return;
    Held held;
    if (!path_.empty() && !inPlace_) ::unlink(path_.c_str());
    releaseSlot(slot_);
    path_.clear();
}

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
        removeFolderNow(f.temporary);
        removeMadeFoldersNow(f.made, f.madeLevels);
    }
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
    removeFolderLeftovers(absolute);
    std::string pattern = temporaryPattern(inFolder(absolute, ".incomplete."));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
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
    if (!::mkdtemp(buf.data())) {
        const int e = errno;
        removeMadeFoldersNow(absolute.c_str(), made);
        return fail(std::strerror(e));
    }
    slot_ = claimFolderSlot(buf.data(), absolute, made);
    if (slot_ < 0) {
        ::rmdir(buf.data());
        removeMadeFoldersNow(absolute.c_str(), made);
        return fail("too many outputs at once");
    }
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

bool OutputFolder::prepare(int* failure, std::string* failedName) {
    new_.assign(names_.size(), FileId{});
    // The disk is handed every file's bytes first, so that it writes them in one stream while the
    // syncs below wait for one file after another.
    for (size_t k = 0; gSync.load() && k < names_.size(); ++k) {
        const int fd = ::open((temporary_ + "/" + names_[k]).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    for (size_t k = 0; k < names_.size(); ++k) {
        *failure = syncNewFile(temporary_ + "/" + names_[k], &new_[k]);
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
    // until the new one is renamed over it, and it can be put back.
    replaced_.assign(names_.size(), false);
    placed_.assign(names_.size(), false);
    putBackError_.assign(names_.size(), 0);
    for (size_t k = 0; k < names_.size(); ++k) {
        const std::string& name = names_[k];
        const std::string staged = temporary_ + "/" + name, aside = temporary_ + "/." + name, to = target(name);
        struct stat st {};
        int e = 0;
        if (::lstat(to.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                e = EISDIR;
            } else {
                if (S_ISREG(st.st_mode)) ::chmod(staged.c_str(), st.st_mode & 07777);  // the mode stays, as for a file
                // Where the file system has no hard links, the file is moved aside instead.
                if (::link(to.c_str(), aside.c_str()) == 0 ||
                    (errno != EEXIST && ::rename(to.c_str(), aside.c_str()) == 0))
                    replaced_[k] = true;
                else
                    e = errno;
            }
        }
        if (e == 0) {
            if (::rename(staged.c_str(), to.c_str()) == 0)
                placed_[k] = true;
            else
                e = errno;
        }
        if (e != 0) {
            *failure = e;
            *failedName = to;
            putBack();
            return false;
        }
    }
    return true;
}

void OutputFolder::putBack() {
    for (size_t k = replaced_.size(); k-- > 0;) {
        const std::string to = target(names_[k]), aside = temporary_ + "/." + names_[k];
        if (replaced_[k]) {
            // As for a file: the folder holds the old file already, or gets it back.
            if (!(idAt(to) == idAt(aside))) {
                if (::rename(aside.c_str(), to.c_str()) == 0)
                    replaced_[k] = false;
                else
                    putBackError_[k] = errno;
            }
        } else if (placed_[k] && idAt(to) == new_[k]) {
            ::unlink(to.c_str());  // no file of that name was there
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
        const std::string aside = temporary_ + "/." + names_[k];
        const FileId at = idAt(target(names_[k]));
        if (committed ? at == new_[k] : at == idAt(aside))
            ::unlink(aside.c_str());
        else
            kept.push_back(k);
    }
    std::string note;
    if (kept.empty()) {
        removeFolderNow(temporary_.c_str());
    } else {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(temporary_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool keep = std::any_of(kept.begin(), kept.end(), [&](size_t k) { return name == "." + names_[k]; });
            if (!keep) ::unlink(it->path().c_str());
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
    if (!committed && slot_ >= 0) removeMadeFoldersNow(gFolders[slot_].made, gFolders[slot_].madeLevels);
    releaseFolderSlot(slot_);
    temporary_.clear();
    names_.clear();
    replaced_.clear();
    placed_.clear();
    return note;
}

void OutputFolder::addFolders(std::vector<std::string>& folders) const {
    // The folder's new entries, and the entries of the folders that begin made in those above.
    std::string folder = slot_ >= 0 ? std::string(gFolders[slot_].made) : folder_;
    folders.push_back(folder);
    for (int k = 0; slot_ >= 0 && k < gFolders[slot_].madeLevels; ++k) {
        std::string above, name;
        splitPath(folder, above, name);
        folders.push_back(above);
        folder = above;
    }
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
    // The new bytes reach the disk before any name points at them. This takes as long as the disk
    // needs, outside the held stretch: a signal meanwhile ends the program with the targets as
    // they were.
    size_t prepared = 0;
    for (; prepared < members_.size(); ++prepared) {
        const Member& m = members_[prepared];
        if (m.file ? !m.file->prepare(&failure) : !m.folder->prepare(&failure, &failedName)) {
            if (m.file) failedName = m.file->target_;
            break;
        }
    }
    std::string kept;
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
            for (const std::string& folder : folders) syncFolder(folder);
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
        if (committed) return true;
    }
    if (error)
        *error = "cannot write " + failedName + ": " +
                 (failure == EISDIR ? std::string("it is a folder") : std::strerror(failure)) + kept;
    return false;
}

void OutputFolder::discard() {
    if (temporary_.empty() && slot_ < 0) return;
    Held held;
    if (!temporary_.empty()) removeFolderNow(temporary_.c_str());
    if (slot_ >= 0) removeMadeFoldersNow(gFolders[slot_].made, gFolders[slot_].madeLevels);
    releaseFolderSlot(slot_);
    temporary_.clear();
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
    // A signal the program was started to ignore (a background job's SIGINT) stays ignored.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // One handler at a time per thread; a second signal while the first is being handled (or held
    // off) changes nothing: the first ends the program.
    sigemptyset(&sa.sa_mask);
    for (int sig : kHandled) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = 0;
    for (int sig : kHandled) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    ignoreWriteSignals();
}

void ignoreWriteSignals() {
    for (int sig : kIgnored) std::signal(sig, SIG_IGN);
}

}  // namespace hostio
