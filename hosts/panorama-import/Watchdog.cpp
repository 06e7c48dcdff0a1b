// The watchdog thread sleeps until the armed deadline; a disarm or a new arm wakes it. When a
// deadline passes while armed, it prints one line and leaves the process at once (_exit: the
// stuck call may hold locks that normal exit would wait on).
#include "Watchdog.h"

#include <unistd.h>

#include <cstdio>

#include "ProgramStreams.h"
#include "thread/ThreadStart.h"

Watchdog::Watchdog(std::chrono::seconds limit, std::string message, int exitStatus)
    : limit_(limit), message_(std::move(message)), exitStatus_(exitStatus) {
    platform::startThread(
        thread_, [this] { run(); }, &startError_);
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Watchdog::arm(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) {
        deadline_ = std::chrono::steady_clock::now() + limit_;
        what_ = what ? what : "";
    }
    cond_.notify_all();
}

void Watchdog::disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ > 0) --depth_;
    cond_.notify_all();
}

void Watchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (depth_ == 0) {
            cond_.wait(lock);
            continue;
        }
        auto deadline = deadline_;
        if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && depth_ > 0 && deadline_ == deadline &&
            !stop_) {
            std::fprintf(hostio::messages(), "%s: %s did not finish within %lld s (see --call-timeout)\n",
                         message_.c_str(), what_.c_str(), static_cast<long long>(limit_.count()));
            std::fflush(hostio::messages());
            if (beforeExit_) beforeExit_();
            _exit(exitStatus_);
        }
    }
}
