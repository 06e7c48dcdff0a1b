// A progress bar on the program's standard error (ProgramStreams.h):
// "[##########....................] 30/60 frames", or "30 frames" when the count is not known.
// Redrawn in place at most every tenth of a second, and once more at the end; the line is closed by
// end() or the destructor.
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
    static constexpr int64_t kUnknownTotal = -1;

    // A bar for `total` frames (kUnknownTotal: a count alone); none when not enabled or for 0 frames.
    ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total != 0), total_(total) {}
    ~ProgressBar() { end(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(int64_t done) {
        if (!enabled_) return;
        done_ = done;
        auto now = std::chrono::steady_clock::now();
        if ((total_ < 0 || done < total_) && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        draw();
    }
    void end() {
        if (enabled_ && drawn_ && shown_ != done_) draw();  // the last count, when it was not drawn
        if (enabled_ && drawn_) std::fputc('\n', messages());
        drawn_ = false;
        enabled_ = false;
    }

private:
    void draw() {
        drawn_ = true;
        shown_ = done_;
        if (total_ < 0) {
            std::fprintf(messages(), "\r%" PRId64 " frames", done_);
        } else {
            constexpr int kWidth = 30;
            const int filled = static_cast<int>(kWidth * done_ / total_);
            std::string bar(static_cast<size_t>(filled), '#');
            bar.append(static_cast<size_t>(kWidth - filled), '.');
            std::fprintf(messages(), "\r[%s] %" PRId64 "/%" PRId64 " frames", bar.c_str(), done_, total_);
        }
    }

    bool enabled_;
    int64_t total_;
    int64_t done_ = 0, shown_ = 0;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace hostio
