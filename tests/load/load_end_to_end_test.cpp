// SPDX-License-Identifier: MIT
// The real 51-load against the virtual target: every image format in one load, byte-exact in the
// target's memory; the progress, the summary and the call; a wrong acknowledgement and a stop
// signal in the middle of a load; bad images that never reach the board. Every run names the
// target's port with -d.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

#ifndef VIRTUAL_TARGET_BINARY
#error "VIRTUAL_TARGET_BINARY must name the virtual-target executable"
#endif

namespace {

using load_test::Block;
using load_test::Board;
using load_test::Expected;
using load_test::expected_for;
using load_test::k_chunk_frame_overhead;
using load_test::run_load;
using load_test::start_load;
using load_test::starting_with;
using load_test::tokens;
using test::hex_word;
using test::random_bytes;
using test::Scratch;

// Every format, written out of address order, across a 64 KiB boundary and into the top half.
load_test::FormatLoad four_formats() {
    return load_test::FormatLoad(
        {0x20000000, random_bytes(10000, 1)},
        {{0x80000000, random_bytes(5000, 2)},
         {0x00001000, random_bytes(300, 3)},
         {0x0001FFF0, random_bytes(40, 4)}},
        {{0x00300000, random_bytes(4097, 5)}, {0x00310000, random_bytes(1, 6)}},
        {{0x00500000, random_bytes(100, 7)}, {0x00400000, random_bytes(5000, 8)}});
}

TEST(LoadEndToEnd, EveryFormatLandsInOrderThenTheSummaryThenTheCall) {
    const load_test::FormatLoad load = four_formats();
    const Expected expected = expected_for(load.runs());
    Board board;
    // Just past the ELF segments' file bytes: what the loader would zero-fill, which the load
    // must leave alone.
    const std::vector<std::uint8_t> fill(16, 0xEE);
    board.target().write_memory(0x00400000 + 5000, fill.data(), fill.size());
    board.target().write_memory(0x00500000 + 100, fill.data(), fill.size());

    std::vector<std::string> arguments{"-d", board.port(), "--call", "0x00400000"};
    arguments.insert(arguments.end(), load.images().begin(), load.images().end());
    const test::ChildResult result = run_load(arguments, &board.target());
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");

    for (const Block& run : load.runs()) {
        EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes)
            << "run at " << hex_word(run.address);
    }
    EXPECT_EQ(board.target().read_memory(0x00400000 + 5000, 16), fill);
    EXPECT_EQ(board.target().read_memory(0x00500000 + 100, 16), fill);

    // One block write per run, chunk after chunk, and the call only after the last.
    ASSERT_TRUE(board.target().wait_for_line("call 0x00400000 (returned)", 10000));
    std::vector<std::string> served = expected.chunk_log;
    served.emplace_back("call 0x00400000 (returned)");
    EXPECT_EQ(starting_with(board.target().log(), {"write-chunk", "call", "protocol"}), served);
    EXPECT_EQ(board.target().bytes_received(), expected.line_bytes + 5);

    // Each acknowledgement traced, the progress carried across the runs up to the total, and the
    // summary last: nothing comes back for the call.
    const std::vector<std::string> out = tokens(result.out);
    EXPECT_EQ(starting_with(out, {"read "}), expected.traces);
    EXPECT_EQ(starting_with(out, {"0x"}), expected.progress);
    ASSERT_FALSE(out.empty());
    // The summary's counts, then the seconds with one decimal and the rate with two: printed
    // back from what was read, the line comes out the same only in that form. (Not std::regex:
    // GCC 12 warns inside it under the sanitizers.)
    unsigned long long bytes = 0;
    unsigned long long blocks = 0;
    double seconds = -1;
    double rate = -1;
    ASSERT_EQ(std::sscanf(out.back().c_str(), "wrote %llu bytes in %llu blocks in %lf s (%lf kB/s)",
                          &bytes, &blocks, &seconds, &rate),
              4)
        << result.describe();
    char again[160];
    std::snprintf(again, sizeof again, "wrote %llu bytes in %llu blocks in %.1f s (%.2f kB/s)",
                  bytes, blocks, seconds, rate);
    EXPECT_EQ(out.back(), again);
    EXPECT_EQ(bytes, expected.bytes);
    EXPECT_EQ(blocks, load.runs().size());
    EXPECT_TRUE(result.out.ends_with(out.back() + "\n")) << result.describe();

    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

TEST(LoadEndToEnd, TheVirtualTargetProgramDumpsWhatWasLoaded) {
    const load_test::FormatLoad load = four_formats();
    std::vector<std::string> target_arguments{"--log", load.scratch() / "target.log"};
    for (std::size_t i = 0; i < load.runs().size(); ++i) {
        target_arguments.push_back("--dump");
        target_arguments.push_back(load.scratch() / ("run" + std::to_string(i)) + "@" +
                                   std::to_string(load.runs()[i].address) + ":" +
                                   std::to_string(load.runs()[i].bytes.size()));
    }
    const test::Command target_command(VIRTUAL_TARGET_BINARY, target_arguments);
    test::Child program([&target_command] {
        execv(target_command.path(), target_command.argv());
        _exit(127);
    });
    std::string port;
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string out = program.out_so_far();
            const std::size_t end = out.find('\n');
            port = end == std::string::npos ? "" : out.substr(0, end);
            return !port.empty();
        },
        20000))
        << program.wait(1000).describe();

    std::vector<std::string> arguments{"--speed=9600", "--device", port};
    arguments.insert(arguments.end(), load.images().begin(), load.images().end());
    const test::ChildResult result = run_load(arguments);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();

    program.kill(SIGTERM);
    const test::ChildResult ended = program.wait(20000);
    ASSERT_EQ(ended.exit_code(), 0) << ended.describe();
    for (std::size_t i = 0; i < load.runs().size(); ++i) {
        EXPECT_TRUE(test::read_file(load.scratch() / ("run" + std::to_string(i))) ==
                    load.runs()[i].bytes)
            << "run at " << hex_word(load.runs()[i].address);
    }
}

