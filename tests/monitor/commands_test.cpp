// SPDX-License-Identifier: MIT
// The monitor commands over a real pseudo-terminal. The host code runs in a child process on the
// slave side; the test plays the target monitor on the master side from a script: it reads each
// frame with a time limit, checks it byte for byte and writes the scripted reply. The child's
// standard output shows every byte it read (the link's trace line) and the block progress.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/random_bytes.hpp"

namespace {

// Long enough to survive a loaded machine under the sanitizers; only ever reached by a fault.
constexpr int k_frame_limit_ms = 10000;
constexpr int k_child_limit_ms = 60000;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string hex(std::string_view data) {
    std::string out;
    char digits[4];
    for (char c : data) {
        std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(c));
        out += digits;
    }
    return out.empty() ? "(nothing)" : out;
}

std::string trace_line(std::uint8_t byte) {
    char line[16];
    std::snprintf(line, sizeof line, "read %2x\n", static_cast<unsigned>(byte));
    return line;
}

std::string progress_line(std::uint32_t progress) {
    char line[16];
    std::snprintf(line, sizeof line, "0x%08x\r", static_cast<unsigned>(progress));
    return line;
}

using test::random_bytes;

std::uint32_t le_word(std::string_view four) {
    std::uint32_t w = 0;
    for (std::size_t i = 4; i-- > 0;) {
        w = w << 8 | static_cast<unsigned char>(four[i]);
    }
    return w;
}

// The chunk acknowledgement, worked out on the peer's side.
std::uint8_t byte_sum(std::string_view data) {
    unsigned sum = 0;
    for (char c : data) {
        sum += static_cast<unsigned char>(c);
    }
    return static_cast<std::uint8_t>(sum);
}

// True when the host sends nothing within quiet_ms.
bool line_quiet(test::Pty& pty, int quiet_ms) {
    std::string extra = pty.read_master(1, quiet_ms);
    if (!extra.empty()) {
        ADD_FAILURE() << "unexpected byte from the host: " << hex(extra);
    }
    return extra.empty();
}

// ---- The scripted monitor's side of a block write --------------------------------------------

struct Chunk {
    std::uint8_t letter = 0;
    std::uint32_t address = 0;
    std::uint32_t count = 0;
    std::string data;
};

// Reads one chunk frame: the letter, address and count, then the data. A count above the chunk
// limit is returned without its data, so a corrupt header cannot keep the peer reading.
std::optional<Chunk> take_chunk(test::Pty& pty) {
    std::string header = pty.read_master(9, k_frame_limit_ms);
    if (header.size() != 9) {
        ADD_FAILURE() << "chunk header incomplete: " << hex(header);
        return std::nullopt;
    }
    Chunk chunk;
    chunk.letter = static_cast<std::uint8_t>(header[0]);
    chunk.address = le_word(std::string_view(header).substr(1, 4));
    chunk.count = le_word(std::string_view(header).substr(5, 4));
    if (chunk.count <= 4096) {
        chunk.data = pty.read_master(chunk.count, k_frame_limit_ms);
    }
    return chunk;
}

// What the peer answers chunk k (from 0) whose data sums to sum.
using Answer = std::function<std::uint8_t(std::size_t k, std::uint8_t sum)>;

std::uint8_t honest(std::size_t, std::uint8_t sum) {
    return sum;
}

// Serves one target_write_block of source to address: takes every chunk, checks it against the
// source and answers it. Returns the answers given, in order. Stops after the first answer that is
// not the chunk's sum, because the host gives up there, and at the first fault.
std::vector<std::uint8_t> serve_block(test::Pty& pty, std::uint32_t address,
                                      const std::vector<std::uint8_t>& source,
                                      const Answer& answer = honest) {
    std::vector<std::uint8_t> answers;
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < source.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k) + " at offset " + std::to_string(offset));
        std::optional<Chunk> chunk = take_chunk(pty);
        if (!chunk) {
            return answers;
        }
        const std::size_t expected_count = std::min<std::size_t>(source.size() - offset, 4096);
        EXPECT_EQ(chunk->letter, 0x57);
        EXPECT_EQ(chunk->address, static_cast<std::uint32_t>(address + offset));
        EXPECT_EQ(chunk->count, expected_count);
        if (chunk->letter != 0x57 || chunk->count != expected_count ||
            chunk->data.size() != expected_count) {
            ADD_FAILURE() << "got " << chunk->data.size() << " data bytes";
            return answers;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(chunk->data.data());
        const auto* differs =
            std::mismatch(data, data + expected_count, source.data() + offset).first;
        if (differs != data + expected_count) {
            ADD_FAILURE() << "data differs from the source at chunk byte " << (differs - data);
            return answers;
        }
        const std::uint8_t sum = byte_sum(chunk->data);
        const std::uint8_t reply = answer(k, sum);
        pty.write_master(std::string(1, static_cast<char>(reply)));
        answers.push_back(reply);
        offset += expected_count;
        if (reply != sum) {
            return answers;
        }
    }
    return answers;
}

