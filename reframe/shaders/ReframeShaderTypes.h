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

// The picture-coordinate map of a view (an RG32Float texture of the output's size): per output
// pixel, the (u, v) its colour was sampled at. Kept while the view's parameters stay the same, so
// that later frames only sample. A pixel no triangle covered holds (NaN, kMapUncovered) and gets
// the pass's clear colour, opaque black; a coordinate with a NaN is kept as (NaN, 0) and samples
// as transparent black, as it does when drawn.
constexpr float kMapUncovered = 1.0f;

// Fragment output while drawing a view and recording its map: colour attachment 0 is the view,
// attachment 1 the map (only x and y are stored).
struct ReframeRecordOut {
    metal::float4 colour;
    metal::float4 map;
};

// The map's kernel: each thread samples a run of this many pixels of one row (its grid is
// ceil(width / kMapRun) x height).
constexpr uint32_t kMapRun = 16;
