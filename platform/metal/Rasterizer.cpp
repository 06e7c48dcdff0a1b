// The rasterizer of the CPU GPU: one draw call from vertex ids to written pixels.
//
// Steps of a draw:
//   1. Vertex stage: the vertex function runs once per vertex id the draw uses (the range from
//      the lowest to the highest index), in batches over the worker pool.
//   2. Projection: each clip-space position inside the clip volume (0 <= z <= w, w > 0, within a
//      guard band of 2^19 pixels) becomes a window position snapped to 1/256 pixel.
//   3. Assembly (in fixed chunks of primitives, in parallel): triangles or strip triangles (every
//      second one reversed; index 0xFFFFFFFF restarts a strip); a triangle with a vertex outside
//      the clip volume is clipped in clip space and fanned. Zero-area triangles are dropped,
//      culling is decided on the window-space orientation, and each triangle is filed into the
//      row bands its bounding box touches.
//   4. Raster (fast path): the bands are shaded in parallel; within a band, triangles in draw
//      order. Per triangle, integer edge functions give the exact covered span of each row
//      (pixel centres, top-left rule); attribute planes give value and step at the span start;
//      the fragment wrapper shades the span with the fragment function inlined, and the colours
//      are converted into the attachments' formats. A draw with a band selection shades only the
//      bands selected, from the same split, so that its pixels are the whole draw's to the bit.
//   Reference path: one thread, every pixel of the bounding box tested with the same integer edge
//   functions and interpolated from its own barycentric coordinates. Tests hold the two equal.
//
// Why fixed point: with exact integer edge functions two triangles that share an edge see the
// same line, and the top-left rule then gives each pixel centre on it to exactly one of them.
// Clipped vertices are computed from the edge's inside vertex, so neighbours that clip a shared
// edge get the same new vertex.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "memory/LargeBlock.h"
#include "metal/Internal.h"
#include "thread/ThreadScratch.h"

