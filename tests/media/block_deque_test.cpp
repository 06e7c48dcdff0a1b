// BlockDeque: blocking, terminate, start and flush, with real producer and consumer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "importer/BlockDeque.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_released{0};
void countRelease(void*) { ++g_released; }

int item[8];

// A future that has not become ready after a short grace period is taken as blocked.
template <typename T>
bool stillBlocked(std::future<T>& f) {
    return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(BlockDeque, PopAndFrontWaitUntilPushAndKeepOrder) {
    BlockDeque q(2);
    auto popped = std::async(std::launch::async, [&] { return q.pop(); });
    EXPECT_TRUE(stillBlocked(popped));
    q.push(&item[0]);
    EXPECT_EQ(popped.get(), &item[0]);

    q.push(&item[1]);
    q.push(&item[2]);
    EXPECT_EQ(q.front(), &item[1]);  // front leaves it queued
    EXPECT_EQ(q.size(), 2);
    EXPECT_EQ(q.pop(), &item[1]);
    EXPECT_EQ(q.pop(), &item[2]);
    EXPECT_EQ(q.tryFront(), nullptr);  // never waits on an empty deque
}

TEST(BlockDeque, PushOnFullDequeBlocksUntilPop) {
    BlockDeque q(1);
    q.push(&item[0]);
    auto pushed = std::async(std::launch::async, [&] { q.push(&item[1]); });
    EXPECT_TRUE(stillBlocked(pushed));
    EXPECT_EQ(q.pop(), &item[0]);
    pushed.get();
    EXPECT_EQ(q.pop(), &item[1]);
}

TEST(BlockDeque, TerminateReleasesEveryWaiterAndDropsPushes) {
    g_released = 0;
    BlockDeque q(1);
    q.setReleaseFunc(countRelease);
    std::vector<std::future<void*>> consumers;
    for (int i = 0; i < 3; ++i) consumers.push_back(std::async(std::launch::async, [&] { return q.pop(); }));
    auto fronted = std::async(std::launch::async, [&] { return q.front(); });
    for (auto& c : consumers) EXPECT_TRUE(stillBlocked(c));
    q.terminate();
    for (auto& c : consumers) EXPECT_EQ(c.get(), nullptr);
    EXPECT_EQ(fronted.get(), nullptr);

    // A producer blocked on a full deque is released too and its item dropped.
    BlockDeque full(1);
    full.setReleaseFunc(countRelease);
    full.push(&item[0]);
    auto pushed = std::async(std::launch::async, [&] { full.push(&item[1]); });
    EXPECT_TRUE(stillBlocked(pushed));
    full.terminate();
    pushed.get();
    EXPECT_EQ(g_released.load(), 1);
    // Terminated: queued items stay but are not handed out; pushes are dropped at once.
    EXPECT_EQ(full.pop(), nullptr);
    EXPECT_EQ(full.tryFront(), nullptr);
    EXPECT_EQ(full.size(), 1);
    full.push(&item[2]);
    EXPECT_EQ(g_released.load(), 2);
    full.flush();
    EXPECT_EQ(full.size(), 0);
    EXPECT_EQ(g_released.load(), 3);
}

TEST(BlockDeque, StartAfterTerminateMakesItUsableAgain) {
    BlockDeque q(1);
    q.terminate();
    EXPECT_EQ(q.pop(), nullptr);
    q.start();
    q.push(&item[3]);
    EXPECT_EQ(q.pop(), &item[3]);
}

TEST(BlockDeque, FlushMakesRoomForAWaitingProducer) {
    BlockDeque q(1);
    q.push(&item[0]);
    auto pushed = std::async(std::launch::async, [&] { q.push(&item[1]); });
    EXPECT_TRUE(stillBlocked(pushed));
    EXPECT_EQ(q.flush(), 1);  // the decoder reuses the dropped item's ring slot by this count
    EXPECT_EQ(pushed.wait_for(60s), std::future_status::ready);  // a hang guard only
    EXPECT_EQ(q.pop(), &item[1]);
    EXPECT_EQ(q.flush(), 0);
}

TEST(BlockDeque, CapacityOneKeepsProducerAtMostOneAhead) {
    BlockDeque q(1);
    std::atomic<int> produced{0};
    constexpr int kCount = 2000;
    static int values[kCount];
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            values[i] = i;
            q.push(&values[i]);
            ++produced;
        }
    });
    for (int i = 0; i < kCount; ++i) {
        int* v = static_cast<int*>(q.pop());
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(*v, i);
        // After popping item i the producer can have pushed at most item i + 1.
        ASSERT_LE(produced.load(), i + 2);
    }
    producer.join();
}

TEST(BlockDeque, DestructorReleasesRemainingItems) {
    g_released = 0;
    {
        BlockDeque q(3);
        q.setReleaseFunc(countRelease);
        q.push(&item[0]);
        q.push(&item[1]);
    }
    EXPECT_EQ(g_released.load(), 2);
}

}  // namespace
