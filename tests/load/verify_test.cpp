// SPDX-License-Identifier: MIT
// Reading back a load apart from the port: which reads cover a run, how a fake board's memory
// compares with the images, and the lines that say so.
#include "load/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace {

using namespace std::chrono_literals;
using load::ReadSize;
using Clock = std::chrono::steady_clock;

// One call that for_each_read made, kept in order so that a test can compare the whole sequence of
// addresses and sizes.
struct Read {
    std::uint32_t address;
    ReadSize size;
};

// Turns reads into text such as "w@0x1000 b@0x1004 ", so that a failed comparison prints both
// sequences readably. An empty list shows as "(none)". The 32-byte buffer holds the longest entry,
// "w@0xffffffff " and its terminator.
std::string describe(const std::vector<Read>& reads) {
    std::string text;
    char one[32];
    for (const Read& read : reads) {
        std::snprintf(one, sizeof one, "%s@0x%x ", read.size == ReadSize::word ? "w" : "b",
                      static_cast<unsigned>(read.address));
        text += one;
    }
    return text.empty() ? "(none)" : text;
}

// Each case names a span. The expected reads use a word only for a four-byte-aligned group lying
// wholly inside the span, and bytes for the rest, in rising address order.
TEST(ForEachRead, WordsWhereFourAlignedBytesFitBytesAtTheEdges) {
    constexpr ReadSize b = ReadSize::byte;
    constexpr ReadSize w = ReadSize::word;
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint64_t length;
        std::vector<Read> expected;
    };
    // The top-of-memory cases end exactly at 0xFFFFFFFF. For 0xFFFFFFFB with length 5, the word at
    // 0xFFFFFFFC covers the last four bytes, and no read goes past the top back to address 0.
    const std::vector<Case> cases{
        {"nothing", 0x1000, 0, {}},
        {"aligned", 0x1000, 12, {{0x1000, w}, {0x1004, w}, {0x1008, w}}},
        {"unaligned start and end",
         0x1001,
         10,
         {{0x1001, b},
          {0x1002, b},
          {0x1003, b},
          {0x1004, w},
          {0x1008, b},
          {0x1009, b},
          {0x100A, b}}},
        {"three aligned bytes", 0x1000, 3, {{0x1000, b}, {0x1001, b}, {0x1002, b}}},
        {"one byte", 0x1003, 1, {{0x1003, b}}},
        {"four bytes across a word boundary",
         0x1002,
         4,
         {{0x1002, b}, {0x1003, b}, {0x1004, b}, {0x1005, b}}},
        {"ends at the top, aligned", 0xFFFFFFF8, 8, {{0xFFFFFFF8, w}, {0xFFFFFFFC, w}}},
        {"ends at the top, unaligned", 0xFFFFFFFB, 5, {{0xFFFFFFFB, b}, {0xFFFFFFFC, w}}},
        {"the last byte of all", 0xFFFFFFFF, 1, {{0xFFFFFFFF, b}}},
        {"the last three bytes",
         0xFFFFFFFD,
         3,
         {{0xFFFFFFFD, b}, {0xFFFFFFFE, b}, {0xFFFFFFFF, b}}},
    };
    for (const Case& c : cases) {
        std::vector<Read> reads;
        load::for_each_read(c.address, c.length, [&](std::uint32_t address, ReadSize size) {
            reads.push_back({address, size});
        });
        // The case name goes with the message, so a failure says which span went wrong.
        EXPECT_EQ(describe(reads), describe(c.expected)) << c.name;
    }
}

// A board's memory: what the images put there, then whatever a test changes.
class FakeBoard {
  public:
    // Later images overwrite earlier ones at the same address. run.address + i is cut to 32 bits,
    // like any board address.
    explicit FakeBoard(const std::vector<image::Image>& images) {
        for (const image::Image& one : images) {
            for (const image::Run& run : one.runs) {
                for (std::size_t i = 0; i < run.bytes.size(); ++i) {
                    memory_[static_cast<std::uint32_t>(run.address + i)] = run.bytes[i];
                }
            }
        }
    }

    // Changes one byte after the images were laid down, so that the board no longer holds what was
    // written there.
    void set(std::uint32_t address, std::uint8_t value) { memory_[address] = value; }

