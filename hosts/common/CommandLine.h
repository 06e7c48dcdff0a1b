// Reading the host programs' and tools' command-line values.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
