// Mesh generators: grids over the target rectangle or the sphere, with texture coordinates from
// the remap tables, from an ideal fisheye model, or none (stabilization meshes arrive per frame).
//
// Each generator: (1) works out its grid size and counts, (2) allocates the wanted arrays
// zero-filled, (3) fills vertices and coordinates row by row, (4) writes the index pattern.
// Sizes and worked values are those the passes and the shader contract rely on (240 x 120 grids,
// 29,161 remap vertices, 58,078 strip indices, ...).
#include "PanoMesh.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "PanoUtil.h"
#include "log/log.h"

namespace {

// Angle steps below are computed from this double value and then narrowed to float, so a float
// step equals the rounded double quotient, not a quotient taken in float.
constexpr double kPi = 3.14159265358979323846;
// fisheyeSphere divides the folded polar fraction by this factor, so the 90-degree ring lands at 1
// / K of a half's radius and stays inside the image circle.
constexpr float kFisheyeFovScale = 1.0843333f;  // image-circle edge at K x 90 degrees

// The arrays a generator was asked for; set() writes only into the wanted ones.
struct Out {
    // v holds four floats per vertex (x, y, z, w = 1); t0, t1 and t2 hold two per vertex; idx
    // holds one uint32 per index.
    float* v = nullptr;
    float* t0 = nullptr;
    float* t1 = nullptr;
    float* t2 = nullptr;
    uint32_t* idx = nullptr;

    // For each non-null caller address, callocs count x elems elements, stores the pointer both in
    // the member and through the address, and returns false if any allocation failed. Arrays
    // allocated before a failure stay allocated for failAllocation to free. A null address leaves
    // its member null, which turns position and pair for that array into no-ops.
    bool allocate(float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices, size_t vertexCount,
                  size_t indexCount) {
        bool ok = true;
        auto take = [&](auto** address, auto*& into, size_t count, size_t elems) {
            if (address == nullptr) return;
            using T = std::remove_reference_t<decltype(*into)>;
            // A zero-sized request still allocates one element, so a wanted array is never null on
            // success. Zero-filling matters: index slots a generator leaves unwritten, such as
            // sphere caps past D, stay 0.
            into = static_cast<T*>(std::calloc(count * elems != 0 ? count * elems : 1, sizeof(T)));
            if (into == nullptr) ok = false;
            *address = into;
        };
        take(vertices, v, vertexCount, 4);
        take(tex00, t0, vertexCount, 2);
        take(tex01, t1, vertexCount, 2);
        take(tex02, t2, vertexCount, 2);
        take(indices, idx, indexCount, 1);
        return ok;
    }
    // k is a vertex number, not a float offset; w = 1 makes the vertex a homogeneous point.
    void position(size_t k, float x, float y, float z) const {
        if (!v) return;
        v[4 * k] = x;
        v[4 * k + 1] = y;
        v[4 * k + 2] = z;
        v[4 * k + 3] = 1.0f;
    }
    // Static and given the array explicitly, so a loop can choose t0 or t1 per lens.
    static void pair(float* a, size_t k, float u, float w) {
        if (!a) return;
        a[2 * k] = u;
        a[2 * k + 1] = w;
    }
};

// Null count pointers are skipped; the long counts are narrowed to int.
void setCounts(int* verticesNum, int* indicesNum, long vertices, long indices) {
    if (verticesNum) *verticesNum = static_cast<int>(vertices);
    if (indicesNum) *indicesNum = static_cast<int>(indices);
}

// Frees what allocate() handed out when it ran out of memory, so the caller sees no arrays.
int failAllocation(Out& o, float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                   int* verticesNum, int* indicesNum) {
    // Frees through the caller's addresses, which allocate() filled with the same pointers (null
    // where an allocation failed, and free(nullptr) does nothing), then nulls them, so the caller
    // is left holding no arrays.
    for (float** a : {vertices, tex00, tex01, tex02})
        if (a) {
            std::free(*a);
            *a = nullptr;
        }
    if (indices) {
        std::free(*indices);
        *indices = nullptr;
    }
    // Drops the freed pointers; the caller sees zero counts and -1, the same result as a size
    // check.
    o = Out{};
    setCounts(verticesNum, indicesNum, 0, 0);
    return -1;
}

// Index count of one triangle strip over R rows of C vertices: 2C per band of two rows, R - 1
// bands, and two repeated indices at each of the R - 2 joins. For the 241 x 121 remap rectangle: 2
// x 120 x 242 - 2 = 58,078.
size_t rowStripCount(long C, long R) { return static_cast<size_t>(2 * (R - 1) * (C + 1) - 2); }

void writeRowStrip(uint32_t* idx, uint32_t C, uint32_t R) {
    if (!idx) return;
    size_t n = 0;
    for (uint32_t r = 0; r + 1 < R; ++r) {
        // At each join, repeats the previous band's last vertex, (r + 1)C - 1, and the new band's
        // first, rC, giving degenerate triangles that link bands without drawing across. C = 2, R
        // = 3 gives 0 2 1 3 3 2 2 4 3 5, ten indices.
        if (r > 0) {
            idx[n++] = (r + 1) * C - 1;
            idx[n++] = r * C;
        }
        for (uint32_t c = 0; c < C; ++c) {
            idx[n++] = r * C + c;
            idx[n++] = (r + 1) * C + c;
        }
    }
}

// Ring list over rows [0, rows) and columns [0, cols), C vertices per row.
void writeRingList(uint32_t* idx, uint32_t C, uint32_t rows, uint32_t cols) {
    // Each cell gives (a, b, b + 1) and (a, b + 1, a + 1), split along the a to b + 1 diagonal: 6
    // indices per cell, rows x cols cells. Index arrays longer than that keep zeros in their tail.
    if (!idx) return;
    size_t n = 0;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t a = r * C + c, b = (r + 1) * C + c;
            idx[n++] = a;
            idx[n++] = b;
            idx[n++] = b + 1;
            idx[n++] = a;
            idx[n++] = b + 1;
            idx[n++] = a + 1;
        }
}

