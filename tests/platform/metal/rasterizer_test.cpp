// Conformance of the GPU stand-in's rasterizer: coverage of shared edges (every pixel exactly
// once), winding and culling, a camera inside a sphere with near-plane clipping, perspective-
// correct interpolation against the analytic value, two colour attachments, strips with
// degenerate joins and restarts, viewports larger than the target or with a negative origin,
// viewports beyond any pixel position, and the fast rasterizer held equal to the plain reference
// one and to itself on one thread.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "cpu/CpuFeatures.h"
#include "memory/LargeBlock.h"
#include "test_support.h"
#include "thread_destructors.h"

using metal::float2;
using metal::float4;
using metal_test::Gpu;

namespace {

constexpr float kPi = 3.14159265358979f;

struct Scene {
    std::vector<float4> pos;    // clip-space positions
    std::vector<float4> col;    // per-vertex values (interpolated into colour 0)
    std::vector<uint32_t> idx;  // empty: direct draw
    MTL::PrimitiveType type = MTL::PrimitiveTypeTriangle;
    std::optional<MTL::Viewport> viewport;
    MTL::CullMode cull = MTL::CullModeNone;
    MTL::Winding winding = MTL::WindingClockwise;
    std::optional<MTL::ScissorRect> scissor;
    // A band selection; the target then starts filled with kUnwritten instead of uncleared.
    MTL::BandSelection bands = MTL::BandSelectionAll;
    uint32_t bandFirst = 0, bandEnd = 0;
    bool prefilled = false;  // the target starts filled with kUnwritten all the same
};

constexpr float kUnwritten = -2.0f;

struct Result {
    std::vector<uint32_t> counts;  // fragments shaded per pixel
    std::vector<float4> color;     // RGBA32Float attachment, cleared to (-1, -1, -1, -1)
};

// Draws the scene's primitives (indexed when it has indices), ends the pass and waits for it.
void drawAndWait(Gpu& gpu, const Scene& s, MTL::RenderCommandEncoder& enc, MTL::CommandBuffer& cb) {
    if (s.idx.empty())
        enc.drawPrimitives(s.type, 0, s.pos.size());
    else
        enc.drawIndexedPrimitives(s.type, s.idx.size(), MTL::IndexTypeUInt32, gpu.buffer(s.idx), 0);
    enc.endEncoding();
    cb.commit();
    cb.waitUntilCompleted();
}

Result render(Gpu& gpu, const Scene& s, uint32_t W, uint32_t H) {
    auto target = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
    if (s.bands != MTL::BandSelectionAll || s.prefilled) {
        const std::vector<float4> fill(W * H, float4(kUnwritten));
        target->replaceRegion(MTL::Region::Make2D(0, 0, W, H), 0, fill.data(), W * sizeof(float4));
    }
    auto counts = gpu.device->newBufferWithLength(W * H * 4);
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    pass.colorAttachments()[0].setTexture(target);
    pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
    pass.colorAttachments()[0].setClearColor(MTLClearColorMake(-1, -1, -1, -1));
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(gpu.pipeline("passVertex", "countFragment", {MTL::PixelFormatRGBA32Float}));
    if (s.viewport) enc->setViewport(*s.viewport);
    if (s.scissor) enc->setScissorRect(*s.scissor);
    if (s.bands != MTL::BandSelectionAll) enc->setBandSelection(s.bands, s.bandFirst, s.bandEnd);
    enc->setCullMode(s.cull);
    enc->setFrontFacingWinding(s.winding);
    enc->setVertexBuffer(gpu.buffer(s.pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(s.col.empty() ? std::vector<float4>(s.pos.size(), float4(1.0f)) : s.col), 0, 1);
    enc->setFragmentBuffer(counts, 0, 0);
    enc->setFragmentBytes(&W, 4, 1);
    drawAndWait(gpu, s, *enc, *cb);
    Result r;
    const auto* c = static_cast<const uint32_t*>(counts->contents());
    r.counts.assign(c, c + W * H);
    r.color = metal_test::readBack(gpu, target);
    return r;
}

// Window pixel centre -> normalized device coordinates for a full-target viewport.
float2 ndcOf(uint32_t x, uint32_t y, uint32_t W, uint32_t H) {
    return float2((x + 0.5f) / W * 2.0f - 1.0f, 1.0f - (y + 0.5f) / H * 2.0f);
}

// ---- every pixel exactly once ----------------------------------------------------------------

enum class Mesh { Jittered, JitteredPerspective, OnPixelCentres, OnPixelCorners, Fan, StripRows };

struct CoverCase {
    Mesh mesh;
    MTL::Rasterizer raster;
};

// A grid of nx x ny vertices spanning the whole clip square; `place` moves interior vertices.
Scene gridScene(int nx, int ny, const std::function<float2(float2)>& place, bool strips, std::mt19937* wjitter) {
    Scene s;
    std::vector<float4> verts;
    std::uniform_real_distribution<float> w(0.5f, 3.0f);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            float2 p(-1.0f + 2.0f * i / (nx - 1), -1.0f + 2.0f * j / (ny - 1));
            if (i > 0 && j > 0 && i < nx - 1 && j < ny - 1) p = place(p);
            const float ww = wjitter ? w(*wjitter) : 1.0f;
            verts.push_back(float4(p.x * ww, p.y * ww, 0.5f * ww, ww));
        }
    s.pos = verts;
    auto at = [&](int i, int j) { return uint32_t(j * nx + i); };
    if (!strips) {
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i) {
                // Alternate the diagonal so that both edge directions occur.
                if ((i + j) % 2) {
                    s.idx.insert(s.idx.end(),
                                 {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
                } else {
                    s.idx.insert(s.idx.end(),
                                 {at(i, j), at(i + 1, j), at(i, j + 1), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
                }
            }
        s.type = MTL::PrimitiveTypeTriangle;
    } else {
        // One strip per row of cells, rows joined by repeating the last and the next first index.
        for (int j = 0; j + 1 < ny; ++j) {
            if (j > 0) s.idx.push_back(at(0, j + 1));
            for (int i = 0; i < nx; ++i) {
                s.idx.push_back(at(i, j + 1));
                s.idx.push_back(at(i, j));
            }
            s.idx.push_back(at(nx - 1, j));
        }
        s.type = MTL::PrimitiveTypeTriangleStrip;
    }
    return s;
}

// Twelve random triangles over (and past) the clip square added to s, with w in [0.3, 3] when
// perspective (else 1), then random values in [-0.4, 1.4] for every vertex of s.
void addRandomTriangles(Scene& s, std::mt19937& rng, bool perspective) {
    std::uniform_real_distribution<float> u(-1.3f, 1.3f), c(-0.4f, 1.4f);
    std::uniform_real_distribution<float> w(perspective ? 0.3f : 1.0f, perspective ? 3.0f : 1.0f);
    for (int i = 0; i < 3 * 12; ++i) {
        const float ww = w(rng);
        s.idx.push_back(uint32_t(s.pos.size()));
        s.pos.push_back(float4(u(rng) * ww, u(rng) * ww, 0.5f * ww, ww));
    }
    for (size_t i = 0; i < s.pos.size(); ++i) s.col.push_back(float4(c(rng), c(rng), c(rng), c(rng)));
}

// Cases that pick the rasterizer; the fast one is restored after each.
template <class Case>
class PicksRasterizer : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { MTL::setRasterizer(MTL::Rasterizer::Fast); }
};

class MetalCoverage : public PicksRasterizer<CoverCase> {};

TEST_P(MetalCoverage, SharedEdgesCoverEveryPixelExactlyOnce) {
    const CoverCase& c = GetParam();
    MTL::setRasterizer(c.raster);
    Gpu gpu;
    const uint32_t W = 61, H = 47;
    std::mt19937 rng(11);
    // Small enough that no triangle flips over, even after snapping.
    std::uniform_real_distribution<float> jitter(-0.15f, 0.15f);
    const float cellX = 2.0f / 8, cellY = 2.0f / 6;
    auto jittered = [&](float2 p) { return float2(p.x + jitter(rng) * cellX, p.y + jitter(rng) * cellY); };
    // Snap to a pixel centre or a pixel corner of the W x H target.
    auto snap = [&](float2 p, float offset) {
        const float x = std::round((p.x + 1) * 0.5f * W - offset) + offset,
                    y = std::round((1 - p.y) * 0.5f * H - offset) + offset;
        return float2(x / W * 2 - 1, 1 - y / H * 2);
    };
    Scene s;
    switch (c.mesh) {
    case Mesh::Jittered:
        s = gridScene(9, 7, jittered, false, nullptr);
        break;
    case Mesh::JitteredPerspective:
        s = gridScene(9, 7, jittered, false, &rng);
        break;
    case Mesh::OnPixelCentres:
        s = gridScene(
            9, 7, [&](float2 p) { return snap(jittered(p), 0.5f); }, false, nullptr);
        break;
    case Mesh::OnPixelCorners:
        s = gridScene(
            9, 7, [&](float2 p) { return snap(jittered(p), 0.0f); }, false, nullptr);
        break;
    case Mesh::StripRows:
        s = gridScene(9, 7, jittered, true, nullptr);
        break;
    case Mesh::Fan: {
        // 40 thin triangles around a centre on a pixel centre, plus the corners, as a list.
        const float2 centre = snap(float2(0.1f, -0.05f), 0.5f);
        std::vector<float2> ring;
        for (int k = 0; k < 40; ++k) {
            const float a = 2 * kPi * k / 40;
            ring.push_back(float2(std::clamp(3 * std::cos(a), -1.0f, 1.0f), std::clamp(3 * std::sin(a), -1.0f, 1.0f)));
        }
        for (int k = 0; k < 40; ++k) {
            s.pos.push_back(float4(centre.x, centre.y, 0.5f, 1));
            s.pos.push_back(float4(ring[k].x, ring[k].y, 0.5f, 1));
            s.pos.push_back(float4(ring[(k + 1) % 40].x, ring[(k + 1) % 40].y, 0.5f, 1));
        }
        // The clamped ring misses the corner regions: add the four corner triangles.
        for (float2 corner : {float2(1, 1), float2(-1, 1), float2(-1, -1), float2(1, -1)}) {
            for (int k = 0; k < 40; ++k) {
                const float2 a = ring[k], b = ring[(k + 1) % 40];
                if ((a.x == corner.x && b.y == corner.y) || (a.y == corner.y && b.x == corner.x)) {
                    s.pos.push_back(float4(a.x, a.y, 0.5f, 1));
                    s.pos.push_back(float4(corner.x, corner.y, 0.5f, 1));
                    s.pos.push_back(float4(b.x, b.y, 0.5f, 1));
                }
            }
        }
        break;
    }
    }
    const Result r = render(gpu, s, W, H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(r.counts[y * W + x], 1u) << "pixel " << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(Meshes, MetalCoverage,
                         ::testing::Values(CoverCase{Mesh::Jittered, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::Jittered, MTL::Rasterizer::Reference},
                                           CoverCase{Mesh::JitteredPerspective, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::OnPixelCentres, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::OnPixelCentres, MTL::Rasterizer::Reference},
                                           CoverCase{Mesh::OnPixelCorners, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::Fan, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::Fan, MTL::Rasterizer::Reference},
                                           CoverCase{Mesh::StripRows, MTL::Rasterizer::Fast},
                                           CoverCase{Mesh::StripRows, MTL::Rasterizer::Reference}));

TEST(MetalRaster, PixelCentresOnEdgesFollowTheTopLeftRule) {
    Gpu gpu;
    const uint32_t W = 8, H = 8;
    // Window-space right triangle (0.5, 0.5), (4.5, 0.5), (0.5, 4.5): its top edge and its left
    // edge pass through pixel centres and count, the hypotenuse x + y = 4 (centres on it) does not.
    auto win = [&](float x, float y) { return float4(x / W * 2 - 1, 1 - y / H * 2, 0.5f, 1); };
    Scene s;
    s.pos = {win(0.5f, 0.5f), win(4.5f, 0.5f), win(0.5f, 4.5f)};
    const Result r = render(gpu, s, W, H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(r.counts[y * W + x], (x + y < 4) ? 1u : 0u) << x << ", " << y;
}

// ---- winding and culling ----------------------------------------------------------------------

struct CullCase {
    bool clockwiseOnScreen;
    MTL::Winding winding;
    MTL::CullMode cull;
    bool drawn;
};

class MetalCulling : public ::testing::TestWithParam<CullCase> {};

TEST_P(MetalCulling, WindingIsJudgedAsTheViewerSeesTheTriangle) {
    const CullCase& c = GetParam();
    Gpu gpu;
    // Top-left, top-right, bottom: clockwise as seen on screen (y up in clip space).
    Scene s;
    s.pos = {{-0.8f, 0.8f, 0.5f, 1}, {0.8f, 0.8f, 0.5f, 1}, {0.0f, -0.8f, 0.5f, 1}};
    if (!c.clockwiseOnScreen) std::swap(s.pos[1], s.pos[2]);
    s.winding = c.winding;
    s.cull = c.cull;
    const Result r = render(gpu, s, 16, 16);
    EXPECT_EQ(r.counts[8 * 16 + 8], c.drawn ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(BothWays, MetalCulling,
                         ::testing::Values(CullCase{true, MTL::WindingClockwise, MTL::CullModeNone, true},
                                           CullCase{true, MTL::WindingClockwise, MTL::CullModeBack, true},
                                           CullCase{true, MTL::WindingClockwise, MTL::CullModeFront, false},
                                           CullCase{true, MTL::WindingCounterClockwise, MTL::CullModeBack, false},
                                           CullCase{true, MTL::WindingCounterClockwise, MTL::CullModeFront, true},
                                           CullCase{false, MTL::WindingClockwise, MTL::CullModeBack, false},
                                           CullCase{false, MTL::WindingClockwise, MTL::CullModeFront, true},
                                           CullCase{false, MTL::WindingCounterClockwise, MTL::CullModeBack, true},
                                           CullCase{false, MTL::WindingCounterClockwise, MTL::CullModeNone, true}));

TEST(MetalRaster, StripTrianglesKeepOneWinding) {
    Gpu gpu;
    // A zig-zag strip of 6 vertices (4 triangles) over the whole target: with every second
    // triangle reversed all four are clockwise, so culling back faces keeps all of them.
    Scene s;
    s.type = MTL::PrimitiveTypeTriangleStrip;
    s.pos = {{-1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {0, 1, 0.5f, 1}, {0, -1, 0.5f, 1}, {1, 1, 0.5f, 1}, {1, -1, 0.5f, 1}};
    // (-1, 1), (-1, -1), (0, 1): top-left, bottom-left, top-right: counter-clockwise on screen.
    s.winding = MTL::WindingCounterClockwise;
    s.cull = MTL::CullModeBack;
    Result r = render(gpu, s, 20, 10);
    for (uint32_t c : r.counts) ASSERT_EQ(c, 1u);
    s.cull = MTL::CullModeFront;
    r = render(gpu, s, 20, 10);
    for (uint32_t c : r.counts) ASSERT_EQ(c, 0u);
}

// ---- strips with degenerate joins and restarts ------------------------------------------------

TEST(MetalRaster, StripJoinsAndRestartsDrawNothingBetweenStrips) {
    Gpu gpu;
    const uint32_t W = 40, H = 10;
    // Two quads, x in [-1, -0.5] and [0.5, 1] (pixels 0-9 and 30-39), as strips.
    Scene s;
    s.type = MTL::PrimitiveTypeTriangleStrip;
    s.pos = {{-1, 1, 0.5f, 1},   {-1, -1, 0.5f, 1},   {-0.5f, 1, 0.5f, 1}, {-0.5f, -1, 0.5f, 1},
             {0.5f, 1, 0.5f, 1}, {0.5f, -1, 0.5f, 1}, {1, 1, 0.5f, 1},     {1, -1, 0.5f, 1}};
    auto check = [&](const Result& r, const char* what) {
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                ASSERT_EQ(r.counts[y * W + x], (x < 10 || x >= 30) ? 1u : 0u) << what << " at " << x << ", " << y;
    };
    // Degenerate join: repeat the last index of the first strip and the first of the second.
    s.idx = {0, 1, 2, 3, 3, 4, 4, 5, 6, 7};
    check(render(gpu, s, W, H), "degenerate join");
    // Restart index: the second strip starts afresh (with its own parity).
    s.idx = {0, 1, 2, 3, 0xFFFFFFFFu, 4, 5, 6, 7};
    s.cull = MTL::CullModeBack;
    s.winding = MTL::WindingCounterClockwise;
    check(render(gpu, s, W, H), "restart");
}

// ---- camera inside a sphere, near-plane clipping ---------------------------------------------

// Column-major perspective for a camera looking along -z, depth mapped to [0, w].
std::vector<float> perspective(float fovyRadians, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fovyRadians / 2);
    std::vector<float> m(16, 0.0f);
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1.0f;
    m[14] = n * f / (n - f);
    return m;
}

TEST(MetalRaster, CameraInsideSphereSeesEachDirectionOnceBeyondTheNearPlane) {
    Gpu gpu;
    // The reframe effect's sphere: parallels from +y to -y, slices from +z towards +x, texture
    // coordinate (j / slices, 1 - i / parallels), two triangles per cell.
    const int slices = 200, parallels = 100;
    std::vector<float4> pos, tex;
    for (int i = 0; i <= parallels; ++i) {
        const float th = kPi * i / parallels;
        for (int j = 0; j <= slices; ++j) {
            const float ph = 2 * kPi * j / slices;
            pos.push_back(float4(std::sin(th) * std::sin(ph), std::cos(th), std::sin(th) * std::cos(ph), 1));
            tex.push_back(float4(float(j) / slices, 1.0f - float(i) / parallels, 0, 1));
        }
    }
    std::vector<uint32_t> idx;
    for (int i = 0; i < parallels; ++i)
        for (int j = 0; j < slices; ++j) {
            const uint32_t a = i * (slices + 1) + j, b = (i + 1) * (slices + 1) + j;
            idx.insert(idx.end(), {a, b, b + 1, a, b + 1, a + 1});
        }
    const uint32_t W = 96, H = 64;
    const float fovy = 80 * kPi / 180, aspect = float(W) / H, nearZ = 0.8f;
    const auto proj = perspective(fovy, aspect, nearZ, 10.0f);

    auto target = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
    auto counts = gpu.device->newBufferWithLength(W * H * 4);
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    pass.colorAttachments()[0].setTexture(target);
    pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(gpu.pipeline("matrixVertex", "countFragment", {MTL::PixelFormatRGBA32Float}));
    // As the reframe view draws it: front faces clockwise, back faces culled.
    enc->setFrontFacingWinding(MTL::WindingClockwise);
    enc->setCullMode(MTL::CullModeBack);
    enc->setVertexBuffer(gpu.buffer(pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(tex), 0, 1);
    enc->setVertexBytes(proj.data(), 64, 2);
    enc->setFragmentBuffer(counts, 0, 0);
    enc->setFragmentBytes(&W, 4, 1);
    enc->drawIndexedPrimitives(MTL::PrimitiveTypeTriangle, idx.size(), MTL::IndexTypeUInt32, gpu.buffer(idx), 0);
    enc->endEncoding();
    cb->commit();
    const auto* c = static_cast<const uint32_t*>(counts->contents());
    const auto px = metal_test::readBack(gpu, target);
    const float t = std::tan(fovy / 2);
    int clipped = 0, drawn = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const float2 n = ndcOf(x, y, W, H);
            // View ray through the pixel; where it meets the unit sphere, -z is the distance along -z.
            const float dx = n.x * t * aspect, dy = n.y * t, len = std::sqrt(dx * dx + dy * dy + 1);
            const float depth = 1.0f / len;
            if (depth < nearZ - 0.01f) {
                EXPECT_EQ(c[y * W + x], 0u) << "in front of the near plane at " << x << ", " << y;
                ++clipped;
            } else if (depth > nearZ + 0.01f) {
                ASSERT_EQ(c[y * W + x], 1u) << "at " << x << ", " << y;
                ++drawn;
                // Texture coordinate of the direction (dx, dy, -1) on the sphere.
                const float ph = std::atan2(dx / len, -1.0f / len);  // from +z towards +x
                const float u = (ph < 0 ? ph + 2 * kPi : ph) / (2 * kPi);
                const float v = 1.0f - std::acos(dy / len) / kPi;
                EXPECT_NEAR(px[y * W + x].x, u, 2e-3f) << x << ", " << y;
                EXPECT_NEAR(px[y * W + x].y, v, 2e-3f) << x << ", " << y;
            }
        }
    EXPECT_GT(clipped, 500);  // the near plane cuts the view's corners
    EXPECT_GT(drawn, 2000);
}

// ---- perspective-correct interpolation --------------------------------------------------------

TEST(MetalRaster, InterpolationIsPerspectiveCorrect) {
    Gpu gpu;
    const uint32_t W = 64, H = 64;
    // A plane tilted in depth: view-space z = -2 - 1.5 x over x, y in [-1, 1]; value = x.
    const auto proj = perspective(kPi / 2, 1.0f, 0.1f, 10.0f);
    auto clip = [&](float x, float y) {
        const float z = -2.0f - 1.5f * x;
        return float4(proj[0] * x, proj[5] * y, proj[10] * z + proj[14], -z);
    };
    Scene s;
    s.type = MTL::PrimitiveTypeTriangleStrip;
    s.pos = {clip(-1, 1), clip(-1, -1), clip(1, 1), clip(1, -1)};
    s.col = {float4(-1, 0, 0, 1), float4(-1, 0, 0, 1), float4(1, 0, 0, 1), float4(1, 0, 0, 1)};
    for (auto r : {MTL::Rasterizer::Fast, MTL::Rasterizer::Reference}) {
        MTL::setRasterizer(r);
        const Result res = render(gpu, s, W, H);
        float worstAffine = 0;
        int checked = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const float2 n = ndcOf(x, y, W, H);
                // Ray (n.x, n.y, -1) meets the plane at t = 2 / (1 - 1.5 n.x); there x = t n.x.
                const float tt = 2.0f / (1.0f - 1.5f * n.x);
                const float wx = tt * n.x, wy = tt * n.y;
                if (std::fabs(wx) > 0.98f || std::fabs(wy) > 0.98f) continue;
                ++checked;
                ASSERT_EQ(res.counts[y * W + x], 1u);
                // Vertices snap to 1/256 pixel, as on the GPU: a few 1e-4 of difference from that.
                EXPECT_NEAR(res.color[y * W + x].x, wx, 4e-4f) << x << ", " << y;
                // What screen-linear interpolation would give: the value along the screen x between
                // the two projected edges.
                const float left = -1.0f / (2.0f - 1.5f), right = 1.0f / 3.5f;  // ndc x of the edges
                worstAffine = std::max(worstAffine, std::fabs(-1.0f + 2.0f * (n.x - left) / (right - left) - wx));
            }
        EXPECT_GT(checked, 500);
        EXPECT_GT(worstAffine, 0.2f);  // the test tells the two apart
    }
    MTL::setRasterizer(MTL::Rasterizer::Fast);
}

// ---- two attachments --------------------------------------------------------------------------

TEST(MetalRaster, TwoColourAttachmentsAreWrittenAndClearedEachToItsOwn) {
    Gpu gpu;
    const uint32_t W = 16, H = 8;
    auto a = gpu.texture(MTL::PixelFormatBGRA8Unorm, W, H);
    auto b = gpu.texture(MTL::PixelFormatBGRA8Unorm, W, H);
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    for (int k = 0; k < 2; ++k) {
        pass.colorAttachments()[k].setTexture(k ? b : a);
        pass.colorAttachments()[k].setLoadAction(MTL::LoadActionClear);
        pass.colorAttachments()[k].setStoreAction(MTL::StoreActionStore);
    }
    pass.colorAttachments()[0].setClearColor(MTLClearColorMake(1, 0, 0, 1));
    pass.colorAttachments()[1].setClearColor(MTLClearColorMake(0, 1, 0, 1));
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(
        gpu.pipeline("passVertex", "twoColorFragment", {MTL::PixelFormatBGRA8Unorm, MTL::PixelFormatBGRA8Unorm}));
    // Left half only.
    std::vector<float4> pos = {{-1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {0, 1, 0.5f, 1}, {0, -1, 0.5f, 1}};
    std::vector<float4> col(4, float4(0.2f, 0.4f, 0.6f, 1.0f));
    enc->setVertexBuffer(gpu.buffer(pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(col), 0, 1);
    enc->drawPrimitives(MTL::PrimitiveTypeTriangleStrip, 0, 4);
    enc->endEncoding();
    cb->commit();
    std::vector<uint8_t> pa(W * H * 4), pb(W * H * 4);
    a->getBytes(pa.data(), W * 4, MTLRegionMake2D(0, 0, W, H), 0);
    b->getBytes(pb.data(), W * 4, MTLRegionMake2D(0, 0, W, H), 0);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t* p = &pa[(y * W + x) * 4];
            const uint8_t* q = &pb[(y * W + x) * 4];
            if (x < W / 2) {  // B, G, R, A bytes of (0.2, 0.4, 0.6, 1) and of (0.8, 0.6, 0.4, 0)
                EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{153, 102, 51, 255}));
                EXPECT_EQ(std::vector<uint8_t>(q, q + 4), (std::vector<uint8_t>{102, 153, 204, 0}));
            } else {  // the clear colours: red and green
                EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
                EXPECT_EQ(std::vector<uint8_t>(q, q + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
            }
        }
}

// Colours go into 8-bit targets straight from the fragment loop, and through a kept row of
// colours when an attachment has another format; both give fmt::store's bytes: clamped, rounded
// to nearest, NaN as 0, in each attachment's byte order.
TEST(MetalRaster, EveryAttachmentFormatMixGetsTheStoreConversion) {
    const float nan = std::nanf("");
    const std::vector<float4> colours = {float4(nan, -0.5f, 1.5f, 0.5f / 255.0f),
                                         float4(1.5f / 255.0f, 254.5f / 255.0f, 0.3f, 1.0f)};
    const std::vector<std::array<MTL::PixelFormat, 2>> mixes = {
        {MTL::PixelFormatBGRA8Unorm, MTL::PixelFormatBGRA8Unorm},
        {MTL::PixelFormatRGBA8Unorm, MTL::PixelFormatRGBA8Unorm},
        {MTL::PixelFormatBGRA8Unorm, MTL::PixelFormatRGBA8Unorm},
        {MTL::PixelFormatBGRA8Unorm, MTL::PixelFormatRGBA32Float},
        {MTL::PixelFormatRGBA16Float, MTL::PixelFormatRGBA8Unorm}};
    Gpu gpu;
    const uint32_t W = 7, H = 3;  // rows of 7: one store of four texels and three single ones
    for (const auto& mix : mixes)
        for (const float4& colour : colours) {
            MTL::TexturePtr t[2] = {gpu.texture(mix[0], W, H), gpu.texture(mix[1], W, H)};
            auto cb = gpu.queue->commandBuffer();
            MTL::RenderPassDescriptor pass;
            for (int k = 0; k < 2; ++k) {
                pass.colorAttachments()[k].setTexture(t[k]);
                pass.colorAttachments()[k].setLoadAction(MTL::LoadActionClear);
                pass.colorAttachments()[k].setStoreAction(MTL::StoreActionStore);
            }
            auto enc = cb->renderCommandEncoderWithDescriptor(pass);
            enc->setRenderPipelineState(gpu.pipeline("passVertex", "twoColorFragment", {mix[0], mix[1]}));
            std::vector<float4> pos = {{-1, 1, 0.5f, 1}, {-1, -1, 0.5f, 1}, {1, 1, 0.5f, 1}, {1, -1, 0.5f, 1}};
            std::vector<float4> col(4, colour);
            enc->setVertexBuffer(gpu.buffer(pos), 0, 0);
            enc->setVertexBuffer(gpu.buffer(col), 0, 1);
            enc->drawPrimitives(MTL::PrimitiveTypeTriangleStrip, 0, 4);
            enc->endEncoding();
            cb->commit();
            for (int k = 0; k < 2; ++k) {
                const uint32_t bytes = metal::fmt::bytesPerTexel(uint32_t(mix[k]));
                std::vector<uint8_t> got(W * H * bytes), want(bytes);
                t[k]->getBytes(got.data(), W * bytes, MTLRegionMake2D(0, 0, W, H), 0);
                metal::fmt::storeAny(uint32_t(mix[k]), want.data(), k ? float4(1.0f) - colour : colour);
                for (uint32_t i = 0; i < W * H; ++i)
                    ASSERT_EQ(std::memcmp(&got[i * bytes], want.data(), bytes), 0)
                        << "formats " << mix[0] << ", " << mix[1] << ", attachment " << k << ", texel " << i;
            }
        }
}

// ---- viewports --------------------------------------------------------------------------------

struct ViewportCase {
    MTL::Viewport viewport;
};

class MetalViewport : public ::testing::TestWithParam<ViewportCase> {};

TEST_P(MetalViewport, MapsClipSpaceToTheViewportAndClipsToTheTarget) {
    const MTL::Viewport vp = GetParam().viewport;
    Gpu gpu;
    const uint32_t W = 64, H = 32;
    // The stitching library's full-screen quad: texture v runs downwards.
    const float quad[6][8] = {{1, -1, 0, 1, 1, 1, 0, 0}, {-1, -1, 0, 1, 0, 1, 0, 0}, {-1, 1, 0, 1, 0, 0, 0, 0},
                              {1, -1, 0, 1, 1, 1, 0, 0}, {-1, 1, 0, 1, 0, 0, 0, 0},  {1, 1, 0, 1, 1, 0, 0, 0}};
    auto target = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    pass.colorAttachments()[0].setTexture(target);
    pass.colorAttachments()[0].setLoadAction(MTL::LoadActionClear);
    pass.colorAttachments()[0].setClearColor(MTLClearColorMake(-1, -1, -1, -1));
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(gpu.pipeline("quadVertex", "texCoordFragment", {MTL::PixelFormatRGBA32Float}));
    enc->setViewport(vp);
    enc->setVertexBytes(quad, sizeof quad, 0);
    enc->drawPrimitives(MTL::PrimitiveTypeTriangle, 0, 6);
    enc->endEncoding();
    cb->commit();
    const auto px = metal_test::readBack(gpu, target);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const float u = (x + 0.5f - float(vp.originX)) / float(vp.width);
            const float v = (y + 0.5f - float(vp.originY)) / float(vp.height);
            const float4 p = px[y * W + x];
            // Centres exactly on the quad's right or bottom edge are outside (top-left rule).
            if (u < 0 || u >= 1 || v < 0 || v >= 1) {
                EXPECT_EQ(p.x, -1.0f) << x << ", " << y;
            } else {
                EXPECT_NEAR(p.x, u, 1e-5f) << x << ", " << y;
                EXPECT_NEAR(p.y, v, 1e-5f) << x << ", " << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MetalViewport,
                         ::testing::Values(ViewportCase{{0, 0, 64, 32, -1, 1}},       // the target
                                           ViewportCase{{-32, -16, 128, 64, -1, 1}},  // larger, negative origin
                                           ViewportCase{
                                               {16, 8, 128, 64, 0, 1}},         // larger, runs off the right and bottom
                                           ViewportCase{{0, 0, 32, 16, 0, 1}},  // a quarter: the rest stays clear
                                           ViewportCase{{-10.25, 3.5, 50, 20, 0, 1}}));

// Viewports far beyond any integer pixel position, or not finite: the drawable rectangle is made
// without an undefined float-to-integer conversion (an unoptimized build with
// -fsanitize=float-cast-overflow reports one), and nothing is drawn; a viewport within range drawn
// next still draws.
TEST(MetalViewport, HugeOrNonFiniteViewportsDrawNothing) {
    Gpu gpu;
    const uint32_t W = 16, H = 8;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const MTL::Viewport cases[] = {
        {1e30, 0, 64, 32, 0, 1},          {0, -1e300, 64, 32, 0, 1}, {-1e30, -1e30, 1e30, 1e30, 0, 1},
        {1e19, 1e19, 1e300, 1e300, 0, 1}, {-inf, 0, 64, 32, 0, 1},   {0, 0, inf, 32, 0, 1},
        {nan, 0, 64, 32, 0, 1},           {0, 0, 64, nan, 0, 1},
    };
    for (const MTL::Viewport& vp : cases) {
        Scene s;
        s.pos = {float4(-1, -1, 0.5f, 1), float4(-1, 1, 0.5f, 1), float4(1, 1, 0.5f, 1),
                 float4(-1, -1, 0.5f, 1), float4(1, 1, 0.5f, 1),  float4(1, -1, 0.5f, 1)};
        s.viewport = vp;
        const Result r = render(gpu, s, W, H);
        for (uint32_t i = 0; i < W * H; ++i)
            ASSERT_EQ(r.counts[i], 0u) << "viewport " << vp.originX << ", " << vp.originY << ", " << vp.width << " x "
                                       << vp.height << ": pixel " << i;
        s.viewport = MTL::Viewport{0, 0, double(W), double(H), 0, 1};
        const Result whole = render(gpu, s, W, H);
        for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(whole.counts[i], 1u) << "pixel " << i;
    }
}

// ---- the fast rasterizer against the reference, and against itself on one thread -------------

TEST(MetalRaster, FastPathEqualsReferenceAndDoesNotDependOnThreads) {
    Gpu gpu;
    const uint32_t W = 83, H = 71;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.6f, 1.6f), w(0.2f, 3.0f), z(-0.3f, 1.3f), c(0.0f, 1.0f);
    Scene s;
    for (int i = 0; i < 3 * 60; ++i) {
        const float ww = w(rng);
        // Some vertices lie in front of the near plane or behind the far plane: clipped.
        s.pos.push_back(float4(u(rng) * ww, u(rng) * ww, z(rng) * ww, ww));
        s.col.push_back(float4(c(rng), c(rng), c(rng), c(rng)));
    }
    // A triangle with a NaN and one with an infinite coordinate: not drawn.
    s.pos.push_back(float4(std::nanf(""), 0, 0.5f, 1));
    s.pos.push_back(float4(1, 0, 0.5f, 1));
    s.pos.push_back(float4(0, 1, 0.5f, 1));
    s.pos.push_back(float4(-1, -1, 0.5f, 1));
    s.pos.push_back(float4(INFINITY, 0, 0.5f, 1));
    s.pos.push_back(float4(0, 1, 0.5f, 1));
    s.col.insert(s.col.end(), 6, float4(0.5f));
    // Two triangles behind the eye (w < 0).
    s.pos.push_back(float4(0, 0, -1, -1));
    s.pos.push_back(float4(1, 0, -1, -1));
    s.pos.push_back(float4(0, 1, 0.5f, 1));
    s.col.insert(s.col.end(), 3, float4(0.5f));

    MTL::setRasterizer(MTL::Rasterizer::Reference);
    const Result ref = render(gpu, s, W, H);
    MTL::setRasterizer(MTL::Rasterizer::Fast);
    const Result fast = render(gpu, s, W, H);
    const unsigned threads = MTL::workerThreadCount();
    MTL::setWorkerThreadCount(1);
    const Result single = render(gpu, s, W, H);
    MTL::setWorkerThreadCount(threads);

    size_t covered = 0;
    for (uint32_t i = 0; i < W * H; ++i) {
        ASSERT_EQ(fast.counts[i], ref.counts[i]) << "pixel " << i % W << ", " << i / W;
        ASSERT_EQ(single.counts[i], fast.counts[i]);
        covered += fast.counts[i] > 0;
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(fast.color[i][k], ref.color[i][k], 2e-4f) << "pixel " << i % W << ", " << i / W;
            ASSERT_EQ(single.color[i][k], fast.color[i][k]);
        }
    }
    EXPECT_GT(covered, W * H / 2);
}

// The pass's clear, done band by band with the draw that takes it over: over a target holding
// other values, every pixel no fragment reached has the clear colour and every other one a
// shaded value, on one thread and many; an attachment the fragment function does not write is
// cleared whole.
TEST(MetalRaster, ClearReachesEveryPixelTheDrawLeavesUncovered) {
    Gpu gpu;
    const uint32_t W = 150, H = 97;  // more than one band and tile, neither a multiple of 64
    std::mt19937 rng(23);
    Scene s;
    s.prefilled = true;
    addRandomTriangles(s, rng, true);
    for (unsigned threads : {1u, MTL::workerThreadCount()}) {
        SCOPED_TRACE(threads);
        const unsigned was = MTL::workerThreadCount();
        MTL::setWorkerThreadCount(threads);
        const Result r = render(gpu, s, W, H);
        MTL::setWorkerThreadCount(was);
        size_t covered = 0;
        for (uint32_t i = 0; i < W * H; ++i) {
            covered += r.counts[i] > 0;
            for (int k = 0; k < 4; ++k) {
                if (r.counts[i] == 0)
                    ASSERT_EQ(r.color[i][k], -1.0f) << "pixel " << i % W << ", " << i / W;
                else
                    ASSERT_NE(r.color[i][k], kUnwritten) << "pixel " << i % W << ", " << i / W;
            }
        }
        EXPECT_GT(covered, 0u);
        EXPECT_LT(covered, size_t(W) * H);
    }

    auto a = gpu.texture(MTL::PixelFormatRGBA32Float, W, H), b = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
    const std::vector<float4> fill(W * H, float4(kUnwritten));
    for (const auto& t : {a, b}) t->replaceRegion(MTL::Region::Make2D(0, 0, W, H), 0, fill.data(), W * sizeof(float4));
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    for (int k = 0; k < 2; ++k) {
        pass.colorAttachments()[k].setTexture(k ? b : a);
        pass.colorAttachments()[k].setLoadAction(MTL::LoadActionClear);
        pass.colorAttachments()[k].setClearColor(MTLClearColorMake(k, 0.5, 0.25, 1));
    }
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    auto counts = gpu.device->newBufferWithLength(W * H * 4);
    enc->setRenderPipelineState(gpu.pipeline("passVertex", "countFragment", {MTL::PixelFormatRGBA32Float}));
    enc->setVertexBuffer(gpu.buffer(s.pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(s.col), 0, 1);
    enc->setFragmentBuffer(counts, 0, 0);
    enc->setFragmentBytes(&W, 4, 1);
    drawAndWait(gpu, s, *enc, *cb);
    for (const float4& p : metal_test::readBack(gpu, b)) {
        ASSERT_EQ(p.x, 1.0f);
        ASSERT_EQ(p.y, 0.5f);
        ASSERT_EQ(p.z, 0.25f);
        ASSERT_EQ(p.w, 1.0f);
    }
}

// A draw keeps its working memory for the next one on the same thread: a small draw after a large
// one (many chunks of triangles, some made by clipping) must see none of the large one's triangles.
TEST(MetalRaster, DrawAfterALargerDrawShadesOnlyItsOwnTriangles) {
    Gpu gpu;
    const uint32_t W = 64, H = 48;
    std::mt19937 rng(11);
    Scene large = gridScene(
        160, 160, [](float2 p) { return p; }, false, &rng);
    for (auto& p : large.pos) p.z = p.w * 1.4f;                              // every vertex behind the far plane ...
    for (size_t i = 0; i < large.pos.size(); i += 3) large.pos[i].z = 0.0f;  // ... or on the near one
    Scene one;
    one.pos = {float4(-0.5f, -0.5f, 0.5f, 1), float4(0.5f, -0.5f, 0.5f, 1), float4(0, 0.5f, 0.5f, 1)};
    render(gpu, large, W, H);
    const Result after = render(gpu, one, W, H);
    MTL::setRasterizer(MTL::Rasterizer::Reference);
    const Result ref = render(gpu, one, W, H);
    MTL::setRasterizer(MTL::Rasterizer::Fast);
    for (uint32_t i = 0; i < W * H; ++i)
        ASSERT_EQ(after.counts[i], ref.counts[i]) << "pixel " << i % W << ", " << i / W;
}

// Spans are stepped from row to row in integers: long slivers at every slope (nearly flat, nearly
// upright, through the guard band), triangles with a flat top or bottom on and off pixel centres,
// and ones that cross many tiles must cover exactly the pixels the reference covers.
TEST(MetalRaster, SpanWalkMatchesReferenceOnSliversAndLongEdges) {
    Gpu gpu;
    const uint32_t W = 301, H = 203;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f), n(-0.02f, 0.02f), far(-3000.0f, 3000.0f);
    Scene s;
    auto tri = [&](float2 a, float2 b, float2 c) {
        for (float2 p : {a, b, c}) s.pos.push_back(float4(p.x, p.y, 0.5f, 1.0f));
    };
    for (int i = 0; i < 40; ++i) {
        const float2 a(u(rng), u(rng)), b(u(rng), u(rng));
        tri(a, b, float2(b.x + n(rng), b.y + n(rng)));  // sliver at any slope
        tri(float2(a.x, a.y), float2(a.x + 2.0f, a.y + n(rng)), float2(a.x + 1.0f, a.y + 0.05f));  // nearly flat
        tri(float2(a.x, a.y), float2(a.x + n(rng), a.y - 2.0f), float2(a.x + 0.03f, a.y - 1.0f));  // nearly upright
    }
    for (int i = 0; i < 6; ++i) tri(float2(far(rng), u(rng)), float2(far(rng), u(rng)), float2(u(rng), u(rng)));
    // Flat tops and bottoms exactly on pixel centres and between them.
    const float2 c0 = ndcOf(20, 30, W, H), c1 = ndcOf(200, 30, W, H), c2 = ndcOf(110, 150, W, H);
    tri(c0, c1, c2);
    tri(float2(c0.x, c2.y), c2, float2(c1.x, c2.y + 0.3f));
    tri(float2(c0.x + 0.001f, c0.y + 0.0049f), float2(c1.x, c0.y + 0.0049f), float2(c2.x, c0.y + 0.9f));

    MTL::setRasterizer(MTL::Rasterizer::Reference);
    const Result ref = render(gpu, s, W, H);
    MTL::setRasterizer(MTL::Rasterizer::Fast);
    const Result fast = render(gpu, s, W, H);
    size_t covered = 0;
    for (uint32_t i = 0; i < W * H; ++i) {
        ASSERT_EQ(fast.counts[i], ref.counts[i]) << "pixel " << i % W << ", " << i / W;
        covered += fast.counts[i] > 0;
    }
    EXPECT_GT(covered, W * H / 4);
}

// The render stages run with subnormal floats flushed to zero, as the GPU does: a varying of
// 1e-40 arrives as 0, a normal one unchanged, on both raster paths.
TEST(MetalRaster, SubnormalVaryingsReadAsZero) {
    Gpu gpu;
    const uint32_t W = 8, H = 4;
    Scene s;
    s.pos = {float4(-1, 1, 0.5f, 1), float4(3, 1, 0.5f, 1), float4(-1, -3, 0.5f, 1)};  // covers the target
    s.col.assign(3, float4(1e-40f, 0.25f, -1e-40f, 1e-37f));
    for (auto r : {MTL::Rasterizer::Fast, MTL::Rasterizer::Reference}) {
        MTL::setRasterizer(r);
        const Result res = render(gpu, s, W, H);
        for (uint32_t i = 0; i < W * H; ++i) {
            ASSERT_EQ(res.counts[i], 1u);
            EXPECT_EQ(res.color[i].x, 0.0f);
            EXPECT_EQ(res.color[i].y, 0.25f);
            EXPECT_EQ(res.color[i].z, 0.0f);
            EXPECT_EQ(res.color[i].w, 1e-37f);
        }
    }
    MTL::setRasterizer(MTL::Rasterizer::Fast);
}

// ---- band selections ------------------------------------------------------------------------------
// A pass drawn in two parts, the bands touching some rows and the bands clear of them, must write
// exactly the whole draw's pixels, each shaded once; each part leaves the other's rows untouched
// and clears only its own. The mesh's triangles are large against a band and carry perspective,
// so they straddle band borders with interpolated values that depend on where a band starts.

struct BandCase {
    const char* name;
    uint32_t first, end;  // the rows given
    std::optional<MTL::ScissorRect> scissor;
    MTL::Rasterizer raster;
};

class MetalBandSelection : public PicksRasterizer<BandCase> {};

TEST_P(MetalBandSelection, TouchingAndClearOfPartsMakeTheWholeDraw) {
    const BandCase& c = GetParam();
    MTL::setRasterizer(c.raster);
    Gpu gpu;
    const uint32_t W = 61, H = 300;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.06f, 0.06f);
    Scene s = gridScene(
        7, 6, [&](float2 p) { return float2(p.x + jitter(rng), p.y + jitter(rng)); }, true, &rng);
    s.col.resize(s.pos.size());
    for (auto& v : s.col) v = float4(jitter(rng) * 9.0f, jitter(rng) * 7.0f + 0.5f, 0.25f, 1.0f);
    s.scissor = c.scissor;
    const Result whole = render(gpu, s, W, H);
    s.bandFirst = c.first;
    s.bandEnd = c.end;
    s.bands = MTL::BandSelectionTouching;
    const Result touching = render(gpu, s, W, H);
    s.bands = MTL::BandSelectionClearOf;
    const Result clearOf = render(gpu, s, W, H);

    auto rowIs = [&](const Result& r, uint32_t y, auto&& same) {
        for (uint32_t x = 0; x < W; ++x)
            if (!same(r.color[y * W + x], whole.color[y * W + x])) return false;
        return true;
    };
    auto equal = [](const float4& a, const float4& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    auto unwritten = [](const float4& a, const float4&) { return a.x == kUnwritten && a.w == kUnwritten; };
    uint32_t touchedRows = 0;
    for (uint32_t y = 0; y < H; ++y) {
        // Each row written by exactly one part, as the whole draw wrote it, the given rows by the first.
        const bool byTouching = rowIs(touching, y, equal);
        ASSERT_TRUE(byTouching ? rowIs(clearOf, y, unwritten) : rowIs(touching, y, unwritten)) << "row " << y;
        ASSERT_TRUE(byTouching || rowIs(clearOf, y, equal)) << "row " << y;
        if (y >= c.first && y < c.end) {
            ASSERT_TRUE(byTouching) << "row " << y;
        }
        touchedRows += byTouching;
        for (uint32_t x = 0; x < W; ++x)
            ASSERT_EQ(touching.counts[y * W + x] + clearOf.counts[y * W + x], whole.counts[y * W + x]);
    }
    // Widened to whole bands, not to the whole target.
    if (c.first < c.end && c.first < H) {
        EXPECT_GE(touchedRows, std::min(c.end, H) - c.first);
        EXPECT_LT(touchedRows, std::min(c.end, H) - c.first + 2 * 8);
    } else {
        EXPECT_EQ(touchedRows, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetalBandSelection,
    ::testing::Values(BandCase{"InsideOneBand", 101, 102, std::nullopt, MTL::Rasterizer::Fast},
                      BandCase{"AcrossBandBorders", 97, 163, std::nullopt, MTL::Rasterizer::Fast},
                      BandCase{"FromTheTop", 0, 40, std::nullopt, MTL::Rasterizer::Fast},
                      BandCase{"PastTheBottom", 290, 1000, std::nullopt, MTL::Rasterizer::Fast},
                      BandCase{"NoRows", 120, 120, std::nullopt, MTL::Rasterizer::Fast},
                      BandCase{"BelowTheTarget", 400, 500, std::nullopt, MTL::Rasterizer::Fast},
                      // Bands start at the scissor's top row; rows outside it are only cleared.
                      BandCase{"ScissoredBands", 50, 60, MTL::ScissorRect{5, 37, 50, 200}, MTL::Rasterizer::Fast},
                      BandCase{"AboveTheScissor", 10, 45, MTL::ScissorRect{5, 37, 50, 200}, MTL::Rasterizer::Fast},
                      BandCase{"BelowTheScissor", 250, 270, MTL::ScissorRect{5, 37, 50, 200}, MTL::Rasterizer::Fast},
                      BandCase{"Reference", 97, 163, MTL::ScissorRect{5, 37, 50, 200}, MTL::Rasterizer::Reference}),
    [](const ::testing::TestParamInfo<BandCase>& i) { return std::string(i.param.name); });

// ---- fragment functions with a span form --------------------------------------------------------

// The bytes of the attachments after drawing scene s with fragment function `fragment` (buffer
// 0: two counting words, see test_shaders.cpp), each target cleared to 0x5a bytes first.
std::vector<std::vector<uint8_t>> drawBytes(Gpu& gpu, const Scene& s, const std::string& fragment,
                                            const std::vector<MTL::PixelFormat>& formats, uint32_t W, uint32_t H,
                                            const MTL::BufferPtr& counts) {
    std::vector<MTL::TexturePtr> t;
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    for (size_t k = 0; k < formats.size(); ++k) {
        t.push_back(gpu.texture(formats[k], W, H));
        const uint32_t bytes = metal::fmt::bytesPerTexel(uint32_t(formats[k]));
        const std::vector<uint8_t> clear(size_t(W) * H * bytes, 0x5a);
        t[k]->replaceRegion(MTLRegionMake2D(0, 0, W, H), 0, clear.data(), W * bytes);
        pass.colorAttachments()[k].setTexture(t[k]);
        pass.colorAttachments()[k].setLoadAction(MTL::LoadActionLoad);
        pass.colorAttachments()[k].setStoreAction(MTL::StoreActionStore);
    }
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(gpu.pipeline("passVertex", fragment, formats));
    enc->setVertexBuffer(gpu.buffer(s.pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(s.col), 0, 1);
    enc->setFragmentBuffer(counts, 0, 0);
    drawAndWait(gpu, s, *enc, *cb);
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < formats.size(); ++k) {
        const uint32_t bytes = metal::fmt::bytesPerTexel(uint32_t(formats[k]));
        out.emplace_back(size_t(W) * H * bytes);
        t[k]->getBytes(out[k].data(), W * bytes, MTLRegionMake2D(0, 0, W, H), 0);
    }
    return out;
}

// A fragment function with a span form draws its one-pixel twin's picture, byte for byte: widths
// around the chunk of 64 pixels, affine (w = 1) and perspective triangles, colours partly outside
// [0, 1], 8-bit targets (which the one-pixel wrapper writes as it shades) and others (kept and
// converted), one and two attachments, on both raster paths; span functions of one row's run and
// of several rows'. The fast path hands full chunks, and no call gets more; a one-row span function
// gets one row's consecutive run per call, and a several-rows one gets runs of several rows packed.
TEST(MetalRaster, SpanFragmentDrawsItsOnePixelTwinsPicture) {
    using F = MTL::PixelFormat;
    const std::vector<std::vector<F>> targets = {{F::PixelFormatBGRA8Unorm},
                                                 {F::PixelFormatRGBA8Unorm},
                                                 {F::PixelFormatRGBA32Float},
                                                 {F::PixelFormatBGRA8Unorm, F::PixelFormatRGBA8Unorm},
                                                 {F::PixelFormatBGRA8Unorm, F::PixelFormatRGBA32Float}};
    Gpu gpu;
    auto counts = gpu.device->newBufferWithLength(12);
    std::mt19937 rng(17);
    for (const bool perspective : {false, true}) {
        // The whole target in two triangles, then random ones over it.
        Scene s = gridScene(
            2, 2, [](float2 p) { return p; }, false, perspective ? &rng : nullptr);
        addRandomTriangles(s, rng, perspective);
        for (const uint32_t W : {1u, 5u, 63u, 64u, 65u, 131u, 200u})
            for (const auto& formats : targets)
                for (const auto r : {MTL::Rasterizer::Fast, MTL::Rasterizer::Reference})
                    for (const bool rows : {false, true}) {
                        MTL::setRasterizer(r);
                        const uint32_t H = W <= 5 ? 130 : 9;  // narrow targets: row bands of several rows
                        const bool two = formats.size() == 2;
                        std::memset(counts->contents(), 0, 12);
                        const auto want =
                            drawBytes(gpu, s, two ? "mixTwoFragment" : "mixFragment", formats, W, H, counts);
                        const std::string span =
                            std::string(two ? "mixTwo" : "mix") + (rows ? "RowsSpanFragment" : "SpanFragment");
                        const auto got = drawBytes(gpu, s, span, formats, W, H, counts);
                        const auto* n = static_cast<const uint32_t*>(counts->contents());
                        const std::string where = span + ", width " + std::to_string(W) +
                                                  (perspective ? " perspective" : " affine") + ", format " +
                                                  std::to_string(int(formats[0])) +
                                                  (r == MTL::Rasterizer::Fast ? ", fast" : ", reference");
                        for (size_t k = 0; k < formats.size(); ++k)
                            EXPECT_TRUE(got[k] == want[k]) << where << ", colour " << k;
                        EXPECT_EQ(n[1], 0u) << where;  // never more than a chunk, one row's run unless rows
                        // A half of the target has rows of 64 pixels and more from width 128 on. (With
                        // the vector forms off the one-pixel wrapper draws, and the span form is
                        // never called.)
                        const bool spans = cpu::vectorLevel() != cpu::VectorLevel::Off;
                        if (spans && r == MTL::Rasterizer::Fast && W >= 128) {
                            EXPECT_GT(n[0], 0u) << where;
                        }
                        // The short rows of a narrow target are packed into calls.
                        if (spans && r == MTL::Rasterizer::Fast && W <= 5) {
                            EXPECT_EQ(n[2] > 0, rows) << where;
                        }
                    }
    }
    MTL::setRasterizer(MTL::Rasterizer::Fast);
}

// A fragment function with a lanes form draws its one-pixel twin's picture, byte for byte: the
// varyings made as lanes hold the records' values to the bit, non-finite ones included (vertex
// values of NaN and infinity, kept bit for bit by a float target), on affine and perspective
// triangles, widths around the chunk, both raster paths; its calls keep the form's promises.
TEST(MetalRaster, LanesFragmentDrawsItsOnePixelTwinsPicture) {
    using F = MTL::PixelFormat;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    Gpu gpu;
    auto counts = gpu.device->newBufferWithLength(12);
    std::mt19937 rng(29);
    for (const bool perspective : {false, true})
        for (const bool nonFinite : {false, true}) {
            Scene s = gridScene(
                3, 3, [](float2 p) { return p + float2(0.1f, -0.07f); }, false, perspective ? &rng : nullptr);
            addRandomTriangles(s, rng, perspective);
            if (nonFinite) {  // a NaN and an infinity in some vertices' varyings (in the ones read and not)
                s.col[4].x = nan;
                s.col[9].w = inf;
                s.col[12].y = -inf;
                s.col[20].z = nan;
            }
            const std::vector<std::vector<F>> targets =
                nonFinite ? std::vector<std::vector<F>>{{F::PixelFormatRGBA32Float}}
                          : std::vector<std::vector<F>>{{F::PixelFormatBGRA8Unorm}, {F::PixelFormatRGBA32Float}};
            for (const uint32_t W : {1u, 5u, 63u, 64u, 65u, 131u})
                for (const auto& formats : targets)
                    for (const auto r : {MTL::Rasterizer::Fast, MTL::Rasterizer::Reference}) {
                        MTL::setRasterizer(r);
                        const uint32_t H = W <= 5 ? 130 : 9;
                        std::memset(counts->contents(), 0, 12);
                        const auto want = drawBytes(gpu, s, "mixVaryingsFragment", formats, W, H, counts);
                        const auto got = drawBytes(gpu, s, "mixLanesFragment", formats, W, H, counts);
                        const std::string where =
                            "width " + std::to_string(W) + (perspective ? " perspective" : " affine") +
                            (nonFinite ? ", non-finite" : "") + ", format " + std::to_string(int(formats[0])) +
                            (r == MTL::Rasterizer::Fast ? ", fast" : ", reference");
                        EXPECT_TRUE(got[0] == want[0]) << where;
                        EXPECT_EQ(static_cast<const uint32_t*>(counts->contents())[1], 0u) << where;
                    }
        }
    MTL::setRasterizer(MTL::Rasterizer::Fast);
}

TEST(MetalRaster, FragmentPositionIsThePixelCentre) {
    Gpu gpu;
    const uint32_t W = 9, H = 5;
    auto target = gpu.texture(MTL::PixelFormatRGBA32Float, W, H);
    auto cb = gpu.queue->commandBuffer();
    MTL::RenderPassDescriptor pass;
    pass.colorAttachments()[0].setTexture(target);
    auto enc = cb->renderCommandEncoderWithDescriptor(pass);
    enc->setRenderPipelineState(gpu.pipeline("passVertex", "positionFragment", {MTL::PixelFormatRGBA32Float}));
    // w = 2 everywhere, z/w = 0.25.
    std::vector<float4> pos = {{-2, 2, 0.5f, 2}, {-2, -2, 0.5f, 2}, {2, 2, 0.5f, 2}, {2, -2, 0.5f, 2}};
    enc->setVertexBuffer(gpu.buffer(pos), 0, 0);
    enc->setVertexBuffer(gpu.buffer(pos), 0, 1);
    enc->drawPrimitives(MTL::PrimitiveTypeTriangleStrip, 0, 4);
    enc->endEncoding();
    cb->commit();
    const auto px = metal_test::readBack(gpu, target);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            EXPECT_EQ(px[y * W + x].x, x + 0.5f);
            EXPECT_EQ(px[y * W + x].y, y + 0.5f);
            EXPECT_FLOAT_EQ(px[y * W + x].z, 0.25f);
            EXPECT_FLOAT_EQ(px[y * W + x].w, 0.5f);
        }
}

// A thread's draw memory grows for a large draw, stays while the large draw is among the last
// kIdleRounds, then goes back to the footprint of the thread's usual draws (counted by the stand-in
// and, for the frame-sized arrays, by the block accounting); trimKeptMemory gives it all back.
TEST(MetalMemory, DrawMemoryReturnsToItsSteadySizeAfterALargeDraw) {
    Gpu gpu;
    const auto same = [](float2 p) { return p; };
    const Scene usual = gridScene(9, 7, same, false, nullptr);
    const Scene large = gridScene(300, 300, same, false, nullptr);  // 90 000 vertices
    auto draw = [&](const Scene& s, unsigned times) {
        for (unsigned i = 0; i < times; ++i) render(gpu, s, 32, 24);
    };
    // Mapped blocks in use: the free ones the GPU keeps for reuse are left out.
    auto mappedInUse = [] { return platform::liveBlockBytes().mapped - MTL::keptMemory().freeBlockBytes; };
    MTL::trimKeptMemory();
    draw(usual, platform::kIdleRounds);
    const size_t steady = MTL::keptMemory().drawBytes, steadyMapped = mappedInUse();
    EXPECT_GT(steady, 0u);

    draw(large, 1);
    const size_t grown = MTL::keptMemory().drawBytes;
    EXPECT_GT(grown, steady + 2 * platform::kMapFromBytes);
    EXPECT_GT(mappedInUse(), steadyMapped + 2 * platform::kMapFromBytes);
    draw(usual, platform::kIdleRounds - 1);
    EXPECT_EQ(MTL::keptMemory().drawBytes, grown);
    draw(usual, 2);
    EXPECT_EQ(MTL::keptMemory().drawBytes, steady);
    EXPECT_EQ(mappedInUse(), steadyMapped);

    MTL::trimKeptMemory();
    EXPECT_EQ(MTL::keptMemory().drawBytes, 0u);
    EXPECT_EQ(MTL::keptMemory().freeBlockBytes, 0u);
}

// A thread's draw memory and raster scratch are kept without a thread_local destructor, whose
// registration the C library ends the program over when memory is short; asking what a thread
// keeps makes nothing for a thread that has not drawn.
TEST(MetalMemory, DrawMemoryAndRasterScratchRegisterNoThreadDestructor) {
    Gpu gpu;
    const Scene s = gridScene(
        9, 7, [](float2 p) { return p; }, false, nullptr);
    EXPECT_EQ(thread_destructors::registeredBy([&] {
                  EXPECT_EQ(MTL::keptMemory().drawBytes, 0u);
                  render(gpu, s, 32, 24);
                  EXPECT_GT(MTL::keptMemory().drawBytes, 0u);
              }),
              0);
}

}  // namespace
