// What the tests of the real 51-terminal share: a test pty as its port and another as its console,
// the console's settings made unusual and both ends' settings taken before the start, so that a
// test tells whether the program put them back. Each test starts its own copy in a private mount
// namespace (see tests/support/terminal_process.hpp) and is skipped where none can be made.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <memory>
#include <string>

#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

#ifndef TERMINAL_BINARY
#error "TERMINAL_BINARY must name the 51-terminal executable"
#endif

namespace terminal_test {

class TerminalFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_TERMINAL_NAMESPACE();
        ASSERT_TRUE(console_.set_unusual_vmin_vtime());
        console_before_ = console_.slave_settings();
        port_before_ = port_.slave_settings();
    }

    // Starts the program on port_ with console_; fails the test unless it got as far as running.
    void start(const test::TerminalOptions& options = {}) {
        options_ = options;
        program_ =
            std::make_unique<test::TerminalProcess>(TERMINAL_BINARY, port_, console_, options);
        ASSERT_TRUE(program_->launch() == test::TerminalProcess::Launch::running)
            << "the program was not started: " << program_->launch_message();
    }

    // Waits until the console has been switched: the program serves from then on.
    void await_console_switched() {
        ASSERT_TRUE(test::eventually([&] {
            return !test::settings_difference(console_before_, console_.slave_settings()).empty();
        })) << "the console was never switched";
    }

    test::Pty port_;
    test::Pty console_;
    termios port_before_{};
    termios console_before_{};
    test::TerminalOptions options_;  // of the last start()
    std::unique_ptr<test::TerminalProcess> program_;
};

}  // namespace terminal_test