namespace MTL {

namespace {
std::atomic<Rasterizer> gRasterizer{Rasterizer::Fast};
}  // namespace

void setRasterizer(Rasterizer r) { gRasterizer = r; }
Rasterizer rasterizer() { return gRasterizer; }

namespace detail {
namespace {

using metal::float4;
using metal::abi::FragmentBatch;

constexpr int64_t kSub = 256;  // sub-pixel steps per pixel
constexpr int64_t kHalfPixel = kSub / 2;
constexpr double kGuard = 524288.0;  // guard band half-size in pixels (2^19)
constexpr float kMinW = 1e-6f;
constexpr uint32_t kRestart = 0xFFFFFFFFu;
constexpr size_t kPrimsPerChunk = 4096;
constexpr size_t kVertsPerBatch = 2048;

// A vertex after projection.
struct Vtx {
    int32_t X, Y;       // window position in 1/256 pixel (y down)
    float z;            // window depth
    float q;            // 1/w
    const float* attr;  // varyings (the floats after position), not divided by w
};

struct Tri {
    const Vtx* v[3];         // ordered so that the window-space area is positive
    int32_t x0, x1, y0, y1;  // covered pixel bounding box (inclusive), already clipped
};

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// Everything that is the same for all triangles of a draw.
struct DrawContext {
    const metal::abi::FunctionEntry* vs = nullptr;
    const metal::abi::FunctionEntry* fs = nullptr;
    metal::Args vargs, fargs;
    uint32_t stride = 0;  // floats per vertex record
    uint32_t nvary = 0;   // varyings the fragment function reads
    // Viewport transform.
    double ox = 0, oy = 0, vw = 0, vh = 0, znear = 0, zfar = 1;
    // Clip planes of the guard band, in normalized device coordinates.
    double gxMin = -1, gxMax = 1, gyMin = -1, gyMax = 1;
    // Pixel rectangle that may be written: [cx0, cx1) x [cy0, cy1).
    int32_t cx0 = 0, cx1 = 0, cy0 = 0, cy1 = 0;
    CullMode cull = CullModeNone;
    Winding winding = WindingClockwise;
    std::array<TexturePtr, 2> targets;
    metal::abi::ColorTarget out[2] = {};  // base null: not written
    uint32_t colors = 0;                  // attachments written (1 or 2)
};

// ------------------------------------------------------------------------------------------------
// Projection and clipping

bool insideClipVolume(const DrawContext& c, const float* p) {
    const double x = p[0], y = p[1], z = p[2], w = p[3];
    return w >= kMinW && z >= 0.0 && z <= w && x >= c.gxMin * w && x <= c.gxMax * w && y >= c.gyMin * w &&
           y <= c.gyMax * w;
}

// std::llround inline (the library call was a fifth of projecting a vertex): halves away from
// zero, exact for |x| < 2^52, where x minus its truncation is exact. Window positions in 1/256
// pixel stay within the guard band, far below that.
int64_t roundHalfAway(double x) {
    int64_t i = int64_t(x);
    const double f = x - double(i);
    i += int64_t(f >= 0.5) - int64_t(f <= -0.5);
    return i;
}

Vtx project(const DrawContext& c, const float* p) {
    const double w = p[3];
    // The flat passes' positions have w = 1, where the divisions (a third of the work here) give
    // the coordinates unchanged.
    const bool flat = w == 1.0;
    const double nx = flat ? p[0] : p[0] / w, ny = flat ? p[1] : p[1] / w, nz = flat ? p[2] : p[2] / w;
    Vtx v;
    v.X = int32_t(roundHalfAway((c.ox + (nx + 1.0) * 0.5 * c.vw) * double(kSub)));
    v.Y = int32_t(roundHalfAway((c.oy + (1.0 - ny) * 0.5 * c.vh) * double(kSub)));
    v.z = float(c.znear + nz * (c.zfar - c.znear));
    v.q = flat ? 1.0f : float(1.0 / w);
    v.attr = p + 4;
    return v;
}

// Signed distance of a clip-space position to plane k (inside >= 0).
double planeDistance(const DrawContext& c, int k, const float* p) {
    const double x = p[0], y = p[1], z = p[2], w = p[3];
    switch (k) {
    case 0:
        return z;  // near
    case 1:
        return w - z;  // far
    case 2:
        return w - kMinW;  // in front of the eye
    case 3:
        return x - c.gxMin * w;  // guard band
    case 4:
        return c.gxMax * w - x;
    case 5:
        return y - c.gyMin * w;
    default:
        return c.gyMax * w - y;
    }
}

// Per-chunk output of assembly.
struct Chunk {
    std::vector<Tri> tris;
    std::deque<Vtx> extraVtx;                 // vertices made by clipping (stable addresses)
    std::deque<std::vector<float>> extraRec;  // their clip-space records
    std::vector<uint32_t> binStart;           // triangles of tile b: binItems[binStart[b] .. binStart[b+1])
    std::vector<uint32_t> binItems;
};

// Culls, orders and bounds one window-space triangle; appends it when it covers any pixel.
// The bounds come first: a draw of a strip out of a whole mesh (the seam strips) drops most of its
// triangles there, as they lie above or below the drawable rows.
void emitTriangle(const DrawContext& c, const Vtx* a, const Vtx* b, const Vtx* d, std::vector<Tri>& out) {
    Tri t;
    // Pixels whose centre (p * 256 + 128) lies within the bounds.
    const int64_t minY = std::min({a->Y, b->Y, d->Y}), maxY = std::max({a->Y, b->Y, d->Y});
    t.y0 = int32_t(std::max<int64_t>(c.cy0, ceilDiv(minY - kHalfPixel, kSub)));
    t.y1 = int32_t(std::min<int64_t>(c.cy1 - 1, floorDiv(maxY - kHalfPixel, kSub)));
    if (t.y0 > t.y1) return;
    const int64_t minX = std::min({a->X, b->X, d->X}), maxX = std::max({a->X, b->X, d->X});
    t.x0 = int32_t(std::max<int64_t>(c.cx0, ceilDiv(minX - kHalfPixel, kSub)));
    t.x1 = int32_t(std::min<int64_t>(c.cx1 - 1, floorDiv(maxX - kHalfPixel, kSub)));
    if (t.x0 > t.x1) return;
    const int64_t area = int64_t(b->X - a->X) * int64_t(d->Y - a->Y) - int64_t(d->X - a->X) * int64_t(b->Y - a->Y);
    if (area == 0) return;
    // Window y runs down, so a positive area is a triangle the viewer sees clockwise.
    const bool clockwise = area > 0;
    const bool front = (c.winding == WindingClockwise) == clockwise;
    if ((c.cull == CullModeFront && front) || (c.cull == CullModeBack && !front)) return;
    t.v[0] = a;
    t.v[1] = area > 0 ? b : d;
    t.v[2] = area > 0 ? d : b;
    out.push_back(t);
}

// Clips a triangle given by three clip-space records against the clip volume and emits the fan.
void clipTriangle(const DrawContext& c, const float* r0, const float* r1, const float* r2, Chunk& chunk) {
    const uint32_t stride = c.stride;
    for (const float* r : {r0, r1, r2})  // a position with NaN or infinity draws nothing
        for (int k = 0; k < 4; ++k)
            if (!std::isfinite(r[k])) return;
    std::vector<const float*> poly = {r0, r1, r2};
    std::vector<const float*> next;
    for (int k = 0; k < 7 && !poly.empty(); ++k) {
        next.clear();
        const size_t n = poly.size();
        for (size_t i = 0; i < n; ++i) {
            const float* a = poly[i];
            const float* b = poly[(i + 1) % n];
            const double da = planeDistance(c, k, a), db = planeDistance(c, k, b);
            const bool ina = da >= 0.0, inb = db >= 0.0;
            if (ina) next.push_back(a);
            if (ina != inb) {
                // Always interpolate from the inside vertex, so that a neighbour clipping the same edge
                // in the other direction makes the identical vertex.
                const float* in = ina ? a : b;
                const float* out = ina ? b : a;
                const double din = ina ? da : db, dout = ina ? db : da;
                const double t = din / (din - dout);
                std::vector<float> rec(stride);
                for (uint32_t j = 0; j < stride; ++j) rec[j] = float(in[j] + t * (double(out[j]) - in[j]));
                if (k == 0) rec[2] = std::max(rec[2], 0.0f);
                chunk.extraRec.push_back(std::move(rec));
                next.push_back(chunk.extraRec.back().data());
            }
        }
        poly.swap(next);
    }
    if (poly.size() < 3) return;
    std::vector<const Vtx*> vs;
    vs.reserve(poly.size());
    for (const float* p : poly) {
        chunk.extraVtx.push_back(project(c, p));
        vs.push_back(&chunk.extraVtx.back());
    }
    for (size_t i = 1; i + 1 < vs.size(); ++i) emitTriangle(c, vs[0], vs[i], vs[i + 1], chunk.tris);
}

// ------------------------------------------------------------------------------------------------
// Triangle set-up shared by both raster paths

struct Edge {
    int64_t E;   // edge function at the pixel centre (x0, y0) of the set-up origin, minus the bias
    int64_t Ex;  // change per pixel to the right
    int64_t Ey;  // change per row down
};

// Edge functions for the triangle, evaluated at pixel (px, py); inside when all three >= 0.
void setupEdges(const Tri& t, int32_t px, int32_t py, Edge e[3]) {
    const int64_t Px = int64_t(px) * kSub + kHalfPixel, Py = int64_t(py) * kSub + kHalfPixel;
    for (int i = 0; i < 3; ++i) {
        const Vtx* a = t.v[i];
        const Vtx* b = t.v[(i + 1) % 3];
        const int64_t dx = int64_t(b->X) - a->X, dy = int64_t(b->Y) - a->Y;
        // Top-left rule (y down, positive area): a top edge runs left to right exactly
        // horizontally, a left edge runs upwards. Centres exactly on other edges are outside.
        const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
        e[i].E = dx * (Py - a->Y) - dy * (Px - a->X) - (topLeft ? 0 : 1);
        e[i].Ex = -dy * kSub;
        e[i].Ey = dx * kSub;
    }
}

// Linear functions of the window position over a triangle: f(x, y) = f0 + fx (x - x0) + fy (y - y0),
// with (x0, y0) the first vertex, for depth, 1/w and the varyings (of value/w, or of the value
// when 1/w is the same at the three vertices). The batch gets each as a float value at the centre
// of pixel (px, py) and float steps. Two planes are set up side by side in the lanes of SSE2
// doubles, each lane with the operations of one plane on its own, in the same order.
struct PlaneFrame {
    double dx1, dy1, dx2, dy2, inv;  // the other vertices relative to the first, 1 / twice the area
    double cx, cy;                   // the pixel centre relative to the first vertex
};

#if defined(__SSE2__)
// Planes through (f0, f1, f2) of two functions at once: the value at the frame's pixel centre and
// the steps, as floats in the low two lanes of *b, *x, *y.
__attribute__((always_inline)) inline void planePair(const PlaneFrame& g, __m128d f0, __m128d f1, __m128d f2, __m128& b,
                                                     __m128& x, __m128& y) {
    const __m128d d1 = _mm_sub_pd(f1, f0), d2 = _mm_sub_pd(f2, f0);
    const __m128d inv = _mm_set1_pd(g.inv);
    const __m128d fx =
        _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(d1, _mm_set1_pd(g.dy2)), _mm_mul_pd(d2, _mm_set1_pd(g.dy1))), inv);
    const __m128d fy =
        _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(d2, _mm_set1_pd(g.dx1)), _mm_mul_pd(d1, _mm_set1_pd(g.dx2))), inv);
    const __m128d v = _mm_add_pd(_mm_add_pd(f0, _mm_mul_pd(fx, _mm_set1_pd(g.cx))), _mm_mul_pd(fy, _mm_set1_pd(g.cy)));
    b = _mm_cvtpd_ps(v);
    x = _mm_cvtpd_ps(fx);
    y = _mm_cvtpd_ps(fy);
}
#endif

