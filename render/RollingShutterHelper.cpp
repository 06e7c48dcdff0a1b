// RollingShutterHelper: see the header.
#include "RollingShutterHelper.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "EisApi.h"
#include "PanoContext.h"
#include "log/log.h"
#include "metadata/MetaCollector.h"
#include "thread/ThreadStart.h"

namespace {

constexpr int32_t kMeshQueueCapacity = 2;

// Returns a reference to one function-local static default record when the frame has no IMU
// sample, so the library calls in fillPair always get an object; the static lives for the whole
// program, so the reference never dangles.
const DARAREZEVARURADEVOV::FrameMetaOfIMU& imuOrEmpty(const DARAREZEVARURADEVOV::FrameMetaOfIMU* p) {
    static const DARAREZEVARURADEVOV::FrameMetaOfIMU empty{};
    return p ? *p : empty;
}

// Returns a copy of the frame's sensor temperature, or a default one whose validity flag is false
// when the frame carries none.
DARAREZEVARURADEVOV::SensorTemperature temperatureOrEmpty(const DARAREZEVARURADEVOV::SensorTemperature* p) {
    if (p) return *p;
    DARAREZEVARURADEVOV::SensorTemperature none{};
    none.isSensorTemperatureValid = false;
    return none;
}

}  // namespace

// Each lens array holds w * h * 8 floats of the context's pano grid, zero-filled: a 10 x 6 grid
// gives 480 floats per lens. With no context or a non-positive dimension the count is 0 and both
// pointers stay null, which fillPair treats as nothing to fill.
CalibrationMeshPair::CalibrationMeshPair(PanoContext* ctx, int64_t index, int32_t, int32_t) : frameIndex(index) {
    const int64_t w = ctx ? ctx->innate_meta.wGridForPano : 0;
    const int64_t h = ctx ? ctx->innate_meta.hGridForPano : 0;
    const int64_t count = (w > 0 && h > 0) ? w * h * 8 : 0;
    floatCount = static_cast<size_t>(count);
    if (floatCount > 0) {
        meshTexCoords0 = static_cast<float*>(std::calloc(floatCount, sizeof(float)));
        meshTexCoords1 = static_cast<float*>(std::calloc(floatCount, sizeof(float)));
    }
    vlog(40, "[PLUGIN-IMPORT][%d][%s] 创建 CalibrationMeshPair size %ld", pano_log::gettid(), __func__,
         static_cast<long>(count));
}

// std::free accepts null, so a pair built without a grid needs no special case here.
CalibrationMeshPair::~CalibrationMeshPair() {
    std::free(meshTexCoords0);
    std::free(meshTexCoords1);
    vlog(40, "[PLUGIN-IMPORT][%d][%s] 释放CalibrationMeshPair %ld", pano_log::gettid(), __func__,
         static_cast<long>(frameIndex));
}

RollingShutterHelper::RollingShutterHelper(void* eisHandle, PanoContext* panoContext)
    : eisHandle_(eisHandle), panoContext_(panoContext) {}

RollingShutterHelper::~RollingShutterHelper() { release(); }

// The lambdas capture the raw store pointer, so the store must outlive the worker. A null store
// clears both functions, after which start() does nothing and getRollingShutterCalibrationMesh
// returns nulls.
void RollingShutterHelper::setMetaCollector(MetaCollector* metaCollector) {
    metaCollector_ = metaCollector;
    if (!metaCollector) {
        source_ = {};
        return;
    }
    source_.indexAtTimeOffset = [metaCollector](int64_t t) { return metaCollector->getIndexAtTimeOffset(t); };
    source_.eisFrameMetaAtIndex = [metaCollector](int64_t i) {
        return metaCollector->getEisFrameMetaAtIndex(static_cast<long>(i));
    };
}

// Replaces whatever setMetaCollector installed. The worker reads source_ without a lock, so set it
// before start.
void RollingShutterHelper::setFrameSource(FrameSource source) { source_ = std::move(source); }

void RollingShutterHelper::setMeshFiller(MeshFiller filler) { filler_ = std::move(filler); }

// A call while the worker runs, or before both source functions exist, does nothing.
void RollingShutterHelper::start(int64_t ptsMs) {
    if (!running_.load() && source_.indexAtTimeOffset && source_.eisFrameMetaAtIndex) startAhead(ptsMs);
}

