// SPDX-License-Identifier: MIT
#include "load/diagnosis.hpp"

#include <cstdio>

#include "monitor/protocol.hpp"

namespace load {

namespace {

// Gives the phrase that opens a no-reply message for each kind of awaited reply; the return after
// the switch covers a value outside the three enumerators, which an enum class can still hold
// through a cast.
const char* awaited_text(Awaited::Kind kind) {
    switch (kind) {
        case Awaited::Kind::chunk_acknowledgement:
            return "no acknowledgement of the chunk";
        case Awaited::Kind::byte_read:
            return "no reply to the byte read";
        case Awaited::Kind::word_read:
            return "no reply to the word read";
    }
    return "no reply";
}

}  // namespace

// Joins the port's name, copied as it is, to a tail formatted in a fixed buffer; the wait is shown
// in seconds with one decimal, so 2,400,000,000 ns reads "2.4 s".
std::string no_reply(std::string_view port, const Awaited& awaited, std::chrono::nanoseconds waited,
                     std::uint32_t bits_per_second) {
    // The port's name is not formatted: a path has no length limit.
    char text[160];
    std::snprintf(text, sizeof text,
                  ": %s at 0x%08x in %.1f s (is the board in its monitor, at %u bps?)",
                  awaited_text(awaited.kind), awaited.address,
                  std::chrono::duration<double>(waited).count(), bits_per_second);
    return std::string(port) + text;
}

std::string wrong_acknowledgement(std::string_view port, std::uint32_t address,
                                  std::uint8_t expected, std::uint8_t received) {
    // Picks the hint from the byte received: the chunk's own command byte means the board echoed,
    // the monitor's announcement byte means it was reset, and any other byte points to speed or
    // noise.
    const char* suggestion =
        received == monitor_protocol::k_write_chunk
            ? "the board echoes what it is sent: it is not in its monitor (a boot loader's or "
              "an application's console?)"
        : received == monitor_protocol::k_target_ready
            ? "that is the monitor's announcement: the board was reset"
            : "the wrong speed, or noise on the line?";
    // The fixed text with an 8-digit address and two 2-digit bytes comes to 77 characters, so it
    // fits; the suggestion is appended afterwards, so its length is not bound by this buffer.
    char text[96];
    std::snprintf(text, sizeof text,
                  ": the chunk at 0x%08x was acknowledged with 0x%02x, not with its sum 0x%02x: ",
                  address, received, expected);
    return std::string(port) + text + suggestion;
}

std::string port_in_use(std::string_view port) {
    return std::string(port) + ": in use by another program";
}

}  // namespace load
