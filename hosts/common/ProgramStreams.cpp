// The program's and the libraries' streams kept apart (see ProgramStreams.h). Every replacement
// stream is unbuffered, so each print reaches its descriptor at once and in order, and one lock
// keeps the record of an open library line true when threads print at the same time.
#include "ProgramStreams.h"

#include "CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "cpu/CpuFeatures.h"
#include "thread/ThreadStart.h"

namespace hostio {
namespace {

std::mutex gMutex;
int gKept = -1;                        // the program's own standard output, once diverted
std::vector<std::string> gThroughOne;  // output paths that lead to standard output through descriptor 1
bool gLineOpen = false;                // a library's last text shown did not end its line
bool gShowLibraryLines = true;         // set once, before any library prints
std::atomic<FILE*> gMessages{nullptr};

bool writeAll(const char* bytes, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(STDERR_FILENO, bytes, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

void endOpenLineLocked() {
    if (gLineOpen) writeAll("\n", 1);
    gLineOpen = false;
}

// A library's text on `stdout` or `stderr`: shown as it stands (its open line remembered), or
// dropped whole.
ssize_t writeLibrary(void*, const char* bytes, size_t n) {
    if (n == 0) return 0;
    if (!gShowLibraryLines) return static_cast<ssize_t>(n);
    std::lock_guard<std::mutex> lock(gMutex);
    if (!writeAll(bytes, n)) return -1;
    gLineOpen = bytes[n - 1] != '\n';
    return static_cast<ssize_t>(n);
}

// The program's own text: on a line of its own.
ssize_t writeProgram(void*, const char* bytes, size_t n) {
    if (n == 0) return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    endOpenLineLocked();
    return writeAll(bytes, n) ? static_cast<ssize_t>(n) : -1;
}

FILE* unbufferedStream(cookie_write_function_t* write) {
    FILE* stream = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write, nullptr, nullptr});
    if (stream) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// The file a path names, as device and inode; false when it names none.
bool fileOf(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

}  // namespace

FILE* divertStandardStreams(bool showLibraryLines, const std::vector<std::string>& outputs) {
    std::fflush(stdout);
    std::fflush(stderr);
    // A closed standard input or error would give its number to the next file opened (an output
    // among them), and the messages would land in it: /dev/null takes the number first.
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    gShowLibraryLines = showLibraryLines;
    std::vector<struct stat> before(outputs.size());
    std::vector<bool> named(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) named[k] = !outputs[k].empty() && fileOf(outputs[k], &before[k]);
    FILE* own = nullptr;
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept >= 0) {
        own = ::fdopen(kept, "w");
        if (!own) ::close(kept);
    }
    if (own) gKept = kept;
    if (showLibraryLines) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // (With standard output closed, /dev/null is opened as descriptor 1 itself, and stays.)
        if (null == STDOUT_FILENO) {
            ::fcntl(STDOUT_FILENO, F_SETFD, 0);
        } else if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    // An output path whose file changed with descriptor 1 leads through it.
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (outputs[k].empty()) continue;
        struct stat after {};
        const bool names = fileOf(outputs[k], &after);
        if (names != named[k] || (names && (after.st_dev != before[k].st_dev || after.st_ino != before[k].st_ino)))
            gThroughOne.push_back(outputs[k]);
    }
    // A library line left open is ended when the program ends, before the shell's prompt.
    std::atexit(&endOpenLine);
    if (FILE* s = unbufferedStream(&writeProgram)) gMessages.store(s);
    if (FILE* s = unbufferedStream(&writeLibrary)) stdout = s;
    if (FILE* s = unbufferedStream(&writeLibrary)) stderr = s;
    return own;
}

std::string outputPath(const std::string& path, bool seeks, std::string* why) {
    if (std::find(gThroughOne.begin(), gThroughOne.end(), path) == gThroughOne.end()) {
        // A pipe named otherwise (a FIFO, or standard output when it is standard error too), a
        // socket or a device that cannot seek.
        if (seeks) {
            if (const std::string kind = unseekable(path); !kind.empty()) {
                *why = kind + ", and the file is finished by going back to its start";
                return {};
            }
        }
        return path;
    }
    if (gKept < 0) {
        *why = "cannot write to standard output: it is closed";
        return {};
    }
    if (seeks && ::lseek(gKept, 0, SEEK_CUR) < 0) {
        struct stat st {};
        const bool pipe = ::fstat(gKept, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
        *why = std::string("cannot write to standard output: it is ") + (pipe ? "a pipe" : "no file") +
               ", and the file is finished by going back to its start";
        return {};
    }
    return "/proc/self/fd/" + std::to_string(gKept);
}

FILE* messages() {
    FILE* own = gMessages.load();
    return own ? own : stderr;
}

void endOpenLine() {
    std::lock_guard<std::mutex> lock(gMutex);
    endOpenLineLocked();
}

void warnAboutEnvironment(const char* program) {
    if (const char* setting = cpu::unknownVectorFormsSetting())
        std::fprintf(messages(),
                     "%s: warning: PANO_VECTOR_FORMS=%s is not one of off, sse, avx2: the processor's best is used\n",
                     program, setting);
}

std::string exceptionWords(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return platform::shortageWords(ENOMEM);
    if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
        const int error = s->code().category() == std::generic_category() ? s->code().value() : 0;
        if (platform::isShortage(error)) return platform::shortageWords(error);
    }
    return e.what();
}

int runMain(const char* program, const std::function<int()>& run, int failure) {
    int error = 0;
    platform::memoryShortageWords();  // made now, while there is memory to make it
    platform::exitWithLeastStack(
        [&] {
            try {
                return run();
            } catch (const std::bad_alloc&) {
                // Said without asking for memory: the next allocation may be refused as the last was.
                std::fprintf(messages(), "%s: %s\n", program, platform::memoryShortageWords());
                return failure;
            } catch (const std::exception& e) {
                try {
                    std::fprintf(messages(), "%s: %s\n", program, exceptionWords(e).c_str());
                } catch (const std::bad_alloc&) {
                    std::fprintf(messages(), "%s: %s\n", program, e.what());
                }
                return failure;
            }
        },
        &error);
    std::fprintf(messages(), "%s: %s\n", program, platform::stackWords(error).c_str());
    return failure;
}

int printHelp(const char* program, void (*usage)(FILE*)) {
    usage(stdout);
    // The error of the write that failed: taken before anything else can change errno.
    int error = std::ferror(stdout) ? errno : 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (!std::ferror(stdout)) return 0;
    std::fprintf(stderr, "%s: cannot write the help to standard output: %s\n", program,
                 std::strerror(error ? error : EIO));
    return 1;
}

}  // namespace hostio
