/*
 * Pins the exact text that the number formatters give for doubles, integer lists and 32-bit hex
 * values. The double tests walk tables of value and expected text, then parse the text back, so
 * output must be both exactly as written and lossless.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "utils/number_text.h"

namespace brevlo {
namespace {

TEST(NumberText, DoublesAreShortestRoundTripWithWholeValuesMarked) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {16000, "16000.0"},     {12345, "12345.0"},   {0.2, "0.2"},
        {5.000001, "5.000001"}, {-1, "-1.0"},         {0, "0.0"},
        {-0.0, "-0.0"},         {22050.5, "22050.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"},      {2.0, "2.0"},         {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {INFINITY, "inf"},      {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text);
        // NaN never equals itself, so the parse-back check would fail for it. Negative zero equals
        // zero, so only the text comparison above catches a lost sign.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::stod(formatDouble(c.value)), c.value) << c.text;
        }
    }
}

// The table straddles both limits: 9999999999999998 is the largest double below 1e16 and stays
// plain, while 0.000099 falls just under 0.0001 and becomes 9.9e-05.
TEST(NumberText, DoublesArePlainDecimalsFromTenToTheMinusFourUpToBelowTenToTheSixteen) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100000, "100000.0"},
        {500000, "500000.0"},
        {-250000, "-250000.0"},
        {0.0001, "0.0001"},
        {0.00015, "0.00015"},
        {-0.0001, "-0.0001"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e17, "1.5e+17"},
        {1e-5, "1e-05"},
        {0.000099, "9.9e-05"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text);
        // std::stod throws when strtod reports a range error, which it may for the subnormal
        // 5e-324; strtod itself still returns the value.
        EXPECT_EQ(std::strtod(formatDouble(c.value).c_str(), nullptr), c.value) << c.text;
    }
}

TEST(NumberText, ListsAndFlags) {
    EXPECT_EQ(formatList(std::vector<std::int32_t>{}), "[]");
    EXPECT_EQ(formatList(std::vector<std::int32_t>{1234}), "[1234]");
    EXPECT_EQ(formatList(std::vector<std::int32_t>{1234, -5678, 0}), "[1234, -5678, 0]");
    // Padded with zeros to eight digits, with lower-case letters.
    EXPECT_EQ(formatHex32(9), "0x00000009");
    EXPECT_EQ(formatHex32(0xDEADBEEF), "0xdeadbeef");
}

}  // namespace
}  // namespace brevlo
