// The processor's vector features and the widest vector forms the code may use, read once per
// loaded object. Every fast form (the shaders' four- and eight-lane forms, the span and lanes
// wrappers, the pixel-format conversions, the image kernels) picks its form from vectorLevel(),
// never from the processor directly, so that one setting turns them all off or down:
//
//   PANO_VECTOR_FORMS=off    no vector form: the one-pixel forms only (the x86-64 baseline's
//                            own SSE2 inside a one-pixel form stays; it is not a separate form)
//   PANO_VECTOR_FORMS=sse    four lanes at most (the SSE forms, also on AVX2 processors)
//   PANO_VECTOR_FORMS=avx2   the processor's best, at most eight lanes (the default)
//   PANO_NO_AVX2=<any>       the older name of PANO_VECTOR_FORMS=sse
//
// A value above what the processor has gives what it has. Each form is held to its one-pixel form
// bit for bit, so the setting changes speed only; it is there to isolate a fault to one form.
// Header-only: shader libraries and the tests that compile shader sources use it without linking
// the platform library (each loaded object reads the setting once, the same way).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace cpu {

// Ordered: each level allows the forms of the levels below it.
enum class VectorLevel : uint8_t { Off = 0, Sse = 1, Avx2 = 2 };

struct ProcessorFeatures {
    bool sse2 = false;  // four-lane forms (always on x86-64)
    bool avx2 = false;  // eight-lane forms: AVX2 with the YMM state saved by the system
    bool f16c = false;  // the processor's half-float conversion (AVX and F16C, YMM state saved)
};

// What this processor has, from cpuid and XCR0 (not every compiler's __builtin_cpu_supports
// knows "f16c", and the feature bits alone do not say the system saves the YMM registers).
inline ProcessorFeatures readProcessorFeatures() {
    ProcessorFeatures f;
#if defined(__x86_64__) && defined(__GNUC__)
    f.sse2 = true;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
    if ((c & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return f;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return f;  // XMM and YMM state
    f.f16c = (c & kF16c) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.avx2 = (b & (1u << 5)) != 0;
#endif
    return f;
}

inline const ProcessorFeatures& processorFeatures() {
    static const ProcessorFeatures features = readProcessorFeatures();
    return features;
}

// The widest level the processor runs.
inline VectorLevel processorLevel(const ProcessorFeatures& f) {
    return f.avx2 ? VectorLevel::Avx2 : (f.sse2 ? VectorLevel::Sse : VectorLevel::Off);
}

// The level for the setting (PANO_VECTOR_FORMS's value, or null when unset) on a processor whose
// best is `best`; `known` false for a value that is none of off, sse, avx2 (the best is used).
inline VectorLevel levelForSetting(const char* setting, bool noAvx2, VectorLevel best, bool* known = nullptr) {
    VectorLevel wanted = VectorLevel::Avx2;
    if (known) *known = true;
    if (setting && *setting) {
        if (std::strcmp(setting, "off") == 0)
            wanted = VectorLevel::Off;
        else if (std::strcmp(setting, "sse") == 0)
            wanted = VectorLevel::Sse;
        else if (std::strcmp(setting, "avx2") != 0 && known)
            *known = false;
    }
    if (noAvx2 && wanted > VectorLevel::Sse) wanted = VectorLevel::Sse;
    return wanted < best ? wanted : best;
}

// The level every vector form consults, read once from the environment and the processor. An
// unknown setting gives the processor's best without a word: every loaded object reads it for
// itself, so the programs say it once, by name (unknownVectorFormsSetting).
inline VectorLevel vectorLevel() {
    static const VectorLevel level = levelForSetting(
        std::getenv("PANO_VECTOR_FORMS"), std::getenv("PANO_NO_AVX2") != nullptr, processorLevel(processorFeatures()));
    return level;
}

// PANO_VECTOR_FORMS's value when it is set to none of off, sse, avx2; else null.
inline const char* unknownVectorFormsSetting() {
    const char* setting = std::getenv("PANO_VECTOR_FORMS");
    bool known = true;
    levelForSetting(setting, false, VectorLevel::Avx2, &known);
    return known ? nullptr : setting;
}

// The forms a level allows on this processor (a level forced above the processor's gets what the
// processor runs).
inline bool sseForms(VectorLevel l = vectorLevel()) { return l >= VectorLevel::Sse && processorFeatures().sse2; }
inline bool avx2Forms(VectorLevel l = vectorLevel()) { return l >= VectorLevel::Avx2 && processorFeatures().avx2; }
inline bool f16cForms(VectorLevel l = vectorLevel()) { return avx2Forms(l) && processorFeatures().f16c; }

// The levels this processor runs, lowest first, for tests that hold each form to the one below.
inline int levelCount() { return int(processorLevel(processorFeatures())) + 1; }

}  // namespace cpu