// ---- A wrong acknowledgement ends the load -------------------------------------------------

struct Corruption {
    const char* name;
    std::uint64_t chunk;  // 1-based, of the three the load takes
};

void PrintTo(const Corruption& corruption, std::ostream* out) {
    *out << corruption.name;
}

class ChecksumErrorTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(ChecksumErrorTest, StopsAtThatChunkExitsOneAndPutsThePortBack) {
    const Corruption& corruption = GetParam();
    Scratch scratch;
    // Two images, five chunks: 4096, 4096 and 1808 bytes of the first, 4096 and 904 of the second.
    const Block boot{0x8000, random_bytes(10000, 9)};
    const Block app{0x20000, random_bytes(5000, 10)};
    const Expected all = expected_for({boot, app});
    ASSERT_EQ(all.chunks.size(), 5u);
    virtual_target::Options options;
    options.corrupt_ack = corruption.chunk;
    Board board(options);

    const test::ChildResult result = run_load(
        {"-d", board.port(), "-c", "0x8000", scratch.write("boot.bin", boot.bytes) + "@0x8000",
         scratch.write("app.bin", app.bytes) + "@0x20000"},
        &board.target());
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(result.out.ends_with("\nSerial checksum error\n")) << result.describe();
    EXPECT_EQ(result.out.find("wrote "), std::string::npos) << "a summary after the error";

    const auto acknowledged = static_cast<std::ptrdiff_t>(corruption.chunk - 1);
    const std::vector<std::string> out = tokens(result.out);
    EXPECT_EQ(starting_with(out, {"0x"}),
              std::vector<std::string>(all.progress.begin(), all.progress.begin() + acknowledged));

