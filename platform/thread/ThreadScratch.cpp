// Per-thread scratch: see the header.
#include "thread/ThreadScratch.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace platform {
namespace detail {
namespace {

// What deletes each kind's objects, by slot; kinds taken so far.
std::atomic<void (*)(void*)> gDestroy[kScratchKinds] = {};
std::atomic<unsigned> gKinds{0};

// The calling thread's objects, by slot. Trivially destructible: its use registers nothing.
thread_local void* tSlots[kScratchKinds] = {};

// The key's destructor, at the end of a thread that made scratch: deletes what its table holds.
// (A destructor that made scratch anew sets the key again, and the C library calls this again.)
void endOfThread(void* table) {
    void** slots = static_cast<void**>(table);
    for (unsigned i = 0; i < kScratchKinds; ++i) {
        void* held = slots[i];
        if (!held) continue;
        slots[i] = nullptr;
        gDestroy[i].load(std::memory_order_acquire)(held);
    }
}

// The one key of all kinds; `error` is pthread_key_create's when it could not be made.
struct ThreadEndKey {
    pthread_key_t key{};
    int error;
    ThreadEndKey() : error(::pthread_key_create(&key, &endOfThread)) {}
};
const ThreadEndKey& threadEndKey() {
    static const ThreadEndKey k;
    return k;
}

}  // namespace

unsigned addScratchKind(void (*destroy)(void*)) {
    // The key is made with the first kind, as the library is loaded: among the process's first.
    threadEndKey();
    const unsigned slot = gKinds.fetch_add(1);
    if (slot >= kScratchKinds) {
        std::fprintf(stderr, "platform: per-thread scratch: more than %u kinds\n", kScratchKinds);
        std::abort();
    }
    gDestroy[slot].store(destroy, std::memory_order_release);
    return slot;
}

void** threadScratchSlots() { return tSlots; }

void holdThreadScratch(unsigned slot, void* made) {
    const ThreadEndKey& k = threadEndKey();
    // Set again for each kind a thread makes (a few times in its life): it costs no allocation.
    if (k.error != 0 || ::pthread_setspecific(k.key, tSlots) != 0) {
        gDestroy[slot].load(std::memory_order_acquire)(made);
        throw std::bad_alloc();
    }
    tSlots[slot] = made;
}

}  // namespace detail
}  // namespace platform
