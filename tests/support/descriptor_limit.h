// A limit of open files (`ulimit -n`) that leaves this process `spare` descriptors beyond the
// lowest free one now: the opens after those are refused with EMFILE, as under a user's low limit.
// The limit is the process's: set it in a forked child.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace descriptors {

// False where no limit could be set (no descriptor 0 to copy, or the limit refused).
inline bool leaveSpare(int spare) {
    const int lowest = ::dup(0);
    if (lowest < 0) return false;
    ::close(lowest);
    const rlim_t limit = static_cast<rlim_t>(lowest + spare);
    const rlimit lowered{limit, limit};
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

}  // namespace descriptors
