// Records shared by the reframe renderers and their shader library.
#pragma once

#include "metal/shader/ShaderTypes.h"

// Sphere view: vertex buffer 2, inline bytes. Column-major 4x4 matrices.
struct SphereUniforms {
    metal::float4x4 projection;
    metal::float4x4 view;
    metal::float4x4 model;
};
static_assert(sizeof(SphereUniforms) == 192);
static_assert(offsetof(SphereUniforms, view) == 64 && offsetof(SphereUniforms, model) == 128);

// Equirectangular rotation: fragment buffer 0, three columns of three floats, each padded to 16.
struct CylinderRotation {
    metal::float3x3 m;
};
static_assert(sizeof(CylinderRotation) == 48);

// Vertex buffers 0 and 1 of both renderers.
struct ReframeVertexOut {
    metal::float4 position;
    metal::float2 texCoord;
};
