// Shader-side header of the CPU GPU: what C++ shader sources compile against.
//
// A shader library is a shared object built from C++ sources with add_shader_library(). Each
// source includes this header, writes plain C++ functions in the style of the GPU's shading
// language, and registers the ones the application looks up by name:
//
//   struct VertexOut { float4 position; float2 texCoord; };       // position first, then floats
//   VertexOut quadVertex(uint vid, const Args& args) { ... }      // one call per vertex id
//   float4    quadFragment(const VertexOut& in, const Args& args); // one call per covered pixel
//   void      addKernel(uint2 gid, const Args& args);              // one call per grid position
//   SHADER_VERTEX(quadVertex)  SHADER_FRAGMENT(quadFragment)  SHADER_KERNEL(addKernel)
//
// A fragment function may also come with a span form that shades a run of up to 64 pixels of one
// row per call (to work on several pixels at once, in SSE lanes): SHADER_FRAGMENT_SPAN(quadFragment,
// quadSpan) with void quadSpan(const VertexOut* in, uint n, const Args&, float4* out), which must
// give quadFragment's results. A span function that takes each pixel's place from in[i].position
// alone (not from i and in[0]) may be registered with SHADER_FRAGMENT_SPAN_ROWS instead: its calls
// then carry up to 64 pixels from one row or several, of one triangle or several of one draw.
// A span function that reads only varyings (not in[i].position) may take them as lanes instead of
// records: SHADER_FRAGMENT_LANES(quadFragment, quadLanes, mask) with void quadLanes(const float*
// const* v, uint n, const Args&, float4* out), where v[j][i] is varying float j (the floats after
// position, in order) of pixel i, made for the bits j of mask only (see spanBatch).
//
// How it runs: the registration macros export one descriptor per function
// (symbol "pano_shader_fn_<name>"); the device finds it with dlsym on the library's own handle.
// The descriptor points at template wrappers instantiated here, inside the shader library, so
// that the per-pixel and per-thread calls are inlined: the rasterizer calls a fragment wrapper
// once per row span, the compute dispatch calls a kernel wrapper once per row of the grid.
//
// Conventions (those of the real GPU):
//   - Bindings: `args.buffer<T>(i)` is buffer/bytes slot i (setBuffer/setBytes share one index
//     space per stage), `args.texture(i)` texture slot i. Unbound slots give nullptr / an empty
//     texture (reads give 0, writes are dropped).
//   - Texture coordinates (0, 0) are the top-left corner of texel (0, 0); texel centres are at
//     (i + 0.5) / width. BGRA8 textures are stored B, G, R, A and read and written as RGBA.
//   - Vertex outputs start with `float4 position` in clip space (x, y in [-w, w], y up; z in
//     [0, w]). All following members are floats (float, float2, float3, float4, matrices) and
//     are interpolated perspective-correctly; there are no flat or integer varyings.
//   - In a fragment function `in.position` holds the window position of the pixel centre
//     (x + 0.5, y + 0.5; y down from the top row), the depth z/w and 1/w.
//   - A fragment function returns float4 (one colour attachment) or a struct of float4s, one per
//     attachment (colour 0 first).
//   - A kernel must not depend on the threadgroup size: threads run one row at a time, and
//     threadgroup memory and barriers do not exist. Atomics on buffer words work across threads.
//   - Vector types follow the GPU's layout: float2 is 8 bytes, float3 and float4 16 bytes
//     (float3 has a padding float), float3x3 is three float3 columns (48 bytes).
//
// The header is in parts, each included here (shader sources include this one):
//   ShaderLanguage.h      half, vectors, matrices, maths, atomics
//   VectorForms.h         the vector level, width-generic lanes, lane forms of the half conversion
//   PixelFormats.h        pixel formats and texel conversion
//   Texture.h             samplers and texture2d, with the sampling's lane forms
//   ShaderAbi.h           Args, the library's descriptor and the rasterizer's batch records
//   TexelStores.h         colours into texels, one, four or eight at a time
//   FragmentInputs.h      the fragment wrappers' input records and lanes
//   FragmentWrappers.h    the one-pixel and span wrappers
//   ShaderRegistration.h  the descriptors and the SHADER_* macros
#pragma once

#include "metal/shader/FragmentInputs.h"
#include "metal/shader/FragmentWrappers.h"
#include "metal/shader/PixelFormats.h"
#include "metal/shader/ShaderAbi.h"
#include "metal/shader/ShaderLanguage.h"
#include "metal/shader/ShaderRegistration.h"
#include "metal/shader/TexelStores.h"
#include "metal/shader/Texture.h"
#include "metal/shader/VectorForms.h"
