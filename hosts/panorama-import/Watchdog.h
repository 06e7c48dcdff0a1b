// A deadline for each call into the plug-in: if one call does not return in time, the program
// reports it on standard error and ends with the given status instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string message, int exitStatus);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the clock for one call, `what` naming its job in words ("reading frame 12") for the
    // line "<message>: <what> did not finish within N s"; disarm() stops it. Calls may nest (the
    // outermost counts).
    void arm(const char* what);
    void disarm();
    // Called on the watchdog's thread right before the program ends (it must take no lock the
    // stuck call may hold): the program's own clean-up, such as removing unfinished outputs.
    void setBeforeExit(void (*fn)()) { beforeExit_ = fn; }
    // 0 when its thread runs; else the error number of the refused start (platform::shortageWords).
    int startError() const { return startError_; }

private:
    void run();
    std::chrono::seconds limit_;
    std::string message_;
    int exitStatus_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int depth_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::string what_;
    bool stop_ = false;
    void (*beforeExit_)() = nullptr;
    int startError_ = 0;
    std::thread thread_;
};
