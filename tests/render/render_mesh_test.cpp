// Mesh generators: counts and worked values of every mesh a pass draws, the index patterns, the
// remap records a vertex samples, wanted/unwanted outputs and degenerate sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "render/PanoMesh.h"
#include "render/PanoUtil.h"

namespace {

// Owns what a generator hands out.
struct Mesh {
    // Vertex positions, four floats per vertex (x, y, z, w) as vx reads them; the t0, t1 and t2
    // arrays hold two floats per vertex, read at 2 * k.
    float* v = nullptr;
    float* t0 = nullptr;
    float* t1 = nullptr;
    float* t2 = nullptr;
    uint32_t* idx = nullptr;
    // These start values fail the checks: a generator that never writes a count leaves -1, and one
    // that never reports leaves 99, so neither can match an expected count or a result of 0.
    int nv = -1, ni = -1, result = 99;
    // Each buffer is released with std::free, so the generators' outputs are taken as heap blocks
    // the caller owns. Outputs left null because they were unwanted need no care, since
    // std::free(nullptr) does nothing.
    ~Mesh() {
        std::free(v);
        std::free(t0);
        std::free(t1);
        std::free(t2);
        std::free(idx);
    }
    // Component c of vertex k. c = 3 is the w that every counted mesh must set to 1.
    float vx(int k, int c) const { return v[4 * k + c]; }
};

// Full-size sizes with a step of 16 give a 240 x 120 cell grid: 3840 / 16 = 240 columns and 1920 /
// 16 = 120 rows. Hence the 241 x 121 = 29161 vertices expected of the remap rectangles.
PanoContext shippedContext() {
    PanoContext c;
    c.mesh_width = 3840;
    c.mesh_height = 1920;
    c.fisheye_width = 3840;
    c.fisheye_height = 3840;
    c.downsample_step = 16;
    return c;
}

// Records that name their own grid position: x = column x 100, y = row x 100 (lens 1 shifted by
// one column so the two tables are told apart).
std::vector<csv_data> positionRemap(const PanoContext& c, int columnShift) {
    // One record per full-resolution remap pixel, row-major, so record (row, col) sits at row *
    // 3840 + col. A vertex sampling column 16 * j finds x = 1600 * j in lens 0's table and 1600 *
    // j + 100 in lens 1's.
    std::vector<csv_data> r(static_cast<size_t>(c.mesh_width) * c.mesh_height);
    for (int row = 0; row < c.mesh_height; ++row)
        for (int col = 0; col < c.mesh_width; ++col)
            r[static_cast<size_t>(row) * c.mesh_width + col] = {static_cast<uint32_t>((col + columnShift) * 100),
                                                                static_cast<uint32_t>(row * 100)};
    return r;
}

void expectIndicesInRange(const Mesh& m) {
    // ASSERT in a void helper returns from the helper only. The first bad index ends the scan,
    // while the calling test carries on.
    for (int i = 0; i < m.ni; ++i) ASSERT_LT(m.idx[i], static_cast<uint32_t>(m.nv)) << i;
}

}  // namespace

// One generator call per case: build fills a Mesh, and the expected counts follow from the grid
// shape, as worked out at the instantiation.
struct CountCase {
    const char* name;
    std::function<void(Mesh&)> build;
    int vertices, indices;
};

class MeshCounts : public ::testing::TestWithParam<CountCase> {};

// The counts are compared first. The buffers are checked for null before the indices and w
// components are read through them.
TEST_P(MeshCounts, VertexAndIndexCounts) {
    Mesh m;
    GetParam().build(m);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.nv, GetParam().vertices);
    EXPECT_EQ(m.ni, GetParam().indices);
    ASSERT_NE(m.v, nullptr);
    ASSERT_NE(m.idx, nullptr);
    expectIndicesInRange(m);
    for (int k = 0; k < m.nv; ++k) ASSERT_EQ(m.vx(k, 3), 1.0f);
}

