// UV-sphere mesh of the sphere view renderer (see Sphere.cpp).
#pragma once

#include <cstdint>

// Builds a UV sphere of numSlices slices and numSlices / 2 parallels. Each out array is allocated
// with malloc only when its pointer is given and belongs to the caller. Positions are x, y, z, w
// (w = 1), texture coordinates u, v, indices three per triangle. Returns the number of indices
// written (never more than the index array holds); writes the vertex count when asked. Slice
// counts below 2 and non-positive radii give 0 and allocate nothing.
int initSphere(int numSlices, float radius, float degrees, float** vertices, float** texCoords, uint32_t** indices,
               int* numVertices_out);
