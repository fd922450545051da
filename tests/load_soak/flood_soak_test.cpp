// SPDX-License-Identifier: MIT
// 51-terminal under a flood: megabytes of every byte value from the virtual-target program, as
// fast as the pseudo-terminal goes, then less on lines paced at two real serial speeds. Every byte
// shows as its line, in order, and every 0xAC of the flood is answered exactly once. The real
// program runs in the harness's private mount namespace; its output goes to a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/image_files.hpp"
#include "tests/load_soak/soak.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_output.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

#ifndef TERMINAL_BINARY
#error "TERMINAL_BINARY must name the 51-terminal executable"
#endif

namespace {

namespace vt = virtual_target;
using test::Scratch;

constexpr std::uint32_t k_seed = 2026;
// Only stops a hang: the output has stopped growing for this long.
constexpr auto k_stalled = std::chrono::seconds(60);

struct FloodCase {
    const char* name;
    std::uint64_t bytes;
    std::uint32_t line_rate;  // 0: as fast as the pseudo-terminal goes
};

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}

std::uint64_t file_size(int fd) {
    struct stat status {};
    fstat(fd, &status);
    return static_cast<std::uint64_t>(status.st_size);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

class FloodSoak : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodSoak, EveryByteShowsInOrderAndEveryCallIsAnsweredOnce) {
    SKIP_UNLESS_TERMINAL_NAMESPACE();
    const FloodCase& c = GetParam();
    const std::uint64_t bytes = c.line_rate == 0 ? c.bytes / soak::k_scale_down : c.bytes;
    const std::vector<std::uint8_t> flood = vt::flood_bytes(k_seed, bytes);
    std::array<bool, 256> seen{};
    for (std::uint8_t byte : flood) {
        seen[byte] = true;
    }
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool one) { return one; }))
        << "the flood lacks a byte value";

    // The start 0xAC and the flood behind it, then one greeting for each 0x90 that the terminal
    // sent: one per 0xAC shown.
    const std::size_t calls = test::calls_in_flood(flood);
    const std::string expected = test::flood_output(flood);

    Scratch scratch;
    const std::string log = scratch / "target.log";
    const std::string shown_path = scratch / "terminal.out";
    const int shown = open(shown_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(shown, 0);
    soak::TargetProgram target({"--wait-for-host", "--flood", std::to_string(bytes), "--seed",
                                std::to_string(k_seed), "--line-rate", std::to_string(c.line_rate),
                                "--log", log});
    test::Pty console;
    test::TerminalOptions where;
    where.stdout_fd = shown;
    test::TerminalProcess terminal(TERMINAL_BINARY, target.port(), console, where);
    ASSERT_EQ(terminal.launch(), test::TerminalProcess::Launch::running)
        << terminal.launch_message();

    const auto started = std::chrono::steady_clock::now();
    std::uint64_t size = 0;
    auto last_growth = started;
    while (size < expected.size() && std::chrono::steady_clock::now() - last_growth < k_stalled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const std::uint64_t now = file_size(shown); now != size) {
            size = now;
            last_growth = std::chrono::steady_clock::now();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(size, expected.size())
        << "the output stopped growing at " << size << " of " << expected.size() << " bytes";
    // Every greeting is in the output only once the target has logged its 0x90.
    const auto answered = [&] {
        const std::vector<std::string> lines = read_lines(log);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "host present"));
    };
    test::eventually([&] { return answered() >= calls; }, 10000);
    const double terminal_cpu =
        static_cast<double>(terminal.cpu_ticks()) / static_cast<double>(sysconf(_SC_CLK_TCK));
    terminal.kill(SIGTERM);
    const test::ChildResult result = terminal.wait(20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    const test::ChildResult ended = target.stop();
    EXPECT_EQ(ended.exit_code(), 0) << ended.describe();

    // Compared whole, but reported by the line where they part: the output is long.
    const std::string output = test::read_whole(shown);
    close(shown);
    const auto parted =
        std::mismatch(output.begin(), output.end(), expected.begin(), expected.end());
    const auto same = static_cast<std::size_t>(parted.second - expected.begin());
    const auto lines_in_order =
        static_cast<std::uint64_t>(std::count(expected.begin(), parted.second, '\n'));
    soak::Digest want;
    soak::Digest got;
    want.add(expected);
    got.add(output);
    EXPECT_EQ(got.hex(), want.hex())
        << "output of " << output.size() << " bytes, expected " << expected.size()
        << "; they part at line " << lines_in_order + 1 << ": [" << output.substr(same, 40)
        << "] instead of [" << expected.substr(same, 40) << "]";

    // Each 0xAC answered exactly once, and nothing else reached the target.
    std::vector<std::string> log_expected{
        "waiting for a host", "start (sent 0xac)",
        "flood " + std::to_string(bytes) + " bytes seed " + std::to_string(k_seed)};
    log_expected.insert(log_expected.end(), calls, "host present");
    const std::vector<std::string> served = read_lines(log);
    EXPECT_TRUE(served == log_expected)
        << served.size() << " log lines, expected " << log_expected.size() << "; " << answered()
        << " host present for " << calls << " calls";

    // The banner and the start byte come before the flood's lines.
    const std::uint64_t flood_lines_in_order =
        std::min<std::uint64_t>(bytes, lines_in_order > 2 ? lines_in_order - 2 : 0);
    std::printf(
        "RELIABILITY: test=flood_%s bytes=%llu lost=%llu calls=%zu answered=%zu line_rate=%u "
        "seconds=%.1f terminal_cpu_seconds=%.2f exit=%d\n",
        c.name, static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(bytes - flood_lines_in_order), calls, answered(),
        c.line_rate, seconds, terminal_cpu, result.exit_code());
}

INSTANTIATE_TEST_SUITE_P(Flood, FloodSoak,
                         ::testing::Values(FloodCase{"16MB_at_pty_speed", 16000000, 0},
                                           FloodCase{"20KB_at_115200", 20000, 115200},
                                           FloodCase{"200KB_at_921600", 200000, 921600}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
