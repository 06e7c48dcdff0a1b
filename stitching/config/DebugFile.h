// Debug-file helpers: one process-wide append-mode text file for ad-hoc traces.
// MTSetFilePath keeps a path and opens it, MTFilePointer returns the open file (reopening the
// kept path when it was closed), MTCloseFile closes it but keeps the path.
#pragma once

#include <cstdio>

namespace stitching_modules {
void MTSetFilePath(const char* path);
FILE* MTFilePointer();
void MTCloseFile();
}  // namespace stitching_modules
