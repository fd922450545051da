// SPDX-License-Identifier: MIT
// Faults of the line, played by the virtual target (hang-up, stall, a slow reader), against real
// host code in a child: every fault ends in exit 1 with the failed step named, or in a wait that
// a stop signal ends with the port restored; never in a hang or a busy loop, and never with a byte
// lost. 51-terminal's own hang-up test is in tests/terminal/terminal_target_test.cpp.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/child.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "tests/virtual_target/host.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;

// Waits up to timeout_ms for pid to end, without reaping it.
bool ends_within(pid_t pid, int timeout_ms) {
    return test::eventually([&] { return test::has_ended(pid); }, timeout_ms);
}

// The link's fatal exit in a child of this test binary: its name, then the label.
bool names_the_failed_step(const std::string& err) {
    const std::string program = std::string(program_invocation_short_name) + ": ";
    return err.starts_with(program + "read: ") || err.starts_with(program + "write: ");
}

// ---- Hang-up --------------------------------------------------------------------------------

struct HangupCase {
    const char* name;
    std::uint64_t after;  // the host's byte that drops the line
    std::function<void()> host;
};

void PrintTo(const HangupCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<std::uint8_t>& block() {
    static const std::vector<std::uint8_t> data = test::random_bytes(10000, 11);
    return data;
}

void write_the_block() {
    target_write_block(0x00002000, block().data(), static_cast<std::uint32_t>(block().size()), 0);
}

constexpr std::uint64_t k_chunk_header = 1 + 4 + 4;

class Hangup : public ::testing::TestWithParam<HangupCase> {};

TEST_P(Hangup, HostEndsWithTheFailedStepNamedWithoutSpinning) {
    const HangupCase& c = GetParam();
    block();  // made here: the child should not allocate what it can inherit
    vt::Options options;
    options.hangup_after = c.after;
    vt::VirtualTarget target(options);
    target.start();
    test::Child host([&] {
        target.close_inherited_descriptors();
        serial_open(target.port_path().c_str());
        c.host();
        std::printf("\nthe host went on after the hang-up\n");
    });
    ASSERT_TRUE(target.wait_done(10000)) << "the target never hung up";
    // A host that neither ends nor spins would hold here until the guard below.
    const bool ended = ends_within(host.pid(), 1000);
    const double cpu = test::cpu_seconds(host.pid());
    const test::ChildResult result = host.wait(5000);
    EXPECT_TRUE(ended) << "the host still runs a second after the hang-up";
    EXPECT_EQ(result.exit_code(), 1) << result.describe().substr(0, 1000);
    EXPECT_TRUE(names_the_failed_step(result.err)) << result.err;
    EXPECT_EQ(result.out.find("went on"), std::string::npos);
    EXPECT_LT(cpu, test::k_idle_cpu_seconds);
    std::printf(
        "RELIABILITY: test=hangup_%s bytes_before_hangup=%llu exit=%d cpu_seconds=%.2f "
        "stderr=\"%s\"\n",
        c.name, static_cast<unsigned long long>(c.after), result.exit_code(), cpu,
        result.err.substr(0, result.err.find('\n')).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Host, Hangup,
    ::testing::Values(
        HangupCase{"mid_header", 5, write_the_block},
        HangupCase{"mid_chunk", k_chunk_header + 2000, write_the_block},
        // The chunk's last byte drops the line: the acknowledgement never comes.
        HangupCase{"awaiting_ack", k_chunk_header + 4096, write_the_block},
        HangupCase{"mid_second_chunk", 2 * k_chunk_header + 4096 + 100, write_the_block},
        HangupCase{"mid_word_read", 3, [] { target_read_word(0x00001000); }},
        HangupCase{"word_read_awaiting_reply", 5, [] { target_read_word(0x00001000); }}),
    [](const ::testing::TestParamInfo<HangupCase>& named) {
        return std::string(named.param.name);
    });

// ---- Stall ----------------------------------------------------------------------------------

// The port's settings as another holder of it sees them.
termios port_settings(const std::string& path) {
    termios settings{};
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        tcgetattr(fd, &settings);
        close(fd);
    }
    return settings;
}

class Stall : public ::testing::TestWithParam<std::uint64_t> {};

// A target that stops answering holds the block write in its wait for the acknowledgement, as
// designed (no command has a time limit); the wait costs no CPU, and SIGTERM ends it with the
// port put back.
TEST_P(Stall, BlockWriteWaitsQuietlyAndSigtermEndsItRestored) {
    vt::Options options;
    options.stall_after = GetParam();
    block();
    vt::VirtualTarget target(options);
    target.start();
    const termios port_before = port_settings(target.port_path());
    test::Child host([&] {
        target.close_inherited_descriptors();
        serial_open(target.port_path().c_str());
        write_the_block();
        std::printf("\nthe block write returned\n");
    });
    const std::string waiting_for_the_ack = std::to_string(SYS_read);
    ASSERT_TRUE(test::eventually(
        [&] { return test::current_syscall(host.pid()).starts_with(waiting_for_the_ack + " "); },
        10000))
        << "the host is not waiting in read: " << test::current_syscall(host.pid());
    const double cpu = test::cpu_seconds_over(host.pid(), std::chrono::seconds(1));
    EXPECT_LT(cpu, test::k_idle_cpu_seconds) << "the host spins while the target is silent";
    EXPECT_FALSE(test::has_ended(host.pid()));

    host.kill(SIGTERM);
    const test::ChildResult result = host.wait(5000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe().substr(0, 1000);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find("returned"), std::string::npos);
    EXPECT_EQ(test::settings_difference(port_before, port_settings(target.port_path())), "");
    EXPECT_EQ(target_test::progress_lines(result.out).size(), GetParam());
    std::printf("RELIABILITY: test=stall_after_%llu cpu_seconds_in_stall=%.2f exit=%d\n",
                static_cast<unsigned long long>(GetParam()), cpu, result.exit_code());
}

INSTANTIATE_TEST_SUITE_P(Host, Stall, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<std::uint64_t>& named) {
                             return "after_" + std::to_string(named.param) + "_commands";
                         });

