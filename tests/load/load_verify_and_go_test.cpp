// SPDX-License-Identifier: MIT
// The real 51-load reading back what it wrote (--verify) and calling the start address that the
// images carry (-g), against the virtual target: the reads that cover each run, the result line,
// a board that keeps some bytes (no call, no terminal after it), the start of each format, and
// the starts that cannot be called, refused before the port is opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/child.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using load_test::Block;
using load_test::Board;
using load_test::Expected;
using load_test::expected_for;
using load_test::run_load;
using load_test::settled_count;
using load_test::starting_with;
using load_test::tokens;
using test::hex_word;
using test::random_bytes;
using test::Scratch;

// What a read of the target sends: the command letter and the address.
constexpr std::uint64_t k_read_frame = 5;
// What a call sends: the command letter and the address.
constexpr std::uint64_t k_call_frame = 5;

// The target's log lines of its reads, without what they read: "read-word 0x00009004".
std::vector<std::string> reads_in(const std::vector<std::string>& log) {
    std::vector<std::string> reads;
    for (const std::string& line : starting_with(log, {"read-byte ", "read-word "})) {
        reads.push_back(line.substr(0, line.find(" ->")));
    }
    return reads;
}

std::string read_line(const char* size, std::uint32_t address) {
    return std::string("read-") + size + " " + hex_word(address);
}

// Whether line is "VERB BYTES bytes in BLOCKS blocks in S.S s (R.RR kB/s)" in its exact form
// ("1 block" for one).
bool is_result_line(const std::string& line, const char* verb, unsigned long long bytes,
                    unsigned long long blocks) {
    const char* noun = blocks == 1 ? "block" : "blocks";
    const std::string pattern =
        std::string(verb) + " %llu bytes in %llu " + noun + " in %lf s (%lf kB/s)";
    unsigned long long got_bytes = 0;
    unsigned long long got_blocks = 0;
    double seconds = -1;
    double rate = -1;
    if (std::sscanf(line.c_str(), pattern.c_str(), &got_bytes, &got_blocks, &seconds, &rate) != 4) {
        return false;
    }
    char again[160];
    std::snprintf(again, sizeof again, "%s %llu bytes in %llu %s in %.1f s (%.2f kB/s)", verb,
                  got_bytes, got_blocks, noun, seconds, rate);
    return line == again && got_bytes == bytes && got_blocks == blocks;
}

// ---- --verify ---------------------------------------------------------------------------------

TEST(LoadVerify, ReadsEveryByteBackThenCalls) {
    Scratch scratch;
    // Unaligned at both ends: three byte reads, words, two byte reads. Then all words.
    const Block raw{0x9001, random_bytes(5001, 60)};
    const Block srec{0x20000, random_bytes(100, 61)};
    const Expected expected = expected_for({raw, srec});
    Board board;

    const test::ChildResult result =
        run_load({"-d", board.port(), "-c", "0x9001", "--verify",
                  scratch.write("raw.bin", raw.bytes) + "@0x9001",
                  scratch.write("data.srec", load_test::srecords({srec}))},
                 &board.target(), 20000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");

    // The load's lines as ever (no trace of the reads), the summary, then the result.
    const std::vector<std::string> out = tokens(result.out);
    EXPECT_EQ(starting_with(out, {"read "}), expected.traces);
    ASSERT_GE(out.size(), 2u);
    EXPECT_TRUE(is_result_line(out[out.size() - 2], "wrote", 5101, 2)) << result.out;
    EXPECT_TRUE(is_result_line(out.back(), "verified", 5101, 2)) << result.out;

    std::vector<std::string> plan;
    for (std::uint32_t at = 0x9001; at < 0x9004; ++at) {
        plan.push_back(read_line("byte", at));
    }
    for (std::uint32_t at = 0x9004; at < 0xa388; at += 4) {
        plan.push_back(read_line("word", at));
    }
    for (std::uint32_t at = 0xa388; at < 0xa38a; ++at) {
        plan.push_back(read_line("byte", at));
    }
    for (std::uint32_t at = 0x20000; at < 0x20064; at += 4) {
        plan.push_back(read_line("word", at));
    }
    ASSERT_TRUE(board.target().wait_for_line("call 0x00009001 (returned)", 10000));
    const std::vector<std::string> log = board.target().log();
    EXPECT_EQ(reads_in(log), plan);
    // Written, read back, called: in that order.
    const std::vector<std::string> steps =
        starting_with(log, {"write-chunk", "read-byte", "read-word", "call"});
    EXPECT_EQ(steps.size(), expected.chunks.size() + plan.size() + 1);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(
                                                                          expected.chunks.size())),
              expected.chunk_log);
    EXPECT_EQ(steps.back(), "call 0x00009001 (returned)");
    EXPECT_EQ(board.target().bytes_received(),
              expected.line_bytes + plan.size() * k_read_frame + k_call_frame);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

