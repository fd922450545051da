// SPDX-License-Identifier: MIT
// What the tests of 51-terminal share: a test pty as its port and another as its console, the
// console's settings made unusual and both ends' settings taken before the start, so that a test
// tells whether the program put them back. start() runs the program's entry (its main, with the
// port's path for /dev/ttyS0) in a child of the test, which needs no namespace; start_program()
// runs the real program in a private mount namespace (see tests/support/terminal_process.hpp),
// for the tests of what only the program shows, and skips the test where none can be made.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <memory>
#include <string>

#include "link/link.hpp"
#include "terminal/terminal.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

#ifndef TERMINAL_BINARY
#error "TERMINAL_BINARY must name the 51-terminal executable"
#endif

namespace terminal_test {

// 51-terminal's main (terminal/51-terminal.cpp) with port_path where the program opens
// /dev/ttyS0, under the program's name so that its messages read as the program's.
inline void terminal_main(const char* port_path) {
    program_invocation_short_name = const_cast<char*>("51-terminal");
    restore_port_on_stop_signals();
    make_stdout_line_buffered();
    keep_standard_descriptors_open();
    serial_open(port_path);
    serial_baud(B115200);
    serial_terminal();
}

class TerminalFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(console_.set_unusual_vmin_vtime());
        console_before_ = console_.slave_settings();
        port_before_ = port_.slave_settings();
    }

    // Runs terminal_main on port_ with console_ in a child; fails the test unless it runs.
    void start(const test::TerminalOptions& options = {}) {
        options_ = options;
        program_ = std::make_unique<test::TerminalProcess>(&terminal_main, port_.slave_path(),
                                                           console_, options);
        ASSERT_TRUE(program_->launch() == test::TerminalProcess::Launch::running)
            << "the entry was not started: " << program_->launch_message();
    }

    // Starts the real program on port_ with console_ in its namespace; skips the test where the
    // namespace cannot be made, fails it unless the program got as far as running.
    void start_program(const test::TerminalOptions& options = {}) {
        SKIP_UNLESS_TERMINAL_NAMESPACE();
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
