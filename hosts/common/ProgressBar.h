// A progress bar on the program's standard error (ProgramStreams.h): "[##########....................] 30/60 frames".
// Redrawn in place at most every tenth of a second, and once more at the end; the line is closed by end() or the
// destructor.
#pragma once

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ProgramStreams.h"

namespace hostio {

class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total > 0), total_(total) {}
    ~ProgressBar() { end(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(int64_t done) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (done < total_ && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(kWidth * done / total_);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '.');
        std::fprintf(messages(), "\r[%s] %" PRId64 "/%" PRId64 " frames", bar.c_str(), done, total_);
    }
    void end() {
        if (enabled_ && drawn_) std::fputc('\n', messages());
        drawn_ = false;
        enabled_ = false;
    }

private:
    bool enabled_;
    int64_t total_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace hostio
