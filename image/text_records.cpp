// SPDX-License-Identifier: MIT
// Line and hex-digit scanning shared by the Intel HEX and S-record readers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/internal.hpp"

namespace image::internal {

namespace {

constexpr std::string_view k_white_space = " \t\r\n\v\f";

// The value of a hex digit of either case, or -1.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

LineReader::LineReader(std::span<const std::uint8_t> content)
    : rest_(reinterpret_cast<const char*>(content.data()), content.size()) {}

bool LineReader::next(std::string_view& line) {
    // Content that ends in a newline has no line after it; empty content has none at all.
    if (rest_.empty()) {
        return false;
    }
    const std::size_t newline = rest_.find('\n');
    line = rest_.substr(0, newline);
    rest_ = newline == std::string_view::npos ? std::string_view{} : rest_.substr(newline + 1);
    ++number_;
    const std::size_t first = line.find_first_not_of(k_white_space);
    if (first == std::string_view::npos) {
        line = {};
        return true;
    }
    line = line.substr(first, line.find_last_not_of(k_white_space) - first + 1);
    return true;
}

void decode_hex(std::string_view digits, std::vector<std::uint8_t>& bytes, std::string_view name,
                std::size_t line) {
    bytes.clear();
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = hex_digit_value(digits[i]);
        const int low = hex_digit_value(digits[i + 1]);
        if (high < 0 || low < 0) {
            fail_at(name, line, "bad hex digit " + describe_char(digits[high < 0 ? i : i + 1]));
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (digits.size() % 2 != 0) {
        const char last = digits.back();
        if (hex_digit_value(last) < 0) {
            fail_at(name, line, "bad hex digit " + describe_char(last));
        }
        fail_at(name, line,
                "odd number of hex digits (" + std::to_string(digits.size()) +
                    "): a digit is "
                    "missing or one too many");
    }
}

}  // namespace image::internal
