// The matrix block of one frame: projection, view and model, three column-major 4x4 float
// matrices (192 bytes), as the renderer computes them and the sphere passes hand them to the GPU.
#pragma once

#include "glkit/GLKMath.h"

struct PanoMatrixBlock {
    GLKMatrix4 projection;
    GLKMatrix4 view;
    GLKMatrix4 model;
};
static_assert(sizeof(PanoMatrixBlock) == 192, "the GPU reads three 4x4 float matrices");
