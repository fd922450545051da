// SPDX-License-Identifier: MIT
// The command decoder on its own: byte sequences in, replies and log lines out, fed whole, byte
// by byte and in random splits, which must all come to the same.
#include "virtual_target/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;
namespace mp = monitor_protocol;
using Bytes = std::vector<std::uint8_t>;

// ---- Frames as a host sends them ----------------------------------------------------------

void append_word(Bytes& bytes, std::uint32_t word) {
    // Emits the word least significant byte first, as the shifts run 0, 8, 16, 24; for example,
    // 0x12345678 becomes 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

// Every frame starts with these five bytes: the command letter, then the address in little-endian
// order.
Bytes frame(std::uint8_t command, std::uint32_t address) {
    Bytes bytes{command};
    append_word(bytes, address);
    return bytes;
}

// A byte write is the five-byte frame plus one value byte, six bytes in all.
Bytes write_byte(std::uint32_t address, std::uint8_t value) {
    Bytes bytes = frame(mp::k_write_byte, address);
    bytes.push_back(value);
    return bytes;
}

// A word write is the frame plus the value as four little-endian bytes, nine bytes in all.
Bytes write_word(std::uint32_t address, std::uint32_t value) {
    Bytes bytes = frame(mp::k_write_word, address);
    append_word(bytes, value);
    return bytes;
}

// A chunk header with count, then data (which need not be count bytes long).
Bytes chunk(std::uint32_t address, std::uint32_t count, const Bytes& data) {
    // Nothing ties count to data.size(), so a test can announce a count the decoder refuses, or
    // send fewer bytes than announced.
    Bytes bytes = frame(mp::k_write_chunk, address);
    append_word(bytes, count);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The common case, with the count taken from the data, so the header and the payload agree.
Bytes chunk(std::uint32_t address, const Bytes& data) {
    return chunk(address, static_cast<std::uint32_t>(data.size()), data);
}

Bytes join(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// 0, 1, 2, ... 255, 0, 1, ... : length bytes whose sum is easy to check by hand.
Bytes counting(std::size_t length) {
    // The counter is a uint8_t, so it wraps from 255 back to 0 rather than growing.
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// ---- Feeding --------------------------------------------------------------------------------

struct Fed {
    // Everything the decoder put into one Output over all the feeds of a run; reply and log
    // accumulate across pieces rather than per feed.
    Bytes reply;
    std::vector<std::string> log;
    // Offsets into reply where a command's own answer begins; echoes and greetings add reply bytes
    // but no entry here.
    std::vector<std::size_t> answer_starts;
};

// Runs a fresh decoder over input, cut into pieces of the given lengths (the rest in one piece).
Fed feed_in_pieces(const vt::DecoderOptions& options, const Bytes& input,
                   const std::vector<std::size_t>& pieces) {
    // The table tests call start before any byte arrives, while the memory tests feed a decoder
    // that was never started.
    vt::Decoder decoder(options);
    vt::Output out;
    decoder.start(out);
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        // Clamps each piece to what is left. A split whose pieces overshoot the input then ends in
        // zero-length feeds instead of reading past the end.
        piece = std::min(piece, input.size() - at);
        decoder.feed(input.data() + at, piece, out);
        at += piece;
    }
    // Feeds the remainder: the whole input when pieces is empty, and zero bytes when the pieces
    // already covered it.
    decoder.feed(input.data() + at, input.size() - at, out);
    return {out.reply, out.log, out.answer_starts};
}

// Every way the tests cut an input: whole, byte by byte, and a few random splits.
std::vector<std::vector<std::size_t>> splits(std::size_t length) {
    // The first two cuts are fixed: an empty piece list, which feeds everything in one call, and
    // one-byte pieces, which force the decoder to keep state between every byte.
    std::vector<std::vector<std::size_t>> all{{}, std::vector<std::size_t>(length, 1)};
    // Seeded with the length, so a given input is always cut the same way and a failure
    // reproduces.
    std::mt19937 random(static_cast<std::uint32_t>(length));
    for (int round = 0; round < 4; ++round) {
        // The upper bounds are 12, 48, 192 and 768 over the four rounds, which gives both many
        // small pieces and a few large ones; zero-length pieces can be drawn as well.
        std::uniform_int_distribution<std::size_t> piece(0, std::size_t{12} << (2 * round));
        std::vector<std::size_t> pieces;
        // Draws until the pieces reach the length; the last piece may overshoot, which the clamp
        // in feed_in_pieces absorbs. An empty input gives empty lists, the same as feeding it
        // whole.
        for (std::size_t total = 0; total < length;) {
            pieces.push_back(piece(random));
            total += pieces.back();
        }
        all.push_back(pieces);
    }
    return all;
}

// ---- The table ------------------------------------------------------------------------------

struct DecoderCase {
    // The name labels the case in test output, and options configures the decoder. Reply and log
    // are the exact expected outputs for the whole input, whatever the cut.
    const char* name;
    vt::DecoderOptions options;
    Bytes input;
    Bytes reply;
    std::vector<std::string> log;
};

// Without this, gtest would print the raw bytes of a case in failure messages instead of its name.
void PrintTo(const DecoderCase& c, std::ostream* out) {
    *out << c.name;
}

class DecoderTable : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTable, AnswersAndLogsTheSameHoweverTheBytesAreSplit) {
    const DecoderCase& c = GetParam();
    // Each cut must give exactly the same reply bytes and log lines, so the decoder cannot depend
    // on where feed calls end.
    for (const std::vector<std::size_t>& pieces : splits(c.input.size())) {
        SCOPED_TRACE(pieces.empty() ? std::string("whole")
                                    : std::to_string(pieces.size()) + " pieces");
        const Fed fed = feed_in_pieces(c.options, c.input, pieces);
        EXPECT_EQ(fed.reply, c.reply);
        EXPECT_EQ(fed.log, c.log);
    }
}

// Each 0..255 round sums to 32640, whose low byte is 0x80, so every two rounds cancel in the low
// byte.
const Bytes k_block = counting(4096);  // sums to 0x00: 16 rounds of 0..255

// Worked checks for these cases: chunk sums are taken modulo 256, so {0xff, 0xff} gives 0x1fe,
// answered as 0xfe. The 4096-byte chunk at 0xfffff800 wraps to 0x7ff, so 0x3ff holds block byte
// 3071, which is 0xff. In the read-only case, the chunk at 0x0ffe covers 0x1000..0x1003, so 4
// bytes are not stored. Of its bytes 1..8, only 1 and 2 and 7 and 8 remain around that hole. Its
// sum is still 36, which is 0x24.
INSTANTIATE_TEST_SUITE_P(
    Commands, DecoderTable,
    ::testing::Values(
        DecoderCase{"unwritten_memory_reads_zero",
                    {},
                    join({frame(mp::k_read_byte, 0x1000), frame(mp::k_read_word, 0xfffffffe)}),
                    {0, 0, 0, 0, 0},
                    {"read-byte 0x00001000 -> 0x00", "read-word 0xfffffffe -> 0x00000000"}},
        DecoderCase{"byte_written_then_read",
                    {},
                    join({write_byte(0x7fffffff, 0xa5), frame(mp::k_read_byte, 0x7fffffff)}),
                    {0xa5},
                    {"write-byte 0x7fffffff = 0xa5", "read-byte 0x7fffffff -> 0xa5"}},
        // Least significant byte first, across a page boundary and across the top of memory.
        DecoderCase{"words_are_little_endian_and_wrap",
                    {},
                    join({write_word(0x4ffe, 0xa1b2c3d4), frame(mp::k_read_word, 0x4ffe),
                          frame(mp::k_read_byte, 0x4fff), write_word(0xfffffffe, 0x0badf00d),
                          frame(mp::k_read_byte, 0x00000001)}),
                    {0xd4, 0xc3, 0xb2, 0xa1, 0xc3, 0x0b},
                    {"write-word 0x00004ffe = 0xa1b2c3d4", "read-word 0x00004ffe -> 0xa1b2c3d4",
                     "read-byte 0x00004fff -> 0xc3", "write-word 0xfffffffe = 0x0badf00d",
                     "read-byte 0x00000001 -> 0x0b"}},
        DecoderCase{"call_returns_with_the_ready_byte",
                    {},
                    frame(mp::k_call, 0x8000),
                    {vt::k_target_ready},
                    {"call 0x00008000 (returned)"}},
        DecoderCase{"chunks_are_answered_with_their_sum",
                    {},
                    join({chunk(0x1000, {1, 2, 3}), chunk(0xfffff800, k_block),
                          chunk(0x20, {0xff, 0xff}), frame(mp::k_read_byte, 0x3ff)}),
                    {6, 0x00, 0xfe, 0xff},
                    {"write-chunk 0x00001000 count 3 sum 0x06",
                     "write-chunk 0xfffff800 count 4096 sum 0x00",
                     "write-chunk 0x00000020 count 2 sum 0xfe", "read-byte 0x000003ff -> 0xff"}},
        // No answer; what follows is read as new commands, the rest of the "chunk" included.
        DecoderCase{"refused_chunk_counts",
                    {},
                    join({chunk(0x5000, 0, {0x41}), chunk(0x5000, mp::k_chunk_limit + 1, {}),
                          chunk(0x5000, 0xffffffff, {}), frame(mp::k_read_byte, 0x5000)}),
                    {0x41, 0x00},
                    {"protocol error: chunk count 0 at 0x00005000", "echo 0x41",
                     "protocol error: chunk count 4097 at 0x00005000",
                     "protocol error: chunk count 4294967295 at 0x00005000",
                     "read-byte 0x00005000 -> 0x00"}},
        DecoderCase{"host_present_is_greeted_and_other_bytes_echoed",
                    {},
                    {vt::k_host_present, 0x00, 0x41, vt::k_target_ready, 0xff},
                    {'o', 'k', '\r', '\n', 0x00, 0x41, vt::k_target_ready, 0xff},
                    {"host present", "echo 0x00", "echo 0x41", "echo 0xac", "echo 0xff"}},
        // A command letter takes what follows as its frame, whatever it is.
        DecoderCase{"command_letters_swallow_what_follows",
                    {},
                    {mp::k_read_byte, vt::k_host_present, 'h', 'i', '!'},
                    {0x00},
                    {"read-byte 0x21696890 -> 0x00"}},
        DecoderCase{"nth_chunk_answered_wrong",
                    {std::uint64_t{2}, std::nullopt},
                    join({chunk(0x100, {1}), chunk(0x200, {0xff}), chunk(0x300, {3})}),
                    {1, 0x00, 3},
                    {"write-chunk 0x00000100 count 1 sum 0x01",
                     "write-chunk 0x00000200 count 1 sum 0xff (answered 0x00: corrupted)",
                     "write-chunk 0x00000300 count 1 sum 0x03"}},
        // Echoes, greetings and refused chunks are no commands; after the second, silence.
        DecoderCase{
            "stall_after_two_commands",
            {std::nullopt, std::uint64_t{2}},
            join({Bytes{0x41, vt::k_host_present}, chunk(0x5000, 0, {}), frame(mp::k_read_byte, 0),
                  write_byte(0x10, 1), frame(mp::k_read_byte, 0x10), Bytes{vt::k_host_present}}),
            {0x41, 'o', 'k', '\r', '\n', 0x00},
            {"echo 0x41", "host present", "protocol error: chunk count 0 at 0x00005000",
             "read-byte 0x00000000 -> 0x00", "write-byte 0x00000010 = 0x01",
             "stalled after 2 commands"}},
        // Answered and summed as usual; only the bytes inside a range are not stored.
        DecoderCase{"read_only_writes_answered_but_not_stored",
                    {.read_only = {{0x1000, 4}, {0x2000, 1}}},
                    join({write_byte(0x2000, 0xaa), write_byte(0x2001, 0xbb),
                          write_word(0x0ffe, 0x11223344), chunk(0x0ffe, {1, 2, 3, 4, 5, 6, 7, 8}),
                          frame(mp::k_read_word, 0x0ffe), frame(mp::k_read_word, 0x1002),
                          frame(mp::k_read_byte, 0x2000)}),
                    {0x24, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x00},
                    {"write-byte 0x00002000 = 0xaa (read-only: 1 bytes not stored)",
                     "write-byte 0x00002001 = 0xbb",
                     "write-word 0x00000ffe = 0x11223344 (read-only: 2 bytes not stored)",
                     "write-chunk 0x00000ffe count 8 sum 0x24 (read-only: 4 bytes not stored)",
                     "read-word 0x00000ffe -> 0x00000201", "read-word 0x00001002 -> 0x08070000",
                     "read-byte 0x00002000 -> 0x00"}},
        // A range wraps past the top of memory as every access does.
        DecoderCase{"read_only_range_wraps",
                    {.read_only = {{0xfffffffe, 4}}},
                    join({write_word(0xffffffff, 0x01020304), frame(mp::k_read_word, 0xfffffffe),
                          frame(mp::k_read_byte, 0x00000002)}),
                    {0, 0, 0, 0, 0x01},
                    {"write-word 0xffffffff = 0x01020304 (read-only: 3 bytes not stored)",
                     "read-word 0xfffffffe -> 0x00000000", "read-byte 0x00000002 -> 0x01"}},
        DecoderCase{"read_only_chunk_answered_wrong_when_asked",
                    {.corrupt_ack = std::uint64_t{1}, .read_only = {{0, 0x100000000}}},
                    chunk(0x300, {3}),
                    {4},
                    {"write-chunk 0x00000300 count 1 sum 0x03 (answered 0x04: corrupted) "
                     "(read-only: 1 bytes not stored)"}},
        DecoderCase{"stall_from_the_start",
                    {std::nullopt, std::uint64_t{0}},
                    join({frame(mp::k_read_byte, 0), Bytes{vt::k_host_present, 0x41}}),
                    {},
                    {"stalled after 0 commands"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Where each answer to a command starts, so that the serving thread can hold it back: not at
// echoes, greetings, writes or refused chunks, however the bytes come.
TEST(DecoderAnswers, StartWhereEachCommandsAnswerStarts) {
    // Mixes echoes, a greeting, writes and a refused chunk between the commands that answer, so
    // that answer_starts has to skip every one of them.
    const Bytes input =
        join({Bytes{0x41}, frame(mp::k_read_byte, 0), Bytes{vt::k_host_present},
              frame(mp::k_read_word, 0), write_byte(0, 1), write_word(0, 2), chunk(0x10, {5, 6}),
              chunk(0x10, 0, {}), frame(mp::k_call, 0x8000), frame(mp::k_read_byte, 0x10)});
    // The reply in order: echo 0x41, the read-byte 0x00, the greeting, the four read-word bytes,
    // chunk sum 5+6=11, the call's 0xac, then 5 read back from 0x10.
    const Bytes reply{0x41, 0x00, 'o', 'k', '\r', '\n', 0x00, 0x00, 0x00, 0x00, 11, 0xac, 5};
    for (const std::vector<std::size_t>& pieces : splits(input.size())) {
        SCOPED_TRACE(std::to_string(pieces.size()) + " pieces");
        const Fed fed = feed_in_pieces({}, input, pieces);
        EXPECT_EQ(fed.reply, reply);
        // Offset 1 is the byte read, 6 the word read, 10 the chunk sum, 11 the call's ready byte,
        // and 12 the final read. Offset 0 (echo) and offset 2 (greeting) are absent.
        EXPECT_EQ(fed.answer_starts, (std::vector<std::size_t>{1, 6, 10, 11, 12}));
    }
}

// ---- Memory ---------------------------------------------------------------------------------

TEST(DecoderMemory, AChunkLandsWholeOnceItsLastByteIsIn) {
    // At 0x00010ffe the 4096 bytes run up to 0x00011ffd, crossing from one page into the next.
    const Bytes data = counting(4096);
    const Bytes input = chunk(0x00010ffe, data);  // across a page boundary
    vt::Decoder decoder;
    vt::Output out;
    // Holds back only the very last byte of the chunk. Until that byte arrives, neither memory nor
    // the reply may show anything.
    decoder.feed(input.data(), input.size() - 1, out);
    // Two bytes larger than the data, so the window starts one byte before the chunk and ends one
    // byte after it.
    Bytes seen(data.size() + 2);
    decoder.memory().read(0x00010ffd, seen.data(), seen.size());
    EXPECT_EQ(seen, Bytes(seen.size(), 0)) << "a chunk cut short left a trace";
    EXPECT_TRUE(out.reply.empty());

    decoder.feed(&input.back(), 1, out);
    decoder.memory().read(0x00010ffd, seen.data(), seen.size());
    // The bytes just outside the chunk must stay zero, so the store neither starts early nor runs
    // over.
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), seen.begin() + 1));
    EXPECT_EQ(seen.back(), 0);
    // The single reply byte is the protocol's checksum of the data, sent once, only after the
    // chunk is complete.
    EXPECT_EQ(out.reply, Bytes{mp::chunk_checksum(data.data(), data.size())});
}

// A replug cuts a frame or a chunk short: the next host's bytes start a fresh command, the cut
// chunk stores nothing, and what was stored before stays.
TEST(DecoderMemory, ADroppedLineForgetsTheCutFrameButNotTheMemory) {
    // Two ways of cutting short: a write-word frame with only two of its four address bytes, and a
    // chunk that announces 4 bytes but delivers 2.
    for (const Bytes& cut : {Bytes{mp::k_write_word, 0x00, 0x20}, chunk(0x3000, 4, {9, 9})}) {
        SCOPED_TRACE(std::to_string(cut.size()) + " bytes cut");
        vt::Decoder decoder;
        vt::Output out;
        const Bytes before = join({write_byte(0x2000, 0x5a), cut});
        decoder.feed(before.data(), before.size(), out);
        // Comes between the two hosts. Without it, the first bytes of the second host would be
        // taken as the rest of the cut frame.
        decoder.line_dropped();
        // Cleared, so only the second host's replies are compared.
        out.clear();
        const Bytes after = join({frame(mp::k_read_byte, 0x2000), frame(mp::k_read_byte, 0x3000)});
        decoder.feed(after.data(), after.size(), out);
        // 0x5a shows that the earlier write survives the drop. 0x00 at 0x3000 shows that the
        // partial chunk stored nothing.
        EXPECT_EQ(out.reply, (Bytes{0x5a, 0x00}));
    }
}

// Writes that straddle pages, a read of untouched memory, and a write at the last address all
// check that pages are counted as they are allocated.
TEST(DecoderMemory, KeepsOnlyThePagesWrittenTo) {
    vt::Decoder decoder;
    vt::Output out;
    const Bytes input = join({write_byte(0x00005000, 0xee), write_word(0x00006ffe, 0x01020304),
                              frame(mp::k_read_byte, 0x90000000), write_byte(0xffffffff, 1)});
    decoder.feed(input.data(), input.size(), out);
    // 0x5000, 0x6000 and 0x7000 (the word straddles them), 0xfffff000; the read allocates none.
    EXPECT_EQ(decoder.memory().pages(), 4u);
    // The window 0x4fff..0x5001 reaches into page 0x4000, which was never written, and that page
    // reads back as zero.
    Bytes seen(3);
    decoder.memory().read(0x00004fff, seen.data(), seen.size());
    EXPECT_EQ(seen, (Bytes{0x00, 0xee, 0x00}));
}

}  // namespace