// What the host prints for chunks acknowledged with answers, the progress counting from progress
// with the chunk sizes of a block of length bytes.
std::string progress_output(const std::vector<std::uint8_t>& answers, std::uint32_t progress,
                            std::size_t length) {
    std::string out;
    for (std::uint8_t a : answers) {
        const std::size_t count = std::min<std::size_t>(length, 4096);
        length -= count;
        progress += static_cast<std::uint32_t>(count);
        out += trace_line(a) + progress_line(progress);
    }
    return out;
}

class MonitorLink : public ::testing::Test {
  protected:
    // The host side of a block write in a child: opens the port and writes source from address.
    std::function<void()> block_writer(std::uint32_t address,
                                       const std::vector<std::uint8_t>& source,
                                       std::uint32_t progress) {
        return [this, address, &source, progress] {
            serial_open(pty_.slave_path().c_str());
            target_write_block(address, source.data(), static_cast<std::uint32_t>(source.size()),
                               progress);
        };
    }

    test::Pty pty_;
};

// ---- Single-frame commands ------------------------------------------------------------------

struct CommandCase {
    std::string name;
    std::function<void()> command;  // runs in the child on the open port, prints what it returns
    std::string frame;              // every byte the host must send
    std::string reply;              // the scripted answer
    std::string out;                // the child's whole standard output
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorCommand : public MonitorLink, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(MonitorCommand, SendsExactFrameAndReadsOnlyItsReply) {
    const CommandCase& c = GetParam();
    test::Child child([&] {
        serial_open(pty_.slave_path().c_str());
        c.command();
    });
    const std::string frame = pty_.read_master(c.frame.size(), k_frame_limit_ms);
    EXPECT_EQ(hex(frame), hex(c.frame));
    pty_.write_master(c.reply);
    // A command with no reply that waited for one would never end.
    test::ChildResult result = child.wait(k_child_limit_ms);
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.out, c.out);
    line_quiet(pty_, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorCommand,
    ::testing::Values(
        CommandCase{"read_byte_ac", [] { std::printf("-> %d\n", target_read_byte(0x12345678)); },
                    bytes({0x67, 0x78, 0x56, 0x34, 0x12}), bytes({0xAC}), "read ac\n-> 172\n"},
        CommandCase{"read_byte_05", [] { std::printf("-> %d\n", target_read_byte(0x80000001)); },
                    bytes({0x67, 0x01, 0x00, 0x00, 0x80}), bytes({0x05}), "read  5\n-> 5\n"},
        CommandCase{"read_byte_ff", [] { std::printf("-> %d\n", target_read_byte(0)); },
                    bytes({0x67, 0x00, 0x00, 0x00, 0x00}), bytes({0xFF}), "read ff\n-> 255\n"},
        CommandCase{"read_byte_00", [] { std::printf("-> %d\n", target_read_byte(0xFFFFFFFF)); },
                    bytes({0x67, 0xFF, 0xFF, 0xFF, 0xFF}), bytes({0x00}), "read  0\n-> 0\n"},
        CommandCase{"write_byte_low_bits", [] { target_write_byte(0x12345678, 0x1A5); },
                    bytes({0x73, 0x78, 0x56, 0x34, 0x12, 0xA5}), "", ""},
        CommandCase{"write_byte_zero", [] { target_write_byte(0xFEDCBA98, 0xFFFFFF00); },
                    bytes({0x73, 0x98, 0xBA, 0xDC, 0xFE, 0x00}), "", ""},
        CommandCase{"read_word", [] { std::printf("-> 0x%08x\n", target_read_word(0x12345678)); },
                    bytes({0x72, 0x78, 0x56, 0x34, 0x12}), bytes({0x78, 0x56, 0x34, 0x12}),
                    "read 78\nread 56\nread 34\nread 12\n-> 0x12345678\n"},
        CommandCase{"read_word_high_bits",
                    [] { std::printf("-> 0x%08x\n", target_read_word(0xA0B0C0D0)); },
                    bytes({0x72, 0xD0, 0xC0, 0xB0, 0xA0}), bytes({0xEF, 0xBE, 0xAD, 0xDE}),
                    "read ef\nread be\nread ad\nread de\n-> 0xdeadbeef\n"},
        CommandCase{"write_word", [] { target_write_word(0x12345678, 0xDEADBEEF); },
                    bytes({0x77, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE}), "", ""},
        CommandCase{"call", [] { target_call(0x00008000); }, bytes({0x63, 0x00, 0x80, 0x00, 0x00}),
                    "", ""},
        CommandCase{"call_high", [] { target_call(0xC0FFEE01); },
                    bytes({0x63, 0x01, 0xEE, 0xFF, 0xC0}), "", ""}),
    [](const ::testing::TestParamInfo<CommandCase>& tp) { return tp.param.name; });

// ---- Block writes ---------------------------------------------------------------------------

// A block write of length bytes, its progress counted on from progress; every chunk answered
// with its checksum but bad_chunk (from 0), answered with wrong(sum).
struct BlockCase {
    std::string name;
    std::size_t length;
    std::uint32_t progress = 0;
    std::optional<std::size_t> bad_chunk = std::nullopt;
    std::function<std::uint8_t(std::uint8_t)> wrong = nullptr;
    // When given, the progress shown after each chunk, written out rather than computed.
    std::vector<std::string> progress_lines = {};
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorBlock : public MonitorLink, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(MonitorBlock, SendsCheckedChunksPrintsProgressPerAckAndStopsAtABadOne) {
    const BlockCase& c = GetParam();
    const std::uint32_t address = 0x20001003;
    const std::vector<std::uint8_t> source =
        random_bytes(c.length, static_cast<std::uint32_t>(c.length) + 1);
    test::Child child(block_writer(address, source, c.progress));
    const std::vector<std::uint8_t> answers = serve_block(
        pty_, address, source,
        [&](std::size_t k, std::uint8_t sum) { return k == c.bad_chunk ? c.wrong(sum) : sum; });
    ASSERT_FALSE(HasFailure());
    const std::size_t chunks = c.bad_chunk ? *c.bad_chunk + 1 : (c.length + 4095) / 4096;
    ASSERT_EQ(answers.size(), chunks);
    if (c.bad_chunk) {
        // Nothing of a later chunk may follow a refused one.
        line_quiet(pty_, 300);
    }
    test::ChildResult result = child.wait(k_child_limit_ms);
    EXPECT_EQ(result.exit_code(), c.bad_chunk ? 1 : 0) << result.describe();

    const std::vector<std::uint8_t> accepted(answers.begin(),
                                             answers.end() - (c.bad_chunk ? 1 : 0));
    std::string expected;
    if (c.progress_lines.empty()) {
        expected = progress_output(accepted, c.progress, c.length);
    } else {
        ASSERT_EQ(c.progress_lines.size(), accepted.size());
        for (std::size_t k = 0; k < accepted.size(); ++k) {
            expected += trace_line(accepted[k]) + c.progress_lines[k];
        }
    }
    if (c.bad_chunk) {
        expected += trace_line(answers.back()) + "\nSerial checksum error\n";
    }
    EXPECT_EQ(result.out, expected);
    line_quiet(pty_, 100);
}

BlockCase of_length(std::size_t length) {
    return {.name = "length_" + std::to_string(length), .length = length};
}

std::uint8_t off_by_one(std::uint8_t sum) {
    return static_cast<std::uint8_t>(sum + 1);
}
std::uint8_t top_bit_flipped(std::uint8_t sum) {
    return static_cast<std::uint8_t>(sum ^ 0x80);
}
std::uint8_t inverted(std::uint8_t sum) {
    return static_cast<std::uint8_t>(~sum);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorBlock,
    ::testing::Values(
        of_length(0), of_length(1), of_length(4095), of_length(4096), of_length(4097),
        of_length(5000), of_length(10000), of_length(3 * 1024 * 1024 + 123),
        // The progress counts on from the caller's value, modulo 2^32.
        BlockCase{"progress_from_zero", 5000, 0, {}, {}, {"0x00001000\r", "0x00001388\r"}},
        BlockCase{"progress_from_0x10", 5000, 0x10, {}, {}, {"0x00001010\r", "0x00001398\r"}},
        BlockCase{
            "progress_wraps_to_zero", 8192, 0xFFFFF000, {}, {}, {"0x00000000\r", "0x00001000\r"}},
        BlockCase{
            "progress_wraps_mid_count", 5000, 0xFFFFF800, {}, {}, {"0x00000800\r", "0x00000b88\r"}},
        BlockCase{"progress_wraps_on_one_byte", 1, 0xFFFFFFFF, {}, {}, {"0x00000000\r"}},
        // A wrong acknowledgement is reported, nothing more is sent, and the exit is 1; 10000
        // bytes are chunks of 4096, 4096 and 1808.
        BlockCase{"bad_first_off_by_one", 10000, 0, 0, off_by_one},
        BlockCase{"bad_second_top_bit", 10000, 0, 1, top_bit_flipped},
        BlockCase{"bad_last_inverted", 10000, 0, 2, inverted}),
    [](const ::testing::TestParamInfo<BlockCase>& tp) { return tp.param.name; });

TEST_F(MonitorLink, BlockSendsNextChunkOnlyAfterTheAck) {
    const std::uint32_t address = 0x00000100;
    const std::vector<std::uint8_t> source = random_bytes(6000, 11);
    test::Child child(block_writer(address, source, 0));
    std::optional<Chunk> first = take_chunk(pty_);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->data.size(), 4096u);
    // Hold the acknowledgement back: the host must neither send on nor count the chunk as done.
    EXPECT_TRUE(line_quiet(pty_, 200));
    EXPECT_EQ(child.out_so_far(), "");
    const std::uint8_t sum = byte_sum(first->data);
    pty_.write_master(std::string(1, static_cast<char>(sum)));
    std::optional<Chunk> second = take_chunk(pty_);
    ASSERT_TRUE(second);
    // The progress of the first chunk is out before the second one goes, not held in a buffer.
    EXPECT_EQ(child.out_so_far(), trace_line(sum) + "0x00001000\r");
    EXPECT_EQ(second->address, address + 4096);
    ASSERT_EQ(second->data.size(), 6000u - 4096u);
    const std::uint8_t second_sum = byte_sum(second->data);
    pty_.write_master(std::string(1, static_cast<char>(second_sum)));
    test::ChildResult result = child.wait(k_child_limit_ms);
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.out,
              trace_line(sum) + "0x00001000\r" + trace_line(second_sum) + "0x00001770\r");
}

