// SPDX-License-Identifier: MIT
// The monitor commands, spoken only through the link's byte transfers.
#include "monitor/monitor.hpp"

#include <cstdio>
#include <cstdlib>

#include "link/link.hpp"

using namespace monitor_protocol;

namespace {

// Every target_write_block reads this. Its default, BlockWatch{}, prints the progress line and
// calls nothing.
BlockWatch block_watch;

}  // namespace

void set_block_watch(const BlockWatch& watch) {
    block_watch = watch;
}

int target_read_byte(std::uint32_t address) {
    put_char(k_read_byte);
    put_word(address);
    return get_char();
}

void target_write_byte(std::uint32_t address, std::uint32_t value) {
    put_char(k_write_byte);
    put_word(address);
    // Only the low 8 bits of value go out; 0x1234 sends 0x34.
    put_char(static_cast<int>(value & 0xFF));
}

std::uint32_t target_read_word(std::uint32_t address) {
    put_char(k_read_word);
    put_word(address);
    return get_word();
}

void target_write_word(std::uint32_t address, std::uint32_t value) {
    put_char(k_write_word);
    put_word(address);
    put_word(value);
}

void target_call(std::uint32_t address) {
    put_char(k_call);
    put_word(address);
}

void target_write_block(std::uint32_t address, const void* data, std::uint32_t length,
                        std::uint32_t progress) {
    // Checked before the loop, so even a length of 0 needs an open port.
    require_open_port();
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (length != 0) {
        const std::uint32_t count = next_chunk_length(length);
        // Saved because address moves on before the chunk's callbacks run.
        const std::uint32_t chunk_address = address;
        put_char(k_write_chunk);
        put_word(address);
        put_word(count);
        put_block(next, static_cast<int>(count));
        if (block_watch.chunk_sent != nullptr) {
            block_watch.chunk_sent(chunk_address, count);
        }
        address += count;
        length -= count;
        // Unsigned 32-bit, so progress wraps modulo 2^32.
        progress += count;
        // The sum is taken over the bytes just sent, before next moves past them. For example, the
        // bytes 0xFF and 0x02 give 0x01.
        const std::uint8_t expected = chunk_checksum(next, count);
        next += count;
        // One chunk in flight at a time: the next goes out only once this one is confirmed.
        const int received = get_char();
        if (received != expected) {
            if (block_watch.checksum_mismatch != nullptr) {
                block_watch.checksum_mismatch(chunk_address, expected,
                                              static_cast<std::uint8_t>(received));
            }
            write_output("\nSerial checksum error\n");
            // Ends here, so chunk_acknowledged is not called and no later chunk is sent.
            std::exit(1);
        }
        if (block_watch.chunk_acknowledged != nullptr) {
            block_watch.chunk_acknowledged(chunk_address, count, progress);
        }
        if (block_watch.progress_line) {
            // Through the link, so that a caller's own signals cannot cut the line out.
            char line[16];
            // "0x", eight hex digits, "\r" and the terminator take 12 of the 16 bytes.
            std::snprintf(line, sizeof line, "0x%08x\r", progress);
            write_output(line);
        }
    }
}