void writeGridList(uint32_t* idx, uint32_t C, uint32_t rows, uint32_t cols) {
    // Same six indices per cell and the same winding as writeRingList, but the cell is split along
    // the a + 1 to b diagonal.
    if (!idx) return;
    size_t n = 0;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t a = r * C + c, b = (r + 1) * C + c;
            idx[n++] = a;
            idx[n++] = b;
            idx[n++] = a + 1;
            idx[n++] = a + 1;
            idx[n++] = b;
            idx[n++] = b + 1;
        }
}

// The shared body of the two remap rectangles.
int downSampleRect(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, bool hemi,
                   float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices, int* verticesNum,
                   int* indicesNum) {
    const int s = ctx.downsample_step;
    // Rejects a non-positive step and any table smaller than one step in either direction.
    if (s <= 0 || ctx.mesh_width / s < 1 || ctx.mesh_height / s < 1) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    // W and H count cells, C and R count vertices. For a 3840 x 1920 table with step 16: W 240, H
    // 120, C 241, R 121, 29,161 vertices.
    const int W = ctx.mesh_width / s, H = ctx.mesh_height / s;
    const int C = W + 1, R = H + 1;
    vlog(40, "下采样 (%d) 宽边点数 高边点数(%d, %d)", s, C, R);
    vlog(40, "rect mesh_size (%d %d %d %d %d)", ctx.mesh_width, ctx.mesh_height, ctx.fisheye_width, ctx.fisheye_height,
         s);
    vlog(40, "rect downsample_mesh_size (%d %d %d %d %d)", ctx.mesh_width, ctx.mesh_height, ctx.fisheye_width,
         ctx.fisheye_height, s);
    const size_t vertexCount = static_cast<size_t>(C) * R, indexCount = rowStripCount(C, R);
    Out o;
    if (!o.allocate(vertices, tex00, tex01, tex02, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
    // Dividing a stored remap value by (size - 1) and by 100 gives the texture coordinate of the
    // stored fisheye position.
    const float fw1 = static_cast<float>(ctx.fisheye_width - 1), fh1 = static_cast<float>(ctx.fisheye_height - 1);
    for (int i = 0; i <= H; ++i) {
        // Vertex row i reads table row mesh_height - 1 - i s, 1919 - 16i in the example, so row 0
        // (y = -1) reads the table's last row. For i = H that would be row -1, so the last vertex
        // row takes row 0 instead.
        const int remapRow = i == H ? 0 : ctx.mesh_height - 1 - i * s;
        for (int j = 0; j <= W; ++j) {
            const size_t k = static_cast<size_t>(i) * C + j;
            // x and y each span [-1, 1]; row 0 is at y = -1.
            o.position(k, 2.0f * (static_cast<float>(j) / W - 0.5f), 2.0f * (static_cast<float>(i) / H - 0.5f), 0.0f);
            // j = W would read column 3840, past the row's end, so the last column takes column
            // 3839.
            const int remapCol = j == W ? ctx.mesh_width - 1 : j * s;
            const size_t record = static_cast<size_t>(remapRow) * ctx.mesh_width + remapCol;
            const csv_data* recs[2] = {remap00, remap01};
            float* outs[2] = {o.t0, o.t1};
            for (int lens = 0; lens < 2; ++lens) {
                // A missing table or an unwanted array leaves that lens's coordinates at zero.
                if (!recs[lens] || !outs[lens]) continue;
                const csv_data d = recs[lens][record];
                const float u = static_cast<float>(d.x) / fw1 / 100.0f;
                const float v = static_cast<float>(d.y) / fh1 / 100.0f;
                // Plain mode stores (u, v) as read. Hemi mode mirrors u to 1 - u and doubles v
                // before mirroring, so plain v 0.25 becomes 0.5 and plain v 0.5 becomes 0.
                if (!hemi) {
                    Out::pair(outs[lens], k, u, v);
                } else {
                    const double uh = static_cast<double>(static_cast<float>(d.x) / fw1) / 100.0;
                    const double vh = static_cast<double>(2.0f * static_cast<float>(d.y) / fh1) / 100.0;
                    Out::pair(outs[lens], k, static_cast<float>(1.0 - uh), static_cast<float>(1.0 - vh));
                }
            }
            // v counted from the top: row 0 (y = -1) gets 1, the last row gets 0.
            Out::pair(o.t2, k, static_cast<float>(j) / W, 1.0f - static_cast<float>(i) / H);
        }
    }
    writeRowStrip(o.idx, C, R);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

// Flat W x H grid over [-1, 1]^2; topDown puts row 0 at y = +1.
int flatGrid(int W, int H, bool topDown, float** vertices, float** tex00, float** tex02, uint32_t** indices,
             int* verticesNum, int* indicesNum, bool tex02TopDown) {
    // At least 2 x 2 vertices, since the steps divide by W - 1 and H - 1.
    if (W < 2 || H < 2) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    // Unlike downSampleRect, W and H count vertices, not cells.
    const size_t vertexCount = static_cast<size_t>(W) * H, indexCount = rowStripCount(W, H);
    Out o;
    if (!o.allocate(vertices, tex00, nullptr, tex02, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, nullptr, tex02, indices, verticesNum, indicesNum);
    const float w1 = static_cast<float>(W - 1), h1 = static_cast<float>(H - 1);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            const size_t k = static_cast<size_t>(i) * W + j;
            const float x = 2.0f * static_cast<float>(j) / w1 - 1.0f;
            const float y =
                topDown ? 1.0f - 2.0f * static_cast<float>(i) / h1 : 2.0f * static_cast<float>(i) / h1 - 1.0f;
            o.position(k, x, y, 0.0f);
            // t0's v is i / (H - 1) whatever topDown says, so with topDown false v grows with y.
            Out::pair(o.t0, k, static_cast<float>(j) / w1, static_cast<float>(i) / h1);
            // Every caller passes true, so tex02's v grows with the row number, as t0's does.
            Out::pair(o.t2, k, static_cast<float>(j) / w1,
                      tex02TopDown ? static_cast<float>(i) / h1 : 1.0f - static_cast<float>(i) / h1);
        }
    writeRowStrip(o.idx, W, H);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

// W x H vertices: rows run over theta from 0 at the +z pole to pi, and columns over a full turn of
// longitude.
int cpuGridSphere(int W, int H, float R, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                  int* indicesNum) {
    if (W < 2 || H < 2) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    const size_t vertexCount = static_cast<size_t>(W) * H;
    const size_t indexCount = static_cast<size_t>(6) * (W - 1) * (H - 1);
    Out o;
    if (!o.allocate(vertices, nullptr, nullptr, tex02, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, nullptr, nullptr, tex02, indices, verticesNum, indicesNum);
    const float latStep = static_cast<float>(kPi / (H - 1));
    // Column W - 1 sits one full turn from column 0, the same position, but its tex02 u is 1
    // instead of 0, so the texture's wrap seam gets its own vertices.
    const float lonStep = static_cast<float>(2.0 * kPi / (W - 1));
    for (int i = 0; i < H; ++i) {
        const float theta = static_cast<float>(i) * latStep;
        const float st = std::sin(theta), ct = std::cos(theta);
        for (int j = 0; j < W; ++j) {
            // Longitude starts at +90 degrees and x is negated, so column 0 is at (0, R sin theta)
            // and the quarter column at (R sin theta, 0).
            const float phi = static_cast<float>(static_cast<double>(static_cast<float>(j) * lonStep) + kPi / 2.0);
            const size_t k = static_cast<size_t>(i) * W + j;
            o.position(k, -R * st * std::cos(phi), R * st * std::sin(phi), R * ct);
            Out::pair(o.t2, k, static_cast<float>(j) / (W - 1), 1.0f - static_cast<float>(i) / (H - 1));
        }
    }
    // (H - 1) x (W - 1) cells, which matches the 6(W - 1)(H - 1) index count.
    writeGridList(o.idx, W, H - 1, W - 1);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

// Ideal-fisheye sphere of initHemisphere (hemi) and initSphere.
int fisheyeSphere(int N, float R, float D, bool hemi, float** vertices, float** tex00, uint32_t** indices,
                  int* verticesNum, int* indicesNum) {
    if (N < 2) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    // half is the ring count from pole to pole (step 2 pi / N, so ring half is at pi for even N)
    // and mid is the ring nearest the equator. With N = 200: half 100, mid 50, 102 x 201 = 20,502
    // vertices and 6 x 200 x 101 = 121,200 indices.
    const int half = N / 2, mid = (half + 1) / 2, C = N + 1;
    const size_t vertexCount = static_cast<size_t>(half + 2) * C;
    const size_t indexCount = static_cast<size_t>(6) * N * (half + 1);
    Out o;
    if (!o.allocate(vertices, tex00, nullptr, nullptr, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, nullptr, nullptr, indices, verticesNum, indicesNum);
    const float step = static_cast<float>(2.0 * kPi / N);
    const float pi = static_cast<float>(kPi);
    for (int i = 0; i <= half + 1; ++i) {
        const int ring = i <= mid ? i : i - 1;  // the equator ring twice, one per half
        const float theta = static_cast<float>(ring) * step;
        const float t = theta / pi;
        // tf is the polar fraction folded towards the nearer pole: 0 at both poles and 0.5 at the
        // equator, so each half is laid out as a disc about its own pole.
        const float tf = t > 0.5f ? 1.0f - t : t;
        for (int j = 0; j <= N; ++j) {
            const float phi = static_cast<float>(j) * step;
            const size_t k = static_cast<size_t>(i) * C + j;
            o.position(k, R * std::sin(theta) * std::cos(phi), R * std::sin(theta) * std::sin(phi),
                       R * std::cos(theta));
            // a is a horizontal coordinate within one half of the texture's width: 0.25 at a pole,
            // and (0.5 / K + 0.5) / 2 at the equator for phi = 0.
            const float a = (std::cos(phi) * tf / kFisheyeFovScale + 0.5f) * 0.5f;
            const float sv = std::sin(phi) * tf / kFisheyeFovScale;
            // Hemi puts rows up to mid (the first half) at 1 - a and the rest at a, with v = -2
            // sv, which is 0 along phi = 0 and pi. The other mode swaps the two halves and uses v
            // = sv + 0.5.
            if (hemi) {
                const float v = static_cast<float>(1.0 - 2.0 * (static_cast<double>(sv) + 0.5));
                Out::pair(o.t0, k, i <= mid ? 1.0f - a : a, v);
            } else {
                Out::pair(o.t0, k, i <= mid ? a : 1.0f - a, sv + 0.5f);
            }
        }
    }
    // Hemi indexes all half + 1 rows of cells. Otherwise it takes the smallest count reaching
    // (half + 1) D / 360: N = 200 with D = 180 gives 50.5, so 51 rows. The unwritten index slots
    // stay 0, while indexCount still reports the full size.
    int rows = half + 1;
    if (!hemi) {
        rows = 0;
        while (rows <= half && static_cast<float>(rows) < static_cast<float>(half + 1) * D / 360.0f) ++rows;
    }
    writeRingList(o.idx, C, rows, N);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

}  // namespace

// Plain remap coordinates.
int initDownSampleRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                              float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                              int* verticesNum, int* indicesNum) {
    return downSampleRect(ctx, remap00, remap01, false, vertices, tex00, tex01, tex02, indices, verticesNum,
                          indicesNum);
}

// Hemi-mode remap coordinates; everything else matches initDownSampleRectWithCSV.
int initDownSampleHemiRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                                  float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                                  int* verticesNum, int* indicesNum) {
    return downSampleRect(ctx, remap00, remap01, true, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
}

// Positions and indices only, with row 0 at y = +1.
int initRectWithCpuGrid(int W, int H, float** vertices, uint32_t** indices, int* verticesNum, int* indicesNum) {
    return flatGrid(W, H, true, vertices, nullptr, nullptr, indices, verticesNum, indicesNum, true);
}

// tex00 and tex01 are not written; the caller's pointers keep whatever they held.
int initCylinderWithCpuGrid(int W, int H, float** vertices, float** /*tex00*/, float** /*tex01*/, float** tex02,
                            uint32_t** indices, int* verticesNum, int* indicesNum) {
    return flatGrid(W, H, true, vertices, nullptr, tex02, indices, verticesNum, indicesNum, true);
}

// Row 0 at y = -1 with t0's v = 0 there, so v grows upwards.
int initCylinderRotate(int W, int H, float** vertices, float** tex00, float** /*tex01*/, float** /*tex02*/,
                       uint32_t** indices, int* verticesNum, int* indicesNum) {
    return flatGrid(W, H, false, vertices, tex00, nullptr, indices, verticesNum, indicesNum, true);
}

// Radius 1; otherwise the same full theta range from 0 to pi as initSphereWithCpuGrid.
int initHemiSphereWithCpuGrid(int W, int H, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                              int* indicesNum) {
    return cpuGridSphere(W, H, 1.0f, vertices, tex02, indices, verticesNum, indicesNum);
}

int initSphereWithCpuGrid(int W, int H, float R, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                          int* indicesNum) {
    return cpuGridSphere(W, H, R, vertices, tex02, indices, verticesNum, indicesNum);
}

int initPanoTextureSphere(int N, float R, float D, int F, float** vertices, float** tex00, uint32_t** indices,
                          int* verticesNum, int* indicesNum) {
    // Rings run from theta 0 to half x 2 pi / N, which is pi for even N. With N = 200: 101 x 201 =
    // 20,301 vertices and 6 x 200 x 100 = 120,000 indices.
    const int half = N / 2;
    if (N < 2 || half < 1) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    const int C = N + 1;
    const size_t vertexCount = static_cast<size_t>(half + 1) * C;
    const size_t indexCount = static_cast<size_t>(6) * N * half;
    Out o;
    if (!o.allocate(vertices, tex00, nullptr, nullptr, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, nullptr, nullptr, indices, verticesNum, indicesNum);
    const float step = static_cast<float>(2.0 * kPi / N);
    for (int i = 0; i <= half; ++i) {
        const float theta = static_cast<float>(i) * step;
        const float st = std::sin(theta), ct = std::cos(theta);
        for (int j = 0; j <= N; ++j) {
            const size_t k = static_cast<size_t>(i) * C + j;
            // F != 1 puts ring 0 on the +y... rather, puts ring 0 at -z, with longitude measured
            // from +y towards +x. F == 1 puts the poles on y, with longitude measured from +z
            // towards +x.
            if (F != 1) {
                // Longitude j * step with no offset: the remap grid this sphere shows is the type-4
                // grid (both share the output rotation), so column 0 must sit on the mesh's
                // (0, 1, 0) meridian where the default view looks. A constant offset here would
                // turn the whole view away from what the half-fisheye frames recorded.
                const float phi = static_cast<float>(j) * step;
                o.position(k, R * st * std::sin(phi), R * st * std::cos(phi), -R * ct);
            } else {
                const float phi = static_cast<float>(j) * step;
                o.position(k, R * st * std::sin(phi), R * ct, R * st * std::cos(phi));
            }
            // u = j / N closes the turn at 1; v runs from 1 at ring 0 to 0 at ring half.
            Out::pair(o.t0, k, static_cast<float>(j) / N, 1.0f - static_cast<float>(i) / half);
        }
    }
    // The smallest ring count reaching half x D / 360, at most half: D = 360 indexes every ring,
    // and D = 180 with half 100 indexes 50.
    int rows = 0;
    while (rows < half && static_cast<float>(rows) < static_cast<float>(half) * D / 360.0f) ++rows;
    writeRingList(o.idx, C, rows, N);  // indices past the written rows stay 0 (empty triangles)
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

int initHemisphere(int N, float** vertices, float** tex00, uint32_t** indices, int* verticesNum, int* indicesNum) {
    // Radius 2, with D = 360.
    return fisheyeSphere(N, 2.0f, 360.0f, true, vertices, tex00, indices, verticesNum, indicesNum);
}

int initSphere(int N, float R, float D, float** vertices, float** tex00, uint32_t** indices, int* verticesNum,
               int* indicesNum) {
    // D limits only the indexed rings; the vertices always cover both halves.
    return fisheyeSphere(N, R, D, false, vertices, tex00, indices, verticesNum, indicesNum);
}

int initSphereWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float R, float /*D*/,
                      float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                      int* verticesNum, int* indicesNum) {
    const int s = ctx.downsample_step;
    // D is ignored here. The step and table sizes must be positive before any division.
    if (s <= 0 || ctx.mesh_width <= 0 || ctx.mesh_height <= 0) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    // Samples per row and per column, rounded up: 3840 / 16 = 240 and 1920 / 16 = 120.
    const int Wp = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_width) / static_cast<float>(s)));
    const int Hp = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_height) / static_cast<float>(s)));
    vlog(40, "mesh_size (%d %d %d %d %d)", ctx.mesh_width, ctx.mesh_height, ctx.fisheye_width, ctx.fisheye_height, s);
    vlog(40, "downsample_mesh_size (%d %d %d %d %d)", Wp, Hp, ctx.fisheye_width, ctx.fisheye_height, s);
    if (Wp < 2 || Hp < 2) {
        setCounts(verticesNum, indicesNum, 0, 0);
        return -1;
    }
    // Wp + 1 columns, so the column at longitude 2 pi can reuse column 0's records, and Hp + 1
    // rows. Example: 241 x 121 = 29,161 vertices and 6 x 119 x 241 = 172,074 indices.
    const int C = Wp + 1;
    const size_t vertexCount = static_cast<size_t>(C) * (Hp + 1);
    const size_t indexCount = static_cast<size_t>(6) * (Hp - 1) * (Wp + 1);
    Out o;
    if (!o.allocate(vertices, tex00, tex01, tex02, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
    // Latitude spans pi over Hp - 1 steps, so row Hp - 1 is at theta = pi and row Hp one step
    // further on. Longitude spans 2 pi over Wp steps.
    const float latStep = static_cast<float>(kPi / (Hp - 1));
    const float lonStep = static_cast<float>(2.0 * kPi / Wp);
    // Coordinates are written only when both lens arrays are wanted. Otherwise tex00, tex01 and
    // tex02 all stay zero-filled and only positions are set.
    const bool wantCoords = tex00 != nullptr && tex01 != nullptr;
    const float fw1 = static_cast<float>(ctx.fisheye_width - 1), fh1 = static_cast<float>(ctx.fisheye_height - 1);
    const long records = static_cast<long>(ctx.mesh_width) * ctx.mesh_height;
    // Clamps a record index into [0, records - 1]. The lens-0 row needs this: for i = Hp its row
    // (Hp - 1 - i) s is negative.
    auto recordAt = [&](long index) { return index < 0 ? 0 : (index >= records ? records - 1 : index); };
    for (int i = 0; i <= Hp; ++i) {
        const float theta = static_cast<float>(i) * latStep;
        for (int j = 0; j <= Wp; ++j) {
            float phi = static_cast<float>(j) * lonStep;
            // A non-zero longitude_offset shifts every column by +90 degrees.
            if (ctx.longitude_offset != 0) phi = static_cast<float>(phi + kPi / 2.0);
            const size_t k = static_cast<size_t>(i) * C + j;
            o.position(k, R * std::sin(theta) * std::cos(phi), R * std::sin(theta) * std::sin(phi),
                       R * std::cos(theta));
            if (!wantCoords) continue;
            // The closing column j = Wp reads column 0, so both ends of the seam sample the same
            // records.
            const long col = j == Wp ? 0 : static_cast<long>(j) * s;
            // Lens 0 starts at row (Hp - 1) s and lens 1 at mesh_height - 1, both stepping down by
            // s: sphere row 0 reads rows 1904 and 1919 in the example.
            const long r0 = recordAt(static_cast<long>(Hp - 1 - i) * s * ctx.mesh_width + col);
            const long r1 = recordAt(static_cast<long>(ctx.mesh_height - 1 - i * s) * ctx.mesh_width + col);
            if (remap00)
                Out::pair(o.t0, k, static_cast<float>(remap00[r0].x) / fw1 / 100.0f,
                          static_cast<float>(remap00[r0].y) / fh1 / 100.0f);
            if (remap01)
                Out::pair(o.t1, k, static_cast<float>(remap01[r1].x) / fw1 / 100.0f,
                          static_cast<float>(remap01[r1].y) / fh1 / 100.0f);
            // Denominators are Wp - 1 and Hp - 1, so u and v span [0, 1] over columns 0 to Wp - 1
            // and rows 0 to Hp - 1.
            Out::pair(o.t2, k, static_cast<float>(j) / (Wp - 1), 1.0f - static_cast<float>(i) / (Hp - 1));
        }
    }
    // Hp - 1 rows of Wp + 1 cells each, the count indexCount was sized for.
    writeRingList(o.idx, C, Hp - 1, Wp + 1);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

// ---- generators that no pass of this system uses -------------------------------------------------

namespace {

bool tooSmall(int W, int H, int* verticesNum, int* indicesNum) {
    // Reports zero counts for grids under 2 x 2, whose steps would divide by zero.
    if (W >= 2 && H >= 2) return false;
    setCounts(verticesNum, indicesNum, 0, 0);
    return true;
}

// Same clamp as initSphereWithCSV's recordAt, taking the table size from the context.
long clampRecord(long index, const PanoContext& ctx) {
    const long records = static_cast<long>(ctx.mesh_width) * ctx.mesh_height;
    return index < 0 ? 0 : (index >= records ? records - 1 : index);
}

void remapPair(float* out, size_t k, const csv_data* remap, long record, const PanoContext& ctx) {
    // A missing table leaves the pair untouched, so it stays zero-filled.
    if (!remap) return;
    Out::pair(out, k, static_cast<float>(remap[record].x) / static_cast<float>(ctx.fisheye_width - 1) / 100.0f,
              static_cast<float>(remap[record].y) / static_cast<float>(ctx.fisheye_height - 1) / 100.0f);
}

// Flat rectangle of W x H vertices whose tex00/tex01 come from coord(lens, i, j, &u, &v).
template <class Coord>
int gridRect(int W, int H, bool topDown, bool withTex02, const Coord& coord, float** vertices, float** tex00,
             float** tex01, float** tex02, uint32_t** indices, int* verticesNum, int* indicesNum) {
    // W x H vertices over [-1, 1]^2, indexed as one row strip.
    if (tooSmall(W, H, verticesNum, indicesNum)) return -1;
    const size_t vertexCount = static_cast<size_t>(W) * H, indexCount = rowStripCount(W, H);
    Out o;
    if (!o.allocate(vertices, tex00, tex01, withTex02 ? tex02 : nullptr, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, tex01, withTex02 ? tex02 : nullptr, indices, verticesNum, indicesNum);
    const float w1 = static_cast<float>(W - 1), h1 = static_cast<float>(H - 1);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            const size_t k = static_cast<size_t>(i) * W + j;
            const float y = topDown ? 1.0f - 2.0f * i / h1 : 2.0f * i / h1 - 1.0f;
            o.position(k, 2.0f * j / w1 - 1.0f, y, 0.0f);
            float u, v;
            if (o.t0) {
                // coord runs only for a wanted lens array, once per lens.
                coord(0, i, j, u, v);
                Out::pair(o.t0, k, u, v);
            }
            if (o.t1) {
                coord(1, i, j, u, v);
                Out::pair(o.t1, k, u, v);
            }
            // t2 is null unless withTex02 asked for it, and then this is a no-op.
            Out::pair(o.t2, k, j / w1, 1.0f - i / h1);
        }
    writeRowStrip(o.idx, W, H);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

// Positions like cpuGridSphere's, but longitude starts at phi = 0 on +x with x not negated.
// Coordinates come from coord into tex00 and tex01, and there is no tex02.
template <class Coord>
int gridSphere(int W, int H, float R, const Coord& coord, float** vertices, float** tex00, float** tex01,
               uint32_t** indices, int* verticesNum, int* indicesNum) {
    if (tooSmall(W, H, verticesNum, indicesNum)) return -1;
    const size_t vertexCount = static_cast<size_t>(W) * H;
    const size_t indexCount = static_cast<size_t>(6) * (W - 1) * (H - 1);
    Out o;
    if (!o.allocate(vertices, tex00, tex01, nullptr, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, tex01, nullptr, indices, verticesNum, indicesNum);
    const float latStep = static_cast<float>(kPi / (H - 1)), lonStep = static_cast<float>(2.0 * kPi / (W - 1));
    for (int i = 0; i < H; ++i) {
        const float theta = i * latStep;
        for (int j = 0; j < W; ++j) {
            const float phi = j * lonStep;
            const size_t k = static_cast<size_t>(i) * W + j;
            o.position(k, R * std::sin(theta) * std::cos(phi), R * std::sin(theta) * std::sin(phi),
                       R * std::cos(theta));
            float u, v;
            if (o.t0) {
                coord(0, i, j, u, v);
                Out::pair(o.t0, k, u, v);
            }
            if (o.t1) {
                coord(1, i, j, u, v);
                Out::pair(o.t1, k, u, v);
            }
        }
    }
    writeGridList(o.idx, W, H - 1, W - 1);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

}  // namespace

// D is ignored. Wp columns with no closing column: longitude spans 2 pi over Wp - 1 steps, so
// column Wp - 1 repeats column 0's position. Example: 240 x 121 = 29,040 vertices and 6 x 119 x
// 239 = 170,646 indices.
int initSphereWithCSV2(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float R, float /*D*/,
                       float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                       int* verticesNum, int* indicesNum) {
    const int s = ctx.downsample_step;
    // The comma expression sets zero counts, then returns -1.
    if (s <= 0 || ctx.mesh_width <= 0 || ctx.mesh_height <= 0) return setCounts(verticesNum, indicesNum, 0, 0), -1;
    const int Wp = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_width) / s));
    const int Hp = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_height) / s));
    if (tooSmall(Wp, Hp, verticesNum, indicesNum)) return -1;
    const size_t vertexCount = static_cast<size_t>(Wp) * (Hp + 1);
    const size_t indexCount = static_cast<size_t>(6) * (Hp - 1) * (Wp - 1);
    Out o;
    if (!o.allocate(vertices, tex00, tex01, tex02, indices, vertexCount, indexCount))
        return failAllocation(o, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
    const float latStep = static_cast<float>(kPi / (Hp - 1)), lonStep = static_cast<float>(2.0 * kPi / (Wp - 1));
    // As in initSphereWithCSV, both lens arrays must be wanted, or else only positions are
    // written.
    const bool wantCoords = tex00 != nullptr && tex01 != nullptr;
    for (int i = 0; i <= Hp; ++i) {
        const float theta = i * latStep;
        for (int j = 0; j < Wp; ++j) {
            float phi = j * lonStep;
            if (ctx.longitude_offset != 0) phi = static_cast<float>(phi + kPi / 2.0);
            const size_t k = static_cast<size_t>(i) * Wp + j;
            o.position(k, R * std::sin(theta) * std::cos(phi), R * std::sin(theta) * std::sin(phi),
                       R * std::cos(theta));
            if (!wantCoords) continue;
            const long col = static_cast<long>(j) * s;
            remapPair(o.t0, k, remap00, clampRecord(static_cast<long>(Hp - 1 - i) * s * ctx.mesh_width + col, ctx),
                      ctx);
            remapPair(o.t1, k, remap01,
                      clampRecord(static_cast<long>(ctx.mesh_height - 1 - i * s) * ctx.mesh_width + col, ctx), ctx);
            Out::pair(o.t2, k, static_cast<float>(j) / (Wp - 1), 1.0f - static_cast<float>(i) / (Hp - 1));
        }
    }
    // Wp vertices per row, Hp - 1 rows of Wp - 1 cells each.
    writeRingList(o.idx, Wp, Hp - 1, Wp - 1);
    setCounts(verticesNum, indicesNum, static_cast<long>(vertexCount), static_cast<long>(indexCount));
    return 0;
}

int initRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float** vertices,
                    float** tex00, float** tex01, float** tex02, uint32_t** indices, int* verticesNum,
                    int* indicesNum) {
    const int s = ctx.downsample_step;
    if (s <= 0 || ctx.mesh_width <= 0 || ctx.mesh_height <= 0) return setCounts(verticesNum, indicesNum, 0, 0), -1;
    // W x H vertices with no closing column: 240 x 120 = 28,800 in the example, so the last column
    // reads table column 239 x 16 = 3824.
    const int W = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_width) / s));
    const int H = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_height) / s));
    vlog(40, "rect hori_num(%d) vert_num(%d)", W, H);
    const csv_data* remaps[2] = {remap00, remap01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        u = v = 0.0f;
        if (!remaps[lens]) return;
        // The row is clamped so that every index stays inside the table.
        const long row =
            std::min<long>(ctx.mesh_height - 1, std::max<long>(0, ctx.mesh_height - 1 - static_cast<long>(i) * s));
        const long col = std::min<long>(ctx.mesh_width - 1, static_cast<long>(j) * s);
        const csv_data d = remaps[lens][row * ctx.mesh_width + col];
        u = static_cast<float>(d.x) / static_cast<float>(ctx.fisheye_width - 1) / 100.0f;
        v = static_cast<float>(d.y) / static_cast<float>(ctx.fisheye_height - 1) / 100.0f;
    };
    // Rows run bottom-up (topDown false) and tex02 is included.
    return gridRect(W, H, false, true, coord, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
}

int initCylinderWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                        const float rotation[9], float** vertices, float** tex00, float** tex01, float** tex02,
                        uint32_t** indices, int* verticesNum, int* indicesNum) {
    const int s = ctx.downsample_step;
    if (s <= 0 || ctx.mesh_width <= 0 || ctx.mesh_height <= 0 || rotation == nullptr)
        return setCounts(verticesNum, indicesNum, 0, 0), -1;
    const int W = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_width) / s));
    const int H = static_cast<int>(std::ceil(static_cast<float>(ctx.mesh_height) / s));
    vlog(40, "hori_num(%d) vert_num(%d)", W, H);
    if (tooSmall(W, H, verticesNum, indicesNum)) return -1;
    // Rotated grid coordinate (gu, gv) of each vertex, computed once.
    std::vector<float> rotated(static_cast<size_t>(W) * H * 2);
    // The sampled longitude is shifted by pi / 9.
    const float pi = static_cast<float>(kPi), offset = static_cast<float>(kPi / 9.0);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            // Longitude runs from -pi at column 0 to pi at column W - 1, and latitude from pi / 2
            // at row 0 to -pi / 2.
            const float lon = static_cast<float>(j) / (W - 1) * 2.0f * pi - pi;
            const float lat = pi / 2.0f - static_cast<float>(i) / (H - 1) * pi;
            // The direction is taken with y up and z at longitude 0.
            const float d[3] = {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
            float r[3];
            // rotation is read column-major: element (row, col) at rotation[3 col + row], so r = M
            // d.
            for (int row = 0; row < 3; ++row)
                r[row] = rotation[row] * d[0] + rotation[3 + row] * d[1] + rotation[6 + row] * d[2];
            float rl = std::atan2(r[0], r[2]) + offset;
            // Wraps the shifted longitude back into [-pi, pi).
            if (rl >= pi) rl -= 2.0f * pi;
            // The clamp keeps asin's argument within [-1, 1] when rounding pushes |r[1]| just past
            // 1.
            const float rt = std::asin(std::fmax(-1.0f, std::fmin(1.0f, r[1])));
            // gu lies in [0, 1) and gv in [0, 1]. With an identity rotation at longitude 0: rl =
            // pi / 9, so gu = 5 / 9, about 0.556, which selects column 2133 of a 3840-wide table.
            rotated[2 * (i * W + j)] = (rl + pi) / (2.0f * pi);
            rotated[2 * (i * W + j) + 1] = (pi / 2.0f - rt) / pi;
        }
    const csv_data* remaps[2] = {remap00, remap01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        u = v = 0.0f;
        if (!remaps[lens]) return;
        const float gu = rotated[2 * (i * W + j)], gv = rotated[2 * (i * W + j) + 1];
        // Truncates the grid coordinate to a record and clamps it into the table.
        const long col = std::min<long>(ctx.mesh_width - 1, std::max<long>(0, static_cast<long>(gu * ctx.mesh_width)));
        const long row =
            std::min<long>(ctx.mesh_height - 1, std::max<long>(0, static_cast<long>(gv * ctx.mesh_height)));
        const csv_data d = remaps[lens][row * ctx.mesh_width + col];
        u = static_cast<float>(d.x) / static_cast<float>(ctx.fisheye_width - 1) / 100.0f;
        v = static_cast<float>(d.y) / static_cast<float>(ctx.fisheye_height - 1) / 100.0f;
    };
    // Run with withTex02 false; tex02 is filled separately below.
    const int r =
        gridRect(W, H, false, false, coord, vertices, tex00, tex01, nullptr, indices, verticesNum, indicesNum);
    // tex02 receives a copy of the rotated coordinates, W x H pairs in an allocation of its own,
    // and only after gridRect has succeeded.
    if (r == 0 && tex02 != nullptr) {
        *tex02 = static_cast<float*>(std::calloc(rotated.size(), sizeof(float)));
        if (*tex02) std::copy(rotated.begin(), rotated.end(), *tex02);
    }
    return r;
}

