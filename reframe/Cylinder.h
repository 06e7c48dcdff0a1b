// Full-frame grid of the equirectangular rotation renderer (see Cylinder.cpp).
#pragma once

#include <cstdint>

// Builds a cols x rows grid over clip space as one triangle strip. Each out array is allocated with
// malloc only when its pointer is given and belongs to the caller. Returns the number of indices;
// writes the vertex count when asked. Fewer than two columns or rows are rejected: 0 is returned
// and nothing is allocated.
int initCylinder(int cols, int rows, float** vertices, float** texCoords, uint32_t** indices, int* numVertices_out);
