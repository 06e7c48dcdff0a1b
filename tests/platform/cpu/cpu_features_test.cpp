// The vector level a setting gives: each value of PANO_VECTOR_FORMS (and the older PANO_NO_AVX2)
// on processors of each level, never above what the processor runs.
#include <gtest/gtest.h>

#include "cpu/CpuFeatures.h"

namespace {

using cpu::VectorLevel;

TEST(CpuFeatures, SettingsGiveTheirLevelCappedByTheProcessor) {
    constexpr VectorLevel kOff = VectorLevel::Off, kSse = VectorLevel::Sse, kAvx2 = VectorLevel::Avx2;
    const struct {
        const char* setting;
        bool noAvx2;
        VectorLevel best, want;
        bool known;
    } cases[] = {
        {nullptr, false, kAvx2, kAvx2, true}, {"", false, kAvx2, kAvx2, true},
        {"avx2", false, kAvx2, kAvx2, true},  {"sse", false, kAvx2, kSse, true},
        {"off", false, kAvx2, kOff, true},    {nullptr, true, kAvx2, kSse, true},  // the older name
        {"off", true, kAvx2, kOff, true},     {"avx2", true, kAvx2, kSse, true},   // both: the lower
        {"avx2", false, kSse, kSse, true},    {nullptr, false, kSse, kSse, true},  // a processor without AVX2
        {"sse", false, kOff, kOff, true},     {"off", false, kSse, kOff, true},
        {"AVX2", false, kAvx2, kAvx2, false}, {"0", false, kSse, kSse, false},  // unknown: the best
        {"sse ", false, kAvx2, kAvx2, false},
    };
    for (const auto& c : cases) {
        bool known = !c.known;
        EXPECT_EQ(cpu::levelForSetting(c.setting, c.noAvx2, c.best, &known), c.want)
            << (c.setting ? c.setting : "(unset)") << (c.noAvx2 ? " with PANO_NO_AVX2" : "");
        EXPECT_EQ(known, c.known) << (c.setting ? c.setting : "(unset)");
    }
}

TEST(CpuFeatures, LevelsAllowTheFormsTheProcessorHas) {
    const cpu::ProcessorFeatures& f = cpu::processorFeatures();
    EXPECT_FALSE(cpu::sseForms(VectorLevel::Off));
    EXPECT_FALSE(cpu::avx2Forms(VectorLevel::Sse));
    EXPECT_FALSE(cpu::f16cForms(VectorLevel::Sse));
    EXPECT_EQ(cpu::sseForms(VectorLevel::Avx2), f.sse2);
    EXPECT_EQ(cpu::avx2Forms(VectorLevel::Avx2), f.avx2);  // never forced above the processor
    EXPECT_EQ(cpu::f16cForms(VectorLevel::Avx2), f.avx2 && f.f16c);
    EXPECT_LE(cpu::vectorLevel(), cpu::processorLevel(f));
    EXPECT_EQ(cpu::levelCount(), int(cpu::processorLevel(f)) + 1);
#if defined(__x86_64__)
    EXPECT_TRUE(f.sse2);
#endif
}

}  // namespace
