// Bytes, words and blocks over the open port. Nothing is buffered here: each call goes straight
// to the guarded descriptor calls, so every byte is on its way when the call returns.
#include <errno.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>

#include "link/link.hpp"

namespace {

// Waits until fd is readable or timeout_ms has passed. The deadline is kept on the monotonic
// clock, so a signal that interrupts the wait neither shortens nor restarts it.
bool wait_readable(int fd, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (left.count() < 0) {
            left = std::chrono::microseconds(0);
        }
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        int ready = select(fd + 1, &readable, nullptr, nullptr, &limit);
        if (ready > 0) {
            return FD_ISSET(fd, &readable);
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            perror_exit("select");
        }
    }
}

}  // namespace

void put_char(int c) {
    require_open_port();
    unsigned char byte = static_cast<unsigned char>(c);
    xwrite(portfd, &byte, 1);
}

int get_char() {
    require_open_port();
    unsigned char byte = 0;
    if (xread(portfd, &byte, 1) == 0) {
        // The port hung up; there is no byte to return.
        fatal_exit("read", "unexpected end of file");
    }
    char line[16];
    std::snprintf(line, sizeof line, "read %2x\n", static_cast<unsigned>(byte));
    write_output(line);
    return byte;
}

int get_char_timeout(int timeout_ms) {
    require_open_port();
    if (portfd >= FD_SETSIZE) {
        fatal_exit("select", "port descriptor is too large to wait on");
    }
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    return wait_readable(portfd, timeout_ms) ? get_char() : -1;
}

void put_word(std::uint32_t w) {
    for (std::uint8_t byte : link_word_bytes(w)) {
        put_char(byte);
    }
}

std::uint32_t get_word() {
    std::array<std::uint8_t, 4> bytes{};
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(get_char());
    }
    return link_word_value(bytes);
}

void put_block(const void* data, int length) {
    require_open_port();
    xawrite(portfd, data, length);
}
