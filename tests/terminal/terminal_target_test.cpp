// SPDX-License-Identifier: MIT
// The real 51-terminal against the virtual target (in its namespace: the target's thread runs in
// this process, so the child must execute a program rather than run the loop itself): whatever the
// target sends, however fast, every byte shows as its line, in order, and nothing is lost while
// the terminal is busy; a line that hangs up neither spins the terminal nor takes its console.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_output.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;

struct FloodCase {
    std::uint64_t bytes;
    std::uint32_t line_rate;  // 0: as fast as the pseudo-terminal goes
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.bytes << " bytes at "
        << (c.line_rate == 0 ? "pty speed" : std::to_string(c.line_rate) + " baud");
}

class TerminalFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(TerminalFlood, EveryByteIsShownInOrderAndTheCallIsAnswered) {
    SKIP_UNLESS_TERMINAL_NAMESPACE();
    vt::Options options;
    options.wait_for_host = true;  // the flood must not go into the input flush of the open
    options.flood = GetParam().bytes;
    options.flood_seed = 51;
    options.line_rate = GetParam().line_rate;
    vt::VirtualTarget target(options);
    target.start();

    test::Pty console;
    test::TerminalOptions where;
    where.stdout_fd = test::TerminalOptions::capture;
    test::TerminalProcess terminal(TERMINAL_BINARY, target.port_path(), console, where);
    ASSERT_EQ(terminal.launch(), test::TerminalProcess::Launch::running)
        << terminal.launch_message();

    // The 0xAC and the flood behind it, then a greeting for each 0x90 that the terminal sent:
    // one per 0xAC in all it showed.
    const std::vector<std::uint8_t> flood = vt::flood_bytes(options.flood_seed, options.flood);
    const std::string expected = test::flood_output(flood);
    std::vector<std::string> log{"waiting for a host", "start (sent 0xac)",
                                 "flood " + std::to_string(options.flood) + " bytes seed 51"};
    log.insert(log.end(), test::calls_in_flood(flood), "host present");
    ASSERT_TRUE(
        target.wait_for_log([&](const auto& lines) { return lines.size() >= log.size(); }, 60000));
    const bool complete =
        test::eventually([&] { return terminal.output().size() >= expected.size(); }, 60000);
    terminal.kill(SIGTERM);
    const test::ChildResult result = terminal.wait();
    EXPECT_TRUE(complete);
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    // Compared whole, but reported by where they part: the output is long.
    const std::string& shown = result.out;
    const std::size_t same = test::common_prefix_length(shown, expected);
    EXPECT_EQ(same, expected.size()) << "output parts from the expected at byte " << same << ": ["
                                     << shown.substr(same, 40) << "]";
    EXPECT_EQ(shown.size(), expected.size());
    // Each 0xAC was answered exactly once, and nothing else reached the target.
    EXPECT_EQ(target.log(), log);
}

INSTANTIATE_TEST_SUITE_P(Target, TerminalFlood,
                         ::testing::Values(FloodCase{200000, 0}, FloodCase{3000, 115200}),
                         [](const auto& flood) {
                             return std::to_string(flood.param.bytes) + "_bytes_at_" +
                                    (flood.param.line_rate == 0
                                         ? std::string("pty_speed")
                                         : std::to_string(flood.param.line_rate) + "_baud");
                         });

// The terminal outlives a port that hung up (it stops watching it, as documented) without
// spinning; the next key typed fails to reach the port and ends it with the step named.
TEST(TerminalHangup, NoSpinThenTheNextKeyEndsItWithTheConsoleBack) {
    SKIP_UNLESS_TERMINAL_NAMESPACE();
    vt::Options options;
    options.wait_for_host = true;
    options.hangup_after = 1;  // the terminal's answer to the start 0xAC drops the line
    vt::VirtualTarget target(options);
    target.start();
    test::Pty console;
    const termios console_before = console.slave_settings();
    test::TerminalProcess terminal(TERMINAL_BINARY, target.port_path(), console,
                                   test::TerminalOptions::captured());
    ASSERT_EQ(terminal.launch(), test::TerminalProcess::Launch::running)
        << terminal.launch_message();

    ASSERT_TRUE(target.wait_done(10000)) << "the target never hung up";
    ASSERT_TRUE(
        test::eventually([&] { return terminal.output().find("read ac\n") != std::string::npos; }));
    const double cpu = test::cpu_seconds_over(terminal.pid(), std::chrono::seconds(1));
    EXPECT_LT(cpu, test::k_idle_cpu_seconds) << "the terminal spins on a port that hung up";

    terminal.type("x");
    const test::ChildResult result = terminal.wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err.rfind("51-terminal: write: ", 0), 0u) << result.describe();
    EXPECT_EQ(test::settings_difference(console_before, console.slave_settings()), "");
    std::printf(
        "RELIABILITY: test=hangup_terminal cpu_seconds_after_hangup=%.2f exit=%d "
        "stderr=\"%s\"\n",
        cpu, result.exit_code(), result.err.substr(0, result.err.find('\n')).c_str());
}

}  // namespace