void RollingShutterHelper::startAhead(int64_t ptsMs) {
    if (running_.load() || worker_) return;
    meshQueue_ = std::make_unique<blocking_queue>(kMeshQueueCapacity);
    // A full queue makes the worker wait rather than lose meshes it has already built.
    meshQueue_->set_is_drop(false);
    // The queue stores void pointers; this deleter lets it free the CalibrationMeshPair objects it
    // still holds.
    meshQueue_->set_release_fn(&RollingShutterHelper::releaseMeshPair);
    stopRequested_ = false;
    // Without its thread no mesh would ever come: the frame fails instead (the system refused it).
    auto worker = std::make_unique<std::thread>();
    int error = 0;
    if (!platform::startThread(
            *worker, [this, ptsMs] { workerThread(ptsMs); }, &error)) {
        // worker_ stays null and the queue is gone, so a later start begins from the same clean
        // state.
        meshQueue_.reset();
        platform::noteShortage();
        throw std::system_error(error, std::generic_category(), "the rolling-shutter thread");
    }
    // Then waits in 5 ms sleeps until the worker sets running_, so start returns only after
    // nextIndex_ holds the start frame.
    worker_ = std::move(worker);
    while (!running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void RollingShutterHelper::workerThread(int64_t ptsMs) {
    vlog(40, "[PLUGIN-IMPORT][%d][%s] [rollingshutter] workerThread 开始 %lld", pano_log::gettid(), __func__,
         static_cast<long long>(ptsMs));
    // nextIndex_ is stored before running_, so the waiting start() never returns with the old
    // index.
    nextIndex_ = source_.indexAtTimeOffset(ptsMs);
    running_ = true;
    // A stop that came before the worker set `running` must still end the loop.
    while (running_.load() && !stopRequested_.load()) {
        // The frame's thread redirects the worker by storing nextIndex_: if it stores 40 while the
        // worker has just taken 35, the next pair built is 40.
        const int64_t i = nextIndex_.fetch_add(1);
        const EisFrameMeta meta = source_.eisFrameMetaAtIndex(i);
        auto* pair = new CalibrationMeshPair(panoContext_, i, 0, 0);
        fillPair(*pair, meta);
        // Ownership passes to the queue here; the consumer or the queue's deleter frees the pair.
        meshQueue_->push(pair);
        vlog(40, "[PLUGIN-IMPORT][%d][%s] [rollingshutter] [1] 加入 _meshQueue %ld", pano_log::gettid(), __func__,
             static_cast<long>(i));
    }
}

// A set filler replaces the library path completely and runs without fillMutex_.
void RollingShutterHelper::fillPair(CalibrationMeshPair& pair, const EisFrameMeta& meta) {
    if (!pair.meshTexCoords0 || !pair.meshTexCoords1) return;
    if (filler_) {
        filler_(pair, meta);
        return;
    }
    if (!eisHandle_) return;
    // The wrapper's lens 0 is the library's camera 01 and its lens 1 the library's camera 00;
    // each library camera takes the temperature of its own sensor (lens 0: the second).
    std::lock_guard<std::mutex> lock(fillMutex_);
    // The level is read once, so both lenses of a pair use the same level even if
    // setDeRollingLevel runs meanwhile.
    const auto level = static_cast<DARAREZEVARURADEVOV::DeRollingLevel>(deRollingLevel_.load());
    DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera01(
        eisHandle_, pair.meshTexCoords0, meta.frameIndex, imuOrEmpty(meta.imuFront), imuOrEmpty(meta.imuCurrent),
        imuOrEmpty(meta.imuBack), meta.exposureTimeEle0, meta.exposureTimeEle1, meta.frameTimeStamp, level,
        temperatureOrEmpty(meta.sensorTemperature1), 0);
    DARAREZEVARURADEVOV::EisGetCpuMeshForPanoAndRollingShutterCalibrationCamera00(
        eisHandle_, pair.meshTexCoords1, meta.frameIndex, imuOrEmpty(meta.imuFront), imuOrEmpty(meta.imuCurrent),
        imuOrEmpty(meta.imuBack), meta.exposureTimeEle0, meta.exposureTimeEle1, meta.frameTimeStamp, level,
        temperatureOrEmpty(meta.sensorTemperature0), 0);
}

std::pair<float*, float*> RollingShutterHelper::getRollingShutterCalibrationMesh(int64_t ptsMs) {
    // Before start or after release there is no queue, and nulls are returned.
    if (!meshQueue_ || !source_.indexAtTimeOffset) return {nullptr, nullptr};
    int64_t r = source_.indexAtTimeOffset(ptsMs);
    vlog(40,
         "[PLUGIN-IMPORT][%d][%s] [rollingshutter] RollingShutterHelper::getRollingShutterCalibrationMesh reqIndex = "
         "%ld",
         pano_log::gettid(), __func__, static_cast<long>(r));

    if (currentPair_) {
        if (currentPair_->frameIndex == r) {
            vlog(40,
                 "[PLUGIN-IMPORT][%d][%s] [rollingshutter] RollingShutterHelper::getRollingShutterCalibrationMesh "
                 "复用上一帧 %lld (%p,%p)",
                 pano_log::gettid(), __func__, static_cast<long long>(ptsMs),
                 static_cast<void*>(currentPair_->meshTexCoords0), static_cast<void*>(currentPair_->meshTexCoords1));
            return {currentPair_->meshTexCoords0, currentPair_->meshTexCoords1};
        }
        // With current pair 50, requests 51 and 52 leave the worker's sequence alone, while 49 or
        // 53 restart it at the request. Deleting the old pair frees the arrays handed out by the
        // previous call.
        if (r < currentPair_->frameIndex || r > currentPair_->frameIndex + 2) nextIndex_ = r;
        delete currentPair_;
        currentPair_ = nullptr;
    }

    CalibrationMeshPair* pair = nullptr;
    for (;;) {
        pair = static_cast<CalibrationMeshPair*>(meshQueue_->pop());
        // A null pop means the queue was terminated, or holds nothing more after stopAhead.
        if (!pair) return {nullptr, nullptr};
        vlog(40, "[PLUGIN-IMPORT][%d][%s] [rollingshutter] 取出 _meshQueue %p %ld(%p, %p)", pano_log::gettid(),
             __func__, static_cast<void*>(pair), static_cast<long>(pair->frameIndex),
             static_cast<void*>(pair->meshTexCoords0), static_cast<void*>(pair->meshTexCoords1));
        if (pair->frameIndex == r) break;
        if (!running_.load()) {
            r = pair->frameIndex;  // the worker has stopped: take what there is
            break;
        }
        // The worker has already gone past the request (a first request behind the start, or a
        // request that the worker overtook): send it back, or this loop would never see r.
        if (pair->frameIndex > r) nextIndex_ = r;
        // Pairs of other frames are freed: with a request of 60, popped pairs 58 and 59 are
        // discarded until 60 arrives.
        delete pair;
    }
    vlog(40,
         "[PLUGIN-IMPORT][%d][%s] [rollingshutter] RollingShutterHelper::getRollingShutterCalibrationMesh 取出新的一帧 "
         "%ld (%p, %p)",
         pano_log::gettid(), __func__, static_cast<long>(pair->frameIndex), static_cast<void*>(pair->meshTexCoords0),
         static_cast<void*>(pair->meshTexCoords1));
    // The helper keeps ownership; the returned pointers stay valid until the next call or
    // release().
    currentPair_ = pair;
    return {pair->meshTexCoords0, pair->meshTexCoords1};
}

// With current pair 20: k from 20 to 22 returns 22 and leaves the worker alone; k = 30 moves the
// worker to 30 and returns 22; k = 15 moves it to 15 and returns 20. Without a current pair it
// returns 0 and leaves the worker alone.
int64_t RollingShutterHelper::seekIfNeed(int64_t k) {
    if (!currentPair_) return 0;
    const int64_t c = currentPair_->frameIndex;
    if (c <= k && k <= c + 2) return c + 2;
    nextIndex_ = k;
    return k > c + 2 ? c + 2 : c;
}

// A static member, so the queue can call it through a plain function pointer.
void RollingShutterHelper::releaseMeshPair(void* pair) { delete static_cast<CalibrationMeshPair*>(pair); }

void RollingShutterHelper::stopAhead() {
    // Both flags change before the wake-up, so the worker loop ends after the push it is in.
    running_ = false;
    stopRequested_ = true;
    if (meshQueue_) {
        // A worker waiting for room must not wait for a consumer that is gone: pushes drop from
        // now on, and pops no longer wait for a worker that will push nothing more.
        meshQueue_->set_is_drop(true);
        meshQueue_->notify_yield(1);
    }
    if (worker_) {
        if (worker_->joinable()) worker_->join();
        worker_.reset();
    }
    vlog(40, "[PLUGIN-IMPORT][%d][%s] [rollingshutter] RollingShutterHelper::stopAhead finish", pano_log::gettid(),
         __func__);
}

void RollingShutterHelper::release() {
    // Terminating first releases a worker or pop blocked in the queue before stopAhead joins.
    if (meshQueue_) meshQueue_->terminate();
    stopAhead();
    if (meshQueue_) meshQueue_->terminate();
    meshQueue_.reset();
    // The current pair is freed last, when the worker can no longer touch the queue; this
    // invalidates the pointers from the last getRollingShutterCalibrationMesh.
    delete currentPair_;
    currentPair_ = nullptr;
}
