// SPDX-License-Identifier: MIT
// A host that rides out the virtual target's replugs: on each line it opens the port it finds,
// reads the target's 0xAC, reads back the word it wrote on the line before, writes a new one and
// sends bytes until the target's replug drops the line; then it waits for the next port. Plain
// descriptors, no link library, so that it runs in the test's own process and reports through
// gtest; every wait is bounded, so a target that never comes back fails the test.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "tests/support/hex_word.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace target_test {

// Bytes from the host that take each line down: a word write (9 bytes) and a word read (5) fit,
// with room for the filler that makes up the rest.
inline constexpr std::uint64_t k_replug_after = 20;
// Three lines, so two replugs in a row.
inline constexpr std::size_t k_replug_lines = 3;
inline constexpr std::array<std::uint32_t, k_replug_lines - 1> k_replug_words{0x11223344,
                                                                              0xcafef00d};
// A byte that starts no command, so the target echoes it.
inline constexpr std::uint8_t k_filler = 'x';

inline std::uint32_t replug_address(std::size_t line) {
    return 0x1000 + 4 * static_cast<std::uint32_t>(line);
}

// The target path of the link, or "" while there is none.
inline std::string link_target(const std::string& link) {
    char target[256];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length < 0 ? "" : std::string(target, static_cast<std::size_t>(length));
}

// The slave side of one line, opened without the input flush of serial_open, so that the 0xAC
// that went into the port before the host found it is read.
class RawPort {
  public:
    static constexpr int k_timed_out = -1;
    static constexpr int k_line_ended = -2;

    explicit RawPort(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~RawPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Changes the line's speed: what a host setting the port up does, and what a target with
    // wait_for_host waits for.
    bool set_up() const {
        termios settings{};
        return tcgetattr(fd_, &settings) == 0 && cfsetspeed(&settings, B9600) == 0 &&
               tcsetattr(fd_, TCSANOW, &settings) == 0;
    }

    bool write_all(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(fd_, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // The next byte, k_timed_out, or k_line_ended (EIO or end of file: the target hung up).
    int read_byte(int timeout_ms = 10000) const {
        for (;;) {
            pollfd watch{fd_, POLLIN, 0};
            const int ready = poll(&watch, 1, timeout_ms);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return k_timed_out;
            }
            std::uint8_t byte = 0;
            const ssize_t got = read(fd_, &byte, 1);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return got == 1 ? byte : k_line_ended;
        }
    }

    // The little-endian word that the next four bytes make, or nothing if they do not come.
    std::optional<std::uint32_t> read_word() const {
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const int byte = read_byte();
            if (byte < 0) {
                return std::nullopt;
            }
            word |= static_cast<std::uint32_t>(byte) << shift;
        }
        return word;
    }

  private:
    int fd_;
};

inline void append_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

inline std::vector<std::uint8_t> word_frame(std::uint8_t command, std::uint32_t address) {
    std::vector<std::uint8_t> bytes{command};
    append_word(bytes, address);
    return bytes;
}

// Plays every line. current_port gives the port a host would find now ("" while there is
// none): the link's target, or the target's port_path(). set_up: set the line up after opening,
// for a target that waits for a host. ports: the port of each line, in order. Each differs from
// the one before; the kernel may hand out an older one's number again.
inline void ride_out_replugs(const std::function<std::string()>& current_port, bool set_up,
                             std::vector<std::string>& ports) {
    std::string previous;
    for (std::size_t line = 0; line < k_replug_lines; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        std::string port;
        ASSERT_TRUE(test::eventually(
            [&] {
                port = current_port();
                return !port.empty() && port != previous;
            },
            10000))
            << "no new port after " << previous;
        previous = port;
        ports.push_back(port);
        const RawPort host(port);
        ASSERT_TRUE(host.is_open()) << port;
        if (set_up) {
            ASSERT_TRUE(host.set_up());
        }
        ASSERT_EQ(host.read_byte(), virtual_target::k_target_ready);

        std::vector<std::uint8_t> sent;
        if (line > 0) {
            sent = word_frame(monitor_protocol::k_read_word, replug_address(line - 1));
            ASSERT_TRUE(host.write_all(sent));
            EXPECT_EQ(host.read_word(), k_replug_words[line - 1]) << "memory lost at the replug";
        }
        if (line + 1 == k_replug_lines) {
            break;
        }
        std::vector<std::uint8_t> write =
            word_frame(monitor_protocol::k_write_word, replug_address(line));
        append_word(write, k_replug_words[line]);
        write.resize(k_replug_after - sent.size(), k_filler);
        ASSERT_TRUE(host.write_all(write));
        // The filler comes back as echoes (all but the last byte, which drops the line, though
        // the hang-up may discard some), then the line ends.
        int byte = 0;
        while ((byte = host.read_byte()) == k_filler) {
        }
        ASSERT_EQ(byte, RawPort::k_line_ended);
    }
}

// The log of such a session, echoes left out.
inline std::vector<std::string> replug_session_log(bool wait_for_host) {
    const std::string replug = "replug after " + std::to_string(k_replug_after) + " bytes";
    std::vector<std::string> lines;
    for (std::size_t line = 0; line < k_replug_lines; ++line) {
        if (wait_for_host) {
            lines.emplace_back("waiting for a host");
        }
        lines.emplace_back(line == 0 ? "start (sent 0xac)" : "replugged (sent 0xac)");
        if (line > 0) {
            lines.push_back("read-word " + test::hex_word(replug_address(line - 1)) + " -> " +
                            test::hex_word(k_replug_words[line - 1]));
        }
        if (line + 1 < k_replug_lines) {
            lines.push_back("write-word " + test::hex_word(replug_address(line)) + " = " +
                            test::hex_word(k_replug_words[line]));
            lines.push_back(replug);
        }
    }
    return lines;
}

inline std::vector<std::string> without_echoes(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("echo "); });
    return lines;
}

}  // namespace target_test
