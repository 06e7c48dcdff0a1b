// An address-space limit (`ulimit -v`) that leaves this process `spareBytes` beyond the memory it
// has mapped now: the allocations past those are refused, as under a user's low limit. The hard
// limit stays unlimited, so that the test can lift the limit again. The limit is the process's:
// set it in a forked child.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace memorylimit {

// False where no limit could be set (no /proc to read the mapped size from, or the limit refused).
inline bool leaveRoom(rlim_t spareBytes) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + spareBytes, RLIM_INFINITY};
    return pages != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace memorylimit
