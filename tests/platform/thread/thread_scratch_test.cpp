// Scratch kept per thread: each thread gets its own object of each kind, the same one on every
// call, made without registering a thread_local destructor with the C library (whose refusal of
// memory for it ends the program), and deleted when the thread ends; an object that cannot be made
// is a std::bad_alloc, after which the thread holds nothing and a later call tries again.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "thread/ThreadScratch.h"
#include "thread_destructors.h"

namespace {

// Objects of the kinds below alive now and ever made; a make refused while refuseNext is set.
std::atomic<int> gAlive{0}, gMade{0};
std::atomic<bool> gRefuseNext{false};

template <int>
struct Counted {
    std::vector<int> held = std::vector<int>(100, 1);
    Counted() {
        if (gRefuseNext.exchange(false)) throw std::bad_alloc();
        ++gAlive;
        ++gMade;
    }
    ~Counted() { --gAlive; }
};

platform::ThreadScratch<Counted<0>> gFirst;
platform::ThreadScratch<Counted<1>> gSecond;

TEST(ThreadScratch, EachThreadHasItsOwnAndItGoesWithTheThread) {
    const int aliveBefore = gAlive, madeBefore = gMade;
    constexpr int kThreads = 6;
    std::vector<const void*> objects(2 * kThreads);
    std::atomic<int> arrived{0};
    const int registered = thread_destructors::registeredBy([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                EXPECT_EQ(gFirst.find(), nullptr);
                Counted<0>& a = gFirst.get();
                Counted<1>& b = gSecond.get();
                EXPECT_EQ(&gFirst.get(), &a);  // the same object on every call
                EXPECT_EQ(gFirst.find(), &a);
                EXPECT_EQ(b.held.size(), 100u);
                objects[2 * t] = &a;
                objects[2 * t + 1] = &b;
                // All live at once: no address can be one of a thread that has ended.
                ++arrived;
                while (arrived < kThreads) std::this_thread::yield();
            });
        for (std::thread& t : threads) t.join();
    });
    EXPECT_EQ(registered, 0);
    EXPECT_EQ(std::set<const void*>(objects.begin(), objects.end()).size(), objects.size());
    EXPECT_EQ(gMade - madeBefore, 2 * kThreads);
    EXPECT_EQ(gAlive, aliveBefore);  // every thread's objects were deleted at its end
}

TEST(ThreadScratch, AnObjectThatCannotBeMadeIsABadAllocAndALaterCallTriesAgain) {
    const int aliveBefore = gAlive;
    std::thread([] {
        gRefuseNext = true;
        EXPECT_THROW(gFirst.get(), std::bad_alloc);
        EXPECT_EQ(gFirst.find(), nullptr);
        EXPECT_EQ(gFirst.get().held.size(), 100u);
        EXPECT_NE(gFirst.find(), nullptr);
    }).join();
    EXPECT_EQ(gAlive, aliveBefore);
}

// What a thread_local of the same type would do, as a check that the count sees registrations.
TEST(ThreadScratch, AThreadLocalWithADestructorIsCounted) {
    EXPECT_EQ(thread_destructors::registeredBy([] {
                  thread_local Counted<2> plain;
                  EXPECT_EQ(plain.held.size(), 100u);
              }),
              1);
}

}  // namespace
