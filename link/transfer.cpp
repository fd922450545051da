// SPDX-License-Identifier: MIT
// Bytes, words and blocks over the open port. Nothing is buffered here: each call goes straight
// to the guarded descriptor calls, so every byte is on its way when the call returns.
#include <errno.h>
#include <poll.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>

#include "link/internal.hpp"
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

ReplyWatch reply_watch;
// Bytes sent since get_char last returned one: what the line still has to carry before a reply
// can start.
std::uint64_t bytes_since_reply = 0;

constexpr std::int64_t k_nanoseconds_per_second = 1000000000;
constexpr std::int64_t k_bits_per_byte = 10;  // start, 8 data bits, stop

std::chrono::nanoseconds monotonic_now(MonotonicClock now) {
    timespec reading{};
    if (now(CLOCK_MONOTONIC, &reading) != 0) {
        perror_exit("clock_gettime");
    }
    return std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
}

}  // namespace

void put_char(int c) {
    require_open_port();
    unsigned char byte = static_cast<unsigned char>(c);
    xwrite(portfd, &byte, 1);
    ++bytes_since_reply;
}

int get_char() {
    require_open_port();
    if (reply_watch.bits_per_second != 0) {
        const std::chrono::nanoseconds limit =
            reply_time_limit(bytes_since_reply, reply_watch.bits_per_second, reply_watch.margin);
        if (!wait_readable_for(portfd, limit)) {
            if (reply_watch.on_timeout != nullptr) {
                reply_watch.on_timeout(limit);
            }
            fatal_exit("read", "no reply in time");
        }
    }
    unsigned char byte = 0;
    if (xread(portfd, &byte, 1) == 0) {
        // The port hung up; there is no byte to return.
        fatal_exit("read", "unexpected end of file");
    }
    bytes_since_reply = 0;
    if (reply_watch.trace) {
        char line[16];
        std::snprintf(line, sizeof line, "read %2x\n", static_cast<unsigned>(byte));
        write_output(line);
    }
    return byte;
}

void set_reply_watch(const ReplyWatch& watch) {
    reply_watch = watch;
}

std::chrono::nanoseconds reply_time_limit(std::uint64_t bytes_sent, std::uint32_t bits_per_second,
                                          std::chrono::nanoseconds margin) {
    if (bits_per_second == 0) {
        return margin;
    }
    // Whole seconds first, so that no product overflows for any count of bytes a load can send.
    const std::uint64_t bits = bytes_sent * k_bits_per_byte;
    const std::uint64_t seconds = bits / bits_per_second;
    const std::uint64_t rest = bits % bits_per_second;
    return margin + std::chrono::seconds(seconds) +
           std::chrono::nanoseconds(
               static_cast<std::int64_t>(rest * k_nanoseconds_per_second / bits_per_second));
}

bool wait_readable_for(int fd, std::chrono::nanoseconds limit, MonotonicClock now) {
    const std::chrono::nanoseconds deadline = monotonic_now(now) + limit;
    for (;;) {
        const std::chrono::nanoseconds left = deadline - monotonic_now(now);
        if (left.count() <= 0) {
            // One last look: a byte that is already there counts, however late we are.
            pollfd watch{fd, POLLIN, 0};
            return poll(&watch, 1, 0) > 0;
        }
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left.count() / k_nanoseconds_per_second);
        wait.tv_nsec = static_cast<long>(left.count() % k_nanoseconds_per_second);
        pollfd watch{fd, POLLIN, 0};
        const int ready = ppoll(&watch, 1, &wait, nullptr);
        if (ready > 0) {
            // A hang-up or error counts too: the read that follows reports it.
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            perror_exit("poll");
        }
    }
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
    bytes_since_reply += static_cast<std::uint64_t>(length);
}
