// SPDX-License-Identifier: MIT
// The link word format: how the link carries a 32-bit word (addresses, counts, values) as four
// bytes, least significant first. Pure and header-only, so that a peer of the link (a board's
// monitor, a stand-in for one) speaks the same format without the link's port and its state.
#pragma once

#include <array>
#include <cstdint>

// The four bytes that carry w, least significant first.
constexpr std::array<std::uint8_t, 4> link_word_bytes(std::uint32_t w) {
    return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

// The word that four bytes carry, least significant first.
constexpr std::uint32_t link_word_value(const std::array<std::uint8_t, 4>& bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}
