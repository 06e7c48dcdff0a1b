// CPU fisheye dewarp worker and the CPU map and remap functions (see DewarpFishEye.h).
#include "DewarpFishEye.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VideoDecoder.h"
#include "log/log.h"

// Prefixes each message with the importer's tag, the calling thread's id from pano_log::gettid and
// the function's name; the ## before __VA_ARGS__ drops the trailing comma when a message has no
// arguments.
#define DLOG(level, fmt, ...) vlog(level, "[PLUGIN-IMPORT][%d][%s] " fmt, pano_log::gettid(), __func__, ##__VA_ARGS__)

namespace {
// Every rotation this worker hands out is set by this function, to the identity: both
// getEisRotateMatrix's result and each output slot's rotation.
void setIdentity(float m[3][3]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = r == c ? 1.f : 0.f;
}
// The wait between polls of the input deques; the worker notices that running has been cleared
// after at most about one interval spent polling.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
}  // namespace

// Type 1 is one picture with both lenses side by side, so each lens is half its width and the
// output keeps the input size. Type 2 is one picture per lens, so the output is two lens widths
// wide: 1920x1920 gives a lens of 1920x1920 and an output of 3840x1920. Any other type leaves
// every size at zero, and run() returns at once.
DewarpFishEye::DewarpFishEye(int32_t width, int32_t height, int32_t type) : inputType(type) {
    if (type == 1) {
        lensW = width / 2;
        lensH = height;
        outWidth = width;
        outHeight = height;
    } else if (type == 2) {
        lensW = width;
        lensH = height;
        outWidth = 2 * width;
        outHeight = height;
    }
    outDeque = std::make_unique<BlockDeque>(1);
    DLOG(40, "DewarpFishEye::DewarpFishEye\n");
}

// The thread is stopped and joined first, so nothing pushes into outDeque while it is terminated,
// flushed and released. The ring frames are freed only after that, because the deque may still
// hold pointers to them.
DewarpFishEye::~DewarpFishEye() {
    DLOG(40, "0. DewarpFishEye::~DewarpFishEye\n");
    if (thread) {
        stop();
        threadJoin();
    }
    outDeque->terminate();
    outDeque->flush();
    outDeque.reset();
    DLOG(40, "1. DewarpFishEye::~DewarpFishEye\n");
    for (FrameData& f : frames) f.destroyFrame();
    spareFrame.destroyFrame();
    // A session exists only if pixelTransferRGBToYUV created one; it is invalidated before it is
    // released.
    if (transferSession) {
        VTPixelTransferSessionInvalidate(transferSession);
        VTPixelTransferSessionRelease(transferSession);
    }
}

// The decoders are borrowed, not owned. Only the first two are consulted (videoEof, shouldSeek),
// and the first one's frame rate sets the seek window.
void DewarpFishEye::setDecoder(VideoDecoder* d0, VideoDecoder* d1, VideoDecoder* d2, VideoDecoder* d3) {
    decoders[0] = d0;
    decoders[1] = d1;
    decoders[2] = d2;
    decoders[3] = d3;
}

// The deques are borrowed. Type 1 reads only input0, and type 2 pairs input0 with input1. run
// reads both pointers without a lock, so they must be set before start.
void DewarpFishEye::setFishEyeFrame(BlockDeque* input0, BlockDeque* input1) {
    inDeque0 = input0;
    inDeque1 = input1;
}

// A start while a thread exists does nothing. A null path is kept as an empty string, and run does
// not read the path.
void DewarpFishEye::start(const char* p) {
    if (thread) return;
    path = p ? p : "";
    {
        std::lock_guard<std::mutex> g(runningMutex);
        running = true;  // set before the thread exists: a stop right after start is never lost
    }
    outDeque->start();
    thread = std::make_unique<std::thread>(&DewarpFishEye::run, this);
}