// ---- Watching a block write -----------------------------------------------------------------

// The hooks print what they see, so that the child's standard output shows it in order with the
// trace lines.
void print_chunk_sent(std::uint32_t address, std::uint32_t count) {
    std::printf("sent 0x%08x %u\n", static_cast<unsigned>(address), static_cast<unsigned>(count));
}

void print_chunk_acknowledged(std::uint32_t address, std::uint32_t count, std::uint32_t progress) {
    std::printf("acknowledged 0x%08x %u 0x%08x\n", static_cast<unsigned>(address),
                static_cast<unsigned>(count), static_cast<unsigned>(progress));
}

void print_checksum_mismatch(std::uint32_t address, std::uint8_t expected, std::uint8_t received) {
    std::printf("mismatch 0x%08x expected 0x%02x received 0x%02x\n", static_cast<unsigned>(address),
                static_cast<unsigned>(expected), static_cast<unsigned>(received));
}

TEST_F(MonitorLink, BlockWatchSeesEveryChunkAndAnEmptyWatchPutsTheProgressLineBack) {
    const std::uint32_t address = 0x20001003;
    const std::vector<std::uint8_t> source = random_bytes(10000, 13);  // 4096 + 4096 + 1808
    const std::vector<std::uint8_t> second = random_bytes(5, 14);
    test::Child child([&] {
        serial_open(pty_.slave_path().c_str());
        set_block_watch(BlockWatch{.progress_line = false,
                                   .chunk_sent = print_chunk_sent,
                                   .chunk_acknowledged = print_chunk_acknowledged,
                                   .checksum_mismatch = print_checksum_mismatch});
        target_write_block(address, source.data(), static_cast<std::uint32_t>(source.size()), 0x10);
        set_block_watch(BlockWatch{});
        target_write_block(0x100, second.data(), static_cast<std::uint32_t>(second.size()), 0);
    });
    const std::vector<std::uint8_t> answers = serve_block(pty_, address, source);
    const std::vector<std::uint8_t> second_answers = serve_block(pty_, 0x100, second);
    ASSERT_FALSE(HasFailure());
    test::ChildResult result = child.wait(k_child_limit_ms);
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    ASSERT_EQ(answers.size(), 3u);
    // Each chunk is reported once sent, before its acknowledgement is read, and once
    // acknowledged, with the progress after it; no progress line while the watch says so.
    const std::string expected = "sent 0x20001003 4096\n" + trace_line(answers[0]) +
                                 "acknowledged 0x20001003 4096 0x00001010\n"
                                 "sent 0x20002003 4096\n" +
                                 trace_line(answers[1]) +
                                 "acknowledged 0x20002003 4096 0x00002010\n"
                                 "sent 0x20003003 1808\n" +
                                 trace_line(answers[2]) +
                                 "acknowledged 0x20003003 1808 0x00002720\n" +
                                 progress_output(second_answers, 0, second.size());
    EXPECT_EQ(result.out, expected);
    line_quiet(pty_, 100);
}

