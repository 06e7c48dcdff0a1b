// CPU work sharing of the stitching library's per-frame CPU stages (row sums, patch search,
// densification).
//
// ParallelTasks(n, task) runs task(0) ... task(n - 1) on the device's worker pool plus the
// calling thread and returns when all have finished. Tasks are handed out strictly in index
// order (one atomic counter), so a task may wait for a task of lower index to make progress:
// that task has already been taken by a running thread. Callers define their tasks independently
// of the number of threads, which keeps every result identical for any worker count.
//
// ParallelWavefront runs a grid sweep whose cells depend on their left and upper neighbours (on
// ParallelTasks): see below.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace stitching_modules {

void ParallelTasks(int count, const std::function<void(int)>& task);

// 1 runs every task on the calling thread; any larger count lets ParallelTasks use the worker
// pool (as many threads as MTL::workerThreadCount). The default is the machine's core count, at
// most 8.
void SetCpuThreadCount(int threads);
int CpuThreadCount();

// Runs fn(grid, i, j) once for every cell (column i, row j) of grid_count grids of rows x cols
// cells, where a cell may read what its left neighbour (i - 1, j) and its upper neighbour
// (i, j - 1) wrote, and nothing else another cell writes; with reverse, its right (i + 1, j) and
// lower (i, j + 1) neighbours. Every cell then sees exactly what a sequential row-by-row sweep
// would show it, for any number of threads.
//
// A row is cut into pieces of piece_cols columns, and the tasks are the pieces, in the order of
// the diagonals (piece p of row j on diagonal p + j), the grids side by side: a grid of a few long
// rows, one task a row, left one thread with two rows in turn while the others had finished. A
// piece starts when the piece before it in its row is done, and goes column by column behind the
// row it depends on. Those are tasks of lower index, taken by running threads (see ParallelTasks).
// A cell that throws ends the sweep: no cell that waits on it runs, and the first exception
// reaches the caller after every piece already begun has returned.
template <typename Fn>
void ParallelWavefront(int grid_count, int rows, int cols, bool reverse, Fn&& fn, int piece_cols = 16) {
    if (rows <= 0 || cols <= 0 || grid_count <= 0) return;
    piece_cols = std::max(1, piece_cols);
    const int pieces = (cols + piece_cols - 1) / piece_cols;
    struct Piece {
        int grid, row, piece;  // row in sweep order: 0 is the row nothing waits for
    };
    std::vector<Piece> order;
    order.reserve(static_cast<size_t>(grid_count) * rows * pieces);
    for (int diag = 0; diag < pieces + rows - 1; ++diag)
        for (int g = 0; g < grid_count; ++g)
            for (int r = std::max(0, diag - pieces + 1); r <= std::min(rows - 1, diag); ++r)
                order.push_back({g, r, diag - r});
    // Columns done per row (in sweep order).
    std::vector<std::atomic<int>> done(static_cast<size_t>(grid_count) * rows);
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    // Set when a cell throws: the cells behind it would wait for ever, so every piece stops
    // waiting and returns, pieces not begun return at once, and ParallelTasks rethrows the first
    // exception once the begun ones have ended.
    std::atomic<bool> failed{false};
    auto wait_for = [&failed](const std::atomic<int>& a, int n) {
        // The cell waited for is mostly a few microseconds away: the wait polls with a pause and
        // yields only every 256 polls. A yield is a system call (on a virtual machine an exit to the
        // host); yielding on every poll after the first 64 made these waits a few percent of an
        // import's CPU time. The occasional yield still lets a machine with more threads than
        // cores run the piece waited for.
        int spins = 0;
        while (a.load(std::memory_order_acquire) < n) {
            if (failed.load(std::memory_order_relaxed)) return false;
            if (++spins % 256 == 0) {
                std::this_thread::yield();
            } else {
#if defined(__x86_64__) || defined(__i386__)
                _mm_pause();
#endif
            }
        }
        return true;
    };
    ParallelTasks(static_cast<int>(order.size()), [&](int t) {
        if (failed.load(std::memory_order_relaxed)) return;
        const Piece& pc = order[static_cast<size_t>(t)];
        std::atomic<int>& me = done[static_cast<size_t>(pc.grid) * rows + pc.row];
        const std::atomic<int>* dep = pc.row > 0 ? &done[static_cast<size_t>(pc.grid) * rows + pc.row - 1] : nullptr;
        const int n0 = pc.piece * piece_cols, n1 = std::min(cols, n0 + piece_cols);
        if (!wait_for(me, n0)) return;
        const int j = reverse ? rows - 1 - pc.row : pc.row;
        try {
            for (int n = n0; n < n1; ++n) {
                if (dep && !wait_for(*dep, n + 1)) return;
                fn(pc.grid, reverse ? cols - 1 - n : n, j);
                me.store(n + 1, std::memory_order_release);
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

}  // namespace stitching_modules
