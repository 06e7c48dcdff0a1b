// How many destructors of thread_local objects a piece of work registers with the C library.
//
// glibc ends the program with SIGABRT when it cannot allocate the record of such a destructor, so
// no scratch of ours that a thread keeps may register one (see thread/ThreadScratch.h). The count
// comes from a stand-in for the C library's registration function (__cxa_thread_atexit_impl),
// defined in thread_destructors.cpp, which a test executable links: the executable's definition is
// the one the C++ runtime calls, and it counts each call before handing it on.
#pragma once

#include <functional>

namespace thread_destructors {

// Runs `work` on a fresh thread, with the worker pool cut to that thread alone (so that every
// band and piece of the work runs on it, on its first use of the scratch), and returns how many
// thread_local destructors were registered meanwhile.
int registeredBy(const std::function<void()>& work);

}  // namespace thread_destructors
