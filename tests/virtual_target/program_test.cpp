// SPDX-License-Identifier: MIT
// The virtual-target program itself, run as a real child process; host code talks to it from a
// second child through the port it printed (or the link it made).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files.hpp"
#include "tests/support/output_tokens.hpp"
#include "tests/support/terminal_process.hpp"
#include "tests/virtual_target/host.hpp"
#include "tests/virtual_target/replug_host.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace fs = std::filesystem;
using target_test::report;
using target_test::results;

using test::read_file;
using test::read_text;
using test::Scratch;
using test::write_file;

// The program with arguments, in a child; exec failure shows as status 127.
std::unique_ptr<test::Child> spawn(const std::vector<std::string>& arguments) {
    // The command and its argv are built here, before the child starts, so the child only has to
    // call execv. The lambda captures the shared pointer by value, which keeps the strings alive
    // after spawn returns.
    auto command = std::make_shared<test::Command>(VIRTUAL_TARGET_BINARY, arguments);
    return std::make_unique<test::Child>([command] {
        execv(command->path(), command->argv());
        // _exit rather than exit, so a child whose exec failed runs none of the parent's atexit
        // handlers and flushes none of the stdio buffers it inherited.
        _exit(127);
    });
}

// The first line the program prints: the port's path. Empty if none came in time.
std::string first_line(const test::Child& program) {
    // Polls the output gathered so far every 5 ms, for up to 20 seconds; a program that is slow to
    // start only costs time, while one that never prints ends the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = program.out_so_far();
        // Only a whole line counts: a path whose newline has not come yet is not returned cut
        // short.
        if (const auto end = out.find('\n'); end != std::string::npos) {
            return out.substr(0, end);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Callers assert that this is non-empty, then wait for the program and describe how it ended.
    return "";
}

// Host code in a child, on the port at path.
test::ChildResult run_host_on(const std::string& path, const std::function<void()>& body) {
    // The host code runs in its own child, so serial_open's descriptor and any exit the host code
    // makes stay out of the test process; the lambda captures by reference, which is sound because
    // run_in_child returns only with the result.
    return test::run_in_child(
        [&] {
            serial_open(path.c_str());
            body();
        },
        30000);
}

// lstat, not stat: a dangling link still counts as present, so a link left behind by the program
// is not missed because its port is gone.
bool exists_at_all(const std::string& path) {
    struct stat found {};
    return lstat(path.c_str(), &found) == 0;
}

// Checks the whole life of the program: it prints the port, repoints a stale link at it, serves
// host code through the link, and on SIGTERM exits with status 0 and removes the link.
TEST(VirtualTargetProgram, PrintsPortServesThroughLinkAndEndsOnSigterm) {
    Scratch scratch("virtual-target");
    const std::string link = scratch / "port";
    // A stale link from an earlier run is replaced.
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
    auto program = spawn({"--link", link});
    const std::string port = first_line(*program);
    // A pseudo-terminal path; on failure, the message shows how the program ended, waiting up to
    // 5000 for it.
    ASSERT_TRUE(port.starts_with("/dev/pts/")) << program->wait(5000).describe();
    // The link made from /nonexistent now names the printed port.
    EXPECT_EQ(fs::read_symlink(link).string(), port);

    // The host opens the link, not the port, so serving through the link is what is tested.
    const auto host = run_host_on(link, [] {
        target_write_word(0x00001000, 0xcafef00d);
        report(static_cast<long>(target_read_word(0x00001000)));
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out), std::vector<long>{0xcafef00d});

    program->kill(SIGTERM);
    const auto ended = program->wait(20000);
    EXPECT_EQ(ended.exit_code(), 0) << ended.describe();
    // Standard output carries only the port line, nothing after it.
    EXPECT_EQ(ended.out, port + "\n");
    EXPECT_FALSE(exists_at_all(link));
    // Without --log, the log is on standard error.
    EXPECT_NE(ended.err.find("start (sent 0xac)\n"), std::string::npos) << ended.describe();
    EXPECT_NE(ended.err.find("read-word 0x00001000 -> 0xcafef00d\n"), std::string::npos)
        << ended.describe();
}

TEST(VirtualTargetProgram, LoadAndDumpRoundTrip) {
    Scratch scratch("virtual-target");
    // A distinct seed for each buffer, so a byte read from the wrong load or block cannot match by
    // chance.
    const std::vector<std::uint8_t> low = test::random_bytes(10000, 1);
    const std::vector<std::uint8_t> wrapping = test::random_bytes(32, 2);
    const std::vector<std::uint8_t> block = test::random_bytes(9000, 3);
    write_file(scratch / "low.bin", low);
    write_file(scratch / "wrap@ping.bin", wrapping);  // the last '@' splits file from address
    // Mixes the "--load value" and "--load=value" forms, and decimal and hex addresses; the 32
    // bytes at 0xfffffff0 end at 0xfffffff0 + 31, which wraps to 0x0000000f.
    auto program = spawn({
        "--load",
        scratch / "low.bin" + "@0x2000",
        "--load=" + scratch / "wrap@ping.bin" + "@4294967280",  // 0xfffffff0: runs on at 0
        "--dump",
        scratch / "low.out" + "@0x2000:10000",
        "--dump",
        scratch / "wrap.out" + "@0xfffffff0:0x20",
        "--dump",
        scratch / "block.out" + "@0x00100000:9000",
        "--dump",
        scratch / "empty.out" + "@0x40000000:0",
        "--log",
        scratch / "log.txt",
    });
    const std::string port = first_line(*program);
    ASSERT_FALSE(port.empty()) << program->wait(5000).describe();

    const auto host = run_host_on(port, [&] {
        // 0x2000 + 1234 lies inside the low load, so this must equal low[1234].
        report(target_read_byte(0x2000 + 1234));
        report(target_read_byte(0x0000000f));  // the last byte of the wrapping load
        // 9000 bytes arrive as chunks of 4096, 4096 and 808; the second starts at 0x00100000 +
        // 0x1000 = 0x00101000, the line looked for in the log below.
        target_write_block(0x00100000, block.data(), static_cast<std::uint32_t>(block.size()), 0);
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out), (std::vector<long>{low[1234], wrapping[31]}));

    program->kill(SIGTERM);
    const auto ended = program->wait(20000);
    ASSERT_EQ(ended.exit_code(), 0) << ended.describe();
    EXPECT_TRUE(read_file(scratch / "low.out") == low);
    EXPECT_TRUE(read_file(scratch / "wrap.out") == wrapping);
    EXPECT_TRUE(read_file(scratch / "block.out") == block);
    // A dump of length 0 still creates its file, and leaves it empty.
    EXPECT_TRUE(exists_at_all(scratch / "empty.out"));
    EXPECT_TRUE(read_file(scratch / "empty.out").empty());
    // With --log, standard error stays quiet and the file has the lines.
    EXPECT_EQ(ended.err, "");
    const std::string text = read_text(scratch / "log.txt");
    EXPECT_TRUE(text.starts_with("start (sent 0xac)\n")) << text;
    EXPECT_NE(text.find("write-chunk 0x00101000 count 4096 sum "), std::string::npos) << text;
}

// A block written over a loaded read-only stretch: acknowledged as a whole, stored around it.
TEST(VirtualTargetProgram, ReadOnlyKeepsWhatWasLoadedAndAnswersWaitTheDelay) {
    Scratch scratch("virtual-target");
    // The ROM covers 0x1100 to 0x11ff and the block covers 0x1000 to 0x13ff, so the read-only
    // stretch is offsets 0x100 to 0x1ff of the block.
    const std::vector<std::uint8_t> rom = test::random_bytes(0x100, 4);
    const std::vector<std::uint8_t> block = test::random_bytes(0x400, 5);
    write_file(scratch / "rom.bin", rom);
    auto program =
        spawn({"--load", scratch / "rom.bin" + "@0x1100", "--read-only=0x1100:0x100",
               "--reply=5",  // abbreviated
               "--dump", scratch / "out.bin" + "@0x1000:0x400", "--log", scratch / "log.txt"});
    const std::string port = first_line(*program);
    ASSERT_FALSE(port.empty()) << program->wait(5000).describe();

    const auto host = run_host_on(port, [&] {
        target_write_block(0x1000, block.data(), static_cast<std::uint32_t>(block.size()), 0);
        // 0x1100 is in the read-only stretch and keeps rom[0]; 0x1200 is just past it and takes
        // block[0x200].
        report(target_read_byte(0x1100));
        report(target_read_byte(0x1200));
    });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out), (std::vector<long>{rom[0], block[0x200]}));

    program->kill(SIGTERM);
    const auto ended = program->wait(20000);
    ASSERT_EQ(ended.exit_code(), 0) << ended.describe();
    std::vector<std::uint8_t> expected = block;
    // The expected dump is the block with the ROM's 0x100 bytes laid over it at offset 0x100.
    std::copy(rom.begin(), rom.end(), expected.begin() + 0x100);
    EXPECT_TRUE(read_file(scratch / "out.bin") == expected);
    const std::string text = read_text(scratch / "log.txt");
    // The sum is taken over all 1024 bytes as sent, not only the stored ones; 256 is the 0x100
    // read-only bytes.
    char chunk_line[96];
    std::snprintf(
        chunk_line, sizeof chunk_line,
        "write-chunk 0x00001000 count 1024 sum 0x%02x (read-only: 256 bytes not stored)\n",
        monitor_protocol::chunk_checksum(block.data(), block.size()));
    EXPECT_NE(text.find(chunk_line), std::string::npos) << text;
}