int initPanoTextureSphereForCylinder(int N, float R, float D, float** vertices, float** tex00, uint32_t** indices,
                                     int* verticesNum, int* indicesNum) {
    // F = 1 sphere first, then its positions are turned.
    const int r = initPanoTextureSphere(N, R, D, 1, vertices, tex00, indices, verticesNum, indicesNum);
    // With no positions requested, there is nothing to turn.
    if (r != 0 || vertices == nullptr || *vertices == nullptr) return r;
    // The same rings turned by +pi / 9 in longitude (about the sphere's y axis).
    const int half = N / 2, C = N + 1;
    const float step = static_cast<float>(2.0 * kPi / N);
    for (int i = 0; i <= half; ++i) {
        const float theta = i * step;
        for (int j = 0; j <= N; ++j) {
            // Same formula as the F == 1 branch plus pi / 9. tex00, w = 1 and the indices are kept
            // from the first pass.
            const float phi = static_cast<float>(static_cast<double>(j * step) + 0.3490658503988659);
            float* p = *vertices + 4 * (static_cast<size_t>(i) * C + j);
            p[0] = R * std::sin(theta) * std::sin(phi);
            p[1] = R * std::cos(theta);
            p[2] = R * std::sin(theta) * std::cos(phi);
        }
    }
    return 0;
}