// Clearing running under runningMutex ends the worker at its next check, and outDeque is
// terminated for its readers. The thread must still be joined with threadJoin before another start
// can create one.
void DewarpFishEye::stop() {
    DLOG(40, "0. DewarpFishEye::stop\n");
    {
        std::lock_guard<std::mutex> g(runningMutex);
        running = false;
    }
    outDeque->terminate();
    DLOG(40, "1. DewarpFishEye::stop\n");
}

// Returns at once when no thread exists. Resetting the pointer afterwards lets a later start
// create a new thread.
void DewarpFishEye::threadJoin() {
    if (!thread) return;
    DLOG(40, "0. DewarpFishEye::threadJoin\n");
    if (thread->joinable()) thread->join();
    DLOG(40, "1. DewarpFishEye::threadJoin\n");
    thread.reset();
}

// Records the time the consumer wants next. While videoTimeUsValid is set, shouldDiscard drops
// every other time and shouldSeek compares against it. If the frame already at the head of
// outDeque has this time, it counts as delivered, and the flag is cleared at once.
// videoTimeUsChanged is only logged and is cleared by shouldSeek.
void DewarpFishEye::setVideoTimeUs(int64_t timeUs) {
    std::lock_guard<std::mutex> g(lock);
    videoTimeUs = timeUs;
    videoTimeUsValid = true;
    videoTimeUsChanged = true;
    if (auto* head = static_cast<FrameData*>(outDeque->tryFront()); head && head->timeUs == timeUs)
        videoTimeUsValid = false;
    DLOG(40, "DewarpFishEye::setVideoTimeUs timeUs %lld, videoTimeUsValid %d\n", static_cast<long long>(timeUs),
         videoTimeUsValid ? 1 : 0);
}

// Returns -1 when the deque gives no frame. noWait selects tryFront in place of front.
int64_t DewarpFishEye::getOutBlockDequeFrameTimeUs(bool noWait) {
    auto* f = static_cast<FrameData*>(noWait ? outDeque->tryFront() : outDeque->front());
    return f ? f->timeUs : -1;
}

int32_t DewarpFishEye::getOutBlockDequeSize() { return outDeque->size(); }

void DewarpFishEye::getEisRotateMatrix(float out[3][3]) const { setIdentity(out); }

// Only stored: the rotation handed out stays the identity whatever these flags are.
void DewarpFishEye::setStabilize(bool s, bool d) {
    stabilize = s;
    directionLock = d;
    DLOG(40, "stabilize %d, directionLock %d\n", s ? 1 : 0, d ? 1 : 0);
}

// The session is created on first use and kept until the destructor. After a failed create, the
// pointer is reset and the OSStatus returned, so the next call tries again.
int32_t DewarpFishEye::pixelTransferRGBToYUV(CVPixelBufferRef source, CVPixelBufferRef destination) {
    if (!transferSession) {
        const OSStatus status = VTPixelTransferSessionCreate(kCFAllocatorDefault, &transferSession);
        if (status != 0) {
            transferSession = nullptr;
            vlog(8, "Failed to create VTPixelTransferSession: %d\n", static_cast<int>(status));
            return status;
        }
    }
    const OSStatus status = VTPixelTransferSessionTransferImage(transferSession, source, destination);
    if (status != 0) vlog(8, "Failed to transfer image: %d\n", static_cast<int>(status));
    return status;
}

// A null holder is ignored. The data goes to its own free function when both are set, and then the
// holder itself goes to free(), so it must come from the C allocator.
void DewarpFishEye::destroyFrame(FrameHolder* holder) {
    DLOG(40, "DewarpFishEye::freeFrame frame %p\n", static_cast<void*>(holder));
    if (!holder) return;
    if (holder->data && holder->freeFunc) holder->freeFunc(holder->data);
    std::free(holder);
    DLOG(40, "DewarpFishEye::freeFrame\n");
}

// Only the two lens decoders are asked; either one at its end counts as the end for both.
bool DewarpFishEye::videoEof() {
    for (int i = 0; i < 2; ++i)
        if (decoders[i] && decoders[i]->getVideoEof()) return true;
    return false;
}

