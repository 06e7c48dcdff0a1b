// CPU work sharing of the stitching library's per-frame CPU stages (row sums, patch search,
// densification).
//
// ParallelTasks(n, task) runs task(0) ... task(n - 1) on the device's worker pool plus the
// calling thread and returns when all have finished. Tasks are handed out strictly in index
// order (one atomic counter), so a task may wait for a task of lower index to make progress:
// that task has already been taken by a running thread. Callers define their tasks independently
// of the number of threads, which keeps every result identical for any worker count.
#pragma once

#include <functional>

namespace stitching_modules {

void ParallelTasks(int count, const std::function<void(int)>& task);

// 1 runs every task on the calling thread; any larger count lets ParallelTasks use the worker
// pool (as many threads as MTL::workerThreadCount). The default is the machine's core count, at
// most 8.
void SetCpuThreadCount(int threads);
int CpuThreadCount();

}  // namespace stitching_modules
