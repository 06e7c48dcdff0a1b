// PanoSideCommit: see the header.
#include "PanoSideCommit.h"

#include "thread/ThreadStart.h"

#include <utility>

// Without a thread (the system refused one) each buffer is committed by the caller: the same
// picture, drawn one part after the other.
PanoSideCommit::PanoSideCommit() {
    platform::startThread(thread_, [this] { loop(); });
}

PanoSideCommit::~PanoSideCommit() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !pending_; });
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PanoSideCommit::commit(MTL::CommandBufferPtr cb) {
    if (!cb) return;
    if (!thread_.joinable()) {
        try {
            cb->commit();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !pending_; });
    pending_ = std::move(cb);
    lock.unlock();
    changed_.notify_all();
}

void PanoSideCommit::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !pending_; });
    if (std::exception_ptr e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

void PanoSideCommit::loop() {
    // What this thread draws fills the gaps in the render thread's work: the pool serves the
    // render thread's jobs first.
    MTL::setThreadJobPriority(MTL::JobPriority::Background);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || pending_; });
        if (!pending_) return;  // stopped with nothing in hand
        MTL::CommandBufferPtr cb = pending_;
        lock.unlock();
        std::exception_ptr error;
        try {
            cb->commit();
        } catch (...) {
            error = std::current_exception();
        }
        cb.reset();  // what the commands held goes before the render thread goes on
        lock.lock();
        if (error && !error_) error_ = error;
        pending_.reset();
        changed_.notify_all();
    }
}

void PanoBesideStitch::start(MTL::CommandBufferPtr cb) {
    if (!cb) return;  // nothing to draw: the picture is drawn whole afterwards
    if (!side) side = std::make_unique<PanoSideCommit>();
    side->commit(std::move(cb));
    started = true;
}

void PanoBesideStitch::finish() {
    if (!started) return;
    started = false;
    side->wait();
}

void PanoBesideStitch::complete(const MTL::CommandBufferPtr& late) {
    if (late) late->commit();
    finish();
    ++frames;
}

PanoBesideStitch::Settle::~Settle() {
    try {
        b.finish();
    } catch (...) {  // the frame is already ending in an exception
    }
}
