// SPDX-License-Identifier: MIT
// What 51-load says when the board does not answer as its monitor would: one line each, naming
// the port and what was awaited, with what the usual causes are. Pure, so that every wording is
// tested without a board; the program prints "51-load: " before each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace load {

// What 51-load waits for when a reply is late.
struct Awaited {
    enum class Kind : std::uint8_t { chunk_acknowledgement, byte_read, word_read };
    Kind kind = Kind::chunk_acknowledgement;
    std::uint32_t address = 0;
};

// "/dev/ttyUSB0: no acknowledgement of the chunk at 0x00009000 in 2.4 s (is the board in its
// monitor, at 115200 bps?)"; for reads, "no reply to the word read at 0x00008010 in ...".
std::string no_reply(std::string_view port, const Awaited& awaited, std::chrono::nanoseconds waited,
                     std::uint32_t bits_per_second);

// "/dev/ttyUSB0: the chunk at 0x00009000 was acknowledged with 0x57, not with its sum 0x3c: ..."
// and what that byte suggests: 0x57, the chunk's own command byte, from a board that echoes (a
// boot loader's or an application's console, not the monitor); 0xac, the monitor's
// announcement, from a board that was reset; anything else, the wrong speed or noise.
std::string wrong_acknowledgement(std::string_view port, std::uint32_t address,
                                  std::uint8_t expected, std::uint8_t received);

// "/dev/ttyUSB0: in use by another program".
std::string port_in_use(std::string_view port);

}  // namespace load
