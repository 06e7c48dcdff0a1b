// Grid mesh: vertex (row i, column j) sits at clip position (2 (s - 0.5), 2 (t - 0.5), 0, 1) with
// texture coordinate (s, t) = (j / (cols - 1), i / (rows - 1)): row 0 at the bottom (y = -1),
// column 0 at the left. The index list is one triangle strip: one strip of 2 x cols indices per
// pair of rows, joined by two repeated indices that make degenerate triangles only and keep the
// winding parity.
#include "Cylinder.h"

#include <cstdlib>

int initCylinder(int cols, int rows, float** vertices, float** texCoords, uint32_t** indices, int* numVertices_out) {
    if (vertices) *vertices = nullptr;
    if (texCoords) *texCoords = nullptr;
    if (indices) *indices = nullptr;
    if (cols < 2 || rows < 2) {
        if (numVertices_out) *numVertices_out = 0;
        return 0;
    }
    const int numVertices = cols * rows;
    const int numIndices = ((rows - 1) * cols + rows) * 2 - 4;

    float* v = vertices ? static_cast<float*>(std::malloc(sizeof(float) * 4 * numVertices)) : nullptr;
    float* t = texCoords ? static_cast<float*>(std::malloc(sizeof(float) * 2 * numVertices)) : nullptr;
    if (vertices) *vertices = v;
    if (texCoords) *texCoords = t;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int k = i * cols + j;
            const float s = static_cast<float>(j) / static_cast<float>(cols - 1);
            const float tt = static_cast<float>(i) / static_cast<float>(rows - 1);
            if (v) {
                v[k * 4 + 0] = static_cast<float>(2.0 * (s - 0.5));
                v[k * 4 + 1] = static_cast<float>(2.0 * (tt - 0.5));
                v[k * 4 + 2] = 0.0f;
                v[k * 4 + 3] = 1.0f;
            }
            if (t) {
                t[k * 2 + 0] = s;
                t[k * 2 + 1] = tt;
            }
        }
    }
    if (indices) {
        uint32_t* ix = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * numIndices));
        *indices = ix;
        if (ix) {
            int n = 0;
            for (int r = 0; r < rows - 1; ++r) {
                if (r != 0) {
                    ix[n++] = (r + 1) * cols - 1;
                    ix[n++] = r * cols;
                }
                for (int j = 0; j < cols; ++j) {
                    ix[n++] = r * cols + j;
                    ix[n++] = (r + 1) * cols + j;
                }
            }
        }
    }
    if (numVertices_out) *numVertices_out = numVertices;
    return numIndices;
}
