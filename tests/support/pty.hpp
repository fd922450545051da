// SPDX-License-Identifier: MIT
// A pseudo-terminal pair for tests: the slave side plays the serial port (or the console), the
// master side plays the far end. Every descriptor is closed on destruction, and every read of the
// master has a time limit, so a fault fails a test instead of hanging it.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

namespace test {

class Pty {
  public:
    // Opens a master and its slave, both O_NOCTTY. The slave keeps the kernel's default settings.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }

    // The slave side's current settings.
    termios slave_settings() const;
    // Puts the slave side into raw mode, so that bytes pass both ways unchanged.
    void make_slave_raw();
    // Sets VMIN 3 and VTIME 7 on the slave side. They are no one's default: a console put back as
    // anything but what it was shows, and so does a mode that keeps them. Returns whether
    // tcsetattr succeeded.
    bool set_unusual_vmin_vtime();
    // Closes the test's own slave descriptor (for hang-up tests: the master then sees the far end
    // go away once every other holder of the slave has closed it too).
    void close_slave();
    // Closes the master: whoever holds the slave sees a hang-up.
    void close_master();

    // Writes all of bytes to the master.
    void write_master(std::string_view bytes);
    // Reads from the master until count bytes have come or timeout_ms passed without reaching
    // count; returns what came.
    std::string read_master(std::size_t count, int timeout_ms = 5000);
    // Reads from the master until nothing more arrives for quiet_ms.
    std::string drain_master(int quiet_ms = 100);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// Empty when expected and actual are the same settings (flags, line discipline, speeds, every
// control character); otherwise which fields differ, with both values.
std::string settings_difference(const termios& expected, const termios& actual);

}  // namespace test