// One plane, the scalar form of planePair.
void planeOne(const PlaneFrame& g, double f0, double f1, double f2, float& b, float& x, float& y) {
    const double fx = ((f1 - f0) * g.dy2 - (f2 - f0) * g.dy1) * g.inv;
    const double fy = ((f2 - f0) * g.dx1 - (f1 - f0) * g.dx2) * g.inv;
    b = float(f0 + fx * g.cx + fy * g.cy);
    x = float(fx);
    y = float(fy);
}

// The batch's depth, 1/w and varyings (into aB, aX, aY) as planes with base at pixel (px, py).
void setupPlanes(const DrawContext& c, const Tri& t, int32_t px, int32_t py, FragmentBatch& bt, float* aB, float* aX,
                 float* aY) {
    const Vtx* v0 = t.v[0];
    const Vtx* v1 = t.v[1];
    const Vtx* v2 = t.v[2];
    PlaneFrame g;
    g.dx1 = double(v1->X - v0->X) / kSub;
    g.dy1 = double(v1->Y - v0->Y) / kSub;
    g.dx2 = double(v2->X - v0->X) / kSub;
    g.dy2 = double(v2->Y - v0->Y) / kSub;
    g.inv = 1.0 / (g.dx1 * g.dy2 - g.dx2 * g.dy1);
    g.cx = double(px) + 0.5 - double(v0->X) / kSub;
    g.cy = double(py) + 0.5 - double(v0->Y) / kSub;
    const bool affine = v0->q == v1->q && v0->q == v2->q;
    bt.affine = affine ? 1u : 0u;
    const double q0 = affine ? 1.0 : v0->q, q1 = affine ? 1.0 : v1->q, q2 = affine ? 1.0 : v2->q;
    const float* a0 = v0->attr;
    const float* a1 = v1->attr;
    const float* a2 = v2->attr;
    uint32_t j = 0;
#if defined(__SSE2__)
    {
        __m128 b, x, y;
        planePair(g, _mm_setr_pd(v0->z, v0->q), _mm_setr_pd(v1->z, v1->q), _mm_setr_pd(v2->z, v2->q), b, x, y);
        alignas(16) float o[3][4];
        _mm_store_ps(o[0], b);
        _mm_store_ps(o[1], x);
        _mm_store_ps(o[2], y);
        bt.zB = o[0][0], bt.qB = o[0][1];
        bt.zX = o[1][0], bt.qX = o[1][1];
        bt.zY = o[2][0], bt.qY = o[2][1];
    }
    auto pairOf = [](const float* a, uint32_t k, double q) {  // (a[k] q, a[k + 1] q)
        return _mm_mul_pd(_mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a + k)))),
                          _mm_set1_pd(q));
    };
    for (; j + 2 <= c.nvary; j += 2) {
        __m128 b, x, y;
        planePair(g, pairOf(a0, j, q0), pairOf(a1, j, q1), pairOf(a2, j, q2), b, x, y);
        _mm_storel_pi(reinterpret_cast<__m64*>(aB + j), b);
        _mm_storel_pi(reinterpret_cast<__m64*>(aX + j), x);
        _mm_storel_pi(reinterpret_cast<__m64*>(aY + j), y);
    }
#else
    planeOne(g, v0->z, v1->z, v2->z, bt.zB, bt.zX, bt.zY);
    planeOne(g, v0->q, v1->q, v2->q, bt.qB, bt.qX, bt.qY);
#endif
    for (; j < c.nvary; ++j) planeOne(g, a0[j] * q0, a1[j] * q1, a2[j] * q2, aB[j], aX[j], aY[j]);
}

// ------------------------------------------------------------------------------------------------
// Output

// Triangles set up and not yet shaded: the fast path hands the fragment wrapper the triangles of a
// band in groups (see flush), and a group's rows and planes wait here.
constexpr uint32_t kPendingTriangles = 16;  // a group holds at most this many triangles
constexpr uint32_t kPendingPixels = 256;    // and is shaded once it covers this many pixels

struct Scratch {
    std::vector<metal::abi::FragmentRow> rows;  // the rows of the pending triangles, one after the other
    std::vector<float> planes;                  // per pending triangle: the varyings' bases, x steps, y steps
    FragmentBatch batches[kPendingTriangles];
    uint32_t pending = 0, rowsUsed = 0, pixels = 0;
    uint32_t planeFloats = 0;  // floats of one triangle's planes
    void reserve(uint32_t height, uint32_t nvary) {
        if (rows.size() < size_t(height) * kPendingTriangles + 1) rows.resize(size_t(height) * kPendingTriangles + 1);
        planeFloats = 3 * (nvary + 1);
        if (planes.size() < size_t(planeFloats) * kPendingTriangles)
            planes.resize(size_t(planeFloats) * kPendingTriangles);
        pending = rowsUsed = pixels = 0;
    }
};

// The raster scratch of each thread: looked up once per band and handed down, never in the
// triangle loop.
platform::ThreadScratch<Scratch> gScratch;

