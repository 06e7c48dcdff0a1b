// The programs' one reader of numbers (hosts/common/CommandLine.h), held to spellings on paper:
// decimal digits spelling the whole value, an optional '-' in front, finite and in range; what the
// C library's readers also take (blanks, '+', hexadecimal, "inf", trailing text, 64-bit overflow)
// is refused, and a refusal leaves the value as it was.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

#include "CommandLine.h"

namespace {

TEST(CommandLine, WholeNumbersAreDecimalDigitsSpellingTheWholeValue) {
    struct Case {
        std::string text;
        long long lo, hi;
        bool taken;
        long long value;  // when taken
    };
    const Case cases[] = {
        {"5", 1, 10, true, 5},
        {"007", 1, 10, true, 7},
        {"-3", -5, 5, true, -3},
        {"-0", 0, 5, true, 0},
        {"9223372036854775807", 1, LLONG_MAX, true, LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
        {"1000000", 1, 1000000, true, 1000000},
        {"1000001", 1, 1000000, false, 0},
        {"0", 1, 10, false, 0},
        {"9223372036854775808", 1, LLONG_MAX, false, 0},         // one past 64 bits
        {"18446744073709551617", 1, LLONG_MAX, false, 0},        // past 2^64 (strtoull would wrap it to 1)
        {"99999999999999999999999999", 1, LLONG_MAX, false, 0},  // strtoll would clamp it
        {"-9223372036854775809", LLONG_MIN, 0, false, 0},
        {" 5", 1, 10, false, 0},
        {"5 ", 1, 10, false, 0},
        {"+3", 1, 10, false, 0},
        {"0x10", 1, 100, false, 0},
        {"010x", 1, 100, false, 0},
        {"1e3", 1, 10000, false, 0},
        {"5.0", 1, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-", 0, 10, false, 0},
        {"--5", -10, 10, false, 0},
        {"\t5", 1, 10, false, 0},
        {"5\n", 1, 10, false, 0},
        {std::string("5\0"
                     "9",
                     3),
         1, 100, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        long long n = 42;
        EXPECT_EQ(hostio::parseWholeNumber(c.text, c.lo, c.hi, &n), c.taken);
        EXPECT_EQ(n, c.taken ? c.value : 42);
        // The int form: the same answer within int's range.
        if (c.lo >= INT_MIN && c.hi <= INT_MAX) {
            int i = 42;
            EXPECT_EQ(hostio::parseWholeNumber(c.text, static_cast<long>(c.lo), static_cast<long>(c.hi), &i), c.taken);
            EXPECT_EQ(i, c.taken ? c.value : 42);
        }
    }
}

TEST(CommandLine, DecimalNumbersAreFiniteAndSpelledInDecimal) {
    struct Case {
        std::string text;
        double lo, hi;
        bool taken;
        double value;  // when taken
    };
    const Case cases[] = {
        {"90", -360, 360, true, 90},
        {"-12.5", -360, 360, true, -12.5},
        {"0.25", 0, 1, true, 0.25},
        {".5", 0, 1, true, 0.5},
        {"5.", 0, 10, true, 5},
        {"1e3", 0, 1e6, true, 1000},
        {"1E-2", 0, 1, true, 0.01},
        {"2.5e+2", 0, 1000, true, 250},
        {"1.8", 0, 1.8, true, 1.8},
        {"1e-400", -1, 1, true, 0},  // too small to tell from 0
        {"1.8000001", 0, 1.8, false, 0},
        {"1e308", -1e6, 1e6, false, 0},
        {"1e400", -1e308, 1e308, false, 0},  // no double: infinite
        {"-1e400", -1e308, 1e308, false, 0},
        {"inf", -1e308, 1e308, false, 0},
        {"infinity", -1e308, 1e308, false, 0},
        {"nan", -1e308, 1e308, false, 0},
        {"0x10", 0, 178, false, 0},  // strtod: 16
        {"0x7fff", -1e6, 1e6, false, 0},
        {"0x1p3", 0, 100, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"+3", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {".", 0, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"e5", 0, 1e6, false, 0},
        {"1e", 0, 10, false, 0},
        {"1e+", 0, 10, false, 0},
        {"1.2.3", 0, 10, false, 0},
        {"1,5", 0, 10, false, 0},
        {"5deg", 0, 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        double d = 42;
        EXPECT_EQ(hostio::parseDecimalNumber(c.text, c.lo, c.hi, &d), c.taken);
        EXPECT_EQ(d, c.taken ? c.value : 42);
    }
}

// A refused value is shown so that it can be seen, and the refusal stays one line.
TEST(CommandLine, ARefusedValueIsShownAsGiven) {
    const std::pair<std::string, std::string> cases[] = {
        {"0x10", "0x10"},    {"-12.5", "-12.5"},    {" 5", "\" 5\""},        {"", "\"\""},
        {"5\n", "\"5\\n\""}, {"a\tb", "\"a\\tb\""}, {"x\x01", "\"x\\x01\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(hostio::shown(value), shown) << value;
}

}  // namespace
