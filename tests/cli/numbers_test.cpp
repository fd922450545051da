// SPDX-License-Identifier: MIT
// The number grammar that 51-load and virtual-target share: what it takes, what it refuses, and
// the limits at the edges of 32 and 64 bits.
#include "cli/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// One row of the grammar table: std::nullopt in a column means that parser refuses the text. This
// lets one row show the two parsers parting, as the hex rows do, where parse_unsigned takes "0x1F"
// and parse_decimal refuses it.
struct Case {
    std::string text;
    std::optional<std::uint64_t> unsigned_value;  // parse_unsigned's, within 64 bits
    std::optional<std::uint64_t> decimal_value;   // parse_decimal's
};

// The whole text must be digits, with an optional 0x or 0X for parse_unsigned only. Leading zeros
// stay decimal, so "007" is 7. Signs, white space at either end, suffixes, a point, an exponent, a
// 0b prefix, a doubled prefix, an empty text and a bare "0x" are all refused. 18446744073709551615
// is 2^64 - 1 and is taken; one more is refused in either base.
TEST(Numbers, DecimalOrHexTheWholeTextAndNothingElse) {
    const std::vector<Case> cases = {
        {"0", 0, 0},
        {"007", 7, 7},
        {"115200", 115200, 115200},
        {"0x0", 0, std::nullopt},
        {"0x1F", 0x1F, std::nullopt},
        {"0Xff", 0xFF, std::nullopt},
        {"0xdeadBEEF", 0xDEADBEEF, std::nullopt},
        {"18446744073709551615", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
        {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"0x10000000000000000", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"x10", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"0x-1", std::nullopt, std::nullopt},
        {"0x+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1k", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"0x1g", std::nullopt, std::nullopt},
        {"0x0x1", std::nullopt, std::nullopt},
        {"0b1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"12ab", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The quotes make rows such as "", " 1" and "1 " distinguishable in a failure's trace.
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(cli::parse_unsigned<std::uint64_t>(c.text), c.unsigned_value);
        EXPECT_EQ(cli::parse_decimal<std::uint64_t>(c.text), c.decimal_value);
    }
}

// max is inclusive: "9" passes at 9 and "10" does not. Twenty nines exceed even 64 bits and are
// still refused rather than wrapped.
TEST(Numbers, AValueAboveTheLimitIsRefusedAndTheLimitItselfTaken) {
    struct Limited {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Limited> cases = {
        {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"0x100000000", 0x100000000, 0x100000000},
        {"0x100000001", 0x100000000, std::nullopt},
        {"99999999999999999999", 0xFFFFFFFF, std::nullopt},
        {"10", 9, std::nullopt},
        {"9", 9, 9},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
    };
    for (const Limited& c : cases) {
        SCOPED_TRACE("'" + c.text + "' at most " + std::to_string(c.max));
        EXPECT_EQ(cli::parse_unsigned<std::uint64_t>(c.text, c.max), c.value);
    }
}

// Without a max, the result type's own range is the limit, so "256" fails for std::uint8_t while
// "0xff" fits.
TEST(Numbers, TheResultTypeBoundsTheValue) {
    EXPECT_EQ(cli::parse_unsigned<std::uint32_t>("0xFFFFFFFF"), std::uint32_t{0xFFFFFFFF});
    EXPECT_EQ(cli::parse_unsigned<std::uint32_t>("0x100000000"), std::nullopt);
    EXPECT_EQ(cli::parse_decimal<std::uint32_t>("4294967295"), std::uint32_t{0xFFFFFFFF});
    EXPECT_EQ(cli::parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(cli::parse_unsigned<std::uint8_t>("0xff"), std::uint8_t{0xFF});
    EXPECT_EQ(cli::parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

// Usable where a constant is needed: no allocation, no exception.
static_assert(cli::parse_unsigned<std::uint32_t>("0x8000") == 0x8000u);
// An empty optional converts to false, so the refusal of a bare prefix is checked at compile time
// too.
static_assert(!cli::parse_unsigned<std::uint32_t>("0x"));

}  // namespace
