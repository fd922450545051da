// SPDX-License-Identifier: MIT
// Test data that does not come from the virtual target's own flood generator: the same bytes for
// the same length and seed, every value likely in a few hundred bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace test {

inline std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(length);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

}  // namespace test
