// The stabilized seam strips' and the flat views' lanes forms give their one-pixel forms' colours
// to the bit on runs of every length (lanes_form_runs.h says which runs).
#include <gtest/gtest.h>

#include "cpu/CpuFeatures.h"
#include "lanes_form_runs.h"

namespace {

void ExpectNoMismatch(const LanesFormRuns& r, int cases) {
    const int forms = cpu::processorFeatures().avx2 ? 2 : 1;
    EXPECT_EQ(r.runs, cases * forms * 64);  // every length of a chunk, per case and form
    for (size_t i = 0; i < r.mismatches.size() && i < 20; ++i) ADD_FAILURE() << r.mismatches[i];
    EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " runs differ";
}

TEST(LanesForms, StabilizedSeamStripsGiveTheOnePixelColours) { ExpectNoMismatch(stabilizedSeamRuns(), 5 * 2); }

TEST(LanesForms, FlatViewsGiveTheOnePixelColours) { ExpectNoMismatch(flatViewRuns(), 3 * 3); }

}  // namespace