// Strip meshes take 2 * C indices per row pair plus 2 joining indices between pairs: 2 * 241 * 120
// + 2 * 119 = 58078 for the remap rectangles, and 2 * 240 * 119 + 2 * 118 = 57356 for the 240 x
// 120 grids. Triangle lists take 6 per cell: 6 * 239 * 119 = 170646, 6 * 200 * 100 = 120000 on 101
// rings of 201, and 6 * 200 * 101 = 121200 on 102 rings of 201.
INSTANTIATE_TEST_SUITE_P(
    Passes, MeshCounts,
    ::testing::Values(
        CountCase{"downSampleRect",
                  [](Mesh& m) {
                      // Null remap tables: the counts here do not depend on remap content.
                      const PanoContext c = shippedContext();
                      m.result = initDownSampleRectWithCSV(c, nullptr, nullptr, &m.v, &m.t0, &m.t1, &m.t2, &m.idx,
                                                           &m.nv, &m.ni);
                  },
                  29161, 58078},
        CountCase{"downSampleHemiRect",
                  [](Mesh& m) {
                      const PanoContext c = shippedContext();
                      m.result = initDownSampleHemiRectWithCSV(c, nullptr, nullptr, &m.v, &m.t0, &m.t1, &m.t2, &m.idx,
                                                               &m.nv, &m.ni);
                  },
                  29161, 58078},
        CountCase{"rectCpuGrid", [](Mesh& m) { m.result = initRectWithCpuGrid(240, 120, &m.v, &m.idx, &m.nv, &m.ni); },
                  28800, 57356},
        CountCase{"cylinderCpuGrid",
                  [](Mesh& m) {
                      // Null t0 and t1 ask for tex02 alone. The counts match the plain CPU
                      // rectangle's.
                      m.result = initCylinderWithCpuGrid(240, 120, &m.v, nullptr, nullptr, &m.t2, &m.idx, &m.nv, &m.ni);
                  },
                  28800, 57356},
        CountCase{"cylinderRotate",
                  [](Mesh& m) {
                      m.result = initCylinderRotate(240, 120, &m.v, &m.t0, nullptr, nullptr, &m.idx, &m.nv, &m.ni);
                  },
                  28800, 57356},
        CountCase{"hemiSphereCpuGrid",
                  [](Mesh& m) { m.result = initHemiSphereWithCpuGrid(240, 120, &m.v, &m.t2, &m.idx, &m.nv, &m.ni); },
                  28800, 170646},
        CountCase{"sphereCpuGrid",
                  [](Mesh& m) { m.result = initSphereWithCpuGrid(240, 120, 1.0f, &m.v, &m.t2, &m.idx, &m.nv, &m.ni); },
                  28800, 170646},
        CountCase{
            "panoTextureSphere",
            [](Mesh& m) { m.result = initPanoTextureSphere(200, 1.0f, 360.0f, 0, &m.v, &m.t0, &m.idx, &m.nv, &m.ni); },
            20301, 120000},
        CountCase{"hemisphere", [](Mesh& m) { m.result = initHemisphere(200, &m.v, &m.t0, &m.idx, &m.nv, &m.ni); },
                  20502, 121200},
        CountCase{"sphere",
                  [](Mesh& m) { m.result = initSphere(200, 2.0f, 360.0f, &m.v, &m.t0, &m.idx, &m.nv, &m.ni); }, 20502,
                  121200},
        CountCase{"sphereWithCSV",
                  [](Mesh& m) {
                      const PanoContext c = shippedContext();
                      m.result = initSphereWithCSV(c, nullptr, nullptr, 1.0f, 360.0f, &m.v, &m.t0, &m.t1, &m.t2, &m.idx,
                                                   &m.nv, &m.ni);
                  },
                  241 * 121, 6 * 119 * 241}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(MeshGenerators, RemapRectangleSamplesTheRemapGrid) {
    const PanoContext c = shippedContext();
    const std::vector<csv_data> r0 = positionRemap(c, 0), r1 = positionRemap(c, 1);
    Mesh m;
    ASSERT_EQ(initDownSampleRectWithCSV(c, r0.data(), r1.data(), &m.v, &m.t0, &m.t1, &m.t2, &m.idx, &m.nv, &m.ni), 0);
    // C is vertices per row (W + 1 = 241); H and W are the cell rows and columns. A texture
    // coordinate times 3839 gives back the remap column or row it sampled.
    const int C = 241, H = 120, W = 240;
    auto col = [&](const float* t, int k) { return std::lround(t[2 * k] * 3839.0); };
    auto row = [&](const float* t, int k) { return std::lround(t[2 * k + 1] * 3839.0); };
    for (int j = 0; j <= W; ++j) {
        // top is vertex (row H, column j), the last vertex row, drawn at y = +1; bottom is the
        // same column on row 0.
        const int top = H * C + j, bottom = j;
        EXPECT_FLOAT_EQ(m.vx(top, 1), 1.0f);
        EXPECT_EQ(row(m.t0, top), 0) << j;        // the top edge samples remap row 0
        EXPECT_EQ(row(m.t0, bottom), 1919) << j;  // the bottom edge remap row 1919
        // Column j samples remap column 16 * j. The exception is the last column, where 16 * 240 =
        // 3840 would pass the edge and the vertex lands on column 3839 instead.
        EXPECT_EQ(col(m.t0, bottom), j == W ? 3839 : 16 * j);
        // The +1 is positionRemap's column shift for lens 1. It shows that t1 reads the same
        // record from the second table.
        EXPECT_EQ(col(m.t1, bottom), (j == W ? 3839 : 16 * j) + 1);  // same record of the other table
    }
    // Column 7 of row i samples remap row 1919 - 16 * i: i = 1 gives 1903, and i = 119 gives 15.
    for (int i = 0; i < H; ++i) EXPECT_EQ(row(m.t0, i * C + 7), 1919 - 16 * i);
    // Vertex 0 is the bottom-left corner; tex02 counts rows upwards from v = 1.
    EXPECT_FLOAT_EQ(m.vx(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(m.vx(0, 1), -1.0f);
    EXPECT_FLOAT_EQ(m.t2[0], 0.0f);
    EXPECT_FLOAT_EQ(m.t2[1], 1.0f);
    EXPECT_FLOAT_EQ(m.t2[2 * (H * C + W)], 1.0f);
    EXPECT_FLOAT_EQ(m.t2[2 * (H * C + W) + 1], 0.0f);
    // Row strip: the first row pair, then the two joining indices of row 1.
    EXPECT_EQ(m.idx[0], 0u);
    EXPECT_EQ(m.idx[1], static_cast<uint32_t>(C));
    EXPECT_EQ(m.idx[2], 1u);
    // 2C - 1 = 481 is row 1's last vertex, repeated, and C = 241 is its first. This pair joins the
    // first strip to the next.
    EXPECT_EQ(m.idx[2 * C], static_cast<uint32_t>(2 * C - 1));
    EXPECT_EQ(m.idx[2 * C + 1], static_cast<uint32_t>(C));
    // The strip ends on the last vertex, the top-right corner.
    EXPECT_EQ(m.idx[m.ni - 1], static_cast<uint32_t>(m.nv - 1));
}

TEST(MeshGenerators, HemiRemapRectangleMirrorsAndDoublesTheVerticalScale) {
    const PanoContext c = shippedContext();
    const std::vector<csv_data> r0 = positionRemap(c, 0);
    Mesh m;
    ASSERT_EQ(initDownSampleHemiRectWithCSV(c, r0.data(), r0.data(), &m.v, &m.t0, &m.t1, nullptr, &m.idx, &m.nv, &m.ni),
              0);
    const int k = 5 * 241 + 9;  // row i = 5 (remap row 1839), column j = 9 (remap column 144)
    // u is mirrored: 1 - 144 / 3839 ≈ 0.9625.
    EXPECT_NEAR(m.t0[2 * k], 1.0 - 144.0 / 3839.0, 1e-6);
    // v is mirrored and doubled: 1 - 2 * 1839 / 3839 ≈ 0.0419. Remap rows 0 to 1919 therefore span
    // v from 1 down to near 0.
    EXPECT_NEAR(m.t0[2 * k + 1], 1.0 - 2.0 * 1839.0 / 3839.0, 1e-6);
    // A null tex02 request leaves the output pointer null.
    EXPECT_EQ(m.t2, nullptr);
}

TEST(MeshGenerators, CpuGridsAndRotationRectangle) {
    Mesh rect;
    // The CPU rectangle runs from (-1, 1) at the first vertex to (1, -1) at the last, with rows
    // ordered top to bottom.
    ASSERT_EQ(initRectWithCpuGrid(240, 120, &rect.v, &rect.idx, &rect.nv, &rect.ni), 0);
    EXPECT_FLOAT_EQ(rect.vx(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(rect.vx(0, 1), 1.0f);  // row 0 at the top
    EXPECT_FLOAT_EQ(rect.vx(rect.nv - 1, 0), 1.0f);
    EXPECT_FLOAT_EQ(rect.vx(rect.nv - 1, 1), -1.0f);

    Mesh cyl;
    ASSERT_EQ(initCylinderWithCpuGrid(240, 120, &cyl.v, nullptr, nullptr, &cyl.t2, &cyl.idx, &cyl.nv, &cyl.ni), 0);
    EXPECT_FLOAT_EQ(cyl.t2[2 * 239 + 1], 0.0f);  // v = 0 on the top row
    EXPECT_FLOAT_EQ(cyl.t2[2 * (119 * 240) + 1], 1.0f);
    // Index 239 ends row 0, since this grid has 240 vertices a row and no extra seam column; its u
    // is 1.
    EXPECT_FLOAT_EQ(cyl.t2[2 * 239], 1.0f);

    Mesh rot;
    ASSERT_EQ(initCylinderRotate(240, 120, &rot.v, &rot.t0, nullptr, nullptr, &rot.idx, &rot.nv, &rot.ni), 0);
    EXPECT_FLOAT_EQ(rot.vx(0, 0), -1.0f);
    EXPECT_FLOAT_EQ(rot.vx(0, 1), -1.0f);  // row 0 at the bottom
    // tex00 grows from (0, 0) at the first vertex to (1, 1) at the last, matching the positions'
    // bottom-up order.
    EXPECT_FLOAT_EQ(rot.t0[0], 0.0f);
    EXPECT_FLOAT_EQ(rot.t0[1], 0.0f);
    EXPECT_FLOAT_EQ(rot.t0[2 * (rot.nv - 1)], 1.0f);
    EXPECT_FLOAT_EQ(rot.t0[2 * (rot.nv - 1) + 1], 1.0f);
}

TEST(MeshGenerators, Spheres) {
    Mesh hemi;
    ASSERT_EQ(initHemiSphereWithCpuGrid(240, 120, &hemi.v, &hemi.t2, &hemi.idx, &hemi.nv, &hemi.ni), 0);
    // Vertex 0 is the pole (0, 0, 1). All 240 vertices of row 119 collapse onto the opposite pole
    // (0, 0, -1).
    EXPECT_NEAR(hemi.vx(0, 0), 0.0f, 1e-6);
    EXPECT_NEAR(hemi.vx(0, 1), 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(hemi.vx(0, 2), 1.0f);
    for (int j = 0; j < 240; ++j) {
        const int k = 119 * 240 + j;
        EXPECT_NEAR(hemi.vx(k, 0), 0.0f, 1e-6);
        EXPECT_NEAR(hemi.vx(k, 1), 0.0f, 1e-6);
        EXPECT_FLOAT_EQ(hemi.vx(k, 2), -1.0f);
    }
    // The last column repeats the first (phi + 2 pi).
    EXPECT_NEAR(hemi.vx(60 * 240 + 239, 0), hemi.vx(60 * 240, 0), 1e-5);
    EXPECT_NEAR(hemi.vx(60 * 240 + 239, 1), hemi.vx(60 * 240, 1), 1e-5);

    Mesh pano;
    ASSERT_EQ(initPanoTextureSphere(200, 1.0f, 360.0f, 0, &pano.v, &pano.t0, &pano.idx, &pano.nv, &pano.ni), 0);
    for (int j = 0; j <= 200; ++j) {
        // Ring 0 is the pole (0, 0, -1) repeated 201 times, each copy with v = 1.
        EXPECT_NEAR(pano.vx(j, 0), 0.0f, 1e-6);
        EXPECT_NEAR(pano.vx(j, 1), 0.0f, 1e-6);
        EXPECT_FLOAT_EQ(pano.vx(j, 2), -1.0f);
        EXPECT_FLOAT_EQ(pano.t0[2 * j + 1], 1.0f);
    }
    // Longitude starts at the (0, 1, 0) meridian without an offset: on the equator ring (50),
    // column 0 (u = 0) lies at +y and column 50 (a quarter turn) at +x.
    for (const auto& [col, x, y] : {std::tuple{0, 0.0f, 1.0f}, {50, 1.0f, 0.0f}, {100, 0.0f, -1.0f}}) {
        EXPECT_NEAR(pano.vx(50 * 201 + col, 0), x, 1e-6) << col;
        EXPECT_NEAR(pano.vx(50 * 201 + col, 1), y, 1e-6) << col;
        EXPECT_NEAR(pano.vx(50 * 201 + col, 2), 0.0f, 1e-6) << col;
    }
    Mesh halfPano;  // 180 degrees: only the first half of the rings is indexed, the count stays
    ASSERT_EQ(initPanoTextureSphere(200, 1.0f, 180.0f, 0, &halfPano.v, &halfPano.t0, &halfPano.idx, &halfPano.nv,
                                    &halfPano.ni),
              0);
    EXPECT_EQ(halfPano.ni, 120000);
    // Index 6 * 200 * 50 = 60000 is the first entry past ring 49's triangles. It reads 0 while the
    // entry at ring 49 does not, so the index count of 120000 includes an unfilled tail.
    EXPECT_NE(halfPano.idx[6 * 200 * 49], 0u);
    EXPECT_EQ(halfPano.idx[6 * 200 * 50], 0u);

    Mesh fish;
    ASSERT_EQ(initHemisphere(200, &fish.v, &fish.t0, &fish.idx, &fish.nv, &fish.ni), 0);
    for (int j = 0; j <= 200; j += 20) {
        // Rings 50 and 51 both lie on z = 0 at the same x, so the equator is doubled. Ring 50
        // samples the right half of the lens image and ring 51 the left.
        const int a = 50 * 201 + j, b = 51 * 201 + j;
        EXPECT_NEAR(fish.vx(a, 2), 0.0f, 1e-5);
        EXPECT_NEAR(fish.vx(b, 2), 0.0f, 1e-5);
        EXPECT_NEAR(fish.vx(a, 0), fish.vx(b, 0), 1e-6);
        EXPECT_GT(fish.t0[2 * a], 0.5f);  // ring 50: the right half, ring 51: the left half
        EXPECT_LT(fish.t0[2 * b], 0.5f);
    }
    // The lens centre (pole) lands at the centre of the lens's half.
    EXPECT_NEAR(fish.t0[0], 0.75f, 1e-6);
    // v is 0 at the pole.
    EXPECT_NEAR(fish.t0[1], 0.0f, 1e-6);
}

TEST(MeshGenerators, UnwantedOutputsAreNotAllocated) {
    const PanoContext c = shippedContext();
    int nv = 0, ni = 0;
    // With every output pointer null, the counts are still written: 29161 and 58078, as in
    // MeshCounts.
    EXPECT_EQ(initDownSampleRectWithCSV(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nv, &ni), 0);
    EXPECT_EQ(nv, 29161);
    EXPECT_EQ(ni, 58078);
    // initHemisphere accepts null even for the count pointers.
    EXPECT_EQ(initHemisphere(200, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    Mesh m;
    EXPECT_EQ(initSphereWithCSV(c, nullptr, nullptr, 1.0f, 360.0f, &m.v, &m.t0, nullptr, &m.t2, &m.idx, &m.nv, &m.ni),
              0);
    ASSERT_NE(m.t0, nullptr);
    for (int k = 0; k < m.nv; ++k) ASSERT_EQ(m.t0[2 * k], 0.0f);  // coordinates only with both lenses wanted
}

TEST(MeshGenerators, DegenerateSizesBuildNothing) {
    // Regression: a one-column grid divided by W - 1 = 0; a zero step divided by zero.
    Mesh a;
    // A one-column grid returns -1, sets both counts to 0 and allocates nothing.
    EXPECT_EQ(initRectWithCpuGrid(1, 120, &a.v, &a.idx, &a.nv, &a.ni), -1);
    EXPECT_EQ(a.nv, 0);
    EXPECT_EQ(a.ni, 0);
    EXPECT_EQ(a.v, nullptr);
    Mesh b;
    EXPECT_EQ(initHemiSphereWithCpuGrid(240, 1, &b.v, &b.t2, &b.idx, &b.nv, &b.ni), -1);
    EXPECT_EQ(b.v, nullptr);
    PanoContext c = shippedContext();
    // Only the step differs from the shipped context, so the -1 below comes from it alone.
    c.downsample_step = 0;
    Mesh d;
    EXPECT_EQ(initDownSampleRectWithCSV(c, nullptr, nullptr, &d.v, nullptr, nullptr, nullptr, &d.idx, &d.nv, &d.ni),
              -1);
    EXPECT_EQ(d.nv, 0);
}

TEST(MeshGenerators, GeneratorsOutsideThePasses) {
    const PanoContext c = shippedContext();
    const std::vector<csv_data> r0 = positionRemap(c, 0);
    Mesh csv2;
    ASSERT_EQ(initSphereWithCSV2(c, r0.data(), r0.data(), 1.0f, 360.0f, &csv2.v, &csv2.t0, &csv2.t1, &csv2.t2,
                                 &csv2.idx, &csv2.nv, &csv2.ni),
              0);
    // 240 * 121 vertices and 6 * 119 * 239 indices: this variant has no 241st column, unlike
    // initSphereWithCSV's 241 * 121.
    EXPECT_EQ(csv2.nv, 240 * 121);
    EXPECT_EQ(csv2.ni, 6 * 119 * 239);
    expectIndicesInRange(csv2);

    Mesh rect;
    ASSERT_EQ(
        initRectWithCSV(c, r0.data(), r0.data(), &rect.v, &rect.t0, &rect.t1, &rect.t2, &rect.idx, &rect.nv, &rect.ni),
        0);
    EXPECT_EQ(rect.nv, 240 * 120);
    EXPECT_EQ(std::lround(rect.t0[1] * 3839.0), 1919);  // row 0 at the bottom samples the last remap row
    EXPECT_FLOAT_EQ(rect.vx(0, 1), -1.0f);

    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Mesh cyl;
    ASSERT_EQ(initCylinderWithCSV(c, r0.data(), r0.data(), identity, &cyl.v, &cyl.t0, &cyl.t1, &cyl.t2, &cyl.idx,
                                  &cyl.nv, &cyl.ni),
              0);
    EXPECT_EQ(cyl.nv, 240 * 120);
    // The cylinder keeps the 240 x 120 vertex layout, and every index must stay below 28800.
    expectIndicesInRange(cyl);
    // The identity turns the grid by the longitude offset of pi / 9 only (1/18 of the width).
    const int k = 60 * 240 + 100;
    // k is row 60, column 100: 100 / 239 + 1 / 18 ≈ 0.4184 + 0.0556 = 0.4740.
    EXPECT_NEAR(cyl.t2[2 * k], 100.0 / 239.0 + 1.0 / 18.0, 1e-4);

    Mesh pano;
    ASSERT_EQ(initPanoTextureSphereForCylinder(200, 1.0f, 360.0f, &pano.v, &pano.t0, &pano.idx, &pano.nv, &pano.ni), 0);
    // Same 201 x 101 vertex layout as initPanoTextureSphere.
    EXPECT_EQ(pano.nv, 20301);
    EXPECT_NEAR(pano.vx(0, 1), 1.0f, 1e-6);  // ring 0 on +y
    EXPECT_NEAR(pano.vx(50 * 201, 0), std::sin(0.3490658503988659), 1e-5);

    // The grid variants: coordinates copied (GridData sphere rows reversed, csv rows from the last).
    std::vector<GridData> g(4 * 3);
    std::vector<csv_data> gi(4 * 3);
    // Record i of g holds (i, -i), so a copied coordinate names its record. gi's x = 32000 * i
    // spreads the twelve records over 384000 = 3840 * 100.
    for (int i = 0; i < 12; ++i) {
        g[i] = {static_cast<float>(i), static_cast<float>(-i)};
        gi[i] = {static_cast<uint32_t>(i * 384000 / 12), 0};
    }
    Mesh sg;
    ASSERT_EQ(initSphereWithGrid(4, 3, 1.0f, g.data(), g.data(), &sg.v, &sg.t0, &sg.t1, &sg.idx, &sg.nv, &sg.ni), 0);
    // 6 indices per cell over (4 - 1) x (3 - 1) cells gives 36.
    EXPECT_EQ(sg.ni, 6 * 3 * 2);
    EXPECT_EQ(sg.t0[0], 3.0f);  // row 0, column 0 <- record (0, 3)
    Mesh si;
    ASSERT_EQ(initSphereWithGridInt(4, 3, 1.0f, gi.data(), gi.data(), &si.v, &si.t0, &si.t1, &si.idx, &si.nv, &si.ni),
              0);
    // Record 8 holds x = 256000. Divided by 3840 and by 100 that gives 0.667, so the int variant
    // scales x by 1 / 384000.
    EXPECT_NEAR(si.t0[0], 8.0 * 384000 / 12 / 3840 / 100, 1e-6);  // row 0 <- record row 2
    Mesh rg;
    ASSERT_EQ(initRectWithGrid(4, 3, g.data(), g.data(), &rg.v, &rg.t0, &rg.t1, &rg.idx, &rg.nv, &rg.ni), 0);
    // The rectangle copies record 5 as it stands, giving v = -5. Its rows are not reversed.
    EXPECT_EQ(rg.t1[2 * 5 + 1], -5.0f);
    Mesh rgi;
    ASSERT_EQ(initRectWithGridInt(4, 3, gi.data(), gi.data(), &rgi.v, &rgi.t0, nullptr, &rgi.idx, &rgi.nv, &rgi.ni), 0);
    // A 4 x 3 grid has 12 vertices, one per record.
    EXPECT_EQ(rgi.nv, 12);
    Mesh cg;
    ASSERT_EQ(initCylinderWithGrid(4, 3, g.data(), g.data(), &cg.v, &cg.t0, &cg.t1, &cg.t2, &cg.idx, &cg.nv, &cg.ni),
              0);
    EXPECT_FLOAT_EQ(cg.t2[2 * 11 + 1], 0.0f);  // (u, 1 - v) on the last row
    // A missing source array builds nothing.
    Mesh none;
    // Each call returns -1 when one of its source tables is null. none can be reused across the
    // calls because nothing is allocated.
    EXPECT_EQ(
        initSphereWithGrid(4, 3, 1.0f, nullptr, g.data(), &none.v, &none.t0, &none.t1, &none.idx, &none.nv, &none.ni),
        -1);
    EXPECT_EQ(initSphereWithGridInt(4, 3, 1.0f, gi.data(), nullptr, &none.v, &none.t0, &none.t1, &none.idx, &none.nv,
                                    &none.ni),
              -1);
    EXPECT_EQ(initRectWithGrid(4, 3, nullptr, nullptr, &none.v, &none.t0, &none.t1, &none.idx, &none.nv, &none.ni), -1);
    EXPECT_EQ(initRectWithGridInt(4, 3, nullptr, gi.data(), &none.v, &none.t0, &none.t1, &none.idx, &none.nv, &none.ni),
              -1);
    EXPECT_EQ(initCylinderWithGrid(4, 3, g.data(), nullptr, &none.v, &none.t0, &none.t1, &none.t2, &none.idx, &none.nv,
                                   &none.ni),
              -1);
    // After all five refusals, none.v is still null.
    EXPECT_EQ(none.v, nullptr);
}