TEST(VirtualTargetProgram, HangupEndsItWithStatusZeroAfterTheDumps) {
    Scratch scratch("virtual-target");
    // The write-byte's 6 bytes are served; the next byte, the 7th, drops the line.
    auto program = spawn({"--hangup-after", "7", "--dump", scratch / "dump.out" + "@0x100:2",
                          "--link", scratch / "port", "--log", scratch / "log.txt"});
    const std::string port = first_line(*program);
    ASSERT_FALSE(port.empty()) << program->wait(5000).describe();

    const auto host = run_host_on(port, [] {
        target_write_byte(0x100, 0xab);
        // The 7th byte from the host: a write-byte is 6 bytes (command, 4 address bytes, value),
        // so this one trips --hangup-after 7.
        put_char('x');
        // Never reached with a value: the host expects exit code 1 and no results, as the line has
        // dropped.
        report(get_char());
    });
    EXPECT_EQ(host.exit_code(), 1) << host.describe();
    EXPECT_TRUE(results(host.out).empty()) << host.describe();

    // No signal: the program ends by itself.
    const auto ended = program->wait(20000);
    EXPECT_EQ(ended.exit_code(), 0) << ended.describe();
    // 0xab is the byte written; the second byte was never written and dumps as 0x00.
    EXPECT_EQ(read_file(scratch / "dump.out"), (std::vector<std::uint8_t>{0xab, 0x00}));
    // The link is removed when the program ends by itself too, not only on SIGTERM.
    EXPECT_FALSE(exists_at_all(scratch / "port"));
    EXPECT_EQ(read_text(scratch / "log.txt"),
              "start (sent 0xac)\nwrite-byte 0x00000100 = 0xab\nhangup after 7 bytes\n");
}

