// SPDX-License-Identifier: MIT
// 51-load -t: the terminal on the port that -d names, with a test pty as the controlling console,
// alone or after a load and a call; and with no -d, on /dev/ttyS0 as a pty bound over it in a
// private mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

#ifndef LOAD_BINARY
#error "LOAD_BINARY must name the 51-load executable"
#endif

namespace {

using load_test::Board;
using test::TerminalOptions;
using test::TerminalProcess;

// The banner and lines as they reach the console master: the console's ONLCR stays on.
constexpr std::string_view k_console_banner =
    "Pretending to be a terminal - interrupt to exit.\r\n";
// The target's greeting to a host that answered its 0xAC, "ok\r\n", traced byte by byte.
constexpr std::string_view k_traced_greeting = "read 6f\r\nread 6b\r\nread d\r\nread a\r\n";

class LoadTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(console_.set_unusual_vmin_vtime());
        console_before_ = console_.slave_settings();
    }

    // Sees the session through: the target's 0xAC answered and greeted, typed keys echoed by the
    // target, then Ctrl-C ends it with status 1 and both the port and the console put back.
    void expect_session(TerminalProcess& program, Board& board) {
        ASSERT_TRUE(program.wait_console(k_console_banner)) << program.console_output();
        ASSERT_TRUE(program.wait_console("read ac\r\n")) << program.console_output();
        EXPECT_TRUE(board.target().wait_for_line("host present", 10000));
        EXPECT_TRUE(program.wait_console(k_traced_greeting)) << program.console_output();

        // Not monitor command letters: the target echoes them.
        program.type("hi");
        EXPECT_TRUE(board.target().wait_for_line("echo 0x69", 10000));
        EXPECT_TRUE(program.wait_console("read 68\r\nread 69\r\n")) << program.console_output();
        const std::string& seen = program.console_output();
        EXPECT_LT(seen.find(k_console_banner), seen.find("read ac\r\n"));

        program.type("\x03");
        const test::ChildResult result = program.wait(20000);
        EXPECT_EQ(result.exit_code(), 1) << result.describe();
        EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
        EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
            << "the console's settings were not put back";
    }

    test::Pty console_;
    termios console_before_{};
};

TEST_F(LoadTerminal, TerminalAloneOnTheNamedPort) {
    virtual_target::Options options;
    // The 0xAC goes out once the program has set the line up, so that its input flush on
    // opening cannot discard it.
    options.wait_for_host = true;
    Board board(options);
    TerminalOptions run;
    run.arguments = {"-d", board.port(), "-t"};
    TerminalProcess program(LOAD_BINARY, console_, run);
    ASSERT_TRUE(program.launch() == TerminalProcess::Launch::running) << program.launch_message();
    expect_session(program, board);
    EXPECT_EQ(board.target().bytes_received(), 3u);  // 0x90 and the two keys
}

TEST_F(LoadTerminal, AfterTheLoadAndTheCallTheTerminalSeesTheCallReturn) {
    test::Scratch scratch;
    const std::vector<std::uint8_t> data = test::random_bytes(5000, 21);
    // The start 0xAC is long in the port when the program opens it and flushes its input: the
    // 0xAC the terminal sees is the one sent when the call returns.
    Board board;
    TerminalOptions run;
    run.arguments = {"--terminal", "--call=0x8000", "-d", board.port(),
                     scratch.write("app.bin", data) + "@0x8000"};
    TerminalProcess program(LOAD_BINARY, console_, run);
    ASSERT_TRUE(program.launch() == TerminalProcess::Launch::running) << program.launch_message();
    expect_session(program, board);

    EXPECT_TRUE(board.target().read_memory(0x8000, data.size()) == data);
    const std::string& seen = program.console_output();
    const std::size_t summary = seen.find("wrote 5000 bytes in 1 block in ");
    ASSERT_NE(summary, std::string::npos) << seen;
    // The console is a terminal: the status line, at its end, then the summary in its place.
    EXPECT_LT(seen.find("100%"), summary) << seen;
    EXPECT_EQ(seen.find("0x00001388\r"), std::string::npos) << seen;
    EXPECT_LT(summary, seen.find(k_console_banner)) << seen;
    const std::vector<std::string> log = board.target().log();
    const auto call = std::find(log.begin(), log.end(), "call 0x00008000 (returned)");
    const auto present = std::find(log.begin(), log.end(), "host present");
    EXPECT_TRUE(call < present) << "the call did not come before the terminal's answer";
}

TEST_F(LoadTerminal, WithoutDeviceItIsTheTerminalOnTtyS0) {
    SKIP_UNLESS_TERMINAL_NAMESPACE();
    virtual_target::Options options;
    options.wait_for_host = true;
    Board board(options);
    TerminalOptions run;
    run.arguments = {"-t"};
    // The target's port is bound over /dev/ttyS0 in the program's own mount namespace.
    TerminalProcess program(LOAD_BINARY, board.port(), console_, run);
    ASSERT_TRUE(program.launch() == TerminalProcess::Launch::running) << program.launch_message();
    expect_session(program, board);
}

}  // namespace
