// A persistent worker pool for ParallelTasks: workers sleep on a condition variable between jobs,
// take task indices from one atomic counter while a job runs, and report when they are done.
// One job runs at a time (calls from several stitchers are serialised by a mutex).
#include "config/CpuParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace stitching_modules {
namespace {

class WorkerPool {
public:
    static WorkerPool& Get() {
        static WorkerPool* pool = new WorkerPool();  // never destroyed: workers may outlive statics
        return *pool;
    }

    void SetLimit(int threads) {
        std::lock_guard<std::mutex> run_lock(run_mutex_);
        limit_ = std::max(1, threads);
    }
    int Limit() const { return limit_; }

    void Run(int count, const std::function<void(int)>& task) {
        if (count <= 0) return;
        std::lock_guard<std::mutex> run_lock(run_mutex_);
        const int helpers = std::min(limit_ - 1, count - 1);
        if (helpers <= 0) {
            for (int i = 0; i < count; ++i) task(i);
            return;
        }
        EnsureWorkers(helpers);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = &task;
            count_ = count;
            next_.store(0, std::memory_order_relaxed);
            helpers_ = helpers;
            finished_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        Drain();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_ == helpers_; });
        task_ = nullptr;
    }

private:
    WorkerPool() {
        const unsigned hw = std::thread::hardware_concurrency();
        limit_ = static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 8u));
    }

    void EnsureWorkers(int n) {
        while (static_cast<int>(threads_.size()) < n) {
            const int id = static_cast<int>(threads_.size());
            threads_.emplace_back([this, id] { WorkerLoop(id); });
            threads_.back().detach();
        }
    }

    void Drain() {
        for (;;) {
            const int i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) break;
            (*task_)(i);
        }
    }

    void WorkerLoop(int id) {
        unsigned long long seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = generation_;  // a worker started for a job joins it below via the id check
            if (task_ != nullptr && id < helpers_) seen = generation_ - 1;
        }
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen && id < helpers_ && task_ != nullptr; });
                seen = generation_;
            }
            Drain();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++finished_;
            }
            done_.notify_all();
        }
    }

    std::mutex run_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(int)>* task_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    int helpers_ = 0;
    int finished_ = 0;
    unsigned long long generation_ = 0;
    int limit_ = 1;
};

}  // namespace

void ParallelTasks(int count, const std::function<void(int)>& task) { WorkerPool::Get().Run(count, task); }
void SetCpuThreadCount(int threads) { WorkerPool::Get().SetLimit(threads); }
int CpuThreadCount() { return WorkerPool::Get().Limit(); }

}  // namespace stitching_modules