TEST(VirtualTargetProgram, ReplugsBehindTheLinkAndPrintsOnlyTheFirstPort) {
    Scratch scratch("virtual-target");
    const std::string link = scratch / "port";
    auto program =
        spawn({"--link", link, "--replug-after", std::to_string(target_test::k_replug_after),
               "--replug-pause=20", "--log", scratch / "log.txt"});
    const std::string port = first_line(*program);
    ASSERT_FALSE(port.empty()) << program->wait(5000).describe();

    std::vector<std::string> ports;
    // The host finds each port through the link, without setting the line up, since the program
    // was not told to wait for a host.
    target_test::ride_out_replugs([&] { return target_test::link_target(link); }, false, ports);
    program->kill(SIGTERM);
    const auto ended = program->wait(20000);
    EXPECT_EQ(ended.exit_code(), 0) << ended.describe();
    // Later ports are reached only through the link; standard output keeps the first port alone.
    EXPECT_EQ(ended.out, port + "\n");
    ASSERT_EQ(ports.size(), target_test::k_replug_lines);
    EXPECT_EQ(ports.front(), port);
    EXPECT_FALSE(exists_at_all(link));
    // Echoes of the filler are dropped, since how many come back depends on what the hang-up
    // discards.
    EXPECT_EQ(target_test::without_echoes(test::tokens(read_text(scratch / "log.txt"))),
              target_test::replug_session_log(false));
}

