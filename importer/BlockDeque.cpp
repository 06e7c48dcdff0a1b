// Bounded blocking deque of frame pointers (see BlockDeque.h).
#include "BlockDeque.h"

#include "log/log.h"

// The capacity is at least 1, so a push can always eventually go through. For example, 0 or -3
// becomes 1.
BlockDeque::BlockDeque(int32_t capacity) : capacity(capacity < 1 ? 1 : capacity) {
    vlog(40, "[PLUGIN-IMPORT][%d][%s] BlockDeque::BlockDeque\n", pano_log::gettid(), __func__);
}

// Items still queued at destruction go through the release function.
BlockDeque::~BlockDeque() {
    vlog(40, "[PLUGIN-IMPORT][%d][%s] BlockDeque::~BlockDeque\n", pano_log::gettid(), __func__);
    std::lock_guard<std::mutex> lock(mutex);
    while (!items.empty()) {
        release(items.front());
        items.pop_front();
    }
}

void BlockDeque::push(void* item) {
    std::unique_lock<std::mutex> lock(mutex);
    // A terminated deque hands the item to the release function rather than dropping it silently.
    cond.wait(lock, [&] { return terminated || static_cast<int32_t>(items.size()) < capacity; });
    if (terminated) {
        release(item);
        return;
    }
    items.push_back(item);
    // The single condition variable serves both sides, so notify_all is needed to reach a waiting
    // consumer.
    cond.notify_all();
}

void* BlockDeque::pop() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return terminated || !items.empty(); });
    if (terminated) return nullptr;
    void* item = items.front();
    items.pop_front();
    // Removing an item makes room, which wakes producers blocked on a full deque.
    cond.notify_all();
    return item;
}

// The item stays queued and the size is unchanged, so no waiter is notified.
void* BlockDeque::front() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return terminated || !items.empty(); });
    if (terminated) return nullptr;
    return items.front();
}

void* BlockDeque::tryFront() {
    std::lock_guard<std::mutex> lock(mutex);
    if (terminated || items.empty()) return nullptr;
    return items.front();
}

int32_t BlockDeque::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(items.size());
}

// Queued items are kept; callers flush separately if they need it.
void BlockDeque::start() {
    std::lock_guard<std::mutex> lock(mutex);
    terminated = false;
    cond.notify_all();
    vlog(40, "[PLUGIN-IMPORT][%d][%s] BlockDeque::start\n", pano_log::gettid(), __func__);
}

void BlockDeque::terminate() {
    std::lock_guard<std::mutex> lock(mutex);
    terminated = true;
    cond.notify_all();
    vlog(40, "[PLUGIN-IMPORT][%d][%s] BlockDeque::terminate\n", pano_log::gettid(), __func__);
}

int32_t BlockDeque::flush() {
    std::lock_guard<std::mutex> lock(mutex);
    int32_t removed = 0;
    while (!items.empty()) {
        release(items.front());
        items.pop_front();
        ++removed;
    }
    // Room was made: a producer waiting on a full deque may go on (it re-checks its condition).
    cond.notify_all();
    return removed;
}

void BlockDeque::setReleaseFunc(ReleaseFunc func) {
    std::lock_guard<std::mutex> lock(mutex);
    releaseFunc = func;
}