// Smallest k with E + Ex k >= 0 (Ex > 0), or largest (Ex < 0); exact in integers. One division
// each, with no data-dependent branch: the spans of a mesh of small triangles are set up millions of
// times a frame, and fixing a floating-point estimate step by step mispredicted often.
int64_t floorQuotient(int64_t a, int64_t b) {  // b > 0
    const int64_t q = a / b;
    return q - int64_t(a % b < 0);
}
int64_t firstInside(int64_t E, int64_t Ex) { return -floorQuotient(E, Ex); }
int64_t lastInside(int64_t E, int64_t Ex) { return floorQuotient(E, -Ex); }

// Crossing of one edge with the rows of a triangle, stepped exactly from row to row in integers.
// A left edge (Ex > 0) bounds the span by its first inside pixel k, a right edge (Ex < 0) by its last
// one; with d = |Ex| the remainder r = |E + Ex k| stays in [0, d), and a row down adds Ey = a d + b
// (0 <= b < d) to E: k moves by a (or a + 1 when the remainder passes d).
struct EdgeWalk {
    int64_t k, r, d, a, b;
};

// The spans of rows firstRow .. lastRow (relative to y0) into out, stepping the first NL left and
// NR right walks (the others, missing edges, never bound a span); returns the rows with a span.
template <int NL, int NR>
uint32_t walkRows(EdgeWalk* left, EdgeWalk* right, int64_t firstRow, int64_t lastRow, int64_t width, int32_t x0,
                  int32_t y0, metal::abi::FragmentRow* out, uint32_t& pixels) {
    uint32_t rows = 0;
    for (int64_t j = 0; j <= lastRow; ++j) {
        if (j > 0) {
            // The carry as a mask, not a branch: along an edge of a slope that is no whole number of
            // pixels per row it comes irregularly, and as a branch it mispredicted often.
            for (int i = 0; i < NL; ++i) {
                EdgeWalk& w = left[i];
                w.r += w.b;
                const int64_t carry = -int64_t(w.r >= w.d);
                w.r -= w.d & carry;
                w.k += carry - w.a;
            }
            for (int i = 0; i < NR; ++i) {
                EdgeWalk& w = right[i];
                w.r += w.b;
                const int64_t carry = -int64_t(w.r >= w.d);
                w.r -= w.d & carry;
                w.k += w.a - carry;
            }
        }
        if (j < firstRow) continue;
        int64_t lo = std::max(int64_t(0), left[0].k), hi = std::min(width, right[0].k);
        if (NL == 2) lo = std::max(lo, left[1].k);
        if (NR == 2) hi = std::min(hi, right[1].k);
        if (lo > hi) continue;
        out[rows++] = metal::abi::FragmentRow{uint32_t(y0 + int32_t(j)), uint32_t(x0 + lo), uint32_t(hi - lo + 1)};
        pixels += uint32_t(hi - lo + 1);
    }
    return rows;
}

// Shades the pending triangles: one call of the fragment wrapper for all of them, in their order.
void flush(const DrawContext& c, Scratch& s) {
    if (s.pending) c.fs->fragmentBatch(c.fargs, c.out, s.batches, s.pending);
    s.pending = s.rowsUsed = s.pixels = 0;
}

// Sets up rows [ry0, ry1] of one triangle (fast path): the covered span of each row from the three
// edge functions (the first row by integer division, the next rows by the integer walk above), and
// the attribute planes; the triangle joins the pending ones, shaded with them by flush.
void rasterizeFast(const DrawContext& c, const Tri& t, int32_t ry0, int32_t ry1, int32_t rx0, int32_t rx1, Scratch& s) {
    const int32_t y0 = std::max(t.y0, ry0), y1 = std::min(t.y1, ry1);
    const int32_t x0 = std::max(t.x0, rx0), x1 = std::min(t.x1, rx1);
    if (y0 > y1 || x0 > x1) return;
    Edge e[3];
    setupEdges(t, x0, y0, e);
    const int64_t width = int64_t(x1) - x0;
    // A triangle has one or two left edges and one or two right edges (the rest is flat); a missing
    // one is a walk that never bounds the span. A flat edge bounds the rows instead.
    constexpr int64_t kFar = int64_t(1) << 62;
    EdgeWalk left[2] = {{-kFar, 0, 1, 0, 0}, {-kFar, 0, 1, 0, 0}};
    EdgeWalk right[2] = {{kFar, 0, 1, 0, 0}, {kFar, 0, 1, 0, 0}};
    int nl = 0, nr = 0;
    int64_t firstRow = 0, lastRow = int64_t(y1) - y0;  // rows relative to y0
    for (int i = 0; i < 3; ++i) {
        const int64_t E = e[i].E, Ex = e[i].Ex, Ey = e[i].Ey;
        if (Ex == 0) {  // inside where E + Ey j >= 0 (Ey != 0: the triangle has an area)
            if (Ey > 0)
                firstRow = std::max(firstRow, firstInside(E, Ey));
            else
                lastRow = std::min(lastRow, lastInside(E, Ey));
            continue;
        }
        if ((Ex > 0 ? nl : nr) == 2) return;  // not a triangle of positive area (cannot happen)
        const int64_t d = Ex > 0 ? Ex : -Ex;
        // Ey = a d + b with 0 <= b < d.
        const int64_t a = floorQuotient(Ey, d);
        const int64_t b = Ey - a * d;
        // The first row's crossing: where E + Ex k changes sign.
        if (Ex > 0) {
            const int64_t k = firstInside(E, Ex);
            left[nl++] = EdgeWalk{k, E + Ex * k, d, a, b};
        } else {
            const int64_t k = lastInside(E, Ex);
            right[nr++] = EdgeWalk{k, E + Ex * k, d, a, b};
        }
    }
    if (firstRow > lastRow) return;
    // A triangle has one left edge and two right ones or the reverse, or one of each and a flat
    // edge; only the walks it has are stepped.
    uint32_t rows;
    metal::abi::FragmentRow* const out = s.rows.data() + s.rowsUsed;
    if (nl == 1 && nr == 1)
        rows = walkRows<1, 1>(left, right, firstRow, lastRow, width, x0, y0, out, s.pixels);
    else if (nl == 1)
        rows = walkRows<1, 2>(left, right, firstRow, lastRow, width, x0, y0, out, s.pixels);
    else if (nr == 1)
        rows = walkRows<2, 1>(left, right, firstRow, lastRow, width, x0, y0, out, s.pixels);
    else
        rows = walkRows<2, 2>(left, right, firstRow, lastRow, width, x0, y0, out, s.pixels);
    if (!rows) return;
    FragmentBatch& b = s.batches[s.pending];
    float* const planes = s.planes.data() + size_t(s.pending) * s.planeFloats;
    const uint32_t nv = s.planeFloats / 3;
    b.rows = out;
    b.rowCount = rows;
    b.ox = x0;
    b.oy = y0;
    setupPlanes(c, t, x0, y0, b, planes, planes + nv, planes + 2 * nv);
    b.aB = planes;
    b.aX = planes + nv;
    b.aY = planes + 2 * nv;
    s.rowsUsed += rows;
    if (++s.pending == kPendingTriangles || s.pixels >= kPendingPixels) flush(c, s);
}

