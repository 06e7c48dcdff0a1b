// The debug-file helpers (see DebugFile.h).
#include "config/DebugFile.h"

#include <string>

namespace stitching_modules {
namespace {
// The kept path outlives a close, because MTCloseFile clears only s_fptr. The next MTFilePointer
// call then opens the same path again in append mode, after what was already written.
std::string file_full_path;
FILE* s_fptr = nullptr;

FILE* OpenKept() {
    FILE* f = std::fopen(file_full_path.c_str(), "a");
    if (!f) std::printf("Error! log file not opened, full path:%s\n", file_full_path.c_str());
    return f;
}
}  // namespace

void MTSetFilePath(const char* path) {
    // A null or empty path is ignored, and the previous path and file stay as they were.
    if (!path || !*path) return;
    file_full_path = path;
    if (s_fptr) std::fclose(s_fptr);
    s_fptr = OpenKept();
}

FILE* MTFilePointer() {
    if (!s_fptr && !file_full_path.empty()) s_fptr = OpenKept();
    return s_fptr;
}

void MTCloseFile() {
    FILE* f = MTFilePointer();
    if (f) std::fclose(f);
    s_fptr = nullptr;
}

}  // namespace stitching_modules
