// VideoToolbox stand-in: the pixel-transfer session on libswscale (see VideoToolbox.h).
//
// Steps of a transfer:
//  1. Describe both buffers for libswscale: pixel format, size, planes, range and matrix.
//  2. Check that every plane can hold what libswscale reads or writes there. Callers may wrap
//     4:2:0 planes whose chroma planes are cut to floor(width / 2) x floor(height / 2); for an odd
//     picture size libswscale would touch one chroma column or row beyond them, so such a side goes
//     through a private bounce copy of the right size instead of the caller's memory.
//  3. A 4:2:0 source going to RGB is handed over as planar 4:2:2 (ChromaSiting.h): each chroma
//     row interpolated onto its two luma rows, the chroma sample sitting between them as the
//     encoders put it. (libswscale's accurate-rounding path sites 4:2:0 chroma half a luma row
//     low, which moved colours one row down over a decode and an export.)
//  4. The two transfers the import makes every frame run on our own converters, which give
//     libswscale's bytes (YuvToBgra.h, BgraToYuv.h) several times faster: 4:2:0 to BGRA (with
//     step 3 done row by row inside) on the calling thread, and BGRA to planar video-range 4:2:0
//     in bands over the worker pool, both at the same size and at sizes the converters take.
//  5. Any other transfer: (re)build the libswscale context when the description changed, then
//     convert with sws_scale_frame over frames that merely point at the buffers' planes (slice
//     threads).
//  6. Write the colour attachments of a YUV destination.
#include "videotoolbox/VideoToolbox.h"

#include "corevideo/CVBufferInternal.h"
#include "metal/Metal.h"
#include "videotoolbox/BgraToYuv.h"
#include "videotoolbox/ChromaSiting.h"
#include "videotoolbox/YuvToBgra.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using corevideo::FormatInfo;
using corevideo::PixelBuffer;
using corevideo::Plane;

struct __VTPixelTransferSession {
    std::atomic<long> retainCount{1};
    std::mutex mutex;
    bool invalidated = false;
    std::map<std::string, std::string> properties;

    // Conversion contexts and the descriptions they were built for, most recently used first; a
    // few are kept so that a session used in both directions does not rebuild them every time.
    struct Key {
        AVPixelFormat srcFormat, dstFormat;
        int srcW, srcH, dstW, dstH;
        int srcMatrix, dstMatrix, srcRange, dstRange;
        bool operator==(const Key&) const = default;
    };
    struct Context {
        Key key;
        SwsContext* sws;
    };
    static constexpr size_t kMaxContexts = 4;
    std::vector<Context> contexts;
    // The 4:2:2 chroma planes of a 4:2:0 source going to RGB, kept from frame to frame.
    std::vector<uint8_t> chroma422;

    void dropContexts() {
        for (Context& c : contexts) sws_freeContext(c.sws);
        contexts.clear();
    }
    ~__VTPixelTransferSession() { dropContexts(); }
};