// Returns the next frame that carries a picture; popped kNoPicture placeholders are dropped. When
// q is null or empty and a lens decoder has reached its end, it returns null with eofAndEmpty set.
// When stopped, it returns null with eofAndEmpty clear.
FrameData* DewarpFishEye::popInput(BlockDeque* q, bool& eofAndEmpty) {
    eofAndEmpty = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(runningMutex);
            if (!running) return nullptr;
        }
        if (q && q->size() > 0) {
            auto* f = static_cast<FrameData*>(q->pop());
            if (f && f->timeUs != FrameData::kNoPicture) return f;
        } else if (videoEof()) {
            eofAndEmpty = true;
            return nullptr;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// At the end of the input, both lens decoders are sent back to time 0, so the recording loops.
// Otherwise, while a wanted time is pending, a seek to it is requested when it lies after timeUs
// or more than the window before it. The window is two frame durations: at 30000/1001 fps,
// llround(2000000 × 1001 / 30000) = 66733 µs. A wanted time equal to timeUs was just emitted, so
// it stops being pending. run ignores the returned flag.
bool DewarpFishEye::shouldSeek(int64_t timeUs) {
    bool seek = false;
    if (videoEof()) {
        for (int i = 0; i < 2; ++i)
            if (decoders[i]) decoders[i]->setVideoTimeUs(0);
        seek = true;
    } else {
        std::lock_guard<std::mutex> g(lock);
        if (videoTimeUsValid) {
            VideoRational rate = decoders[0] ? decoders[0]->getFrameRate() : VideoRational{30, 1};
            // An unknown or non-positive rate falls back to 30 fps, which gives a window of 66667
            // µs.
            if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
            const int64_t window = std::llround(2000000.0 * rate.den / rate.num);
            if (timeUs == videoTimeUs) {
                videoTimeUsValid = false;
            } else if (videoTimeUs < timeUs || videoTimeUs - timeUs > window) {
                for (int i = 0; i < 2; ++i)
                    if (decoders[i]) decoders[i]->setVideoTimeUs(videoTimeUs);
                seek = true;
            }
        }
    }
    // The lock is taken again to read the fields for the log and to clear videoTimeUsChanged.
    std::lock_guard<std::mutex> g(lock);
    DLOG(8,
         "DewarpFishEye::shouldSeek timeUs %lld, videoTimeUs %lld, videoTimeUsValid %d, videoTimeUsChanged %d, seek "
         "%d\n",
         static_cast<long long>(timeUs), static_cast<long long>(videoTimeUs), videoTimeUsValid ? 1 : 0,
         videoTimeUsChanged ? 1 : 0, seek ? 1 : 0);
    videoTimeUsChanged = false;
    return seek;
}

// With no wanted time pending, nothing is discarded. Otherwise every other time is discarded, and
// the matching one is kept and ends the pending state, so the following frames flow again.
bool DewarpFishEye::shouldDiscard(int64_t timeUs) {
    std::lock_guard<std::mutex> g(lock);
    bool discard = false;
    if (videoTimeUsValid) {
        discard = timeUs != videoTimeUs;
        if (!discard) videoTimeUsValid = false;
    }
    DLOG(8, "DewarpFishEye::shouldDiscard timeUs %lld, videoTimeUs %lld, videoTimeUsValid %d, discard %d\n",
         static_cast<long long>(timeUs), static_cast<long long>(videoTimeUs), videoTimeUsValid ? 1 : 0,
         discard ? 1 : 0);
    return discard;
}

// Each outer pass emits one frame. The inner loop pulls input until one frame (type 1) or an
// equal-time pair (type 2) survives shouldDiscard. needSeek makes shouldSeek run once per pass
// against the last emitted time, and once more after an end of input.
void DewarpFishEye::run() {
    DLOG(40, "DewarpFishEye::run start\n");
    auto isRunning = [&] {
        std::lock_guard<std::mutex> g(runningMutex);
        return running;
    };
    if (inputType != 1 && inputType != 2) {
        DLOG(8, "DewarpFishEye::run finish no video\n");
        return;
    }
    // -1 until the first frame is emitted, so no seek is asked for before it.
    int64_t lastTimeUs = -1;
    while (isRunning()) {
        bool needSeek = true;
        bool have = false;
        int64_t candidate = -1;
        while (!have && isRunning()) {
            DLOG(8, "DewarpFishEye::run lastTimeUs %lld, needSeek %d, videoTimeUs %lld \n",
                 static_cast<long long>(lastTimeUs), needSeek ? 1 : 0, static_cast<long long>(videoTimeUs));
            if (lastTimeUs >= 0 && needSeek) {
                shouldSeek(lastTimeUs);
                needSeek = false;
            }
            bool eofAndEmpty = false;
            if (inputType == 1) {
                FrameData* f = popInput(inDeque0, eofAndEmpty);
                if (eofAndEmpty) {
                    needSeek = true;
                    // At the end of input it waits a poll interval; the next iteration's
                    // shouldSeek then sends the decoders back to 0, as long as a frame has been
                    // emitted.
                    std::this_thread::sleep_for(kPollInterval);
                    continue;
                }
                if (!f) continue;
                DLOG(24, "blockDeque pop timestamp %lld, size %d\n", static_cast<long long>(f->timeUs),
                     inDeque0->size());
                candidate = f->timeUs;
            } else {
                FrameData* left = nullptr;
                FrameData* right = nullptr;
                bool restart = false;
                // Refills whichever side is missing until both sides have the same time. With
                // wanted 1000, left 1000 and right 967, right is dropped and pulled again. With
                // wanted 2000, left 1000 and right 1033, neither side is wanted, so the earlier
                // left is dropped.
                while (isRunning()) {
                    if (!left) {
                        left = popInput(inDeque0, eofAndEmpty);
                        if (eofAndEmpty) {
                            restart = true;
                            break;
                        }
                        if (!left) continue;
                        DLOG(24, "0. inBlockDeque pop timeUs %lld, size %d\n", static_cast<long long>(left->timeUs),
                             inDeque0->size());
                    }
                    if (!right) {
                        right = popInput(inDeque1, eofAndEmpty);
                        if (eofAndEmpty) {
                            restart = true;
                            break;
                        }
                        if (!right) continue;
                        DLOG(24, "1. inBlockDeque pop timeUs %lld, size %d\n", static_cast<long long>(right->timeUs),
                             inDeque1->size());
                    }
                    if (left->timeUs == right->timeUs) break;
                    int64_t wanted;
                    {
                        std::lock_guard<std::mutex> g(lock);
                        wanted = videoTimeUs;
                    }
                    DLOG(24, "inFrame timeUs %lld, %lld, videoTimeUs %lld\n", static_cast<long long>(left->timeUs),
                         static_cast<long long>(right->timeUs), static_cast<long long>(wanted));
                    // Keep the side that is the wanted time; with neither, keep the later one and
                    // let the earlier catch up.
                    if (left->timeUs != wanted && right->timeUs != wanted) {
                        if (left->timeUs < right->timeUs)
                            left = nullptr;
                        else
                            right = nullptr;
                    } else {
                        if (left->timeUs != wanted) left = nullptr;
                        if (right->timeUs != wanted) right = nullptr;
                    }
                }
                // An end on either side abandons any half-made pair; the loop goes back to request
                // the seek.
                if (restart) {
                    needSeek = true;
                    std::this_thread::sleep_for(kPollInterval);
                    continue;
                }
                // A stop inside the pairing loop leaves a side missing or unmatched; continuing
                // hands control back to the isRunning check.
                if (!left || !right || left->timeUs != right->timeUs) continue;
                candidate = left->timeUs;
            }
            if (shouldDiscard(candidate)) continue;
            have = true;
        }
        // Reached only when the worker was stopped before a frame was ready.
        if (!have) break;
        // Output frames come from a ring of three reused in turn. A slot is allocated at the
        // output size only while its width and height are both zero; only its time and rotation
        // are set.
        FrameData& slot = frames[ringIndex];
        if (slot.width == 0 && slot.height == 0) slot.createFrame(outWidth, outHeight);
        setIdentity(slot.rotation);
        slot.timeUs = candidate;
        DLOG(24, "0. outBlockDeque push timeUs %lld, size %d\n", static_cast<long long>(candidate), outDeque->size());
        outDeque->push(&slot);
        lastTimeUs = candidate;
        ringIndex = (ringIndex + 1) % 3;
    }
    DLOG(40, "DewarpFishEye::run finish\n");
}

// Allocates only when *map is null and both sizes are positive, so an existing map is kept even
// for another size. Returns -1 only for a null map pointer. The map must hold dw × dh coordinate
// pairs for the destination that dewarpFishEyeFrame is given.
int initMapData(float** map, int32_t width, int32_t height) {
    if (!map) return -1;
    if (!*map && width > 0 && height > 0)
        *map = static_cast<float*>(std::calloc(static_cast<size_t>(width) * height * 2, sizeof(float)));
    return 0;
}

// Frees the map and nulls it, so a second call frees nothing.
int releaseMapData(float** map) {
    if (!map) return -1;
    std::free(*map);
    *map = nullptr;
    return 0;
}

// The source must be at least 2x2, since sampled points must lie before the last row and column.
// The map is rebuilt on every call.
int dewarpFishEyeFrame(const FrameData0* source, FrameData0* destination, float* map) {
    DLOG(40, "0. dewarpFishEyeFrame -----------------\n");
    if (!source || !destination || !map) return -1;
    const int32_t sw = source->width, sh = source->height;
    const int32_t dw = destination->width, dh = destination->height;
    if (sw <= 1 || sh <= 1 || dw <= 0 || dh <= 0) return -1;
    const float pi = 3.14159265358979f;
    for (int32_t i = 0; i < dh; ++i) {
        // Example with sw = sh = 1920: row 0 looks along +y, alpha is 90°, phi is 0, and the
        // radius is 90 × 960 / 93 ≈ 929.03, so x ≈ 1889.03 and y = 960. The middle row at column
        // dw/2 looks along +x, where alpha is 0, which is the lens centre (960, 960).
        const float theta = static_cast<float>(i) * pi / static_cast<float>(dh);
        for (int32_t j = 0; j < dw; ++j) {
            const float lambda = 2.f * pi - 2.f * static_cast<float>(j) * pi / static_cast<float>(dw);
            const float dx = -std::cos(lambda) * std::sin(theta), dy = std::cos(theta),
                        dz = std::sin(lambda) * std::sin(theta);
            const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
            // The clamp keeps acos defined when rounding pushes dx / len just past ±1.
            const float alpha = std::acos(std::clamp(dx / len, -1.f, 1.f)) * 180.f / pi;
            float x = 0, y = 0;
            // Directions more than 93° from +x, and points landing outside the source, keep (0,
            // 0), which remap reads as no sample.
            if (alpha >= 0 && alpha <= 93.f) {
                const float phi = std::atan2(dz, dy);
                const float radius = alpha * (static_cast<float>(sw) / 2.f) / 93.f;
                x = static_cast<float>(sw) / 2.f + radius * std::cos(phi);
                y = static_cast<float>(sh) / 2.f + radius * std::sin(phi);
                if (!(x >= 0 && x < static_cast<float>(sw - 1) && y >= 0 && y < static_cast<float>(sh - 1))) x = y = 0;
            }
            float* e = map + 2 * (static_cast<size_t>(i) * dw + j);
            e[0] = x;
            e[1] = y;
        }
    }
    // Both lenses go through the same map; only the column shift that remap applies, chosen by the
    // flag, differs between them.
    remap(source->lens0Planes, destination->lens0Planes, map, sh, sw, source->lens0Strides, dh, dw,
          destination->lens0Strides, true);
    remap(source->lens1Planes, destination->lens0Planes, map, sh, sw, source->lens1Strides, dh, dw,
          destination->lens0Strides, false);
    DLOG(40, "1. dewarpFishEyeFrame -----------------\n");
    return 0;
}

namespace {
// Bilinear sample of an 8-bit plane at (x, y) (x column, y row), clamped to the plane.
inline uint8_t sampleBilinear(const uint8_t* plane, uint32_t stride, int32_t w, int32_t h, float x, float y) {
    // Clamping keeps x1 and y1, and every index derived from them, inside the plane.
    x = std::clamp(x, 0.f, static_cast<float>(w - 1));
    y = std::clamp(y, 0.f, static_cast<float>(h - 1));
    const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
    const int32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = x - x0, fy = y - y0;
    const uint8_t* r0 = plane + static_cast<size_t>(y0) * stride;
    const uint8_t* r1 = plane + static_cast<size_t>(y1) * stride;
    const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    // The result is a weighted mix of bytes, so it stays within 0..255 before lround.
    return static_cast<uint8_t>(std::lround(top + (bottom - top) * fy));
}
}  // namespace

void remap(uint8_t* const srcPlanes[3], uint8_t* const dstPlanes[3], const float* map, int32_t sh, int32_t sw,
           const uint32_t srcStrides[3], int32_t dh, int32_t dw, const uint32_t dstStrides[3], bool flag) {
    // With dw = 3840, the first lens is shifted by −960 and the second by +960. Shifted columns
    // past an edge pile onto the edge column instead of wrapping.
    if (!map || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    // The first lens lands a quarter of the width to the left of the map's column, the second a
    // quarter to the right; columns are clamped inside the row (never one past its end).
    const int32_t shift = flag ? -(dw / 4) : dw / 4;
    for (int32_t i = 0; i < dh; ++i) {
        uint8_t* row = dstPlanes[0] + static_cast<size_t>(i) * dstStrides[0];
        for (int32_t j = 0; j < dw; ++j) {
            const float* e = map + 2 * (static_cast<size_t>(i) * dw + j);
            // Skipped pixels keep whatever the destination already held.
            if (e[0] == 0 && e[1] == 0) continue;  // outside the lens
            const int32_t col = std::clamp(j + shift, 0, dw - 1);
            row[col] = sampleBilinear(srcPlanes[0], srcStrides[0], sw, sh, e[0], e[1]);
        }
    }
    // For 4:2:0, the chroma planes are half size rounded up: dw = 3841 gives cdw = 1921. Each
    // chroma pixel reads the map at its even luma position, clamped to the last row and column. It
    // halves that position's coordinates, and shifts by dw/8, about a quarter of the chroma width.
    const int32_t cdw = (dw + 1) / 2, cdh = (dh + 1) / 2, csw = (sw + 1) / 2, csh = (sh + 1) / 2;
    const int32_t cshift = flag ? -(dw / 8) : dw / 8;
    for (int32_t ci = 0; ci < cdh; ++ci) {
        for (int32_t cj = 0; cj < cdw; ++cj) {
            const int32_t i = std::min(2 * ci, dh - 1), j = std::min(2 * cj, dw - 1);
            const float* e = map + 2 * (static_cast<size_t>(i) * dw + j);
            if (e[0] == 0 && e[1] == 0) continue;
            const int32_t col = std::clamp(cj + cshift, 0, cdw - 1);
            // Planes 1 and 2 (Cb, Cr) are sampled at the same coordinates.
            for (int p = 1; p <= 2; ++p)
                dstPlanes[p][static_cast<size_t>(ci) * dstStrides[p] + col] =
                    sampleBilinear(srcPlanes[p], srcStrides[p], csw, csh, e[0] / 2.f, e[1] / 2.f);
        }
    }
}
