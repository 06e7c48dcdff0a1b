// The passes' shader library with every fragment function registered without its span form: the
// same shaders, called one pixel at a time by the one-pixel fragment wrapper. render_pass_test
// draws the passes with this library and with the bundle's, and holds the pictures equal byte for
// byte (a span form must give its one-pixel form's colours).
#include "metal/shader/ShaderTypes.h"

#undef SHADER_FRAGMENT_SPAN
#define SHADER_FRAGMENT_SPAN(fn, spanFn) \
    SHADER_FRAGMENT(fn)                  \
    [[maybe_unused]] static constexpr auto kUnusedSpan_##fn = &spanFn;
#undef SHADER_FRAGMENT_SPAN_ROWS
#define SHADER_FRAGMENT_SPAN_ROWS(fn, spanFn) SHADER_FRAGMENT_SPAN(fn, spanFn)
#undef SHADER_FRAGMENT_LANES
#define SHADER_FRAGMENT_LANES(fn, lanesFn, mask) SHADER_FRAGMENT_SPAN(fn, lanesFn)

#include "render/shaders/PanoShaders.cpp"
