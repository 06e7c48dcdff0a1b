// blocking_queue under two threads: waiting pushes and pops, terminate and flush releasing what
// is queued, drop mode, yield, and an ordered producer/consumer run.
#include "render/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void* tag(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t val(void* p) { return reinterpret_cast<intptr_t>(p); }

// Records the elements handed to the release function.
struct Released {
    std::mutex mutex;
    std::vector<intptr_t> items;
    blocking_queue::element_fn fn() {
        return [this](void* e) {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(val(e));
        };
    }
    std::vector<intptr_t> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

// A short pause that gives a thread that should block the chance to get past its wait if it
// (wrongly) does not block. Only ever used to show that something did NOT happen.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(BlockingQueue, PushIntoFullQueueWaitsUntilPop) {
    Released released;
    blocking_queue q(2);
    q.set_release_fn(released.fn());
    q.push(tag(1));
    q.push(tag(2));
    std::atomic<bool> pushed{false};
    std::thread t([&] {
        q.push(tag(3));
        pushed = true;
    });
    pause();
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(val(q.pop()), 1);
    t.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(val(q.front(false)), 2);
    EXPECT_EQ(val(q.back()), 3);
    EXPECT_TRUE(released.get().empty());  // nothing was dropped
}

TEST(BlockingQueue, TerminateWakesWaitingPusherWhichThenDropsOldest) {
    Released released;
    blocking_queue q(2);
    q.set_release_fn(released.fn());
    q.push(tag(1));
    q.push(tag(2));
    std::thread t([&] { q.push(tag(3)); });
    pause();
    q.terminate();  // releases 1 and 2; the pusher stops waiting
    t.join();
    EXPECT_EQ(q.size(), 1u);
    // Later pushes into the full (terminated) queue drop the oldest instead of waiting.
    q.set_capacity(1);
    q.push(tag(4));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), released.get());
    EXPECT_EQ(val(q.pop()), 4);
    EXPECT_FALSE(q.is_push_blocking());
    EXPECT_FALSE(q.is_pop_blocking());
}

TEST(BlockingQueue, PopOnTerminatedEmptyQueueReturnsNullAtOnce) {
    blocking_queue q(2);
    q.terminate();
    EXPECT_EQ(q.pop(), nullptr);
    q.reset_terminate_state();
    EXPECT_TRUE(q.is_push_blocking());
    EXPECT_TRUE(q.is_pop_blocking());
}

TEST(BlockingQueue, TerminateWakesWaitingPopper) {
    blocking_queue q(2);
    std::atomic<bool> done{false};
    void* got = tag(99);
    std::thread t([&] {
        got = q.pop();
        done = true;
    });
    pause();
    EXPECT_FALSE(done.load());
    q.terminate();
    t.join();
    EXPECT_EQ(got, nullptr);
}

TEST(BlockingQueue, PopWaitsForPushFromAnotherThread) {
    blocking_queue q(2);
    void* got = nullptr;
    std::thread t([&] { got = q.pop(); });
    pause();
    q.push(tag(7));
    t.join();
    EXPECT_EQ(val(got), 7);
}

TEST(BlockingQueue, DropModeReleasesOldestWhenFull) {
    Released released;
    blocking_queue q(2);
    q.set_release_fn(released.fn());
    q.set_is_drop(true);
    for (intptr_t i = 1; i <= 5; ++i) q.push(tag(i));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), released.get());
    EXPECT_EQ(val(q.pop()), 4);
    EXPECT_EQ(val(q.pop()), 5);
    EXPECT_TRUE(q.is_pop_blocking());  // drop mode keeps pops waiting
    // Back to waiting pushes: the defaults follow.
    q.set_is_drop(false);
    q.terminate();
    q.reset_terminate_state();
    EXPECT_TRUE(q.is_push_blocking());
}

TEST(BlockingQueue, YieldStopsPopsWaitingAndZeroRestoresDefaults) {
    blocking_queue q(2);
    std::thread t([&] { EXPECT_EQ(q.pop(), nullptr); });
    pause();
    q.notify_yield(1);
    t.join();
    EXPECT_TRUE(q.is_push_blocking());
    EXPECT_FALSE(q.is_pop_blocking());
    q.notify_yield(0);
    EXPECT_TRUE(q.is_pop_blocking());
}

TEST(BlockingQueue, FlushReleasesEverythingAndKeepsWaiting) {
    Released released;
    blocking_queue q(3);
    q.set_release_fn(released.fn());
    q.push(tag(1));
    q.push(tag(2));
    q.flush();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ((std::vector<intptr_t>{1, 2}), released.get());
    EXPECT_TRUE(q.is_pop_blocking());
    EXPECT_EQ(q.try_pop(), nullptr);
}

TEST(BlockingQueue, FrontRetainsOnRequestOnly) {
    blocking_queue q(2);
    int retained = 0;
    q.set_retain_fn([&](void*) { ++retained; });
    EXPECT_EQ(q.front(true), nullptr);  // empty: nothing to retain
    q.push(tag(5));
    EXPECT_EQ(val(q.front(false)), 5);
    EXPECT_EQ(retained, 0);
    EXPECT_EQ(val(q.front(true)), 5);
    EXPECT_EQ(retained, 1);
    EXPECT_EQ(q.size(), 1u);
}

TEST(BlockingQueue, DestructionReleasesQueuedElements) {
    Released released;
    {
        blocking_queue q(2);
        q.set_release_fn(released.fn());
        q.push(tag(8));
    }
    EXPECT_EQ((std::vector<intptr_t>{8}), released.get());
}

TEST(BlockingQueue, CapacityBelowOneStillTakesOneElement) {
    blocking_queue q(0);
    q.push(tag(1));  // must not wait forever
    EXPECT_EQ(val(q.pop()), 1);
}

TEST(BlockingQueue, ProducerConsumerKeepOrderAndLoseNothing) {
    blocking_queue q(2);
    constexpr intptr_t kCount = 20000;
    std::thread producer([&] {
        for (intptr_t i = 1; i <= kCount; ++i) q.push(tag(i));
    });
    intptr_t expected = 1;
    while (expected <= kCount) {
        void* e = q.pop();
        ASSERT_EQ(val(e), expected);
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(q.empty());
}

}  // namespace
