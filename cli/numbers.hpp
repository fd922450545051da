// SPDX-License-Identifier: MIT
// Numbers on a command line: the one grammar of every program's addresses, lengths, counts and
// speeds. Pure and header-only; each program words its own messages about a number refused.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace cli {

namespace detail {

// The value of digits in base (10 or 16), the whole of them, at most max; none when there are no
// digits, when any character is no digit of base, or when the value would pass max.
template <std::unsigned_integral Number>
constexpr std::optional<Number> parse_digits(std::string_view digits, unsigned base, Number max) {
    if (digits.empty()) {
        return std::nullopt;
    }
    Number value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Checked before the step, so that no value passes max, nor wraps, on the way.
        if (digit > max || value > (max - digit) / base) {
            return std::nullopt;
        }
        value = static_cast<Number>(value * base + digit);
    }
    return value;
}

}  // namespace detail

// Decimal digits, the whole of text, from 0 to max. Nothing else: no sign, no space, no suffix,
// no "0x".
template <std::unsigned_integral Number>
constexpr std::optional<Number> parse_decimal(std::string_view text,
                                              Number max = std::numeric_limits<Number>::max()) {
    return detail::parse_digits(text, 10, max);
}

// Decimal digits, or "0x" or "0X" and hexadecimal digits (either case), the whole of text, from 0
// to max. Nothing else: no sign, no space, no suffix.
template <std::unsigned_integral Number>
constexpr std::optional<Number> parse_unsigned(std::string_view text,
                                               Number max = std::numeric_limits<Number>::max()) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return detail::parse_digits(text.substr(2), 16, max);
    }
    return detail::parse_digits(text, 10, max);
}

}  // namespace cli