TEST(VirtualTargetProgram, AHostThatOpensTheLinkTheMomentItAppearsStartsClean) {
    Scratch scratch("virtual-target");
    const std::string link = scratch / "port";
    auto program = spawn({"--link", link, "--log", scratch / "log.txt"});
    // The host starts the moment the link exists, racing the program's start.
    ASSERT_TRUE(test::eventually([&] { return exists_at_all(link); }, 20000))
        << program->wait(5000).describe();
    // The start 0xAC went into the port before the link was made, so the open's input flush
    // takes it: it must not turn up as the answer to the host's first command.
    const auto host = run_host_on(link, [] { report(get_char_timeout(300)); });
    ASSERT_EQ(host.exit_code(), 0) << host.describe();
    EXPECT_EQ(results(host.out), std::vector<long>{-1});
    program->kill(SIGTERM);
    EXPECT_EQ(program->wait(20000).exit_code(), 0);
}

// A regular file at the link's path makes the program exit with 1, a status distinct from the 2
// used for bad arguments.
TEST(VirtualTargetProgram, RefusesToReplaceWhatIsNoSymlink) {
    Scratch scratch("virtual-target");
    const std::string taken = scratch / "taken";
    write_file(taken, {'k', 'e', 'e', 'p'});
    auto program = spawn({"--link", taken});
    const auto ended = program->wait(20000);
    EXPECT_EQ(ended.exit_code(), 1) << ended.describe();
    EXPECT_EQ(ended.out, "");
    EXPECT_NE(ended.err.find("not a symbolic link"), std::string::npos) << ended.describe();
    // The file's contents survive untouched.
    EXPECT_EQ(read_file(taken), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(VirtualTargetProgram, HelpAndVersionGoToStandardOutput) {
    const auto help = spawn({"--help"})->wait(20000);
    EXPECT_EQ(help.exit_code(), 0) << help.describe();
    EXPECT_TRUE(help.out.starts_with("usage: virtual-target")) << help.describe();
    EXPECT_EQ(help.err, "");
    const auto version = spawn({"--version"})->wait(20000);
    EXPECT_EQ(version.exit_code(), 0) << version.describe();
    // The expected string is joined with the version macro at compile time.
    EXPECT_EQ(version.out, "virtual-target " VIRTUAL_TARGET_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

struct BadArguments {
    const char* name;
    std::vector<std::string> arguments;
    const char* named;  // what the one line must point at
};

// Test names and failure messages show the row's name, not its bytes.
void PrintTo(const BadArguments& c, std::ostream* out) {
    *out << c.name;
}

class BadArgumentTest : public ::testing::TestWithParam<BadArguments> {};

TEST_P(BadArgumentTest, ExitsTwoWithOneUsageLine) {
    const BadArguments& c = GetParam();
    auto program = spawn(c.arguments);
    const auto ended = program->wait(20000);
    EXPECT_EQ(ended.exit_code(), 2) << ended.describe();
    EXPECT_EQ(ended.out, "");
    // Ending with a newline, with no newline before it, means exactly one line on standard error.
    EXPECT_TRUE(ended.err.ends_with("\n")) << ended.describe();
    EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << ended.describe();
    EXPECT_NE(ended.err.find("usage"), std::string::npos) << ended.describe();
    EXPECT_NE(ended.err.find(c.named), std::string::npos) << ended.describe();
}

// 0x100000000 is one past the largest 32-bit value, so the seed, load-address and dump-length rows
// sit just over 32 bits; some rows expect the option named rather than its value.
INSTANTIATE_TEST_SUITE_P(
    Program, BadArgumentTest,
    ::testing::Values(
        BadArguments{"unknown_option", {"--frob"}, "--frob"},
        BadArguments{"stray_word", {"serve"}, "serve"},
        BadArguments{"missing_value", {"--line-rate"}, "--line-rate"},
        BadArguments{"not_a_number", {"--line-rate", "fast"}, "fast"},
        BadArguments{"signed_number", {"--flood", "-5"}, "-5"},
        BadArguments{"chunk_zero", {"--corrupt-ack", "0"}, "--corrupt-ack"},
        BadArguments{"seed_too_big", {"--seed", "0x100000000"}, "0x100000000"},
        BadArguments{"load_without_address", {"--load", "image.bin"}, "image.bin"},
        BadArguments{"load_address_too_big", {"--load", "a@0x100000000"}, "a@0x100000000"},
        BadArguments{"dump_without_length", {"--dump", "out.bin@0x10"}, "out.bin@0x10"},
        BadArguments{"dump_too_long", {"--dump", "o@0:0x100000001"}, "o@0:0x100000001"},
        BadArguments{"help_with_value", {"--help=yes"}, "--help"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