    // Nothing went out after the chunk whose acknowledgement was wrong: no further chunk, no
    // further image, no call.
    std::uint64_t sent = 0;
    for (std::uint64_t chunk = 0; chunk < corruption.chunk; ++chunk) {
        sent += k_chunk_frame_overhead + all.chunks[chunk].count;
    }
    EXPECT_EQ(board.target().bytes_received(), sent);
    const std::vector<std::string> served =
        starting_with(board.target().log(), {"write-chunk", "call", "protocol"});
    ASSERT_EQ(served.size(), corruption.chunk);
    EXPECT_TRUE(served.back().ends_with(": corrupted)")) << served.back();
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(LoadEndToEnd, ChecksumErrorTest,
                         ::testing::Values(Corruption{"first_chunk", 1},
                                           Corruption{"first_of_the_second_image", 4},
                                           Corruption{"last_chunk", 5}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A stop signal in the middle of a load -------------------------------------------------

struct StopSignal {
    const char* name;
    int signo;
};

void PrintTo(const StopSignal& stop, std::ostream* out) {
    *out << stop.name;
}

class StopSignalTest : public ::testing::TestWithParam<StopSignal> {};

TEST_P(StopSignalTest, ExitsOneWithThePortPutBack) {
    Scratch scratch;
    const Block run{0x8000, random_bytes(10000, 10)};
    virtual_target::Options options;
    // The first chunk is acknowledged; the second never is, so the program waits for it.
    options.stall_after = 1;
    Board board(options);

    auto program = start_load({"-d", board.port(), "-s", "4800", "-c", "0x8000",
                               scratch.write("app.bin", run.bytes) + "@0x8000"},
                              &board.target());
    const std::uint64_t two_frames = 2 * (k_chunk_frame_overhead + 4096);
    ASSERT_TRUE(
        test::eventually([&] { return board.target().bytes_received() == two_frames; }, 20000))
        << "received " << board.target().bytes_received();
    // While it waits, the line is raw 8N1 at the speed asked for.
    const termios waiting = board.settings();
    EXPECT_EQ(cfgetospeed(&waiting), static_cast<speed_t>(B4800));
    EXPECT_EQ(cfgetispeed(&waiting), static_cast<speed_t>(B4800));
    EXPECT_EQ(waiting.c_lflag, 0u);
    EXPECT_EQ(waiting.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    program->kill(GetParam().signo);
    const test::ChildResult result = program->wait(20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(tokens(result.out),
              (std::vector<std::string>{expected_for({run}).traces[0], hex_word(4096)}));
    EXPECT_EQ(board.target().bytes_received(), two_frames);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(LoadEndToEnd, StopSignalTest,
                         ::testing::Values(StopSignal{"interrupt", SIGINT},
                                           StopSignal{"terminate", SIGTERM},
                                           StopSignal{"hangup", SIGHUP}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LoadEndToEnd, StopSignalWhileTheImagesAreReadExitsOneWithThePortNeverOpened) {
    Scratch scratch;
    const std::string fifo = scratch / "slow.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Board board;
    auto program = start_load({"-d", board.port(), fifo + "@0x100"}, &board.target());
    // A writer can open the FIFO without waiting only once the program has it open for reading:
    // then the program is in its main, reading an image that does not end.
    int writer = -1;
    ASSERT_TRUE(test::eventually(
        [&] {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        },
        20000));
    program->kill(SIGTERM);
    const test::ChildResult result = program->wait(20000);
    close(writer);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(board.target().bytes_received(), 0u);
    EXPECT_EQ(board.settings_change(), "") << "the port was touched";
}

// ---- Bad images never reach the board -----------------------------------------------------

struct BadImage {
    const char* name;
    // Makes the files in the scratch directory; returns the IMAGE arguments that name them.
    std::function<std::vector<std::string>(const Scratch&)> make;
    // What the one line on standard error must hold, besides "51-load: ".
    std::vector<std::string> fragments;
};

void PrintTo(const BadImage& bad, std::ostream* out) {
    *out << bad.name;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class BadImageTest : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadImageTest, ExitsOneNamingTheProblemAndNeverOpensThePort) {
    const BadImage& bad = GetParam();
    Scratch scratch;
    Board board;
    // A good image first: nothing of it may go out either.
    std::vector<std::string> arguments{
        "-d", board.port(), "-c", "0x100",
        scratch.write("good.bin", random_bytes(5000, 11)) + "@0x100"};
    const std::vector<std::string> images = bad.make(scratch);
    arguments.insert(arguments.end(), images.begin(), images.end());

    const test::ChildResult result = run_load(arguments, &board.target());
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("51-load: ")) << result.describe();
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    for (const std::string& fragment : bad.fragments) {
        std::string expanded = fragment;
        if (const std::size_t at = expanded.find("DIR/"); at != std::string::npos) {
            expanded.replace(at, 4, scratch / "");
        }
        EXPECT_NE(result.err.find(expanded), std::string::npos)
            << "no \"" << expanded << "\" in: " << result.err;
    }
    EXPECT_EQ(board.target().bytes_received(), 0u);
    EXPECT_EQ(board.settings_change(), "") << "the port was touched";
    // For docs/reliability.md (scripts/reliability): each bad image and 51-load's message, with
    // the scratch directory shown as DIR/.
    std::string message = result.err.substr(0, result.err.find('\n'));
    for (std::size_t at = message.find(scratch / ""); at != std::string::npos;
         at = message.find(scratch / "")) {
        message.replace(at, (scratch / "").size(), "DIR/");
    }
    std::printf("RELIABILITY: test=bad_image case=%s exit=%d bytes_sent=%llu message=\"%s\"\n",
                bad.name, result.exit_code(),
                static_cast<unsigned long long>(board.target().bytes_received()), message.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    LoadEndToEnd, BadImageTest,
    ::testing::Values(
        BadImage{"missing_file",
                 [](const Scratch& scratch) {
                     return std::vector<std::string>{scratch / "nowhere.bin" + "@0x9000"};
                 },
                 {"DIR/nowhere.bin: No such file or directory"}},
        BadImage{"unreadable_file",
                 [](const Scratch& scratch) {
                     // A directory opens but does not read, even for root.
                     return std::vector<std::string>{scratch / "" + "@0x9000"};
                 },
                 {"Is a directory"}},
        BadImage{"malformed_record",
                 [](const Scratch& scratch) {
                     std::string hex = load_test::intel_hex({{0x9000, random_bytes(40, 12)}});
                     // The second record's last checksum digit, off by one.
                     const std::size_t second_end = hex.find('\n', hex.find('\n') + 1);
                     hex[second_end - 1] = hex[second_end - 1] == '0' ? '1' : '0';
                     return std::vector<std::string>{scratch.write("bad.hex", hex)};
                 },
                 {"DIR/bad.hex:2: ", "checksum"}},
        BadImage{"unknown_format",
                 [](const Scratch& scratch) {
                     return std::vector<std::string>{
                         scratch.write("notes.txt", text_bytes("just some text\n"))};
                 },
                 {"DIR/notes.txt: ", "DIR/notes.txt@ADDRESS"}},
        BadImage{"overlap_between_files",
                 [](const Scratch& scratch) {
                     return std::vector<std::string>{
                         scratch.write("late.srec", load_test::srecords({{0x1000, {1, 2, 3}}}))};
                 },
                 {"DIR/good.bin", "DIR/late.srec", "0x00001000"}},
        BadImage{"past_4_gib",
                 [](const Scratch& scratch) {
                     return std::vector<std::string>{
                         scratch.write("top.bin", random_bytes(16, 13)) + "@0xfffffff8"};
                 },
                 {"DIR/top.bin: ", "0xffffffff"}},
        BadImage{
            "elf_segment_outside_the_file",
            [](const Scratch& scratch) {
                std::vector<std::uint8_t> elf = load_test::elf32({{0x9000, random_bytes(64, 14)}});
                // erase, not resize: GCC 12 under the sanitizers takes resize for a growth.
                elf.erase(elf.end() - 10, elf.end());
                return std::vector<std::string>{scratch.write("short.elf", elf)};
            },
            {"DIR/short.elf: ", "outside the file"}},
        BadImage{
            "elf_64_bit",
            [](const Scratch& scratch) {
                std::vector<std::uint8_t> elf = load_test::elf32({{0x9000, random_bytes(64, 15)}});
                elf[EI_CLASS] = ELFCLASS64;
                return std::vector<std::string>{scratch.write("wide.elf", elf)};
            },
            {"DIR/wide.elf: ", "64-bit"}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The command line from outside --------------------------------------------------------

TEST(LoadCommandLine, MistakeExitsTwoWithTheUsageOnStandardError) {
    Board board;
    const test::ChildResult result = run_load({"-d", board.port(), "-c", "12x", "-t"});
    EXPECT_EQ(result.exit_code(), 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("51-load: bad call address '12x'")) << result.describe();
    EXPECT_NE(result.err.find("\nusage: 51-load "), std::string::npos) << result.describe();
    EXPECT_EQ(board.target().bytes_received(), 0u);
    EXPECT_EQ(board.settings_change(), "");
}

TEST(LoadCommandLine, HelpAndVersionGoToStandardOutput) {
    const test::ChildResult help = run_load({"--help", "-d", "/nonexistent"});
    EXPECT_EQ(help.exit_code(), 0) << help.describe();
    EXPECT_TRUE(help.out.starts_with("usage: 51-load ")) << help.describe();
    EXPECT_EQ(help.err, "");

    const test::ChildResult version = run_load({"--version", "-d", "/nonexistent"});
    EXPECT_EQ(version.exit_code(), 0) << version.describe();
    EXPECT_EQ(version.out, "51-load " LOAD_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(LoadCommandLine, APortThatCannotBeOpenedExitsOneNamingIt) {
    const test::ChildResult result = run_load({"-d", "/nonexistent/port", "-c", "0x8000"});
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with("/nonexistent/port: No such file or directory\n"))
        << result.describe();
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.describe();
}

TEST(LoadCommandLine, CallAloneWritesNothingAndPrintsNoSummary) {
    Board board;
    const test::ChildResult result =
        run_load({"-d", board.port(), "-c", "0xfffffffe"}, &board.target());
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(board.target().wait_for_line("call 0xfffffffe (returned)", 10000));
    EXPECT_EQ(board.target().bytes_received(), 5u);
    EXPECT_EQ(board.settings_change(), "");
}

}  // namespace
