// SPDX-License-Identifier: MIT
// Test fixtures for the image readers: file content from text, byte ranges, small ELF files
// (tests/support/elf_file.hpp), and readable printing of runs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "tests/support/elf_file.hpp"

namespace image {

inline void PrintTo(const Run& run, std::ostream* os) {
    *os << "Run{0x" << std::hex << run.address << std::dec << ", " << run.bytes.size() << " bytes}";
}

inline void PrintTo(const Contents& contents, std::ostream* os) {
    *os << "{";
    for (const Run& run : contents.runs) {
        PrintTo(run, os);
        *os << ", ";
    }
    *os << "start ";
    if (contents.start) {
        *os << "0x" << std::hex << *contents.start << std::dec;
    } else {
        *os << "none";
    }
    *os << "}";
}

}  // namespace image

namespace image_test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// count bytes first, first + 1, ... (modulo 256).
inline std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

using Segment = test::ElfSegment;
using test::elf_file;

}  // namespace image_test