// Hints that bring a triangle's projected vertices, or their varyings, towards the cache.
void prefetchVertices(const Tri& t) {
#if defined(__SSE2__)
    for (const Vtx* v : t.v) _mm_prefetch(reinterpret_cast<const char*>(v), _MM_HINT_T0);
#else
    (void)t;
#endif
}
void prefetchVaryings(const Tri& t) {
#if defined(__SSE2__)
    for (const Vtx* v : t.v) _mm_prefetch(reinterpret_cast<const char*>(v->attr), _MM_HINT_T0);
#else
    (void)t;
#endif
}

// Shades one triangle pixel by pixel from barycentric coordinates (reference path).
void rasterizeReference(const DrawContext& c, const Tri& t, Scratch& s) {
    const Vtx* v[3] = {t.v[0], t.v[1], t.v[2]};
    const double area = double(int64_t(v[1]->X - v[0]->X) * int64_t(v[2]->Y - v[0]->Y) -
                               int64_t(v[2]->X - v[0]->X) * int64_t(v[1]->Y - v[0]->Y));
    // Each pixel is a batch of one row of one pixel, its values given directly (no steps).
    FragmentBatch b;
    b.rows = s.rows.data();
    b.rowCount = 1;
    b.zX = b.zY = b.qX = b.qY = 0.0f;
    const uint32_t nv = s.planeFloats / 3;
    float* const aB = s.planes.data();
    std::fill(aB + nv, aB + 2 * nv, 0.0f);
    b.aB = aB;
    b.aX = b.aY = aB + nv;
    b.affine = 1;
    for (int32_t y = t.y0; y <= t.y1; ++y) {
        for (int32_t x = t.x0; x <= t.x1; ++x) {
            Edge e[3];
            setupEdges(t, x, y, e);
            if (e[0].E < 0 || e[1].E < 0 || e[2].E < 0) continue;
            // Barycentric weight of vertex i: the edge function of the opposite edge over the area.
            const int64_t Px = int64_t(x) * kSub + kHalfPixel, Py = int64_t(y) * kSub + kHalfPixel;
            double l[3];
            for (int i = 0; i < 3; ++i) {
                const Vtx* a = v[(i + 1) % 3];
                const Vtx* d = v[(i + 2) % 3];
                l[i] = double(int64_t(d->X - a->X) * (Py - a->Y) - int64_t(d->Y - a->Y) * (Px - a->X)) / area;
            }
            const double q = l[0] * v[0]->q + l[1] * v[1]->q + l[2] * v[2]->q;
            s.rows[0] = metal::abi::FragmentRow{uint32_t(y), uint32_t(x), 1};
            b.ox = x;
            b.oy = y;
            b.zB = float(l[0] * v[0]->z + l[1] * v[1]->z + l[2] * v[2]->z);
            b.qB = float(q);
            for (uint32_t j = 0; j < c.nvary; ++j)
                aB[j] = float(
                    (l[0] * v[0]->attr[j] * v[0]->q + l[1] * v[1]->attr[j] * v[1]->q + l[2] * v[2]->attr[j] * v[2]->q) /
                    q);
            c.fs->fragmentBatch(c.fargs, c.out, &b, 1);
        }
    }
}

// Working memory of a draw, kept by the committing thread from one draw to the next: a frame's
// draw needs several megabytes of vertex records, projected vertices and binned triangles, and
// fresh blocks of that size come from the kernel page by page (a page fault each) on every draw.
// Arrays grow to the largest recent draw and are never cleared: every element read is written first.
// Once none of the last kIdleRounds draws needed all of an array (or all the chunks), the whole of
// it goes back (memory/LargeBlock.h), so that one large draw does not keep its memory for good; a
// thread that repeats its draws never reallocates.
template <class T>
struct GrowArray {
    T* data = nullptr;
    size_t capacity = 0;
    platform::RecentNeed recent;
    GrowArray() = default;
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    ~GrowArray() { release(); }
    T* get(size_t n) {
        if (n > capacity) {
            release();
            data = static_cast<T*>(platform::allocateBlock(n * sizeof(T), alignof(T), platform::BlockFill::Any));
            if (!data) throw std::bad_alloc();
            capacity = n;
        }
        return data;
    }
    // Notes what a draw asked for (n elements); true when none of the recent draws needed all of it.
    bool idle(size_t n) { return recent.note(n) < capacity; }
    void release() {
        platform::releaseBlock(data, capacity * sizeof(T), alignof(T));
        data = nullptr;
        capacity = 0;
    }
    size_t bytes() const { return capacity * sizeof(T); }
};
struct DrawMemory {
    bool busy = false;  // a draw issued from inside another one's work item gets its own
    GrowArray<float> records;
    GrowArray<Vtx> projected;
    GrowArray<uint8_t> inside;
    std::vector<Chunk> chunks;
    platform::RecentNeed recentChunks;
    // The chunks of a draw, emptied but with their capacity.
    std::vector<Chunk>& takeChunks(size_t n) {
        if (chunks.size() < n) chunks.resize(n);
        for (size_t i = 0; i < n; ++i) {
            chunks[i].tris.clear();
            chunks[i].extraVtx.clear();
            chunks[i].extraRec.clear();
        }
        return chunks;
    }
    // After a draw of nverts vertices of stride floats in nchunks chunks: when the recent draws did
    // not need all that is held, it all goes back and the next draw takes what it needs.
    void settle(size_t nverts, size_t stride, size_t nchunks) {
        bool idle = records.idle(nverts * stride);
        idle = projected.idle(nverts) || idle;
        idle = inside.idle(nverts) || idle;
        idle = recentChunks.note(nchunks) < chunks.size() || idle;
        if (idle) release();
    }
    void release() {
        records.release();
        projected.release();
        inside.release();
        std::vector<Chunk>().swap(chunks);
    }
    size_t bytes() const {
        size_t n = records.bytes() + projected.bytes() + inside.bytes() + chunks.size() * sizeof(Chunk);
        for (const Chunk& ch : chunks)
            n +=
                ch.tris.capacity() * sizeof(Tri) + (ch.binStart.capacity() + ch.binItems.capacity()) * sizeof(uint32_t);
        return n;
    }
};