    // Every read moves the fake time on by 1 ms, so the time taken counts the reads.
    load::MemoryReader reader() {
        // Both lambdas capture this, so the reader must not be used after the board is gone.
        return {.read_byte =
                    [this](std::uint32_t address) {
                        now_ += 1ms;
                        touched_.insert(address);
                        return byte_at(address);
                    },
                .read_word =
                    [this](std::uint32_t address) {
                        now_ += 1ms;
                        // The link's word: least significant byte at address.
                        std::uint32_t word = 0;
                        // All four bytes are recorded as touched, so the test can check that a
                        // word read stayed inside a run. For a word at 0xFFFFFFFC the sum reaches
                        // 0xFFFFFFFF and no further.
                        for (std::uint32_t i = 0; i < 4; ++i) {
                            touched_.insert(address + i);
                            word |= std::uint32_t{byte_at(address + i)} << (8 * i);
                        }
                        ++word_reads_;
                        return word;
                    }};
    }
    // The clock reads the same now_ that every read advances, so the time verify_images measures
    // comes to one millisecond per read.
    load::Clock clock() {
        return [this] { return now_; };
    }

    const std::set<std::uint32_t>& touched() const { return touched_; }
    int word_reads() const { return word_reads_; }

  private:
    // Memory that nothing wrote reads as 0xEE.
    std::uint8_t byte_at(std::uint32_t address) const {
        const auto found = memory_.find(address);
        return found == memory_.end() ? 0xEE : found->second;
    }

    std::map<std::uint32_t, std::uint8_t> memory_;
    std::set<std::uint32_t> touched_;
    int word_reads_ = 0;
    // Starts well past the clock's zero. Only differences between two readings matter to the
    // tests.
    Clock::time_point now_ = Clock::time_point{} + 1000s;
};

// Values wrap at 256 through the cast. For example, 4096 bytes from 0x30 end with 0x30 + 0xFFF =
// 0x102F, stored as 0x2F.
std::vector<std::uint8_t> counting_bytes(std::size_t length, std::uint8_t first) {
    std::vector<std::uint8_t> all(length);
    for (std::size_t i = 0; i < length; ++i) {
        all[i] = static_cast<std::uint8_t>(first + i);
    }
    return all;
}

// A load whose first image lies above its second, so that load order is not address order.
std::vector<image::Image> two_images() {
    // high.hex holds 10 bytes at 0x9001 and 3 at 0xFFFFFFFD, and low.bin holds 4096 at 0x1000, so
    // the load is 4109 bytes in three runs. empty.bin has no runs and adds nothing.
    return {
        {"high.hex", {{0x9001, counting_bytes(10, 0x10)}, {0xFFFFFFFD, counting_bytes(3, 0x20)}}},
        {"empty.bin", {}},
        {"low.bin", {{0x1000, counting_bytes(4096, 0x30)}}},
    };
}

TEST(VerifyImages, AllEqualReadsEveryByteOnceAndOnlyThoseWritten) {
    const std::vector<image::Image> images = two_images();
    FakeBoard board(images);
    std::vector<std::uint64_t> done;
    const load::VerifyStats stats = load::verify_images(
        images, board.reader(), board.clock(), [&](std::uint64_t bytes) { done.push_back(bytes); });

    EXPECT_EQ(load::total_bytes(images), 4109u);
    EXPECT_EQ(stats.bytes, 4109u);
    // blocks counts runs, not images: three runs across the two images that have any.
    EXPECT_EQ(stats.blocks, 3u);
    EXPECT_EQ(stats.differing, 0u);
    // Reads beyond a run could touch memory the load never meant to.
    std::set<std::uint32_t> written;
    for (const image::Image& one : images) {
        for (const image::Run& run : one.runs) {
            for (std::size_t i = 0; i < run.bytes.size(); ++i) {
                written.insert(static_cast<std::uint32_t>(run.address + i));
            }
        }
    }
    EXPECT_TRUE(board.touched() == written);
    // 0x9004 and the 1024 words of the aligned run; every other byte is a byte read.
    EXPECT_EQ(board.word_reads(), 1025);
    // The 0x9001 run takes three byte reads, a word at 0x9004 and three more byte reads. The top
    // run takes three byte reads. That makes 1025 + 6 + 3 = 1034 reads, at one millisecond each.
    const std::size_t reads = 1025 + (10 - 4) + 3;
    EXPECT_EQ(stats.elapsed, reads * 1ms);
    // Progress is reported once per read, with the running byte count rising strictly to the
    // total.
    ASSERT_EQ(done.size(), reads);
    for (std::size_t i = 1; i < done.size(); ++i) {
        EXPECT_GT(done[i], done[i - 1]) << "call " << i;
    }
    EXPECT_EQ(done.back(), 4109u);
}

