// The monitor commands, spoken only through the link's byte transfers.
#include "monitor/monitor.hpp"

#include <cstdio>
#include <cstdlib>

#include "link/link.hpp"

using namespace monitor_protocol;

int target_read_byte(std::uint32_t address) {
    put_char(k_read_byte);
    put_word(address);
    return get_char();
}

void target_write_byte(std::uint32_t address, std::uint32_t value) {
    put_char(k_write_byte);
    put_word(address);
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
    require_open_port();
    const auto* next = static_cast<const std::uint8_t*>(data);
    while (length != 0) {
        const std::uint32_t count = next_chunk_length(length);
        put_char(k_write_chunk);
        put_word(address);
        put_word(count);
        xawrite(portfd, next, static_cast<int>(count));
        address += count;
        length -= count;
        progress += count;
        const std::uint8_t expected = chunk_checksum(next, count);
        next += count;
        // One chunk in flight at a time: the next goes out only once this one is confirmed.
        if (get_char() != expected) {
            write_output("\nSerial checksum error\n");
            std::exit(1);
        }
        // Through the link, so that a caller's own signals cannot cut the line out.
        char line[16];
        std::snprintf(line, sizeof line, "0x%08x\r", progress);
        write_output(line);
    }
}