int initSphereWithGrid(int W, int H, float R, const GridData* grid00, const GridData* grid01, float** vertices,
                       float** tex00, float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum) {
    // Returns -1 before anything is allocated, leaving the counts unwritten.
    if (grid00 == nullptr || grid01 == nullptr) return -1;
    const GridData* g[2] = {grid00, grid01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        // Each lens grid holds W x H entries; columns are read mirrored (W - 1 - j).
        const GridData d = g[lens][static_cast<size_t>(i) * W + (W - 1 - j)];
        u = d.u;
        v = d.v;
    };
    return gridSphere(W, H, R, coord, vertices, tex00, tex01, indices, verticesNum, indicesNum);
}

int initSphereWithGridInt(int W, int H, float R, const csv_data* grid00, const csv_data* grid01, float** vertices,
                          float** tex00, float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum) {
    if (grid00 == nullptr || grid01 == nullptr) return -1;
    const csv_data* g[2] = {grid00, grid01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        // Rows are read bottom-up, and the values are scaled by the fixed 3840 and 100 rather than
        // by a context's fisheye size.
        const csv_data d = g[lens][static_cast<size_t>(H - 1 - i) * W + j];
        u = static_cast<float>(d.x) / 3840.0f / 100.0f;
        v = static_cast<float>(d.y) / 3840.0f / 100.0f;
    };
    return gridSphere(W, H, R, coord, vertices, tex00, tex01, indices, verticesNum, indicesNum);
}

