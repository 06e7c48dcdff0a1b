// The counting stand-in of the C library's registration of thread_local destructors: see the
// header.
#include "thread_destructors.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "metal/Metal.h"

namespace {
// Registrations counted from every thread; only ever grows, so callers take differences.
std::atomic<int> gRegistered{0};
}  // namespace

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
    using Register = int (*)(void (*)(void*), void*, void*);
    // Looked up once: the definition that comes after this one in the dynamic linker's search
    // order.
    static const Register next = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    gRegistered.fetch_add(1);
    // With no later definition there is nothing to hand the call to, so the process ends.
    if (!next) std::abort();
    return next(destructor, object, dso);
}

namespace thread_destructors {

int registeredBy(const std::function<void()>& work) {
    const unsigned workers = MTL::workerThreadCount();
    // The pool's size is put back after the join.
    MTL::setWorkerThreadCount(1);
    const int before = gRegistered.load();
    std::thread(work).join();
    // Counts registrations from any thread made while the work ran.
    const int registered = gRegistered.load() - before;
    MTL::setWorkerThreadCount(workers);
    return registered;
}

}  // namespace thread_destructors
