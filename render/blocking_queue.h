// blocking_queue: a bounded first-in first-out queue of element pointers shared by two threads.
//
// How it works:
//   - One mutex guards the list and the flags; one condition variable wakes both waiting pushers
//     and waiting poppers (every operation that changes the queue wakes all of them).
//   - flags bit 0 (kPushBlocking): a push into a full queue waits for room; bit 1 (kPopBlocking): a
//     pop from an empty queue waits for an element. Without bit 0, a push into a full queue drops
//     the oldest elements instead. `defaultFlags` is what reset_terminate_state and notify_yield(0)
//     restore; terminate clears every bit so that nothing waits any more.
//   - The queue never owns elements beyond handing the ones it drops or flushes to release_fn
//     (when set); front(true) hands the element to retain_fn (when set) before returning it.
// The rolling-shutter mesh worker is its only user: the worker pushes prepared mesh pairs, the
// frame's thread pops them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class blocking_queue {
public:
    using element_type = void*;
    using element_fn = std::function<void(void*)>;

    static constexpr uint32_t kPushBlocking = 1u << 0;
    static constexpr uint32_t kPopBlocking = 1u << 1;

    explicit blocking_queue(int32_t capacity);
    ~blocking_queue();  // releases what is still queued
    blocking_queue(const blocking_queue&) = delete;
    blocking_queue& operator=(const blocking_queue&) = delete;

    void set_capacity(int32_t capacity);
    // drop = true: a push into a full queue drops the oldest element instead of waiting.
    void set_is_drop(bool drop);
    void set_release_fn(element_fn fn);
    void set_retain_fn(element_fn fn);

    // Appends the element (waiting for room while pushes block; dropping the oldest otherwise).
    void push(void* element);
    // The oldest element, removed; waits while pops block and the queue is empty; null if empty.
    void* pop();
    // As pop, never waiting.
    void* try_pop();
    // The oldest element, kept in the queue (null when empty); with retain, handed to retain_fn first.
    void* front(bool retain);
    // The newest element (null when empty).
    void* back();

    // Nothing waits any more; every element is released.
    void terminate();
    void reset_terminate_state();
    // Non-zero: pops stop waiting; zero: the default flags again.
    void notify_yield(int32_t yield);
    // Every element is released.
    void flush();

    size_t size() const;
    bool empty() const;
    bool is_push_blocking() const;
    bool is_pop_blocking() const;

private:
    // A capacity below 1 holds one element (a push must never wait for room that cannot come).
    int64_t effectiveCapacity() const { return capacity_ < 1 ? 1 : capacity_; }

    int32_t capacity_;
    std::deque<void*> items_;
    element_fn release_fn_;
    element_fn retain_fn_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    uint32_t flags_ = kPushBlocking | kPopBlocking;
    uint32_t defaultFlags_ = kPushBlocking | kPopBlocking;
};