TEST(VerifyImages, CountsEveryDifferenceAndNamesTheFirstInLoadOrder) {
    const std::vector<image::Image> images = two_images();
    FakeBoard board(images);
    // 0x9006 lies in the word read at 0x9004, in its third byte.
    board.set(0x9006, 0x00);      // wrote 0x15
    board.set(0xFFFFFFFF, 0x99);  // wrote 0x22
    board.set(0x1000, 0xA5);      // wrote 0x30: lowest address, but of the later image
    board.set(0x1FFF, 0x00);      // wrote 0x2F, the last byte of the last word
    std::uint64_t last_done = 0;
    const load::VerifyStats stats = load::verify_images(
        images, board.reader(), board.clock(), [&](std::uint64_t bytes) { last_done = bytes; });

    // All four changed bytes are counted. first_address is 0x9006, because high.hex is checked
    // before low.bin even though 0x1000 is the lower address.
    EXPECT_EQ(stats.differing, 4u);
    EXPECT_EQ(stats.first_address, 0x9006u);
    EXPECT_EQ(stats.wrote, 0x15);
    EXPECT_EQ(stats.read, 0x00);
    // Every byte is still read: the count is the whole story.
    EXPECT_EQ(stats.bytes, 4109u);
    EXPECT_EQ(last_done, 4109u);
}

// A load made only of an empty image makes no reads and no progress calls, and no time passes.
TEST(VerifyImages, NothingToReadTakesNoReads) {
    const std::vector<image::Image> images{{"empty.bin", {}}};
    FakeBoard board(images);
    int done_calls = 0;
    const load::VerifyStats stats = load::verify_images(images, board.reader(), board.clock(),
                                                        [&](std::uint64_t) { ++done_calls; });
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.blocks, 0u);
    EXPECT_EQ(stats.differing, 0u);
    EXPECT_EQ(stats.elapsed, Clock::duration::zero());
    EXPECT_EQ(done_calls, 0);
    EXPECT_TRUE(board.touched().empty());
}

// The rate is bytes per second in units of 1000 bytes: 70144 bytes in 14.2 s is 4939.7 B/s, shown
// as 4.94 kB/s. An elapsed time of zero shows 0.00 kB/s. Counts beyond 32 bits, such as
// 8000000000, print whole, and one block or one byte takes the singular.
TEST(VerifyLines, SayWhatWasReadOrWhatDiffers) {
    struct Case {
        load::VerifyStats stats;
        std::string verified;
        std::string failure;
    };
    const std::vector<Case> cases{
        {{.bytes = 70144,
          .blocks = 2,
          .elapsed = 14200ms,
          .differing = 12,
          .first_address = 0x8010,
          .wrote = 0x12,
          .read = 0x00},
         "verified 70144 bytes in 2 blocks in 14.2 s (4.94 kB/s)",
         "verify: 12 bytes differ, the first at 0x00008010 (wrote 0x12, read 0x00)"},
        {{.bytes = 3,
          .blocks = 1,
          .elapsed = 0s,
          .differing = 1,
          .first_address = 0xFFFFFFFF,
          .wrote = 0xFF,
          .read = 0xA5},
         "verified 3 bytes in 1 block in 0.0 s (0.00 kB/s)",
         "verify: 1 byte differs, the first at 0xffffffff (wrote 0xff, read 0xa5)"},
        {{.bytes = 8000000000,
          .blocks = 40,
          .elapsed = 2000s,
          .differing = 5000000000,
          .first_address = 0,
          .wrote = 0x01,
          .read = 0x10},
         "verified 8000000000 bytes in 40 blocks in 2000.0 s (4000.00 kB/s)",
         "verify: 5000000000 bytes differ, the first at 0x00000000 (wrote 0x01, read 0x10)"},
    };
    for (const Case& c : cases) {
        // Addresses print as eight lowercase hex digits and bytes as two, as the 0x00000000 and
        // 0xffffffff cases show.
        EXPECT_EQ(load::verified_line(c.stats), c.verified);
        EXPECT_EQ(load::verify_failure(c.stats), c.failure);
    }
}

}  // namespace
