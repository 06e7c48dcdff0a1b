// Reading the host programs' and tools' command-line values.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace hostio {

// A whole number from lo to hi (both within int) spelt by the whole of `text`: "100x", "" and a
// number out of range are refused. False leaves *out as it was.
inline bool parseWholeNumber(const std::string& text, long lo, long hi, int* out) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

}  // namespace hostio
