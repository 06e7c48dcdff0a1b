// A thread that commits command buffers for the render thread, so that a draw runs while the
// render thread goes on with other work: the GPU stand-in runs a command buffer on the thread that
// commits it. One buffer at a time: hand one over, do the other work, wait for it. The thread's
// jobs on the worker pool are background jobs: the render thread's jobs go first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "metal/Metal.h"

class PanoSideCommit {
public:
    PanoSideCommit();
    ~PanoSideCommit();  // waits for the buffer in hand, then ends the thread
    PanoSideCommit(const PanoSideCommit&) = delete;
    PanoSideCommit& operator=(const PanoSideCommit&) = delete;

    // Commits cb on the thread (after the buffer handed over before has run).
    void commit(MTL::CommandBufferPtr cb);
    // Returns once the buffer handed over has run; rethrows what its commit threw.
    void wait();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    MTL::CommandBufferPtr pending_;  // handed over, not yet finished
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// What a cylinder pipeline keeps to draw its picture in two parts: the row bands clear of the
// stitch's rows on a second queue from the side thread while the stitch runs, the others after
// it. The pictures are the same to the bit as drawn whole after the stitch.
struct PanoBesideStitch {
    bool enabled = true;  // off: the whole picture after the stitch
    uint64_t frames = 0;  // frames whose picture was drawn in two parts
    MTL::CommandQueuePtr queue;
    std::unique_ptr<PanoSideCommit> side;
    std::pair<uint64_t, uint64_t> rows{0, 0};  // the stitch's rows of the part started
    bool started = false;

    // Commits the early part (encoded on `queue`) on the side thread.
    void start(MTL::CommandBufferPtr cb);
    // Waits for the early part, if one was started.
    void finish();
    // Draws the part after the stitch (commits `late` here, if there is one), waits for the early
    // part and counts the frame as drawn in two parts.
    void complete(const MTL::CommandBufferPtr& late);
    // Waits when a frame leaves without finishing (an exception; what the part threw is dropped).
    struct Settle {
        PanoBesideStitch& b;
        ~Settle();
    };
};
