// BlockDeque: a bounded blocking deque of untyped pointers, the hand-over between a video
// decoder's thread (producer) and the clip worker (consumer).
//
// One mutex guards everything and one condition variable serves producers and consumers, always
// notified with notify-all; every wait loops and re-checks its condition. `terminate` releases
// every waiter at once and keeps them released until `start`: a terminated deque queues nothing
// (a pushed item goes to the release function, if any) and hands nothing out. The deque does not
// own its items; the release function, when installed, is called for every item it drops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class BlockDeque {
public:
    using ReleaseFunc = void (*)(void* item);

    explicit BlockDeque(int32_t capacity);
    ~BlockDeque();
    BlockDeque(const BlockDeque&) = delete;
    BlockDeque& operator=(const BlockDeque&) = delete;

    // Waits while full and not terminated; queues the item, or drops it when terminated.
    void push(void* item);
    // Waits while empty and not terminated; the oldest item, or null once terminated.
    void* pop();
    // As pop, but leaves the item queued.
    void* front();
    // Never waits: the oldest item when there is one and the deque is not terminated, else null.
    void* tryFront();
    int32_t size();
    // Makes a terminated deque usable again.
    void start();
    // Releases every waiter; from now on nothing is queued or handed out until start.
    void terminate();
    // Removes every queued item (each through the release function) and wakes waiting producers;
    // answers how many items it removed.
    int32_t flush();
    void setReleaseFunc(ReleaseFunc func);

private:
    void release(void* item) {
        if (releaseFunc) releaseFunc(item);
    }

    ReleaseFunc releaseFunc = nullptr;
    std::deque<void*> items;
    int32_t capacity;
    std::mutex mutex;
    std::condition_variable cond;
    bool terminated = false;
};
