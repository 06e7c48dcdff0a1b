// The lanes forms of the stabilized seam strips and the flat views run directly against their
// one-pixel forms (lanes_form_runs.cpp compiles the shader source): runs of every length up to a
// chunk, laid out as the lanes wrapper lays them out (each varying's lane 32-byte aligned, the last
// pixel's values repeated up to the next eight), through the four-lane form and, on AVX2
// processors, the eight-lane one, whatever the vector level. The coordinates reach past the
// textures' edges and hold NaN, infinities and the hemisphere's middle (u = 0.5) inside fours and
// eights; the textures are 8-bit of both byte orders, or floats, which the lane sampler does not
// serve; the strips' mask is absent, of a lens's geometry (whose taps the forms share), of another
// geometry, or of floats.
#pragma once

#include <string>
#include <vector>

struct LanesFormRuns {
    int runs = 0;                         // runs compared
    std::vector<std::string> mismatches;  // the runs whose colours differ from the one-pixel form's
};

LanesFormRuns stabilizedSeamRuns();
LanesFormRuns flatViewRuns();
