// RollingShutterHelper: rolling-shutter corrected stabilization meshes prepared ahead of playback
// on a worker thread.
//
// How it works:
//   1. start(t) starts the worker at the frame nearest to t (milliseconds from the clip start).
//   2. The worker takes the next frame index (nextIndex, atomic fetch-and-add), builds a
//      CalibrationMeshPair for it (both lens meshes computed from the frame's stabilization
//      record) and pushes it into a blocking queue of capacity 2, waiting while the queue is full:
//      it stays at most two frames ahead of the consumer.
//   3. getRollingShutterCalibrationMesh(t), on the frame's thread, hands out the pair of the frame
//      nearest to t: the current pair again when it matches, otherwise it pops pairs, dropping
//      those of other frames, and moves the worker (nextIndex) when the request lies behind what
//      the worker has prepared or more than two frames ahead of it.
//   4. release() wakes and stops the worker, joins it and frees every pair.
// The renderer computes these meshes on its own thread (the context's rolling_shutter_serial is
// set), so in the importer this helper is never created; the pipeline base keeps it for the
// asynchronous road.
//
// Threads: the frame's thread (start, getRollingShutterCalibrationMesh, release) and the worker.
// They share the queue, nextIndex and running. Both threads may call into the stabilization
// library through the same handle: the mesh computations of the worker are serialised among
// themselves; the frame's thread must not compute meshes with the same handle while the worker
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "blocking_queue.h"
#include "metadata/EisRecords.h"

struct PanoContext;
class MetaCollector;

// The two lens meshes of one frame: w x h (u, v) pairs each, w x h the context's pano grid.
struct CalibrationMeshPair {
    int64_t frameIndex = 0;
    float* meshTexCoords0 = nullptr;
    float* meshTexCoords1 = nullptr;
    size_t floatCount = 0;  // floats in each array

    // Unused0/unused1 are kept from the recorder's call shape and play no part.
    CalibrationMeshPair(PanoContext* ctx, int64_t frameIndex, int32_t unused0, int32_t unused1);
    ~CalibrationMeshPair();
    CalibrationMeshPair(const CalibrationMeshPair&) = delete;
    CalibrationMeshPair& operator=(const CalibrationMeshPair&) = delete;
};

class RollingShutterHelper {
public:
    // Where the worker learns frame indices and stabilization records; by default the metadata
    // store's getIndexAtTimeOffset and getEisFrameMetaAtIndex.
    struct FrameSource {
        std::function<int64_t(int64_t ptsMs)> indexAtTimeOffset;
        std::function<EisFrameMeta(int64_t index)> eisFrameMetaAtIndex;
    };
    // Fills the two meshes of a pair from a frame's record; by default the stabilization library
    // through eisHandle with the helper's de-rolling level and calibration.
    using MeshFiller = std::function<void(CalibrationMeshPair& pair, const EisFrameMeta& meta)>;

    RollingShutterHelper(void* eisHandle, PanoContext* panoContext);
    ~RollingShutterHelper();  // release()
    RollingShutterHelper(const RollingShutterHelper&) = delete;
    RollingShutterHelper& operator=(const RollingShutterHelper&) = delete;

    void setMetaCollector(MetaCollector* metaCollector);
    void setFrameSource(FrameSource source);
    void setMeshFiller(MeshFiller filler);
    void setInnateMeta(const EisArgs::InnateMeta& innateMeta) { innateMeta_ = innateMeta; }
    void setDeRollingLevel(int32_t level) { deRollingLevel_ = level; }
    void setIfNeedToUsePrevFrame(int32_t usePrevFrame) { usePrevFrame_ = usePrevFrame; }

    // Starts the worker at the frame nearest to ptsMs, unless it runs or no frame source is set.
    void start(int64_t ptsMs);
    // The meshes (lens 0, lens 1) of the frame nearest to ptsMs, owned by the helper and valid
    // until the next call; (null, null) when no pair can be had.
    std::pair<float*, float*> getRollingShutterCalibrationMesh(int64_t ptsMs);
    int64_t seekIfNeed(int64_t index);
    static void releaseMeshPair(void* pair);

    void stopAhead();
    void release();

    bool running() const { return running_.load(); }
    int64_t nextIndex() const { return nextIndex_.load(); }
    int32_t deRollingLevel() const { return deRollingLevel_; }
    int32_t usePrevFrame() const { return usePrevFrame_; }
    const EisArgs::InnateMeta& innateMeta() const { return innateMeta_; }
    const CalibrationMeshPair* currentPair() const { return currentPair_; }

private:
    void startAhead(int64_t ptsMs);
    void workerThread(int64_t ptsMs);
    void fillPair(CalibrationMeshPair& pair, const EisFrameMeta& meta);

    void* eisHandle_ = nullptr;
    std::unique_ptr<std::thread> worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::unique_ptr<blocking_queue> meshQueue_;
    MetaCollector* metaCollector_ = nullptr;
    CalibrationMeshPair* currentPair_ = nullptr;
    std::atomic<int64_t> nextIndex_{0};
    PanoContext* panoContext_ = nullptr;
    int32_t usePrevFrame_ = 0;
    EisArgs::InnateMeta innateMeta_;
    std::atomic<int32_t> deRollingLevel_{0};
    FrameSource source_;
    MeshFiller filler_;
    std::mutex fillMutex_;
};
