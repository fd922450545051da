// SPDX-License-Identifier: MIT
// The virtual target served from a thread of this process, driven by real host code (serial_open
// and the monitor commands) in a child over its pseudo-terminal. What the host saw comes back on
// the child's standard output; what the target did is read from its memory and log.
#include "virtual_target/virtual_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/virtual_target/host.hpp"

namespace {

namespace vt = virtual_target;
using target_test::report;
using target_test::results;
using target_test::run_host;

std::unique_ptr<vt::VirtualTarget> serving(vt::Options options = {}) {
    auto target = std::make_unique<vt::VirtualTarget>(std::move(options));
    target->start();
    return target;
}

using test::eventually;

// How many descriptors of this process are open on path (a removed device shows as
// "path (deleted)").
std::size_t descriptors_of(const std::string& path) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor may be closed by now
        const std::string opened = std::filesystem::read_symlink(entry.path(), gone).string();
        if (opened == path || opened == path + " (deleted)") {
            ++count;
        }
    }
    return count;
}

std::size_t lines_starting(const std::vector<std::string>& log, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// ---- The commands ---------------------------------------------------------------------------

// What each command does is the decoder's (tests/virtual_target/decoder_test.cpp, a table of byte
// sequences); what only a real port shows is that the link's own host code reaches the target's
// thread and back, and that memory written over the line is the memory the target holds.
TEST(VirtualTargetCommands, EveryCommandGoesThroughThePortAndBack) {
    auto target = serving();
    target->write_memory(0x00001000, std::vector<std::uint8_t>{0x42}.data(), 1);
    const auto host = run_host(*target, [&] {
        target_write_byte(0x7fffffff, 0x12345678);  // only the low eight bits are sent
        target_write_word(0x00004ffe, 0xa1b2c3d4);  // across a page boundary
        report(target_read_byte(0x7fffffff));
        report(target_read_word(0x00004ffe));
        report(target_read_byte(0x00001000));
        // A raw frame that target_write_block never sends: refused, and serving goes on.
        put_char(monitor_protocol::k_write_chunk);
        put_word(0x00005000);
        put_word(0);
        target_call(0x00008000);
        report(get_char_timeout(5000));
        put_char(vt::k_host_present);
        for (std::size_t i = 0; i < vt::k_greeting.size(); ++i) {
            report(get_char_timeout(5000));
        }
        put_char(0x41);
        report(get_char_timeout(5000));
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    std::vector<long> expected{0x78, 0xa1b2c3d4, 0x42, vt::k_target_ready};
    expected.insert(expected.end(), vt::k_greeting.begin(), vt::k_greeting.end());
    expected.push_back(0x41);
    EXPECT_EQ(results(host.out), expected) << host.describe();
    EXPECT_EQ(target->read_memory(0x7fffffff, 2), (std::vector<std::uint8_t>{0x78, 0x00}));
    EXPECT_EQ(target->read_memory(0x00004ffe, 4),
              (std::vector<std::uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
    EXPECT_TRUE(target->wait_for_line("echo 0x41", 5000));
    EXPECT_EQ(target->log(),
              (std::vector<std::string>{
                  "start (sent 0xac)", "write-byte 0x7fffffff = 0x78",
                  "write-word 0x00004ffe = 0xa1b2c3d4", "read-byte 0x7fffffff -> 0x78",
                  "read-word 0x00004ffe -> 0xa1b2c3d4", "read-byte 0x00001000 -> 0x42",
                  "protocol error: chunk count 0 at 0x00005000", "call 0x00008000 (returned)",
                  "host present", "echo 0x41"}));
}

// ---- Reply delay ------------------------------------------------------------------------------

TEST(VirtualTargetReplyDelay, EveryAnswerStillComesRightAndInOrder) {
    const std::vector<std::uint8_t> block = test::random_bytes(10000, 21);  // 3 chunks
    vt::Options options;
    options.reply_delay = std::chrono::milliseconds(3);
    auto target = serving(options);
    target->write_memory(0x00001000, std::vector<std::uint8_t>{0x5a, 0x11, 0x22, 0x33}.data(), 4);
    const auto host = run_host(*target, [&] {
        report(target_read_byte(0x00001000));
        report(static_cast<long>(target_read_word(0x00001000)));
        target_write_block(0x00020000, block.data(), static_cast<std::uint32_t>(block.size()), 0);
        target_call(0x00008000);
        report(get_char_timeout(5000));
        // The second read goes while the first one's answer is held back: served after it.
        put_char(monitor_protocol::k_read_byte);
        put_word(0x00001001);
        put_char(monitor_protocol::k_read_byte);
        put_word(0x00001003);
        report(get_char_timeout(5000));
        report(get_char_timeout(5000));
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out),
              (std::vector<long>{0x5a, 0x3322115a, vt::k_target_ready, 0x11, 0x33}))
        << host.describe();
    EXPECT_TRUE(target->read_memory(0x00020000, block.size()) == block);
}

// In a child, so that a wait that stop() fails to cut short ends at the child's time limit
// instead of holding the test for the hour.
TEST(VirtualTargetReplyDelay, HoldsTheAnswerNotTheEchoAndStopCutsTheWaitShort) {
    const test::ChildResult run = test::run_in_child(
        [] {
            vt::Options options;
            options.reply_delay = std::chrono::hours(1);
            vt::VirtualTarget target(options);
            target.start();
            const auto host = run_host(target, [] {
                put_char('A');
                put_char(monitor_protocol::k_read_byte);
                put_word(0x00001000);
                report(get_char_timeout(10000));
            });
            for (long seen : results(host.out)) {
                report(seen);
            }
            report(static_cast<long>(target.wait_for_line("read-byte 0x00001000 -> 0x00", 10000)));
            // The start 0xAC and the echo: the answer waits out its hour.
            report(static_cast<long>(target.bytes_sent()));
            target.stop();
            report(static_cast<long>(target.wait_done(0)));
        },
        20000);
    ASSERT_EQ(run.exit_code(), 0) << run.describe();
    EXPECT_EQ(results(run.out), (std::vector<long>{'A', 1, 2, 1})) << run.describe();
}

// ---- The line ---------------------------------------------------------------------------------

TEST(VirtualTargetLine, PortSurvivesHostsComingAndGoing) {
    auto target = serving();
    for (std::uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const auto host = run_host(*target, [&] {
            report(target_read_byte(0x00000100 + round - 1));
            target_write_byte(0x00000100 + round, round);
        });
        ASSERT_EQ(host.exit_code(), 0) << host.describe();
        EXPECT_EQ(results(host.out), std::vector<long>{round - 1}) << host.describe();
        // The write has no reply: wait until it is served, so that the next host is not forked
        // while the serving thread is still busy (and perhaps inside the allocator).
        char served[64];
        std::snprintf(served, sizeof served, "write-byte 0x%08x = 0x%02x", 0x100 + round, round);
        ASSERT_TRUE(target->wait_for_line(served, 5000));
    }
    // Nothing but the hosts' commands: a slave left echoing would have bounced the start 0xAC
    // back, and a master that saw the first host leave as a hang-up would have stopped serving.
    EXPECT_EQ(target->log(), (std::vector<std::string>{
                                 "start (sent 0xac)",
                                 "read-byte 0x00000100 -> 0x00",
                                 "write-byte 0x00000101 = 0x01",
                                 "read-byte 0x00000101 -> 0x01",
                                 "write-byte 0x00000102 = 0x02",
                                 "read-byte 0x00000102 -> 0x02",
                                 "write-byte 0x00000103 = 0x03",
                             }));
}

// ---- Blocks -----------------------------------------------------------------------------------

struct BlockCase {
    const char* name;
    std::size_t length;
    std::uint32_t address;
    std::uint32_t line_rate;
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class BlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockTest, LandsByteExact) {
    const BlockCase& c = GetParam();
    const std::vector<std::uint8_t> data =
        test::random_bytes(c.length, static_cast<std::uint32_t>(c.length));
    const std::uint32_t progress = 0x100;
    const std::vector<std::size_t> probes{0, c.length / 2, c.length - 1};
    vt::Options options;
    options.line_rate = c.line_rate;
    auto target = serving(options);
    const auto host = run_host(
        *target,
        [&] {
            target_write_block(c.address, data.data(), static_cast<std::uint32_t>(c.length),
                               progress);
            for (std::size_t offset : probes) {
                report(target_read_byte(c.address + static_cast<std::uint32_t>(offset)));
            }
        },
        240000);
    ASSERT_EQ(host.exit_code(), 0) << host.describe().substr(0, 2000);

    EXPECT_TRUE(target->read_memory(c.address, c.length) == data);
    // Nothing outside the block.
    EXPECT_EQ(target->read_memory(c.address - 1, 1)[0], 0);
    EXPECT_EQ(target->read_memory(c.address + static_cast<std::uint32_t>(c.length), 1)[0], 0);

    std::vector<long> expected_probes;
    for (std::size_t offset : probes) {
        expected_probes.push_back(data[offset]);
    }
    EXPECT_EQ(results(host.out), expected_probes);

    const std::size_t chunks =
        (c.length + monitor_protocol::k_chunk_limit - 1) / monitor_protocol::k_chunk_limit;
    const std::vector<std::string> lines = target_test::progress_lines(host.out);
    EXPECT_EQ(lines.size(), chunks);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), test::hex_word(progress + static_cast<std::uint32_t>(c.length)));
    EXPECT_EQ(lines_starting(target->log(), "write-chunk "), chunks);
}

INSTANTIATE_TEST_SUITE_P(WriteBlock, BlockTest,
                         ::testing::Values(BlockCase{"one_byte", 1, 0x00001000, 0},
                                           BlockCase{"one_short_of_a_chunk", 4095, 0x00020001, 0},
                                           BlockCase{"one_chunk", 4096, 0x00030000, 0},
                                           BlockCase{"one_past_a_chunk_wrapping", 4097, 0xfffff800,
                                                     0},
                                           BlockCase{"several_chunks", 10000, 0x00040003, 0},
                                           BlockCase{"three_mebibytes", 3u << 20, 0x80000000, 0},
                                           BlockCase{"paced_at_115200", 6000, 0x00050000, 115200}),
                         [](const auto& row) { return std::string(row.param.name); });

class CorruptAckTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CorruptAckTest, HostStopsAtTheCorruptedChunk) {
    const std::uint64_t corrupted = GetParam();
    const std::vector<std::uint8_t> data = test::random_bytes(std::size_t{5} * 4096, 5);
    vt::Options options;
    options.corrupt_ack = corrupted;
    auto target = serving(options);
    const auto host = run_host(*target, [&] {
        target_write_block(0x00010000, data.data(), static_cast<std::uint32_t>(data.size()), 0);
    });
    EXPECT_EQ(host.exit_code(), 1) << host.describe();
    EXPECT_TRUE(host.out.ends_with("\nSerial checksum error\n")) << host.describe();

    // A second host's command is served only after everything the first one sent: if it had sent
    // anything after the corrupted chunk, the target would have logged it, or been thrown out of
    // step, and the byte count would show it.
    target->write_memory(0x00001000, std::vector<std::uint8_t>{0x33}.data(), 1);
    const auto second = run_host(*target, [&] { report(target_read_byte(0x00001000)); });
    ASSERT_EQ(second.exit_code(), 0) << second.describe();
    EXPECT_EQ(results(second.out), std::vector<long>{0x33});

    const auto log = target->log();
    EXPECT_EQ(lines_starting(log, "write-chunk "), corrupted);
    EXPECT_EQ(lines_starting(log, "protocol error"), 0u);
    EXPECT_TRUE(log.size() >= 2 && log[log.size() - 2].ends_with("corrupted)"));
    EXPECT_EQ(target->bytes_received(), corrupted * (1 + 4 + 4 + 4096) + 5);
}

INSTANTIATE_TEST_SUITE_P(CorruptAck, CorruptAckTest, ::testing::Values(1, 3));

// ---- Flood ------------------------------------------------------------------------------------

struct FloodCase {
    const char* name;
    std::uint64_t count;
    std::uint32_t seed;
    std::uint32_t line_rate;
};

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodTest, EveryByteArrivesInOrder) {
    const FloodCase& c = GetParam();
    vt::Options options;
    options.flood = c.count;
    options.flood_seed = c.seed;
    options.line_rate = c.line_rate;
    vt::VirtualTarget target(options);
    // The flood follows the start 0xAC at once, so the host must hold the port, its input flush
    // done, before the target starts: it says so with a line, and only then does it start.
    test::Child host([&] {
        target.close_inherited_descriptors();
        serial_open(target.port_path().c_str());
        std::printf("open\n");
        std::fflush(stdout);
        for (std::uint64_t i = 0; i <= c.count; ++i) {
            if (get_char_timeout(10000) < 0) {
                std::printf("missing\n");
                return;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host.out_so_far().find("open\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(host.out_so_far().find("open\n"), std::string::npos);
    target.start();
    const auto result = host.wait(120000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe().substr(0, 2000);

    std::vector<std::uint8_t> expected{vt::k_target_ready};
    const std::vector<std::uint8_t> flood =
        vt::flood_bytes(c.seed, static_cast<std::size_t>(c.count));
    expected.insert(expected.end(), flood.begin(), flood.end());
    EXPECT_TRUE(target_test::traced_bytes(result.out) == expected);
    EXPECT_EQ(result.out.find("missing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Flood, FloodTest,
                         ::testing::Values(FloodCase{"one_byte", 1, 1, 0},
                                           FloodCase{"past_the_pty_buffers", 200000, 1, 0},
                                           FloodCase{"other_seed", 5000, 0x12345678, 0},
                                           FloodCase{"paced_at_115200", 3000, 7, 115200}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Faults -----------------------------------------------------------------------------------

TEST(VirtualTargetFaults, HangupEndsTheHostsRead) {
    vt::Options options;
    // A write-byte (6 bytes) is served; the read-byte's last byte, the 11th, drops the line.
    options.hangup_after = 11;
    auto target = serving(options);
    const auto host = run_host(*target, [&] {
        target_write_byte(0x00001000, 0x5a);
        report(target_read_byte(0x00001000));
    });
    EXPECT_EQ(host.exit_code(), 1) << host.describe();
    EXPECT_TRUE(results(host.out).empty()) << host.describe();
    EXPECT_EQ(target_test::traced_bytes(host.out).size(), 0u) << host.describe();
    ASSERT_TRUE(target->wait_done(5000));
    EXPECT_EQ(target->log(),
              (std::vector<std::string>{"start (sent 0xac)", "write-byte 0x00001000 = 0x5a",
                                        "hangup after 11 bytes"}));
    EXPECT_EQ(target->read_memory(0x00001000, 1)[0], 0x5a);
    // Nothing of the line stays held: not even the target's own slave descriptor.
    EXPECT_EQ(descriptors_of(target->port_path()), 0u);
}

class StallTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StallTest, NothingIsAnsweredAfterNCommands) {
    const std::uint64_t stall_after = GetParam();
    vt::Options options;
    options.stall_after = stall_after;
    auto target = serving(options);
    const std::vector<std::uint8_t> values{0x11, 0x22, 0x33, 0x44};
    target->write_memory(0x00001000, values.data(), values.size());
    const auto host = run_host(*target, [&] {
        for (std::uint32_t i = 0; i < stall_after; ++i) {
            report(target_read_byte(0x00001000 + i));
        }
        // The same read once more, then a byte that would be greeted: no answer to either.
        put_char(monitor_protocol::k_read_byte);
        put_word(0x00001000);
        report(get_char_timeout(200));
        put_char(vt::k_host_present);
        report(get_char_timeout(200));
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    std::vector<long> expected(values.begin(),
                               values.begin() + static_cast<std::ptrdiff_t>(stall_after));
    expected.insert(expected.end(), {-1, -1});
    EXPECT_EQ(results(host.out), expected);
    const std::string stalled = "stalled after " + std::to_string(stall_after) + " commands";
    ASSERT_TRUE(target->wait_for_line(stalled, 5000));
    const auto log = target->log();
    EXPECT_EQ(lines_starting(log, "read-byte "), stall_after);
    EXPECT_EQ(lines_starting(log, "stalled after "), 1u);
    EXPECT_EQ(log.back(), stalled);
    // It still reads what comes, so the host's writes never pile up.
    EXPECT_TRUE(eventually([&] { return target->bytes_received() == 5 * stall_after + 5 + 1; }))
        << target->bytes_received();
}

INSTANTIATE_TEST_SUITE_P(Stall, StallTest, ::testing::Values(0, 1, 3));

}  // namespace

// The start byte waits for a host to set the line up, so that the host's input flush on opening
// cannot discard it; a terminal (which answers it) then sees it as the first byte.
TEST(VirtualTargetLine, WaitForHostSendsTheStartByteOnceAHostHasTheLine) {
    vt::Options options;
    options.wait_for_host = true;
    auto target = serving(options);
    EXPECT_EQ(target->bytes_sent(), 0u);
    const auto host = run_host(*target, [&] {
        serial_baud(B115200);
        report(get_char_timeout(5000));
        put_char(vt::k_host_present);
        for (char expected : vt::k_greeting) {
            report(
                static_cast<long>(get_char_timeout(5000) == static_cast<unsigned char>(expected)));
        }
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out), (std::vector<long>{vt::k_target_ready, 1, 1, 1, 1}))
        << host.describe();
    EXPECT_TRUE(target->wait_for_line("host present", 5000));
    EXPECT_EQ(target->log().front(), "waiting for a host");
}