int initRectWithGrid(int W, int H, const GridData* grid00, const GridData* grid01, float** vertices, float** tex00,
                     float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum) {
    if (grid00 == nullptr || grid01 == nullptr) return -1;
    const GridData* g[2] = {grid00, grid01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        // Rows and columns are read as stored; positions run top-down.
        const GridData d = g[lens][static_cast<size_t>(i) * W + j];
        u = d.u;
        v = d.v;
    };
    return gridRect(W, H, true, false, coord, vertices, tex00, tex01, nullptr, indices, verticesNum, indicesNum);
}

int initRectWithGridInt(int W, int H, const csv_data* grid00, const csv_data* grid01, float** vertices, float** tex00,
                        float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum) {
    if (grid00 == nullptr || grid01 == nullptr) return -1;
    const csv_data* g[2] = {grid00, grid01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        // Same fixed scaling as initSphereWithGridInt, but rows are read top-down.
        const csv_data d = g[lens][static_cast<size_t>(i) * W + j];
        u = static_cast<float>(d.x) / 3840.0f / 100.0f;
        v = static_cast<float>(d.y) / 3840.0f / 100.0f;
    };
    return gridRect(W, H, true, false, coord, vertices, tex00, tex01, nullptr, indices, verticesNum, indicesNum);
}

int initCylinderWithGrid(int W, int H, const GridData* grid00, const GridData* grid01, float** vertices, float** tex00,
                         float** tex01, float** tex02, uint32_t** indices, int* verticesNum, int* indicesNum) {
    // Same coordinates as initRectWithGrid, with tex02 requested as well.
    if (grid00 == nullptr || grid01 == nullptr) return -1;
    const GridData* g[2] = {grid00, grid01};
    auto coord = [&](int lens, int i, int j, float& u, float& v) {
        const GridData d = g[lens][static_cast<size_t>(i) * W + j];
        u = d.u;
        v = d.v;
    };
    // tex02 = (u, 1 - v) of the grid coordinate (u = j / (W - 1), v = i / (H - 1)).
    return gridRect(W, H, true, true, coord, vertices, tex00, tex01, tex02, indices, verticesNum, indicesNum);
}
