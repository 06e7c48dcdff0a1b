// Standard output diverted to standard error, with the lines it leaves open ended (see
// StandardOutput.h). Both replacement streams are unbuffered, so each print reaches standard
// error at once and in order, and one lock keeps the record of the open line true when threads
// print at the same time.
#include "StandardOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex gMutex;
bool gLineOpen = false;  // the last text printed on standard output did not end its line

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

ssize_t writeOutput(void*, const char* bytes, size_t n) {
    if (n == 0) return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!writeAll(bytes, n)) return -1;
    gLineOpen = bytes[n - 1] != '\n';
    return static_cast<ssize_t>(n);
}

ssize_t writeError(void*, const char* bytes, size_t n) {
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

FILE* divertStandardOutput() {
    std::fflush(stdout);
    FILE* own = nullptr;
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept >= 0) {
        own = ::fdopen(kept, "w");
        if (!own) ::close(kept);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (FILE* s = unbufferedStream(&writeOutput)) stdout = s;
    if (FILE* s = unbufferedStream(&writeError)) stderr = s;
    return own;
}

void endOpenLine() {
    std::lock_guard<std::mutex> lock(gMutex);
    endOpenLineLocked();
}