// ---- A slow reader --------------------------------------------------------------------------

// One large write of many word frames to a target that takes them in small paced pieces: the
// port's queue fills, the write blocks again and again, and every word lands.
TEST(SlowTarget, LargeWriteToASlowReaderLandsByteExact) {
    constexpr std::uint32_t k_address = 0x00400000;
    constexpr std::size_t k_words = 16384;  // 147 KiB of frames, several times what a pty holds
    const std::vector<std::uint8_t> data = test::random_bytes(4 * k_words, 12);
    std::vector<std::uint8_t> frames;
    frames.reserve(k_words * 9);
    for (std::size_t i = 0; i < k_words; ++i) {
        frames.push_back(monitor_protocol::k_write_word);
        for (std::uint8_t byte : link_word_bytes(k_address + static_cast<std::uint32_t>(4 * i))) {
            frames.push_back(byte);
        }
        frames.insert(frames.end(), data.begin() + static_cast<std::ptrdiff_t>(4 * i),
                      data.begin() + static_cast<std::ptrdiff_t>(4 * i + 4));
    }
    vt::Options options;
    options.line_rate = 2000000;  // 200 KB/s, read in pieces of 2000 bytes
    options.keep_log = false;
    vt::VirtualTarget target(options);
    target.start();
    const test::ChildResult host = target_test::run_host(
        target,
        [&] {
            put_block(frames.data(), static_cast<int>(frames.size()));
            // The reply to this read comes after every frame before it was served.
            target_test::report(static_cast<long>(target_read_word(k_address)));
        },
        60000);
    ASSERT_EQ(host.exit_code(), 0) << host.describe().substr(0, 1000);
    EXPECT_TRUE(target.read_memory(k_address, data.size()) == data);
    EXPECT_EQ(target.bytes_received(), frames.size() + 5);
    std::printf("RELIABILITY: test=slow_target_large_write bytes_moved=%zu bytes_lost=0\n",
                frames.size());
}

}  // namespace