TEST_F(MonitorLink, BlockWatchHearsOfAWrongAcknowledgementBeforeTheExit) {
    const std::uint32_t address = 0x00010000;
    const std::vector<std::uint8_t> source = random_bytes(10000, 15);
    test::Child child([&] {
        serial_open(pty_.slave_path().c_str());
        set_block_watch(BlockWatch{.checksum_mismatch = print_checksum_mismatch});
        target_write_block(address, source.data(), static_cast<std::uint32_t>(source.size()), 0);
    });
    // The second chunk is answered with the chunk command byte, as an echoing board would.
    const std::vector<std::uint8_t> answers =
        serve_block(pty_, address, source, [](std::size_t k, std::uint8_t sum) {
            return k == 1 ? static_cast<std::uint8_t>(sum == 0x57 ? 0x58 : 0x57) : sum;
        });
    ASSERT_EQ(answers.size(), 2u);
    line_quiet(pty_, 300);
    test::ChildResult result = child.wait(k_child_limit_ms);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    const std::uint8_t expected_sum =
        byte_sum(std::string_view(reinterpret_cast<const char*>(source.data()) + 4096, 4096));
    char mismatch[64];
    std::snprintf(mismatch, sizeof mismatch,
                  "mismatch 0x00011000 expected 0x%02x received 0x%02x\n",
                  static_cast<unsigned>(expected_sum), static_cast<unsigned>(answers[1]));
    EXPECT_EQ(result.out, trace_line(answers[0]) + "0x00001000\r" + trace_line(answers[1]) +
                              mismatch + "\nSerial checksum error\n");
}

