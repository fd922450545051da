// SPDX-License-Identifier: MIT
#include "tests/support/pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace test {

namespace {

// Reads errno when it throws, so it must be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Pty::Pty() {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        fail("posix_openpt");
    }
    // The slave cannot be opened until grantpt and unlockpt have succeeded.
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        fail("ptsname_r");
    }
    slave_path_ = name;
    // Holding the slave open here means reads on the master do not fail with EIO before another
    // holder opens it. It also gives slave_settings a descriptor to read the settings from.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        fail("open slave");
    }
}

Pty::~Pty() {
    close_slave();
    close_master();
}

termios Pty::slave_settings() const {
    termios settings{};
    if (tcgetattr(slave_, &settings) != 0) {
        fail("tcgetattr");
    }
    return settings;
}

void Pty::make_slave_raw() {
    termios settings = slave_settings();
    // cfmakeraw turns off echo, canonical line editing and output processing, so bytes cross
    // unchanged in both directions.
    cfmakeraw(&settings);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

bool Pty::set_unusual_vmin_vtime() {
    termios settings = slave_settings();
    // VTIME is in tenths of a second. Values this unusual let a test see whether a program left a
    // terminal's settings as it found them. Failure is returned rather than thrown.
    settings.c_cc[VMIN] = 3;
    settings.c_cc[VTIME] = 7;
    return tcsetattr(slave_, TCSANOW, &settings) == 0;
}

void Pty::close_slave() {
    if (slave_ >= 0) {
        // Resetting to -1 makes a second call, such as the destructor's, do nothing.
        close(slave_);
        slave_ = -1;
    }
}

void Pty::close_master() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

void Pty::write_master(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the loop resends the rest, and an interrupted
        // write is retried.
        ssize_t put = write(master_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write master");
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

std::string Pty::read_master(std::size_t count, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline covers the whole call, not each read. The result can be shorter than count
    // after a time-out, end of file or error, so callers compare its size. For example, if 4 of 10
    // bytes come and then nothing, 4 bytes are returned once timeout_ms has passed.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    while (got.size() < count) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd watch{master_, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[65536];
        // Asking for no more than what is still wanted means the result never exceeds count.
        std::size_t want = std::min(sizeof buffer, count - got.size());
        ssize_t n = read(master_, buffer, want);
        if (n <= 0) {
            // EIO: every holder of the slave has closed it.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Each round waits up to quiet_ms, and the first round that gets nothing ends the drain. The call
// takes at least quiet_ms and has no upper bound while output keeps coming.
std::string Pty::drain_master(int quiet_ms) {
    std::string got;
    for (;;) {
        std::string more = read_master(65536, quiet_ms);
        if (more.empty()) {
            return got;
        }
        got += more;
    }
}

// Empty when a and b are the same settings; otherwise which fields differ.
std::string settings_difference(const termios& expected, const termios& actual) {
    std::string difference;
    char line[96];
    // Each differing field adds its own clause, so the result lists every mismatch at once, not
    // just the first.
    auto field = [&](const char* name, unsigned long want, unsigned long got) {
        if (want != got) {
            std::snprintf(line, sizeof line, "%s: expected %#lx, got %#lx; ", name, want, got);
            difference += line;
        }
    };
    field("c_iflag", expected.c_iflag, actual.c_iflag);
    field("c_oflag", expected.c_oflag, actual.c_oflag);
    field("c_cflag", expected.c_cflag, actual.c_cflag);
    field("c_lflag", expected.c_lflag, actual.c_lflag);
    field("c_line", expected.c_line, actual.c_line);
    // Speeds are compared through cfgetispeed and cfgetospeed, which read them from the structure
    // however it stores them.
    field("input speed", cfgetispeed(&expected), cfgetispeed(&actual));
    field("output speed", cfgetospeed(&expected), cfgetospeed(&actual));
    for (std::size_t i = 0; i < NCCS; ++i) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), expected.c_cc[i], actual.c_cc[i]);
    }
    return difference;
}

}  // namespace test
