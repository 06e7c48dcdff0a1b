// ParallelTasks over the device's worker pool (MTL::parallelFor): the stitching library's CPU
// stages and its GPU-stand-in dispatches alternate many times per frame, and one set of workers
// that is still awake from the last dispatch takes the next stage at once; a pool of its own
// would have to wake its threads for every stage while the other pool's threads go to sleep.
// The pool hands items out in index order with one atomic counter, as ParallelTasks promises.
#include "config/CpuParallel.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "metal/Metal.h"

namespace stitching_modules {
namespace {

std::atomic<int>& Limit() {
    static std::atomic<int> limit{static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u))};
    return limit;
}

}  // namespace

void ParallelTasks(int count, const std::function<void(int)>& task) {
    if (count <= 0) return;
    if (Limit().load(std::memory_order_relaxed) <= 1 || count == 1) {
        for (int i = 0; i < count; ++i) task(i);
        return;
    }
    MTL::parallelFor(static_cast<size_t>(count), [&task](size_t i) { task(static_cast<int>(i)); });
}

void SetCpuThreadCount(int threads) { Limit().store(std::max(1, threads)); }
int CpuThreadCount() { return Limit().load(); }

}  // namespace stitching_modules
