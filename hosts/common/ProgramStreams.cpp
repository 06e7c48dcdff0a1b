// The program's and the libraries' streams kept apart (see ProgramStreams.h). Every replacement
// stream is unbuffered, so each print reaches its descriptor at once and in order, and one lock
// keeps the record of an open library line true when threads print at the same time.
#include "ProgramStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cpu/CpuFeatures.h"

namespace hostio {
namespace {

std::mutex gMutex;
bool gLineOpen = false;         // a library's last text shown did not end its line
bool gShowLibraryLines = true;  // set once, before any library prints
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

}  // namespace

FILE* divertStandardStreams(bool showLibraryLines) {
    std::fflush(stdout);
    std::fflush(stderr);
    gShowLibraryLines = showLibraryLines;
    FILE* own = nullptr;
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept >= 0) {
        own = ::fdopen(kept, "w");
        if (!own) ::close(kept);
    }
    if (showLibraryLines) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    // A library line left open is ended when the program ends, before the shell's prompt.
    std::atexit(&endOpenLine);
    if (FILE* s = unbufferedStream(&writeProgram)) gMessages.store(s);
    if (FILE* s = unbufferedStream(&writeLibrary)) stdout = s;
    if (FILE* s = unbufferedStream(&writeLibrary)) stderr = s;
    return own;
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

}  // namespace hostio