TEST(LoadVerify, BytesTheBoardDidNotKeepFailTheLoadBeforeTheCall) {
    Scratch scratch;
    const Block run{0x9000, random_bytes(5000, 62)};
    const Expected expected = expected_for({run});
    const std::string image = scratch.write("app.bin", run.bytes) + "@0x9000";
    virtual_target::Options options;
    // Twelve bytes in the first chunk that the board acknowledges but does not store: its memory
    // there stays 0, so every byte written there but 0 comes back different.
    options.read_only = {{0x9010, 12}};
    std::uint64_t differing = 0;
    std::uint32_t first = 0;
    for (std::uint32_t at = 0x9010; at < 0x901c; ++at) {
        if (run.bytes[at - 0x9000] != 0 && differing++ == 0) {
            first = at;
        }
    }
    ASSERT_GT(differing, 1u) << "the data should differ in more than one byte";

    {
        // Without --verify the load goes through: the board acknowledged every chunk.
        Board board(options);
        const test::ChildResult result =
            run_load({"-d", board.port(), "-c", "0x9000", image}, &board.target(), 20000);
        ASSERT_EQ(result.exit_code(), 0) << result.describe();
        EXPECT_TRUE(board.target().wait_for_line("call 0x00009000 (returned)", 10000));
        EXPECT_EQ(starting_with(board.target().log(), {"write-chunk", "call"}).size(),
                  expected.chunks.size() + 1);
    }

    Board board(options);
    const test::ChildResult result = run_load(
        {"-d", board.port(), "-c", "0x9000", "-t", "--verify", image}, &board.target(), 20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    char message[160];
    std::snprintf(message, sizeof message,
                  "51-load: verify: %llu bytes differ, the first at 0x%08x (wrote 0x%02x, read "
                  "0x00)\n",
                  static_cast<unsigned long long>(differing), first, run.bytes[first - 0x9000]);
    EXPECT_EQ(result.err, message);
    const std::vector<std::string> out = tokens(result.out);
    ASSERT_FALSE(out.empty()) << result.describe();
    EXPECT_TRUE(is_result_line(out.back(), "wrote", 5000, 1)) << result.out;
    EXPECT_EQ(result.out.find("verified"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Pretending"), std::string::npos) << result.out;

    // Every byte was read back, and then nothing: no call, no terminal's answer.
    const std::uint64_t sent = expected.line_bytes + 5000 / 4 * k_read_frame;
    EXPECT_EQ(settled_count([&] { return board.target().bytes_received(); }, sent), sent);
    const std::vector<std::string> log = board.target().log();
    EXPECT_TRUE(starting_with(log, {"call", "host present"}).empty());
    EXPECT_EQ(starting_with(log, {"write-chunk"}).front(),
              expected.chunk_log.front() + " (read-only: 12 bytes not stored)");
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

// ---- -g: the start address that the images carry -----------------------------------------

struct Start {
    const char* name;
    std::vector<Block> runs;
    // Makes the files; returns the IMAGE arguments.
    std::function<std::vector<std::string>(const Scratch&, const std::vector<Block>&)> make;
    std::uint32_t start;
};

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

class GoTest : public ::testing::TestWithParam<Start> {};

TEST_P(GoTest, CallsTheStartAddressOnceLoaded) {
    const Start& start = GetParam();
    Scratch scratch;
    const Expected expected = expected_for(start.runs);
    Board board;
    std::vector<std::string> arguments{"-d", board.port(), "-g"};
    const std::vector<std::string> images = start.make(scratch, start.runs);
    arguments.insert(arguments.end(), images.begin(), images.end());

    const test::ChildResult result = run_load(arguments, &board.target(), 20000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    for (const Block& run : start.runs) {
        EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes)
            << "run at " << hex_word(run.address);
    }
    const std::string call = "call " + hex_word(start.start) + " (returned)";
    ASSERT_TRUE(board.target().wait_for_line(call, 10000));
    std::vector<std::string> served = expected.chunk_log;
    served.push_back(call);
    EXPECT_EQ(starting_with(board.target().log(), {"write-chunk", "call", "protocol"}), served);
    EXPECT_EQ(board.target().bytes_received(), expected.line_bytes + k_call_frame);
}

INSTANTIATE_TEST_SUITE_P(
    LoadGo, GoTest,
    ::testing::Values(
        // Past the first byte of the data, so that the data's address does not pass for it.
        Start{"intel_hex_start_linear_address",
              {{0x8000, random_bytes(300, 63)}},
              [](const Scratch& scratch, const std::vector<Block>& runs) {
                  return std::vector<std::string>{
                      scratch.write("app.hex", load_test::intel_hex(runs, 0x8010))};
              },
              0x8010},
        Start{"srecord_s7",
              {{0x310000, random_bytes(100, 64)}},
              [](const Scratch& scratch, const std::vector<Block>& runs) {
                  return std::vector<std::string>{
                      scratch.write("app.srec", load_test::srecords(runs, 0x310004))};
              },
              0x310004},
        // Thumb code: the low bit of the entry stays set.
        Start{"elf_entry_with_low_bit_set",
              {{0x400000, random_bytes(200, 65)}},
              [](const Scratch& scratch, const std::vector<Block>& runs) {
                  return std::vector<std::string>{
                      scratch.write("app.elf", load_test::elf32(runs, 0x400001))};
              },
              0x400001},
        // A raw binary carries no start; the one the other image carries is the load's.
        Start{"raw_binary_beside_an_image_with_a_start",
              {{0x9000, random_bytes(5000, 66)}, {0x310000, random_bytes(100, 67)}},
              [](const Scratch& scratch, const std::vector<Block>& runs) {
                  return std::vector<std::string>{
                      scratch.write("boot.bin", runs[0].bytes) + "@0x9000",
                      scratch.write("app.srec", load_test::srecords({runs[1]}, 0x310004))};
              },
              0x310004}),
    [](const auto& row) { return std::string(row.param.name); });

struct NoStart {
    const char* name;
    std::function<std::vector<std::string>(const Scratch&)> arguments;  // after -d PORT
    int exit_code;
    // What standard error must hold, besides "51-load: " at its start.
    std::vector<std::string> fragments;
};

void PrintTo(const NoStart& no_start, std::ostream* out) {
    *out << no_start.name;
}

class GoRefusedTest : public ::testing::TestWithParam<NoStart> {};

TEST_P(GoRefusedTest, NeverOpensThePort) {
    const NoStart& no_start = GetParam();
    Scratch scratch;
    Board board;
    std::vector<std::string> arguments{"-d", board.port()};
    const std::vector<std::string> rest = no_start.arguments(scratch);
    arguments.insert(arguments.end(), rest.begin(), rest.end());

    const test::ChildResult result = run_load(arguments, &board.target(), 20000);
    EXPECT_EQ(result.exit_code(), no_start.exit_code) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("51-load: ")) << result.describe();
    for (const std::string& fragment : no_start.fragments) {
        std::string expanded = fragment;
        if (const std::size_t at = expanded.find("DIR/"); at != std::string::npos) {
            expanded.replace(at, 4, scratch / "");
        }
        EXPECT_NE(result.err.find(expanded), std::string::npos)
            << "no \"" << expanded << "\" in: " << result.err;
    }
    EXPECT_EQ(settled_count([&] { return board.target().bytes_received(); }, 0), 0u);
    EXPECT_EQ(board.settings_change(), "") << "the port was touched";
}

INSTANTIATE_TEST_SUITE_P(
    LoadGo, GoRefusedTest,
    ::testing::Values(
        NoStart{"no_image_carries_one",
                [](const Scratch& scratch) {
                    return std::vector<std::string>{
                        "-g", scratch.write("app.bin", random_bytes(100, 68)) + "@0x9000",
                        scratch.write("data.srec",
                                      load_test::srecords({{0x20000, random_bytes(100, 69)}}))};
                },
                1,
                {"no image carries a start address", "-c"}},
        NoStart{"images_carry_different_ones",
                [](const Scratch& scratch) {
                    return std::vector<std::string>{
                        "--go",
                        scratch.write("boot.hex", load_test::intel_hex(
                                                      {{0x8000, random_bytes(100, 70)}}, 0x8000)),
                        scratch.write("app.srec", load_test::srecords(
                                                      {{0x9000, random_bytes(100, 71)}}, 0x9001))};
                },
                1,
                {"DIR/boot.hex", "DIR/app.srec", "0x00008000", "0x00009001"}},
        NoStart{"go_and_call",
                [](const Scratch& scratch) {
                    return std::vector<std::string>{
                        "-g", "-c", "0x8000",
                        scratch.write("app.hex", load_test::intel_hex(
                                                     {{0x8000, random_bytes(100, 72)}}, 0x8000))};
                },
                2,
                {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
