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
int initCylinderRotate(int W, int H, float** vertices, float** tex00, float** tex01, float** tex02,
                       uint32_t** indices, int* verticesNum, int* indicesNum);
// Unit sphere of W x H vertices (pole +z at row 0), tex02 = (j / (W - 1), 1 - i / (H - 1)).
// Grid list indices.
int initHemiSphereWithCpuGrid(int W, int H, float** vertices, float** tex02, uint32_t** indices, int* verticesNum,
                              int* indicesNum);
int initSphereWithCpuGrid(int W, int H, float R, float** vertices, float** tex02, uint32_t** indices,
                          int* verticesNum, int* indicesNum);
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