namespace {

// SWS_CS_* code of a Y'CbCr matrix attachment value; -1 when unknown.
int matrixCode(const std::string& value) {
    if (value == kCVImageBufferYCbCrMatrix_ITU_R_709_2) return SWS_CS_ITU709;
    if (value == kCVImageBufferYCbCrMatrix_ITU_R_601_4) return SWS_CS_ITU601;
    if (value == kCVImageBufferYCbCrMatrix_ITU_R_2020) return SWS_CS_BT2020;
    return -1;
}
const char* matrixValue(int code) {
    switch (code) {
    case SWS_CS_ITU601:
        return kCVImageBufferYCbCrMatrix_ITU_R_601_4;
    case SWS_CS_BT2020:
        return kCVImageBufferYCbCrMatrix_ITU_R_2020;
    default:
        return kCVImageBufferYCbCrMatrix_ITU_R_709_2;
    }
}

AVPixelFormat avFormat(OSType format) {
    switch (format) {
    case kCVPixelFormatType_32BGRA:
        return AV_PIX_FMT_BGRA;
    case kCVPixelFormatType_420YpCbCr8Planar:
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
        return AV_PIX_FMT_YUV420P;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        return AV_PIX_FMT_NV12;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// The planes as libswscale will address them: full chroma size (rounded up) for 4:2:0.
// When the buffer's own planes are smaller, `bounce` holds private planes of the right size.
struct Side {
    PixelBuffer* pb = nullptr;
    const FormatInfo* info = nullptr;
    bool needsBounce = false;
    std::vector<Plane> planes;  // what libswscale reads or writes
    std::vector<uint8_t> bounce;

    bool prepare(PixelBuffer* buffer) {
        pb = buffer;
        info = corevideo::formatInfo(buffer->format);
        if (!info) return false;
        planes = buffer->planes;
        if (planes.size() != info->planeCount) return false;
        for (size_t p = 0; p < planes.size(); ++p) {
            size_t w = p ? (info->chromaSubsampled ? (pb->width + 1) / 2 : pb->width) : pb->width;
            size_t h = p ? (info->chromaSubsampled ? (pb->height + 1) / 2 : pb->height) : pb->height;
            if (planes[p].width < w || planes[p].height < h) needsBounce = true;
        }
        if (!needsBounce) return true;
        size_t total = 0;
        std::vector<size_t> offs;
        for (size_t p = 0; p < planes.size(); ++p) {
            size_t w = p ? (pb->width + 1) / 2 : pb->width;
            size_t h = p ? (pb->height + 1) / 2 : pb->height;
            planes[p].width = w;
            planes[p].height = h;
            planes[p].bytesPerRow = (w * info->bytesPerSample[p] + 63) / 64 * 64;
            offs.push_back(total);
            total += planes[p].bytesPerRow * h;
        }
        bounce.assign(total, 0);
        for (size_t p = 0; p < planes.size(); ++p) planes[p].base = bounce.data() + offs[p];
        return true;
    }
    // Copies between the buffer's own planes and the bounce planes, over the region both have.
    void copyPlanes(bool intoBounce) {
        for (size_t p = 0; p < planes.size(); ++p) {
            const Plane& own = pb->planes[p];
            const Plane& b = planes[p];
            size_t rowBytes = std::min(own.width, b.width) * info->bytesPerSample[p];
            size_t rows = std::min(own.height, b.height);
            for (size_t y = 0; y < rows; ++y) {
                uint8_t* o = own.base + y * own.bytesPerRow;
                uint8_t* t = b.base + y * b.bytesPerRow;
                if (intoBounce)
                    std::memcpy(t, o, rowBytes);
                else
                    std::memcpy(o, t, rowBytes);
            }
            if (intoBounce) {
                // Fill the missing last column/row from its neighbour so that edge chroma is sane.
                for (size_t y = 0; y < b.height; ++y) {
                    uint8_t* t = b.base + y * b.bytesPerRow;
                    if (y >= rows)
                        std::memcpy(t, b.base + (rows - 1) * b.bytesPerRow, b.width * info->bytesPerSample[p]);
                    size_t bps = info->bytesPerSample[p];
                    for (size_t x = own.width; x < b.width; ++x)
                        std::memcpy(t + x * bps, t + (own.width - 1) * bps, bps);
                }
            }
        }
    }
};

// Replaces the 4:2:0 chroma planes of `s` (planar or biplanar) by planar 4:2:2 ones held in
// `store` (see ChromaSiting.h), read straight from the buffer's own planes: rows and columns they
// lack repeat their last ones, as the bounce copy would.
void chromaTo422(Side& s, std::vector<uint8_t>& store) {
    const size_t cw = (s.pb->width + 1) / 2, h = s.pb->height, ch = (h + 1) / 2;
    const bool interleaved = s.pb->planes.size() == 2;
    store.resize(2 * cw * h);
    for (size_t c = 0; c < 2; ++c) {
        const Plane& from = s.pb->planes[interleaved ? 1 : 1 + c];
        videotoolbox::spreadChromaRows(from.base + (interleaved ? c : 0), from.bytesPerRow, interleaved ? 2 : 1,
                                       std::min(from.width, cw), std::min(from.height, ch), store.data() + c * cw * h,
                                       cw, cw, 0, h);
    }
    const Plane luma = s.pb->planes[0];
    s.planes = {luma, Plane{}, Plane{}};
    for (size_t c = 0; c < 2; ++c) {
        s.planes[1 + c].base = store.data() + c * cw * h;
        s.planes[1 + c].width = cw;
        s.planes[1 + c].height = h;
        s.planes[1 + c].bytesPerRow = cw;
    }
}

// A 4:2:0 source to a BGRA destination of its size on our own converter (YuvToBgra.h), which
// gives libswscale's bytes for the 4:2:2 planes chromaTo422 would make.
void convert420ToBgra(const Side& s, const Side& d, int matrix, bool fullRange) {
    const PixelBuffer& pb = *s.pb;
    const bool interleaved = pb.planes.size() == 2;
    const Plane& cb = pb.planes[1];
    const Plane& cr = pb.planes[interleaved ? 1 : 2];
    const size_t step = interleaved ? 2 : 1;
    const videotoolbox::Yuv420Planes planes{
        pb.planes[0].base,
        pb.planes[0].bytesPerRow,
        {cb.base, cb.bytesPerRow, step, cb.width, cb.height},
        {cr.base + (interleaved ? 1 : 0), cr.bytesPerRow, step, cr.width, cr.height}};
    const videotoolbox::YuvToBgraCoefficients k =
        videotoolbox::yuvToBgraCoefficients(sws_getCoefficients(matrix), fullRange);
    videotoolbox::yuv420ToBgraRows(planes, pb.width, pb.height, k, d.planes[0].base, d.planes[0].bytesPerRow, 0,
                                   pb.height);
}

// A BGRA source to a planar video-range 4:2:0 destination of its size on our own converter
// (BgraToYuv.h), in bands of chroma rows over the GPU stand-in's worker pool. The import makes
// this transfer on its calling thread between two renders, with the pool idle; one thread alone
// spent about a tenth of each frame here. A band reads one source row above its own (the
// halving's window), a few per cent more reading at kBandRows; the bytes do not depend on the
// bands (each chroma row and its two luma rows are written by one band from the same rows).
void convertBgraTo420(const Side& s, const Side& d, int matrix) {
    constexpr size_t kBandRows = 16;
    const PixelBuffer& pb = *s.pb;
    const videotoolbox::BgraToYuvCoefficients k = videotoolbox::bgraToYuvCoefficients(sws_getCoefficients(matrix));
    const videotoolbox::Yuv420Destination out{d.planes[0].base, d.planes[0].bytesPerRow,
                                              d.planes[1].base, d.planes[1].bytesPerRow,
                                              d.planes[2].base, d.planes[2].bytesPerRow};
    const size_t chromaRows = pb.height / 2;
    MTL::parallelFor((chromaRows + kBandRows - 1) / kBandRows, [&](size_t band) {
        videotoolbox::bgraToYuv420Rows(s.planes[0].base, s.planes[0].bytesPerRow, pb.width, pb.height, k, out,
                                       band * kBandRows, std::min(chromaRows, (band + 1) * kBandRows));
    });
}

void noFree(void*, uint8_t*) {}

// An AVFrame that points at the planes, each wrapped in a non-owning buffer reference so that
// sws_scale_frame neither copies nor allocates.
AVFrame* wrapFrame(const Side& s, AVPixelFormat fmt) {
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = fmt;
    f->width = int(s.pb->width);
    f->height = int(s.pb->height);
    for (size_t p = 0; p < s.planes.size(); ++p) {
        const Plane& pl = s.planes[p];
        f->data[p] = pl.base;
        f->linesize[p] = int(pl.bytesPerRow);
        f->buf[p] = av_buffer_create(pl.base, pl.bytesPerRow * pl.height, noFree, nullptr, 0);
        if (!f->buf[p]) {
            av_frame_free(&f);
            return nullptr;
        }
    }
    return f;
}

int defaultMatrixFor(const PixelBuffer& pb) { return pb.width * pb.height >= 750001 ? SWS_CS_ITU709 : SWS_CS_ITU601; }

// Every other transfer: libswscale, on a context kept for the description (most recent first).
OSStatus swscaleTransfer(__VTPixelTransferSession& session, const __VTPixelTransferSession::Key& key, Side& s, Side& d,
                         bool via422) {
    auto& contexts = session.contexts;
    auto found = std::find_if(contexts.begin(), contexts.end(), [&](const auto& c) { return c.key == key; });
    if (found != contexts.end()) {
        std::rotate(contexts.begin(), found, found + 1);
    } else {
        SwsContext* c = sws_alloc_context();
        if (!c) return kVTAllocationFailedErr;
        const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
        av_opt_set_int(c, "srcw", key.srcW, 0);
        av_opt_set_int(c, "srch", key.srcH, 0);
        av_opt_set_int(c, "src_format", key.srcFormat, 0);
        av_opt_set_int(c, "dstw", key.dstW, 0);
        av_opt_set_int(c, "dsth", key.dstH, 0);
        av_opt_set_int(c, "dst_format", key.dstFormat, 0);
        av_opt_set_int(c, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
        av_opt_set_int(c, "threads", threads, 0);
        if (sws_init_context(c, nullptr, nullptr) < 0) {
            sws_freeContext(c);
            return kVTPixelTransferNotSupportedErr;
        }
        if (sws_setColorspaceDetails(c, sws_getCoefficients(key.srcMatrix), key.srcRange,
                                     sws_getCoefficients(key.dstMatrix), key.dstRange, 0, 1 << 16, 1 << 16) < 0) {
            sws_freeContext(c);
            return kVTPixelTransferNotSupportedErr;
        }
        if (contexts.size() == __VTPixelTransferSession::kMaxContexts) {
            sws_freeContext(contexts.back().sws);
            contexts.pop_back();
        }
        contexts.insert(contexts.begin(), {key, c});
    }
    SwsContext* sws = contexts.front().sws;

    // The 4:2:2 planes come straight from the source's own planes: no bounce copy for them.
    if (s.needsBounce && !via422) s.copyPlanes(true);
    if (via422) chromaTo422(s, session.chroma422);
    AVFrame* fs = wrapFrame(s, key.srcFormat);
    AVFrame* fd = wrapFrame(d, key.dstFormat);
    int ret = (fs && fd) ? sws_scale_frame(sws, fd, fs) : AVERROR(ENOMEM);
    av_frame_free(&fs);
    av_frame_free(&fd);
    if (ret < 0) return kVTPixelTransferNotSupportedErr;
    if (d.needsBounce) d.copyPlanes(false);
    return 0;
}

}  // namespace

OSStatus VTPixelTransferSessionCreate(CFAllocatorRef, VTPixelTransferSessionRef* pixelTransferSessionOut) {
    if (!pixelTransferSessionOut) return kVTParameterErr;
    *pixelTransferSessionOut = new (std::nothrow) __VTPixelTransferSession;
    return *pixelTransferSessionOut ? 0 : kVTAllocationFailedErr;
}

OSStatus VTSessionSetProperty(VTSessionRef session, const std::string& propertyKey, const std::string& propertyValue) {
    if (!session) return kVTParameterErr;
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->invalidated) return kVTInvalidSessionErr;
    if (propertyKey == kVTPixelTransferPropertyKey_DestinationYCbCrMatrix) {
        if (matrixCode(propertyValue) < 0) return kVTParameterErr;
    } else if (propertyKey != kVTPixelTransferPropertyKey_DestinationColorPrimaries &&
               propertyKey != kVTPixelTransferPropertyKey_DestinationTransferFunction) {
        return kVTPropertyNotSupportedErr;
    }
    session->properties[propertyKey] = propertyValue;
    return 0;
}

std::string VTSessionCopyProperty(VTSessionRef session, const std::string& propertyKey) {
    if (!session) return {};
    std::lock_guard<std::mutex> lock(session->mutex);
    auto it = session->properties.find(propertyKey);
    return it == session->properties.end() ? std::string() : it->second;
}

void VTPixelTransferSessionInvalidate(VTPixelTransferSessionRef session) {
    if (!session) return;
    std::lock_guard<std::mutex> lock(session->mutex);
    session->invalidated = true;
    session->dropContexts();
}

VTPixelTransferSessionRef VTPixelTransferSessionRetain(VTPixelTransferSessionRef session) {
    if (session) session->retainCount.fetch_add(1, std::memory_order_relaxed);
    return session;
}

void VTPixelTransferSessionRelease(VTPixelTransferSessionRef session) {
    if (session && session->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete session;
}

OSStatus VTPixelTransferSessionTransferImage(VTPixelTransferSessionRef session, CVPixelBufferRef sourceBuffer,
                                             CVPixelBufferRef destinationBuffer) {
    if (!session) return kVTParameterErr;
    PixelBuffer* src = corevideo::asPixelBuffer(sourceBuffer);
    PixelBuffer* dst = corevideo::asPixelBuffer(destinationBuffer);
    if (!src || !dst || src == dst) return kVTParameterErr;
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->invalidated) return kVTInvalidSessionErr;

    const AVPixelFormat srcFmt = avFormat(src->format), dstFmt = avFormat(dst->format);
    if (srcFmt == AV_PIX_FMT_NONE || dstFmt == AV_PIX_FMT_NONE) return kVTPixelTransferNotSupportedErr;

    Side s, d;
    if (!s.prepare(src) || !d.prepare(dst)) return kVTPixelTransferNotSupportedErr;

    // Matrices and ranges of both sides.
    const bool via422 = s.info->yuv && s.info->chromaSubsampled && !d.info->yuv;
    __VTPixelTransferSession::Key key{};
    key.srcFormat = via422 ? AV_PIX_FMT_YUV422P : srcFmt;
    key.dstFormat = dstFmt;
    key.srcW = int(src->width);
    key.srcH = int(src->height);
    key.dstW = int(dst->width);
    key.dstH = int(dst->height);
    key.srcRange = s.info->yuv && s.info->fullRange ? 1 : 0;
    key.dstRange = d.info->yuv && d.info->fullRange ? 1 : 0;
    key.srcMatrix = matrixCode(CVBufferGetAttachment(src, kCVImageBufferYCbCrMatrixKey, nullptr));
    if (key.srcMatrix < 0) key.srcMatrix = s.info->yuv ? defaultMatrixFor(*src) : SWS_CS_ITU709;
    {
        auto it = session->properties.find(kVTPixelTransferPropertyKey_DestinationYCbCrMatrix);
        key.dstMatrix = it != session->properties.end() ? matrixCode(it->second) : -1;
    }
    if (key.dstMatrix < 0)
        key.dstMatrix = matrixCode(CVBufferGetAttachment(dst, kCVImageBufferYCbCrMatrixKey, nullptr));
    if (key.dstMatrix < 0) key.dstMatrix = d.info->yuv ? SWS_CS_ITU709 : key.srcMatrix;
    // Between two RGB buffers or two YUV buffers of one matrix the matrix plays no part; converting
    // YUV to YUV re-encodes from the source matrix to the destination one.

    const bool sameSize = key.srcW == key.dstW && key.srcH == key.dstH;
    if (via422 && dstFmt == AV_PIX_FMT_BGRA && !d.needsBounce && sameSize &&
        videotoolbox::yuv420ToBgraSupported(src->width, src->height)) {
        convert420ToBgra(s, d, key.srcMatrix, key.srcRange == 1);
    } else if (srcFmt == AV_PIX_FMT_BGRA && dstFmt == AV_PIX_FMT_YUV420P && key.dstRange == 0 && !s.needsBounce &&
               !d.needsBounce && sameSize && videotoolbox::bgraToYuv420Supported(src->width, src->height)) {
        convertBgraTo420(s, d, key.dstMatrix);
    } else if (const OSStatus status = swscaleTransfer(*session, key, s, d, via422); status != 0) {
        return status;
    }

    if (d.info->yuv) {
        CVBufferSetAttachment(dst, kCVImageBufferYCbCrMatrixKey, matrixValue(key.dstMatrix),
                              kCVAttachmentMode_ShouldPropagate);
        for (const char* k : {kVTPixelTransferPropertyKey_DestinationColorPrimaries,
                              kVTPixelTransferPropertyKey_DestinationTransferFunction}) {
            auto it = session->properties.find(k);
            if (it == session->properties.end()) continue;
            const char* attachmentKey = (k == kVTPixelTransferPropertyKey_DestinationColorPrimaries)
                                            ? kCVImageBufferColorPrimariesKey
                                            : kCVImageBufferTransferFunctionKey;
            CVBufferSetAttachment(dst, attachmentKey, it->second, kCVAttachmentMode_ShouldPropagate);
        }
    }
    return 0;
}