// ---- No open port ---------------------------------------------------------------------------

struct NoPortCase {
    std::string name;
    std::function<void()> command;
};

void PrintTo(const NoPortCase& c, std::ostream* os) {
    *os << c.name;
}

class MonitorWithoutPort : public ::testing::TestWithParam<NoPortCase> {};

TEST_P(MonitorWithoutPort, AbortsOnThePortCheck) {
    test::ChildResult result = test::run_in_child(GetParam().command, k_child_limit_ms);
    EXPECT_EQ(result.signal(), SIGABRT) << result.describe();
    EXPECT_NE(result.err.find("portfd >= 0"), std::string::npos) << result.describe();
}

const std::uint8_t k_some_bytes[16] = {1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorWithoutPort,
    ::testing::Values(
        NoPortCase{"write_block_empty", [] { target_write_block(0x1000, k_some_bytes, 0, 0); }},
        NoPortCase{"write_block", [] { target_write_block(0x1000, k_some_bytes, 16, 0); }},
        NoPortCase{"read_byte", [] { target_read_byte(0x1000); }},
        NoPortCase{"write_word", [] { target_write_word(0x1000, 5); }},
        NoPortCase{"call", [] { target_call(0x1000); }}),
    [](const ::testing::TestParamInfo<NoPortCase>& tp) { return tp.param.name; });

}  // namespace
