// The worker pool that spreads one draw or dispatch over all cores.
//
// parallelFor(count, fn) publishes a job (an item counter over [0, count)); idle workers and the
// calling thread take items one at a time with an atomic increment until none is left, and the
// caller waits until every taken item has finished. Several threads may submit jobs at once (two
// queues committing together); each waits only for its own job. A work item that calls
// parallelFor again runs the inner loop inline, so no worker ever waits on the pool.
//
// A frame is a chain of many short jobs, one after the other. A worker that has just finished
// looks for the next job for a short while (kSpin) before it blocks, and the submitting thread
// does the same while the last items of its job finish: waking a blocked thread costs a system
// call on both sides and tens of microseconds before the thread runs, which on a job of a few
// hundred microseconds leaves cores idle. Past the spin the threads block, so an idle pool costs
// no CPU. A job wakes blocked workers one by one, each woken worker the next, only as many as
// the job can use: the submitting thread pays for one wake-up (on this kind of virtual machine a
// wake-up is a costly exit to the host), and the others are paid by threads that would wait. While
// a worker is still polling, the submitting thread wakes none: that worker takes the job within
// microseconds and wakes the chain itself, off the submitting thread's path.
//
// Jobs are normal or background, by the submitting thread (setThreadJobPriority). A worker takes
// the oldest normal job with items left, and a background job only when there is none; a worker
// on a background job goes over to a newly published normal job after the item in hand. So work
// drawn beside the frame's chain of jobs (on another thread) fills the gaps in that chain instead
// of holding its jobs up in the queue.
//
// A work item that throws stops the job: items not yet begun are skipped (counted as finished,
// so that the caller's wait still ends), and the caller rethrows the first exception once every
// item taken has ended. A worker never lets one escape (that would end the process), and the
// caller's fn is not called again after parallelFor has left.
//
// The pool has as many workers as the system let it start, up to one per core but the caller's:
// where threads are refused (a process limit, memory short for their stacks) it runs with fewer,
// down to the calling thread alone, and the results are the same.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "metal/Metal.h"
#include "thread/ThreadStart.h"

namespace MTL {
namespace {

thread_local bool tInsideWork = false;
thread_local bool tBackground = false;  // the jobs this thread submits are background jobs

// How long a thread polls before it blocks: about the gap between two dispatches of one command
// buffer, far below the time a blocked thread takes to be woken on a busy machine.
constexpr std::chrono::microseconds kSpin{20};

// Polls until ready() holds or the spin time has passed; true when it holds.
template <class Ready>
bool spinUntil(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

struct Job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::atomic<int> helpers{0};
    int maxHelpers = 0;
    std::atomic<bool> failed{false};
    bool background = false;
    std::atomic<int>* openNormal = nullptr;  // the pool's count of normal jobs with items not taken
    std::exception_ptr error;                // the first exception of an item (guarded by mutex)
    std::mutex mutex;
    std::condition_variable done;

    // Runs items until none is left (skipping them once one has thrown), then counts them finished.
    // With yield (a worker on a background job) it leaves between items while a normal job has
    // items not taken; the job's own thread works on it to the end.
    void work(bool yield = false) {
        size_t ran = 0;
        for (;; ++ran) {
            if (yield && ran && openNormal->load(std::memory_order_relaxed) > 0) break;
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) {
                // Exactly one thread draws the first index past the end: it closes a normal job.
                if (i == count && !background) openNormal->fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                (*fn)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (ran && finished.fetch_add(ran, std::memory_order_acq_rel) + ran == count) {
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_all();
        }
    }
};

class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }

    unsigned threads() const { return active_.load(); }
    void setThreads(unsigned n) { active_ = std::max(1u, std::min(n, unsigned(workers_.size()) + 1)); }

