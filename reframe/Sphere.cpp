// UV-sphere mesh: parallel i (0 .. numSlices/2) runs from the pole at +y to the pole at -y, slice j
// (0 .. numSlices) from +z toward +x round to +z again; the last slice repeats the first with u = 1.
// Texture coordinates are (j / numSlices, 1 - i / numParallels), so the picture's top row (v = 0 on
// the GPU) lands on the lower pole: seen from inside, through a camera whose up is -y, the picture
// appears upright and unmirrored. Index rows cover `degrees` of the parallels (360: all of them).
#include "Sphere.h"

#include <cmath>
#include <cstdlib>

int initSphere(int numSlices, float radius, float degrees, float** vertices, float** texCoords, uint32_t** indices,
               int* numVertices_out) {
    if (vertices) *vertices = nullptr;
    if (texCoords) *texCoords = nullptr;
    if (indices) *indices = nullptr;
    if (numSlices < 2 || !(radius > 0.f)) {
        if (numVertices_out) *numVertices_out = 0;
        return 0;
    }
    const int numParallels = numSlices / 2;
    const int numVertices = (numParallels + 1) * (numSlices + 1);
    const int numIndices = numParallels * numSlices * 6;
    const float angleStep = static_cast<float>((2.0 * M_PI) / static_cast<float>(numSlices));

    float* v = vertices ? static_cast<float*>(std::malloc(sizeof(float) * 4 * numVertices)) : nullptr;
    float* t = texCoords ? static_cast<float*>(std::malloc(sizeof(float) * 2 * numVertices)) : nullptr;
    if (vertices) *vertices = v;
    if (texCoords) *texCoords = t;
    for (int i = 0; i < numParallels + 1; ++i) {
        const float si = std::sin(angleStep * i), ci = std::cos(angleStep * i);
        const float vv = 1.0f - static_cast<float>(i) / static_cast<float>(numParallels);
        for (int j = 0; j < numSlices + 1; ++j) {
            const int k = i * (numSlices + 1) + j;
            const float sj = std::sin(j * angleStep), cj = std::cos(j * angleStep);
            if (v) {
                v[k * 4 + 0] = radius * si * sj;
                v[k * 4 + 1] = radius * ci;
                v[k * 4 + 2] = radius * si * cj;
                v[k * 4 + 3] = 1.0f;
            }
            if (t) {
                t[k * 2 + 0] = static_cast<float>(j) / static_cast<float>(numSlices);
                t[k * 2 + 1] = vv;
            }
        }
    }

    int written = 0;
    if (indices) {
        uint32_t* ix = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * numIndices));
        *indices = ix;
        if (ix) {
            // Rows while row < numParallels x degrees / 360, never more than the array holds.
            const float rows = static_cast<float>(numParallels) * degrees / 360.0f;
            for (int row = 0; row < numParallels && static_cast<float>(row) < rows; ++row) {
                for (int j = 0; j < numSlices; ++j) {
                    const uint32_t a = row * (numSlices + 1) + j;
                    const uint32_t b = a + numSlices + 1;
                    ix[written++] = a;
                    ix[written++] = b;
                    ix[written++] = b + 1;
                    ix[written++] = a;
                    ix[written++] = b + 1;
                    ix[written++] = a + 1;
                }
            }
        }
    } else {
        written = numIndices;  // nothing written, report the full mesh's count
    }
    if (numVertices_out) *numVertices_out = numVertices;
    return indices ? written : numIndices;
}
