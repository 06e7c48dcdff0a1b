// Levelled logger, log-file marker and thread ids of the plug-ins (see log.h).
//
// openLogFile keeps two fixed name slots of 256 bytes: the importer's "import" log uses the current
// slot (0 unless another name came first), any other name moves to slot 1. Paths that would not fit
// a slot are refused rather than cut, so no folder or file is ever made at a truncated path.
// vlog formats into one stack buffer per call and keeps no shared state.
#include "log/log.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

char g_logFileNames[2][pano_log::kLogNameSlotBytes];
uint8_t g_logFileIndex = 0;
std::mutex g_logFileMutex;  // openLogFile is called once per process, but stays safe if not.

}  // namespace

namespace pano_log {

std::string logHomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    if (found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

uint32_t gettid() {
    long tid = syscall(SYS_gettid);
    if (tid >= 0) return static_cast<uint32_t>(tid);
    // No kernel id to be had: fall back on the thread handle, cut to 32 bits.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
}

const char* currentLogFilePath() {
    std::lock_guard<std::mutex> lock(g_logFileMutex);
    return g_logFileNames[g_logFileIndex];
}

}  // namespace pano_log

void openLogFile(const char* name) {
    if (name == nullptr) return;
    const std::string home = pano_log::logHomeFolder();
    if (home.empty()) return;

    char folder[pano_log::kLogNameSlotBytes];
    int len = std::snprintf(folder, sizeof folder, "%s/pluginLog", home.c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof folder) return;  // would be cut: refuse
    if (access(folder, F_OK) != 0) {
        if (mkdir(folder, 0755) != 0 && errno != EEXIST) return;
    }

    std::lock_guard<std::mutex> lock(g_logFileMutex);
    if (std::strcmp(name, "import") != 0) g_logFileIndex = 1;
    char path[pano_log::kLogNameSlotBytes];
    len = std::snprintf(path, sizeof path, "%s/%sLog.txt", folder, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) return;  // would be cut: refuse
    std::memcpy(g_logFileNames[g_logFileIndex], path, static_cast<size_t>(len) + 1);

    // Opening for writing creates the file or empties it; it only marks the plug-in's start.
    if (FILE* file = std::fopen(g_logFileNames[g_logFileIndex], "w")) std::fclose(file);
}

void vlog(int level, const char* format, ...) {
    if (level > 0 || format == nullptr) return;

    char line[pano_log::kLogLineBytes] = {};
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    int prefix = std::snprintf(line, sizeof line, "[%s.%06d]", stamp, static_cast<int>(now.tv_usec));
    if (prefix < 0) return;

    va_list args;
    va_start(args, format);
    std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    std::fputs(line, stdout);
}
