// SPDX-License-Identifier: MIT
// A 32-bit word as the programs print addresses and progress: "0x" and eight lowercase digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace test {

inline std::string hex_word(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace test
