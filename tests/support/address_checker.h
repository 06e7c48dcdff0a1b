// Whether the tests run under the address checker (the sanitizer build): its shadow memory and
// heap take more address space than an address-space limit (`ulimit -v`) leaves a program.
#pragma once

namespace addresschecker {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOn = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOn = true;
#else
constexpr bool kOn = false;
#endif
#else
constexpr bool kOn = false;
#endif

}  // namespace addresschecker