platform::ThreadScratch<DrawMemory> gDrawMemory;

void reportOnce(const char* what) {
    static std::atomic<int> reported{0};
    if (reported.fetch_add(1) < 8) std::fprintf(stderr, "MTL draw skipped: %s\n", what);
}

}  // namespace

// ------------------------------------------------------------------------------------------------

void executeDraw(const DrawCall& d) {
    // A clear this draw took over is done in full if the draw stops early.
    struct ClearGuard {
        const DrawCall& d;
        bool done = false;
        ~ClearGuard() {
            if (!done)
                for (const auto& pc : d.clears) clearSelectedRows(pc->texture, pc->color, d.rows);
        }
    } guard{d};
    if (!d.pipeline || !d.pipeline->vertexFunction()) return;
    if (d.type != PrimitiveTypeTriangle && d.type != PrimitiveTypeTriangleStrip) return;  // points, lines: not drawn
    DrawContext c;
    c.vs = d.pipeline->vertexFunction()->entry();
    if (!d.pipeline->fragmentFunction()) return;  // nothing would be written
    c.fs = d.pipeline->fragmentFunction()->entry();
    c.stride = c.vs->stageFloats;
    c.nvary = c.fs->stageFloats - 4;
    c.colors = c.fs->colorCount;
    c.targets = d.targets;
    for (uint32_t k = 0; k < 2; ++k) {
        if (!c.targets[k]) continue;
        if (k >= c.colors) {
            c.targets[k] = nullptr;  // the fragment function does not write this attachment
            continue;
        }
        if (d.pipeline->colorFormat(k) != c.targets[k]->pixelFormat()) {
            reportOnce("the pipeline's colour attachment format differs from the render pass texture's");
            return;
        }
    }
    if (!c.targets[0] && !c.targets[1]) return;
    for (uint32_t k = 0; k < 2; ++k) {
        if (!c.targets[k]) continue;
        c.out[k].base = c.targets[k]->baseAddress();
        c.out[k].bytesPerRow = c.targets[k]->bytesPerRow();
        c.out[k].format = uint32_t(c.targets[k]->pixelFormat());
        c.out[k].texelBytes = uint32_t(bytesPerPixel(c.targets[k]->pixelFormat()));
    }

    // Drawable rectangle: the attachments, the viewport and the scissor rectangle.
    const Viewport& vp = d.viewport;
    if (!(vp.width > 0.0) || !(vp.height > 0.0)) return;
    // A viewport with an infinite or NaN value maps nothing to a window position.
    if (!std::isfinite(vp.originX) || !std::isfinite(vp.originY) || !std::isfinite(vp.width) ||
        !std::isfinite(vp.height))
        return;
    int64_t tw = INT32_MAX, th = INT32_MAX;
    for (const auto& t : d.targets)
        if (t) {
            tw = std::min<int64_t>(tw, int64_t(t->width()));
            th = std::min<int64_t>(th, int64_t(t->height()));
        }
    // The first pixel whose centre is at or past window coordinate v, pinned to +-2^40 before the
    // conversion (a finite double may lie far beyond what an integer holds); the targets lie well
    // within that.
    auto pixelAt = [](double v) {
        constexpr double kFar = 1099511627776.0;  // 2^40
        return int64_t(std::clamp(std::ceil(v - 0.5), -kFar, kFar));
    };
    int64_t x0 = 0, y0 = 0, x1 = tw, y1 = th;
    x0 = std::max<int64_t>(x0, pixelAt(vp.originX));
    y0 = std::max<int64_t>(y0, pixelAt(vp.originY));
    x1 = std::min<int64_t>(x1, pixelAt(vp.originX + vp.width));
    y1 = std::min<int64_t>(y1, pixelAt(vp.originY + vp.height));
    if (d.scissorSet) {
        x0 = std::max<int64_t>(x0, int64_t(d.scissor.x));
        y0 = std::max<int64_t>(y0, int64_t(d.scissor.y));
        x1 = std::min<int64_t>(x1, int64_t(d.scissor.x + d.scissor.width));
        y1 = std::min<int64_t>(y1, int64_t(d.scissor.y + d.scissor.height));
    }
    if (x0 >= x1 || y0 >= y1) return;
    c.cx0 = int32_t(x0);
    c.cy0 = int32_t(y0);
    c.cx1 = int32_t(x1);
    c.cy1 = int32_t(y1);
    c.ox = vp.originX;
    c.oy = vp.originY;
    c.vw = vp.width;
    c.vh = vp.height;
    c.znear = vp.znear;
    c.zfar = vp.zfar;
    c.gxMax = (kGuard - c.ox) * 2.0 / c.vw - 1.0;
    c.gxMin = (-kGuard - c.ox) * 2.0 / c.vw - 1.0;
    c.gyMax = 1.0 - (-kGuard - c.oy) * 2.0 / c.vh;
    c.gyMin = 1.0 - (kGuard - c.oy) * 2.0 / c.vh;
    c.cull = d.cull;
    c.winding = d.winding;
    d.vertex.resolve(c.vargs);
    d.fragment.resolve(c.fargs);

    // Index positions -> vertex ids.
    UInteger count = d.count;
    const uint8_t* indexBytes = nullptr;
    if (d.indices) {
        const UInteger size = d.indexType == IndexTypeUInt16 ? 2 : 4;
        if (d.indexOffset >= d.indices->length()) return;
        count = std::min(count, (d.indices->length() - d.indexOffset) / size);
        indexBytes = static_cast<const uint8_t*>(d.indices->contents()) + d.indexOffset;
    }
    if (count < 3) return;
    auto vertexId = [&](UInteger pos) -> uint32_t {
        if (!indexBytes) return uint32_t(d.first + pos);
        if (d.indexType == IndexTypeUInt16) {
            uint16_t v;
            std::memcpy(&v, indexBytes + pos * 2, 2);
            return v == 0xFFFF ? kRestart : v;
        }
        uint32_t v;
        std::memcpy(&v, indexBytes + pos * 4, 4);
        return v;
    };

    // 1. Vertex stage over the range of ids used (the range found in parallel blocks).
    constexpr size_t kIdsPerBlock = 65536;
    const size_t idBlocks = (size_t(count) + kIdsPerBlock - 1) / kIdsPerBlock;
    struct IdRange {
        uint32_t lo = UINT32_MAX, hi = 0;
        bool restart = false;
    };
    std::vector<IdRange> ranges(idBlocks);
    parallelFor(idBlocks, [&](size_t blk) {
        IdRange r;
        const UInteger end = std::min<UInteger>(count, (blk + 1) * kIdsPerBlock);
        for (UInteger i = blk * kIdsPerBlock; i < end; ++i) {
            const uint32_t id = vertexId(i);
            if (id == kRestart) {
                r.restart = true;
                continue;
            }
            r.lo = std::min(r.lo, id);
            r.hi = std::max(r.hi, id);
        }
        ranges[blk] = r;
    });
    uint32_t minId = UINT32_MAX, maxId = 0;
    bool restarts = false;
    for (const IdRange& r : ranges) {
        minId = std::min(minId, r.lo);
        maxId = std::max(maxId, r.hi);
        restarts = restarts || r.restart;
    }
    if (minId > maxId) return;
    // A sparse index range (a stray huge index) is shaded per index position instead.
    const bool byPosition = uint64_t(maxId - minId) + 1 > 4 * uint64_t(count) + 65536;
    const size_t nverts = byPosition ? size_t(count) : size_t(maxId - minId) + 1;
    // Filled below before any read (no zero-fill of large arrays on this thread).
    DrawMemory& threadMemory = gDrawMemory.get();
    std::unique_ptr<DrawMemory> nested;
    DrawMemory& mem = threadMemory.busy ? *(nested = std::make_unique<DrawMemory>()) : threadMemory;
    // What this draw asked for is noted when it ends, however it ends.
    struct Busy {
        DrawMemory& m;
        size_t nverts = 0, stride = 0, nchunks = 0;
        Busy(DrawMemory& mm) : m(mm) { m.busy = true; }
        ~Busy() {
            m.busy = false;
            m.settle(nverts, stride, nchunks);
        }
    } busy(mem);
    busy.nverts = nverts;
    busy.stride = c.stride;
    float* const records = mem.records.get(nverts * c.stride);
    Vtx* const projected = mem.projected.get(nverts);
    uint8_t* const inside = mem.inside.get(nverts);
    const size_t batches = (nverts + kVertsPerBatch - 1) / kVertsPerBatch;
    parallelFor(batches, [&](size_t b) {
        const ShaderFloatMode floatMode;
        const size_t first = b * kVertsPerBatch, n = std::min(kVertsPerBatch, nverts - first);
        if (byPosition) {
            for (size_t i = first; i < first + n; ++i) {
                const uint32_t id = vertexId(i);
                if (id != kRestart)
                    c.vs->vertexBatch(c.vargs, id, 1, records + i * c.stride);
                else
                    std::fill(records + i * c.stride, records + (i + 1) * c.stride, 0.0f);
            }
        } else {
            c.vs->vertexBatch(c.vargs, uint32_t(minId + first), uint32_t(n), records + first * c.stride);
        }
        // 2. Projection.
        for (size_t i = first; i < first + n; ++i) {
            const float* r = records + i * c.stride;
            inside[i] = insideClipVolume(c, r);
            if (inside[i]) projected[i] = project(c, r);
        }
    });
    auto slotOf = [&](UInteger pos) -> size_t { return byPosition ? size_t(pos) : size_t(vertexId(pos) - minId); };

    // Strip parity restarts after each restart index.
    std::vector<uint32_t> stripStart;
    const bool strip = d.type == PrimitiveTypeTriangleStrip;
    if (strip && restarts) {
        stripStart.resize(count);
        uint32_t start = 0;
        for (UInteger i = 0; i < count; ++i) {
            stripStart[i] = start;
            if (vertexId(i) == kRestart) start = uint32_t(i + 1);
        }
    }

    // 3. Assembly, culling, clipping, binning.
    const size_t prims = strip ? size_t(count - 2) : size_t(count / 3);
    const size_t nchunks = (prims + kPrimsPerChunk - 1) / kPrimsPerChunk;
    const int32_t rows = c.cy1 - c.cy0;
    // Tiles: rows of bands (the unit of parallel work), each cut into columns of kTileWidth pixels
    // that are shaded one after the other, so that the texels a tile reads stay in the cache.
    constexpr int32_t kTileWidth = 64;
    const int32_t bandRows = std::clamp((rows + 63) / 64, 1, 32);
    const size_t nbands = size_t((rows + bandRows - 1) / bandRows);
    const int32_t ntx = (c.cx1 - c.cx0 + kTileWidth - 1) / kTileWidth;
    const size_t nbins = nbands * size_t(ntx);
    // The band of each row, looked up: the division by a band height known only now took the
    // binning of a small triangle several integer divisions.
    std::vector<int32_t> bandOf(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) bandOf[size_t(r)] = r / bandRows;
    std::vector<Chunk>& chunks = mem.takeChunks(nchunks);
    busy.nchunks = nchunks;
    parallelFor(nchunks, [&](size_t ci) {
        Chunk& ch = chunks[ci];
        const size_t p0 = ci * kPrimsPerChunk, p1 = std::min(prims, p0 + kPrimsPerChunk);
        ch.tris.reserve(p1 - p0);
        for (size_t k = p0; k < p1; ++k) {
            UInteger pos[3];
            if (strip) {
                const bool odd = ((k - (stripStart.empty() ? 0 : stripStart[k])) & 1) != 0;
                pos[0] = odd ? k + 1 : k;
                pos[1] = odd ? k : k + 1;
                pos[2] = k + 2;
            } else {
                pos[0] = 3 * k;
                pos[1] = 3 * k + 1;
                pos[2] = 3 * k + 2;
            }
            if (indexBytes &&
                (vertexId(pos[0]) == kRestart || vertexId(pos[1]) == kRestart || vertexId(pos[2]) == kRestart))
                continue;
            const size_t s0 = slotOf(pos[0]), s1 = slotOf(pos[1]), s2 = slotOf(pos[2]);
            if (!byPosition && (s0 == s1 || s1 == s2 || s0 == s2)) continue;  // degenerate (strip joins)
            if (inside[s0] && inside[s1] && inside[s2]) {
                emitTriangle(c, &projected[s0], &projected[s1], &projected[s2], ch.tris);
            } else {
                clipTriangle(c, records + s0 * c.stride, records + s1 * c.stride, records + s2 * c.stride, ch);
            }
        }
        // Counting sort of the triangles into the row bands they touch.
        auto forTiles = [&](const Tri& t, auto&& fn) {
            const int32_t tx0 = (t.x0 - c.cx0) / kTileWidth, tx1 = (t.x1 - c.cx0) / kTileWidth;
            const int32_t b1 = bandOf[size_t(t.y1 - c.cy0)];
            for (int32_t b = bandOf[size_t(t.y0 - c.cy0)]; b <= b1; ++b)
                for (int32_t tx = tx0; tx <= tx1; ++tx) fn(size_t(b) * size_t(ntx) + size_t(tx));
        };
        ch.binStart.assign(nbins + 1, 0);
        for (const Tri& t : ch.tris) forTiles(t, [&](size_t bin) { ++ch.binStart[bin + 1]; });
        for (size_t b = 0; b < nbins; ++b) ch.binStart[b + 1] += ch.binStart[b];
        ch.binItems.resize(ch.binStart[nbins]);
        std::vector<uint32_t> fill(ch.binStart.begin(), ch.binStart.end() - 1);
        for (uint32_t i = 0; i < ch.tris.size(); ++i)
            forTiles(ch.tris[i], [&](size_t bin) { ch.binItems[fill[bin]++] = i; });
    });

    // 4. Raster, of the bands selected: the given rows widened to whole bands where they lie in the
    // rectangle ([s0, s1)), then kept or left out.
    const RowSelection& sel = d.rows;
    auto inRect = [&](int64_t y) { return sel.first < sel.end && y >= c.cy0 && y < c.cy1; };
    auto bandStart = [&](int64_t y) { return c.cy0 + (y - c.cy0) / bandRows * bandRows; };
    const int64_t s0 = inRect(sel.first) ? bandStart(sel.first) : sel.first;
    const int64_t s1 = inRect(sel.end - 1) ? std::min<int64_t>(c.cy1, bandStart(sel.end - 1) + bandRows) : sel.end;
    if (gRasterizer.load() == Rasterizer::Reference) {
        guard.done = true;
        for (const auto& pc : d.clears)
            sel.forRuns(0, int64_t(pc->texture->height()), s0, s1,
                        [&](int64_t a, int64_t b) { clearRows(pc->texture, pc->color, UInteger(a), UInteger(b)); });
        Scratch s;
        s.reserve(uint32_t(bandRows), c.nvary);
        const ShaderFloatMode floatMode;
        sel.forRuns(c.cy0, c.cy1, s0, s1, [&](int64_t a, int64_t b) {
            for (size_t ci = 0; ci < nchunks; ++ci)
                for (Tri t : chunks[ci].tris) {
                    t.y0 = std::max(t.y0, int32_t(a));
                    t.y1 = std::min(t.y1, int32_t(b - 1));
                    if (t.y0 <= t.y1) rasterizeReference(c, t, s);
                }
        });
        return;
    }
    // Rows of the cleared attachments that no band covers are cleared now, the others by their band.
    guard.done = true;
    for (const auto& pc : d.clears) {
        auto clear = [&](int64_t a, int64_t b) { clearRows(pc->texture, pc->color, UInteger(a), UInteger(b)); };
        sel.forRuns(0, c.cy0, s0, s1, clear);
        sel.forRuns(c.cy1, int64_t(pc->texture->height()), s0, s1, clear);
    }
    std::vector<size_t> bands;
    bands.reserve(nbands);
    sel.forRuns(c.cy0, c.cy1, s0, s1, [&](int64_t a, int64_t b) {
        for (int64_t y = a; y < b; y += bandRows) bands.push_back(size_t((y - c.cy0) / bandRows));
    });
    // A draw of some bands runs beside other work on another thread: its bands go out a round of
    // one per thread at a time, so that the other thread's jobs find the workers free between the
    // rounds (a background thread's jobs also give way to them, see setThreadJobPriority).
    auto shadeBand = [&](size_t b) {
        const ShaderFloatMode floatMode;
        Scratch& s = gScratch.get();
        s.reserve(uint32_t(bandRows), c.nvary);
        const int32_t ry0 = c.cy0 + int32_t(b) * bandRows, ry1 = std::min(c.cy1, ry0 + bandRows) - 1;
        for (const auto& pc : d.clears) clearRows(pc->texture, pc->color, UInteger(ry0), UInteger(ry1) + 1);
        for (int32_t tx = 0; tx < ntx; ++tx) {
            const size_t bin = b * size_t(ntx) + size_t(tx);
            const int32_t rx0 = c.cx0 + tx * kTileWidth, rx1 = std::min(c.cx1, rx0 + kTileWidth) - 1;
            for (size_t ci = 0; ci < nchunks; ++ci) {
                const Chunk& ch = chunks[ci];
                const uint32_t end = ch.binStart[bin + 1];
                for (uint32_t i = ch.binStart[bin]; i < end; ++i) {
                    // A triangle's vertices were last touched at assembly, before this band's
                    // shading pushed them out of the cache: the next triangles' are asked for
                    // ahead, the projected vertices two ahead and their varyings one ahead.
                    if (i + 2 < end) prefetchVertices(ch.tris[ch.binItems[i + 2]]);
                    if (i + 1 < end) prefetchVaryings(ch.tris[ch.binItems[i + 1]]);
                    rasterizeFast(c, ch.tris[ch.binItems[i]], ry0, ry1, rx0, rx1, s);
                }
            }
        }
        flush(c, s);
    };
    const size_t round = sel.mode == BandSelectionAll ? bands.size() : size_t(std::max(1u, workerThreadCount()));
    for (size_t k0 = 0; k0 < bands.size(); k0 += round)
        parallelFor(std::min(round, bands.size() - k0), [&](size_t k) { shadeBand(bands[k0 + k]); });
}

// Neither makes draw memory for a thread that has none.
size_t drawMemoryBytes() {
    const DrawMemory* m = gDrawMemory.find();
    return m ? m->bytes() : 0;
}

void trimDrawMemory() {
    DrawMemory* m = gDrawMemory.find();
    if (m && !m->busy) m->release();
}

}  // namespace detail
}  // namespace MTL
