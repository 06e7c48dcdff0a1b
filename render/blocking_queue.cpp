// blocking_queue: see the header. Elements that the queue drops or flushes are handed to the
// release function after the mutex is let go, so a release function may take its own locks.
#include "blocking_queue.h"

#include <utility>
#include <vector>

// The capacity is stored as given; effectiveCapacity treats anything below 1 as 1.
blocking_queue::blocking_queue(int32_t capacity) : capacity_(capacity) {}

// Flushing here hands every element still queued to release_fn, if one is set.
blocking_queue::~blocking_queue() { flush(); }

void blocking_queue::set_capacity(int32_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
    // This wakes pushers, so a raised capacity lets a waiting push in at once.
    cond_.notify_all();
}

void blocking_queue::set_is_drop(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only bit 0 of the defaults changes. flags_ is then reset to the whole defaults, which also
    // ends a terminate or a yield.
    defaultFlags_ = drop ? (defaultFlags_ & ~kPushBlocking) : (defaultFlags_ | kPushBlocking);
    flags_ = defaultFlags_;
    cond_.notify_all();  // a pusher waiting for room drops instead
}

void blocking_queue::set_release_fn(element_fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    release_fn_ = std::move(fn);
}

void blocking_queue::set_retain_fn(element_fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    retain_fn_ = std::move(fn);
}

void blocking_queue::push(void* element) {
    std::vector<void*> dropped;
    element_fn release;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait lasts only while pushes block and the queue is full; in drop mode it passes
        // straight through.
        cond_.wait(lock, [&] {
            return (flags_ & kPushBlocking) == 0 || static_cast<int64_t>(items_.size()) < effectiveCapacity();
        });
        // This loop runs only in drop mode. With capacity 2 and two elements queued, the oldest
        // element is removed and the new one brings the count back to two.
        while (!items_.empty() && static_cast<int64_t>(items_.size()) >= effectiveCapacity()) {
            dropped.push_back(items_.front());
            items_.pop_front();
        }
        items_.push_back(element);
        // The release function is copied under the lock, so the call made after unlocking cannot
        // race with set_release_fn.
        release = release_fn_;
        cond_.notify_all();
    }
    if (release)
        for (void* e : dropped) release(e);
}

void* blocking_queue::pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once terminate or notify_yield has cleared bit 1, a pop on an empty queue returns null at
    // once.
    cond_.wait(lock, [&] { return (flags_ & kPopBlocking) == 0 || !items_.empty(); });
    void* element = nullptr;
    if (!items_.empty()) {
        element = items_.front();
        items_.pop_front();
    }
    // This wakes pushers waiting for the room this pop just made.
    cond_.notify_all();
    return element;
}

void* blocking_queue::try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    void* element = nullptr;
    if (!items_.empty()) {
        element = items_.front();
        items_.pop_front();
    }
    cond_.notify_all();
    return element;
}

void* blocking_queue::front(bool retain) {
    std::lock_guard<std::mutex> lock(mutex_);
    void* element = items_.empty() ? nullptr : items_.front();
    // retain_fn runs while the mutex is held, so it must not call back into this queue.
    if (element && retain && retain_fn_) retain_fn_(element);
    cond_.notify_all();
    return element;
}

void* blocking_queue::back() {
    std::lock_guard<std::mutex> lock(mutex_);
    void* element = items_.empty() ? nullptr : items_.back();
    cond_.notify_all();
    return element;
}

void blocking_queue::terminate() {
    std::deque<void*> dropped;
    element_fn release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing both bits wakes every waiter for good: pushes stop waiting, and pops on an
        // empty queue return null. This lasts until reset_terminate_state, set_is_drop or
        // notify_yield(0) restores the defaults.
        flags_ = 0;
        // Swapping empties the queue under the lock; the elements are released only after the lock
        // is let go.
        dropped.swap(items_);
        release = release_fn_;
        cond_.notify_all();
    }
    if (release)
        for (void* e : dropped) release(e);
}

void blocking_queue::reset_terminate_state() {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = defaultFlags_;
    cond_.notify_all();
}

void blocking_queue::notify_yield(int32_t yield) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A yield clears only bit 1 of the current flags. Zero restores the whole defaults, which also
    // ends a terminate.
    flags_ = yield ? (flags_ & ~kPopBlocking) : defaultFlags_;
    cond_.notify_all();
}

void blocking_queue::flush() {
    std::deque<void*> dropped;
    element_fn release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(items_);
        release = release_fn_;
        cond_.notify_all();
    }
    if (release)
        for (void* e : dropped) release(e);
}

size_t blocking_queue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

bool blocking_queue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
}

bool blocking_queue::is_push_blocking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (flags_ & kPushBlocking) != 0;
}

bool blocking_queue::is_pop_blocking() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (flags_ & kPopBlocking) != 0;
}