    void run(size_t count, const std::function<void(size_t)>& fn) {
        const unsigned n = threads();
        if (count == 0) return;
        if (count == 1 || n <= 1 || tInsideWork) {
            // Restored however the loop ends: a throwing item must not leave this thread marked
            // as inside a job (its later jobs would all run inline).
            struct Inside {
                bool outer = tInsideWork;
                Inside() { tInsideWork = true; }
                ~Inside() { tInsideWork = outer; }
            } inside;
            for (size_t i = 0; i < count; ++i) fn(i);
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->count = count;
        job->maxHelpers = int(std::min<size_t>(n - 1, count - 1));
        job->background = tBackground;
        job->openNormal = &openNormal_;
        int wake = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!job->background) openNormal_.fetch_add(1, std::memory_order_relaxed);
            jobs_.push_back(job);
            // Spinning workers see the job by the epoch; blocked ones are woken in a chain.
            epoch_.fetch_add(1, std::memory_order_release);
            wake = spinning_ > 0 ? 0 : std::min(job->maxHelpers, sleeping_);
        }
        if (wake > 0) wake_.notify_one();  // the first of the chain (see loop)
        tInsideWork = true;
        job->work();
        tInsideWork = false;
        const auto finished = [&] { return job->finished.load(std::memory_order_acquire) == count; };
        if (!spinUntil(finished)) {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->done.wait(lock, finished);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        }
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    Pool() {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        workers_.reserve(hw);
        for (unsigned i = 1; i < hw; ++i) {
            std::thread worker;
            if (!platform::startThread(worker, [this] { loop(); })) break;
            workers_.push_back(std::move(worker));
        }
        active_ = unsigned(workers_.size()) + 1;
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    // A job this worker may help with, or null: the oldest normal one, else the oldest background one.
    std::shared_ptr<Job> pick() {
        for (const bool background : {false, true})
            for (auto& j : jobs_) {
                if (j->background != background || j->next.load(std::memory_order_relaxed) >= j->count) continue;
                if (j->helpers.fetch_add(1) >= j->maxHelpers) {
                    j->helpers.fetch_sub(1);
                    continue;
                }
                return j;
            }
        return nullptr;
    }

    void loop() {
        tInsideWork = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::shared_ptr<Job> job = pick();
            if (!job && !stop_) {
                // A short look for the next job before blocking.
                // Counted until it has looked at the queue again under the lock, so that a job
                // published meanwhile is seen by it.
                const uint64_t seen = epoch_.load(std::memory_order_acquire);
                ++spinning_;
                lock.unlock();
                spinUntil([&] { return epoch_.load(std::memory_order_acquire) != seen; });
                lock.lock();
                --spinning_;
                job = pick();
            }
            if (!job) {
                ++sleeping_;
                wake_.wait(lock, [&] { return stop_ || (job = pick()) != nullptr; });
                --sleeping_;
            }
            if (stop_) return;
            const bool more = sleeping_ > 0 && job->helpers.load() < job->maxHelpers &&
                              job->next.load(std::memory_order_relaxed) + 1 < job->count;
            lock.unlock();
            if (more) wake_.notify_one();  // the next helper of the chain
            job->work(job->background);
            job->helpers.fetch_sub(1);
            job.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> workers_;
    std::atomic<unsigned> active_{1};
    std::atomic<uint64_t> epoch_{0};  // jobs published so far
    std::atomic<int> openNormal_{0};  // normal jobs with items not yet taken
    int sleeping_ = 0;                // workers blocked on wake_ (guarded by mutex_)
    int spinning_ = 0;                // workers polling for a job (guarded by mutex_)
    bool stop_ = false;
};

}  // namespace

void parallelFor(size_t count, const std::function<void(size_t)>& fn) { Pool::instance().run(count, fn); }
void setWorkerThreadCount(unsigned n) { Pool::instance().setThreads(n); }
unsigned workerThreadCount() { return Pool::instance().threads(); }
void setThreadJobPriority(JobPriority p) { tBackground = p == JobPriority::Background; }

}  // namespace MTL
