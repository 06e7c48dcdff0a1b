// Mesh generators of the render passes: each pass draws one fixed mesh, built once when the pass
// is created by one of these free functions; per-frame variation comes in through other buffers.
//
// A generator allocates (calloc, zero-filled) and fills CPU arrays and hands them to the caller,
// who frees them with free(): vertices (4 floats x, y, z, w = 1), up to three texture-coordinate
// arrays (2 floats each) and 32-bit indices, with the vertex and index counts. A null output
// address means "not wanted": that array is neither allocated nor written. Angular steps are
// double quotients rounded to float; the rest is float arithmetic unless a function says otherwise.
//
// Index patterns (vertex of row r, column c is r * C + c):
//   row strip (triangle strip): per row pair, joined by two degenerate indices; 2(R-1)(C+1) - 2;
//   ring list (triangles):      (a, b, b + 1), (a, b + 1, a + 1) with a = r C + c, b = a + C;
//   grid list (triangles):      (a, b, a + 1), (a + 1, b, b + 1).
//
// Every generator returns 0, or -1 (with nothing allocated and zero counts) for sizes it cannot
// build a mesh from (fewer than two rows or columns, a downsample step of 0). A missing remap
// array leaves that lens's texture coordinates at zero.
#pragma once

#include <cstdint>

#include "PanoContext.h"

struct csv_data;

// The remap rectangle of the 360-degree road: (mesh_width / s + 1) x (mesh_height / s + 1)
// vertices over [-1, 1]^2, row 0 at the bottom (y = -1, remap row mesh_height - 1), tex00/tex01
// from the two remap tables, tex02 = (j / W, 1 - i / H). Row strip indices.
int initDownSampleRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                              float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                              int* verticesNum, int* indicesNum);
// The same with mirrored fisheye coordinates at twice the vertical scale:
// (1 - x / (fw - 1) / 100, 1 - 2 y / (fh - 1) / 100).
int initDownSampleHemiRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                                  float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                                  int* verticesNum, int* indicesNum);
// W x H grid over [-1, 1]^2, row 0 at the top. Row strip indices.
int initRectWithCpuGrid(int W, int H, float** vertices, uint32_t** indices, int* verticesNum, int* indicesNum);
// initRectWithCpuGrid plus tex02 = (j / (W - 1), i / (H - 1)); tex00/tex01 are left untouched.
int initCylinderWithCpuGrid(int W, int H, float** vertices, float** tex00, float** tex01, float** tex02,
                            uint32_t** indices, int* verticesNum, int* indicesNum);
// W x H grid, row 0 at the bottom, tex00 = (j / (W - 1), i / (H - 1)); tex01/tex02 untouched.
int initCylinderRotate(int W, int H, float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                       int* verticesNum, int* indicesNum);
// Unit sphere of W x H vertices (pole +z at row 0), tex02 = (j / (W - 1), 1 - i / (H - 1)).
// Grid list indices.
int initHemiSphereWithCpuGrid(int W, int H, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                              int* indicesNum);
int initSphereWithCpuGrid(int W, int H, float R, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                          int* indicesNum);
// Sphere showing an equirectangular texture: (N / 2 + 1) x (N + 1) vertices, ring 0 at -z (F != 1)
// with v = 1; ring list over the rows below (N / 2) x D / 360; the index count is 6 N (N / 2).
int initPanoTextureSphere(int N, float R, float D, int F, float** vertices, float** tex00, uint32_t** indices,
                          int* verticesNum, int* indicesNum);
// Radius-2 sphere with ideal equidistant fisheye coordinates (K = 1.0843333), the equator ring
// built twice; (N / 2 + 2) x (N + 1) vertices, 6 N (N / 2 + 1) indices.
int initHemisphere(int N, float** vertices, float** tex00, uint32_t** indices, int* verticesNum, int* indicesNum);
int initSphere(int N, float R, float D, float** vertices, float** tex00, uint32_t** indices, int* verticesNum,
               int* indicesNum);
// Sphere of remap-table coordinates (no pipeline of this system draws it).
int initSphereWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float R, float D,
                      float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                      int* verticesNum, int* indicesNum);

// ---- generators that no pass of this system uses -------------------------------------------------

// Two 32-bit values of a per-vertex texture coordinate, copied unchanged.
struct GridData {
    float u;
    float v;
};
static_assert(sizeof(GridData) == 8);

// initSphereWithCSV with a longitude step of 2 pi / (W' - 1) and W' vertices per row.
int initSphereWithCSV2(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float R, float D,
                       float** vertices, float** tex00, float** tex01, float** tex02, uint32_t** indices,
                       int* verticesNum, int* indicesNum);
// ceil(mesh_width / s) x ceil(mesh_height / s) rectangle, row 0 at the bottom, remap coordinates.
int initRectWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01, float** vertices,
                    float** tex00, float** tex01, float** tex02, uint32_t** indices, int* verticesNum, int* indicesNum);
// Rectangle whose vertices take their remap records through a 3 x 3 rotation (nine floats,
// column-major): each grid direction is rotated and turned back into longitude (offset by pi / 9)
// and latitude; tex02 is the rotated grid coordinate.
int initCylinderWithCSV(const PanoContext& ctx, const csv_data* remap00, const csv_data* remap01,
                        const float rotation[9], float** vertices, float** tex00, float** tex01, float** tex02,
                        uint32_t** indices, int* verticesNum, int* indicesNum);
// initPanoTextureSphere with the F = 1 geometry and the longitude offset +pi / 9.
int initPanoTextureSphereForCylinder(int N, float R, float D, float** vertices, float** tex00, uint32_t** indices,
                                     int* verticesNum, int* indicesNum);
// The stabilization sphere (R sin t cos p, R sin t sin p, R cos t) with tex00/tex01 from the two
// arrays: GridData rows in reverse column order, or csv_data records / 3840 / 100 with the record
// rows taken from the last upward. -1 when either array is null.
int initSphereWithGrid(int W, int H, float R, const GridData* grid00, const GridData* grid01, float** vertices,
                       float** tex00, float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum);
int initSphereWithGridInt(int W, int H, float R, const csv_data* grid00, const csv_data* grid01, float** vertices,
                          float** tex00, float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum);
// W x H rectangle (row 0 at the top) with tex00/tex01 copied from the arrays (csv_data / 3840 /
// 100 for the Int variant); initCylinderWithGrid adds tex02 = (u, 1 - v) of the grid. -1 when
// either array is null.
int initRectWithGrid(int W, int H, const GridData* grid00, const GridData* grid01, float** vertices, float** tex00,
                     float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum);
int initRectWithGridInt(int W, int H, const csv_data* grid00, const csv_data* grid01, float** vertices, float** tex00,
                        float** tex01, uint32_t** indices, int* verticesNum, int* indicesNum);
int initCylinderWithGrid(int W, int H, const GridData* grid00, const GridData* grid01, float** vertices, float** tex00,
                         float** tex01, float** tex02, uint32_t** indices, int* verticesNum, int* indicesNum);
