// Reading the host programs' and tools' command-line values, and what their outputs must be.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace hostio {

// Numbers are read by one rule for every program: decimal digits spelling the whole value, with
// an optional '-' in front, and nothing else. What the C library would also take is refused here:
// leading blanks (" 5"), a '+' sign, hexadecimal ("0x10", which strtod reads as 16), "inf" and
// "nan", and digits followed by anything. A value outside the option's range, one past what a
// 64-bit count holds among them, is refused rather than clamped or wrapped.

// Whether `text` is a whole decimal number as the programs spell one: [-]digits.
inline bool isWholeDecimal(const std::string& text) {
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == first) return false;
    for (size_t k = first; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    return true;
}

// Whether `text` is a decimal number as the programs spell one: [-]digits[.digits][e[-|+]digits],
// where either side of the point may be empty but not both ("5.", ".5" and "1e3" are numbers).
inline bool isDecimal(const std::string& text) {
    size_t k = !text.empty() && text[0] == '-' ? 1 : 0;
    auto digits = [&text, &k] {
        const size_t from = k;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
        return k - from;
    };
    size_t mantissa = digits();
    if (k < text.size() && text[k] == '.') {
        ++k;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
        if (digits() == 0) return false;
    }
    return k == text.size();
}

// A whole number from lo to hi spelt by the whole of `text` (isWholeDecimal). False, leaving *out
// as it was, for any other spelling and for a number out of range, one too large for 64 bits too.
inline bool parseWholeNumber(const std::string& text, long long lo, long long hi, long long* out) {
    if (!isWholeDecimal(text)) return false;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < lo || n > hi) return false;
    *out = n;
    return true;
}

// The same for a range within int.
inline bool parseWholeNumber(const std::string& text, long lo, long hi, int* out) {
    long long n = 0;
    if (!parseWholeNumber(text, static_cast<long long>(lo), static_cast<long long>(hi), &n)) return false;
    *out = static_cast<int>(n);
    return true;
}

// A finite number from lo to hi spelt by the whole of `text` (isDecimal). One too large for a
// double ("1e400") is out of every range; one too small to tell from 0 is read as what strtod makes
// of it (0 or nearly), which every range from below 0 to above it holds.
inline bool parseDecimalNumber(const std::string& text, double lo, double hi, double* out) {
    if (!isDecimal(text)) return false;
    const double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A value as a refusal shows it: as given, or in quotes when it is empty or holds blanks or other
// unseen characters (" 5" would read as 5 in the middle of a line), those escaped so that the
// refusal stays one line ("5\n" shows as "5\n").
inline std::string shown(const std::string& value) {
    bool plain = !value.empty();
    for (const char c : value) plain = plain && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    if (plain) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            const char hex[] = "0123456789abcdef";
            quoted += "\\x";
            quoted += hex[u >> 4];
            quoted += hex[u & 15];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Why an output at `path` cannot be gone back in, or "" when it can (or does not exist yet): a pipe,
// a socket, a device that cannot seek (a terminal). An MP4 muxer goes back to fill in the media
// box's size and writes the index after the media, and a WAV writer fills in its sizes at the end,
// so such an output is refused before any work. It is told by its type and never opened for
// writing where that could wait: opening a pipe for writing waits for a reader.
inline std::string unseekable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISFIFO(st.st_mode)) return "it is a pipe";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    if (!S_ISCHR(st.st_mode)) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};  // the write says why
    const bool seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    ::close(fd);
    return seekable ? std::string() : "it is a device that cannot seek";
}

// "--a, --b and --c": option names in one phrase, for the programs' warnings.
inline std::string nameList(const std::vector<std::string>& names) {
    std::string list;
    for (size_t k = 0; k < names.size(); ++k) list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return list;
}

// The options of one command line, each of which may be given once: of two values only one could
// be taken, so a second one is a usage error rather than silently winning (or losing). Options
// meant to repeat are simply not noted.
class OptionsGiven {
public:
    // Notes `option` with its value ("" for a flag). Returns the usage error's text when it was
    // given before ("--stabilize given twice (on and off): give it once"), else "".
    std::string once(const std::string& option, const std::string& value = {}) {
        for (const auto& [name, first] : given_)
            if (name == option)
                return option + " given twice" +
                       (first.empty() && value.empty() ? "" : " (" + first + " and " + value + ")") + ": give it once";
        given_.emplace_back(option, value);
        return {};
    }
    bool has(const std::string& option) const {
        for (const auto& entry : given_)
            if (entry.first == option) return true;
        return false;
    }

private:
    std::vector<std::pair<std::string, std::string>> given_;
};

}  // namespace hostio
