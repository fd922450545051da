// SPDX-License-Identifier: MIT
// What 51-terminal writes to standard output, as the tests expect it: its banner, then one line
// per byte from the port; the whole of what it shows of a virtual target's flood; and where a long
// output parts from the one expected.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_target/virtual_target.hpp"

namespace test {

inline constexpr std::string_view k_terminal_banner =
    "Pretending to be a terminal - interrupt to exit.\n";

// The lines 51-terminal shows for bytes from the port: "read %x\n" each (lowercase hex, no
// padding).
inline std::string terminal_lines(const std::vector<std::uint8_t>& bytes) {
    std::string lines;
    lines.reserve(bytes.size() * 8);
    char line[16];
    for (std::uint8_t byte : bytes) {
        std::snprintf(line, sizeof line, "read %x\n", static_cast<unsigned>(byte));
        lines += line;
    }
    return lines;
}

// The calls of a virtual target that sends its start 0xAC and then flood: one per 0xAC.
inline std::size_t calls_in_flood(const std::vector<std::uint8_t>& flood) {
    return 1 + static_cast<std::size_t>(
                   std::count(flood.begin(), flood.end(), virtual_target::k_target_ready));
}

// All that 51-terminal shows when a virtual target that waits for a host sends its start 0xAC and
// then flood: the banner, the 0xAC and the flood; then, since the target reads nothing until the
// flood is out, one greeting for each 0x90 that the terminal sent.
inline std::string flood_output(const std::vector<std::uint8_t>& flood) {
    const std::string greeting =
        terminal_lines({virtual_target::k_greeting.begin(), virtual_target::k_greeting.end()});
    std::string shown = std::string(k_terminal_banner) +
                        terminal_lines({virtual_target::k_target_ready}) + terminal_lines(flood);
    for (std::size_t calls = calls_in_flood(flood); calls > 0; --calls) {
        shown += greeting;
    }
    return shown;
}

// How many bytes from the start shown and expected agree: where a long output parts from the one
// expected, for a message that points there.
inline std::size_t common_prefix_length(std::string_view shown, std::string_view expected) {
    const auto parted = std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end());
    return static_cast<std::size_t>(parted.first - shown.begin());
}

}  // namespace test
