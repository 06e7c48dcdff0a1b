// How a shader library registers its functions: the descriptors (vertex, fragment with or without
// a span or lanes form, kernel) and the macros that export them. Part of the shader-side header
// (ShaderTypes.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include "metal/shader/FragmentWrappers.h"
#include "metal/shader/ShaderAbi.h"

namespace metal {
namespace abi {

template <auto Fn>
void kernelRow(const Args& args, uint32_t x0, uint32_t x1, uint32_t y, uint32_t z) {
    using P = typename FnTraits<decltype(Fn)>::First;
    for (uint32_t x = x0; x < x1; ++x) {
        if constexpr (std::is_same_v<P, uint3>)
            Fn(uint3(x, y, z), args);
        else if constexpr (std::is_same_v<P, uint2>)
            Fn(uint2(x, y), args);
        else
            Fn(P(x), args);
    }
}

template <auto Fn>
constexpr FunctionEntry vertexEntry(const char* name) {
    using Out = typename FnTraits<decltype(Fn)>::Result;
    static_assert(std::is_trivially_copyable_v<Out> && sizeof(Out) % 4 == 0 && sizeof(Out) >= 16,
                  "a vertex function returns a struct that starts with float4 position");
    return {kVersion, FunctionKind::Vertex, name, uint32_t(sizeof(Out) / 4), 0, &vertexBatch<Fn>, nullptr, nullptr};
}
template <auto Fn>
constexpr void checkFragment() {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    static_assert(std::is_trivially_copyable_v<In> && sizeof(In) % 4 == 0 && sizeof(In) >= 16,
                  "a fragment function takes the vertex output struct (float4 position first)");
    static_assert(sizeof(Out) % sizeof(float4) == 0 && sizeof(Out) / sizeof(float4) <= 2,
                  "a fragment function returns float4 or a struct of two float4");
}
// The descriptor of fragment function Fn whose draws run through the wrapper batch: the record
// sizes come from Fn, whichever form (one pixel, span, lanes) the wrapper calls.
template <auto Fn>
constexpr FunctionEntry fragmentEntryWith(const char* name, FragmentBatchFn batch) {
    using In = typename FnTraits<decltype(Fn)>::First;
    using Out = typename FnTraits<decltype(Fn)>::Result;
    checkFragment<Fn>();
    return {kVersion,
            FunctionKind::Fragment,
            name,
            uint32_t(sizeof(In) / 4),
            uint32_t(sizeof(Out) / sizeof(float4)),
            nullptr,
            batch,
            nullptr};
}
template <auto Fn>
constexpr FunctionEntry fragmentEntry(const char* name) {
    return fragmentEntryWith<Fn>(name, &fragmentBatch<Fn>);
}
// The entry of a fragment function with a span form (a lanes form with kMask != 0): the same
// descriptor, its wrapper the span one (the rasterizer's calls do not change; its reference path
// shades one-pixel spans).
template <auto Fn, auto SpanFn, bool kRows, uint32_t kMask = 0>
constexpr FunctionEntry fragmentSpanEntry(const char* name) {
    return fragmentEntryWith<Fn>(name, &fragmentSpanBatch<Fn, SpanFn, kRows, kMask>);
}
template <auto Fn>
constexpr FunctionEntry kernelEntry(const char* name) {
    using P = typename FnTraits<decltype(Fn)>::First;
    static_assert(std::is_same_v<P, uint3> || std::is_same_v<P, uint2> || std::is_same_v<P, uint>,
                  "a kernel takes its position in the grid as uint, uint2 or uint3");
    return {kVersion, FunctionKind::Kernel, name, 0, 0, nullptr, nullptr, &kernelRow<Fn>};
}

}  // namespace abi
}  // namespace metal

#define PANO_SHADER_EXPORT extern "C" __attribute__((visibility("default"), used))
#define SHADER_VERTEX(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::vertexEntry<&fn>(#fn);
#define SHADER_FRAGMENT(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::fragmentEntry<&fn>(#fn);
// A fragment function registered under fn's name with a span form (see fragmentSpanBatch): calls
// of one row's run, or (ROWS) of the runs of several rows.
#define SHADER_FRAGMENT_SPAN(fn, spanFn)                                       \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &spanFn, false>(#fn);
#define SHADER_FRAGMENT_SPAN_ROWS(fn, spanFn)                                  \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &spanFn, true>(#fn);
// A fragment function registered under fn's name with a lanes form (see spanBatch): the varying
// floats of MASK's bits as lanes, the runs of several rows per call.
#define SHADER_FRAGMENT_LANES(fn, lanesFn, mask)                               \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = \
        ::metal::abi::fragmentSpanEntry<&fn, &lanesFn, true, (mask)>(#fn);
#define SHADER_KERNEL(fn) \
    PANO_SHADER_EXPORT const ::metal::abi::FunctionEntry pano_shader_fn_##fn = ::metal::abi::kernelEntry<&fn>(#fn);
