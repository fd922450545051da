// SPDX-License-Identifier: MIT
// The monitor protocol's facts, for both ends of the line: the command bytes, the chunk limit and
// checksum, and the rule of the 0xAC call and the 0x90 answer. Pure and header-only (no port, no
// heap), so that the host's commands, the terminal, 51-load's diagnoses and the virtual target
// all take them from here. Words travel in the link word format, which belongs to the link
// (link/word.hpp, included here): the link carries words for any protocol and knows nothing of
// this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/word.hpp"

namespace monitor_protocol {

// The command bytes, each followed by link words; only the reads and the chunk have a reply.
inline constexpr std::uint8_t k_read_byte = 0x67;    // 'g' address -> byte at address
inline constexpr std::uint8_t k_write_byte = 0x73;   // 's' address, byte -> no reply
inline constexpr std::uint8_t k_read_word = 0x72;    // 'r' address -> word at address
inline constexpr std::uint8_t k_write_word = 0x77;   // 'w' address, word -> no reply
inline constexpr std::uint8_t k_call = 0x63;         // 'c' address -> no reply
inline constexpr std::uint8_t k_write_chunk = 0x57;  // 'W' address, count, data -> checksum byte

// The target's "monitor ready": sent when the monitor starts (after a reset) and when a call
// returns to it.
inline constexpr std::uint8_t k_target_ready = 0xAC;
// The host's answer to k_target_ready: a terminal sends it at once, so that the target knows a
// host is there.
inline constexpr std::uint8_t k_host_present = 0x90;

// The most data bytes one chunk carries, and so the most in flight unacknowledged.
inline constexpr std::uint32_t k_chunk_limit = 4096;

// The chunk acknowledgement: the sum of the data bytes, each unsigned, modulo 256.
constexpr std::uint8_t chunk_checksum(const std::uint8_t* data, std::size_t length) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    return sum;
}

// How many of the remaining bytes the next chunk carries.
constexpr std::uint32_t next_chunk_length(std::uint32_t remaining) {
    return remaining < k_chunk_limit ? remaining : k_chunk_limit;
}

}  // namespace monitor_protocol
