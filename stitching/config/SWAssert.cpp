// Reporting of violated preconditions: one message in the platform's assertion format, written
// to standard error (and the system log when the Foundation stand-in provides one), then abort.
#include "config/SWAssert.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "thread/ThreadStart.h"

namespace stitching_modules {

void AssertionFailure(const char* function, const char* source, int line, const char* condition) {
    if (platform::shortagesNoted() != 0) throw std::bad_alloc();
    std::fprintf(stderr,
                 "*** Assertion failure in %s, %s.mm:%d\n"
                 "*** Terminating app due to uncaught exception 'NSInternalInconsistencyException', "
                 "reason: 'Invalid parameter not satisfying: %s'\n",
                 function, source, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace stitching_modules
