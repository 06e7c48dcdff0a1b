// The plug-ins' levelled logger, log-file marker and thread ids.
//
// Include as "log/log.h" (the include root of the common_log target is common/). Built unchanged
// into both plug-ins. How it works:
//   - vlog(level, fmt, ...) prints a line to standard output only for levels of 0 and below; every
//     level the system logs at (8 errors, 16, 24 per-frame traces, 40 details) is silent. A printed
//     line is "[YYYY-mm-dd HH:MM:SS.uuuuuu]" in local time followed by the formatted message, all of
//     it cut to fit a 4090-byte buffer (so at most 4089 characters reach the output).
//   - openLogFile(name) creates (or empties) "$HOME/pluginLog/<name>Log.txt" once at plug-in start;
//     nothing writes to it afterwards. HOME falls back to the user database. Failures are silent.
//   - pano_log::gettid() is the calling thread's kernel id cut to 32 bits. It lives in a namespace
//     because glibc declares its own ::gettid().
//
// Callers prefix their lines themselves: vlog(8, "[PLUGIN-IMPORT][%d][%s] ...", pano_log::gettid(),
// __func__, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pano_log {

// Thread id of the caller, the kernel's 64-bit-wide id cut to 32 bits.
uint32_t gettid();

// Size of vlog's line buffer in bytes, terminating NUL included.
inline constexpr std::size_t kLogLineBytes = 4090;
// Size of each log-file name slot in bytes, terminating NUL included.
inline constexpr std::size_t kLogNameSlotBytes = 256;

// The folder the log folder goes under: HOME when set and not empty, else the home directory of
// the current user's entry in the user database; "" when neither exists.
std::string logHomeFolder();

// Path of the log file that the last successful openLogFile() named ("" when none did).
// For tests and diagnostics.
const char* currentLogFilePath();

}  // namespace pano_log

// Creates or empties the plug-in's log file "<home>/pluginLog/<name>Log.txt". Returns nothing
// and reports no failure: without a home folder, when the folder cannot be made, or when a path
// does not fit its name slot, no file is made.
void openLogFile(const char* name);

// printf-style levelled logging; prints only at levels <= 0.
void vlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
