// SPDX-License-Identifier: MIT
// The board for 51-load's end-to-end tests: a virtual target in the test process, and a second
// descriptor on its port from which the test sees the port's settings as the program leaves them.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pty.hpp"
#include "tests/support/random_bytes.hpp"
#include "virtual_target/virtual_target.hpp"

namespace load_test {

// A target in this process, with a second descriptor on its port from which the test sees the
// port's settings as the program leaves them.
class Board {
  public:
    explicit Board(virtual_target::Options options = {}) : target_(std::move(options)) {
        target_.start();
        observer_ = open(target_.port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (observer_ < 0) {
            throw std::runtime_error("cannot open the target's port");
        }
        before_ = settings();
    }
    ~Board() { close(observer_); }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    virtual_target::VirtualTarget& target() { return target_; }
    const std::string& port() const { return target_.port_path(); }

    termios settings() const {
        termios now{};
        if (tcgetattr(observer_, &now) != 0) {
            throw std::runtime_error("tcgetattr on the target's port");
        }
        return now;
    }
    // Empty when the port's settings are what they were before the program ran.
    std::string settings_change() const { return test::settings_difference(before_, settings()); }

  private:
    virtual_target::VirtualTarget target_;
    int observer_ = -1;
    termios before_{};
};

}  // namespace load_test
