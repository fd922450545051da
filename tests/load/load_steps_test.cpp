// SPDX-License-Identifier: MIT
// The steps of a load apart from the port: which block writes a load makes, in which order and
// with which progress count; the time and rate in the summary, from an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "load/load.hpp"
#include "tests/load/image_files.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Call {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
    std::uint32_t progress;
    int clock_reads_before;  // how many times the clock had been read when the block went out

    bool operator==(const Call&) const = default;
};

// Each byte is one more than the last, wrapping past 0xFF, so different first values give blocks
// that tell apart in a failed comparison.
std::vector<std::uint8_t> bytes(std::size_t length, std::uint8_t first) {
    std::vector<std::uint8_t> all(length);
    for (std::size_t i = 0; i < length; ++i) {
        all[i] = static_cast<std::uint8_t>(first + i);
    }
    return all;
}

// A clock that starts at an arbitrary point and moves by step each time it is read.
struct SteppingClock {
    // Starts 1000 s past the epoch so that a zero time_point never looks like a reading.
    Clock::time_point next = Clock::time_point{} + 1000s;
    Clock::duration step = 0s;
    int reads = 0;

    // The lambda captures this, so the SteppingClock must outlive every use of the returned clock;
    // reads then counts each call made through it.
    load::Clock function() {
        return [this] {
            ++reads;
            const Clock::time_point now = next;
            next += step;
            return now;
        };
    }
};

// Progress is the byte count already written before each block: 0, then 5000 after the first run,
// 5003 after the 3-byte run, 9099 after the 4096-byte run, and 9100 in all. The empty image makes
// no call, and the run at 0xFFFFFFFF ends exactly at the top of the address space.
TEST(WriteImages, OneCallPerRunInOrderWithProgressCarriedAcross) {
    const std::vector<image::Image> images{
        {"first.hex", {{0x100, bytes(5000, 1)}, {0x9000, bytes(3, 2)}}},
        {"empty.bin", {}},
        {"second.bin", {{0x20, bytes(4096, 3)}}},
        {"third.elf", {{0xFFFFFFFF, bytes(1, 4)}}},
    };
    SteppingClock clock;
    clock.step = 2s;
    std::vector<Call> calls;
    const load::LoadStats stats = load::write_images(
        images,
        [&](std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
            std::uint32_t progress) {
            // Copies the bytes now, since data points into memory that only lives for the call.
            calls.push_back(
                {address, std::vector<std::uint8_t>(data, data + length), progress, clock.reads});
        },
        clock.function());

    // clock_reads_before is 1 in every row, so the clock is read once before the first block and
    // not again between blocks.
    const std::vector<Call> expected{
        {0x100, bytes(5000, 1), 0, 1},
        {0x9000, bytes(3, 2), 5000, 1},
        {0x20, bytes(4096, 3), 5003, 1},
        {0xFFFFFFFF, bytes(1, 4), 9099, 1},
    };
    EXPECT_TRUE(calls == expected) << "calls: " << calls.size();
    EXPECT_EQ(stats.bytes, 9100u);
    EXPECT_EQ(stats.blocks, 4u);
    // Read once before the first block and once after the last: one step apart.
    EXPECT_EQ(clock.reads, 2);
    EXPECT_EQ(stats.elapsed, Clock::duration(2s));
}

// Although each read moves the clock by 5 s, elapsed stays zero when no run has bytes, and the
// rate prints as 0.00 rather than dividing by zero.
TEST(WriteImages, NothingToWriteMakesNoCallAndTakesNoTime) {
    SteppingClock clock;
    clock.step = 5s;
    int calls = 0;
    const load::LoadStats stats = load::write_images(
        {{"empty.bin", {}}, {"also-empty.bin", {}}},
        [&](std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t) { ++calls; },
        clock.function());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.blocks, 0u);
    EXPECT_EQ(stats.elapsed, Clock::duration::zero());
    EXPECT_EQ(load::summary_line(stats), "wrote 0 bytes in 0 blocks in 0.0 s (0.00 kB/s)");
}

struct Summary {
    const char* name;
    std::uint64_t bytes;
    std::uint64_t blocks;
    Clock::duration elapsed;
    const char* line;
};

void PrintTo(const Summary& summary, std::ostream* out) {
    *out << summary.name;
}

class SummaryLineTest : public ::testing::TestWithParam<Summary> {};

TEST_P(SummaryLineTest, GivesBytesBlocksTimeAndRate) {
    const Summary& summary = GetParam();
    EXPECT_EQ(load::summary_line({summary.bytes, summary.blocks, summary.elapsed}), summary.line);
}

// Rate is bytes per second over 1000: 70144 / 6.1 = 11499 gives 11.50. 1000 / 1.049 = 953 gives
// 0.95, while 1.049 s prints as 1.0. 512 / 0.0001 gives 5120.00. One block is singular, and
// 4294967296 needs a 64-bit count.
INSTANTIATE_TEST_SUITE_P(
    Summary, SummaryLineTest,
    ::testing::Values(Summary{"typical", 70144, 3, 6100ms,
                              "wrote 70144 bytes in 3 blocks in 6.1 s (11.50 kB/s)"},
                      Summary{"kilobytes_are_thousands", 1000, 1, 1s,
                              "wrote 1000 bytes in 1 block in 1.0 s (1.00 kB/s)"},
                      Summary{"time_rounds_but_rate_uses_it_exactly", 1000, 2, 1049ms,
                              "wrote 1000 bytes in 2 blocks in 1.0 s (0.95 kB/s)"},
                      Summary{"too_fast_to_measure", 4096, 1, Clock::duration::zero(),
                              "wrote 4096 bytes in 1 block in 0.0 s (0.00 kB/s)"},
                      Summary{"microseconds", 512, 1, 100us,
                              "wrote 512 bytes in 1 block in 0.0 s (5120.00 kB/s)"},
                      Summary{"whole_address_space", 4294967296, 2, 37282s,
                              "wrote 4294967296 bytes in 2 blocks in 37282.0 s (115.20 kB/s)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReadImages, RawFilesAtTheirAddressesOthersByContentInCommandLineOrder) {
    test::Scratch scratch;
    const std::vector<std::uint8_t> raw = bytes(300, 7);
    const std::string raw_path = scratch.write("raw.bin", raw);
    const std::string hex_path =
        scratch.write("code.hex", load_test::intel_hex({{0x2000, bytes(20, 9)}}));
    const std::string empty_path = scratch.write("empty.bin", std::vector<std::uint8_t>{});

    // A nullopt address means the format is found from the content, whose records carry their own
    // addresses. A given address loads the file raw there. An empty raw file still yields an
    // image, with no runs.
    const std::vector<image::Image> images =
        load::read_images({{hex_path, std::nullopt}, {raw_path, 0x10}, {empty_path, 0x10}});
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].name, hex_path);
    ASSERT_EQ(images[0].runs.size(), 1u);
    EXPECT_EQ(images[0].runs[0].address, 0x2000u);
    EXPECT_EQ(images[0].runs[0].bytes, bytes(20, 9));
    EXPECT_EQ(images[1].name, raw_path);
    ASSERT_EQ(images[1].runs.size(), 1u);
    EXPECT_EQ(images[1].runs[0].address, 0x10u);
    EXPECT_EQ(images[1].runs[0].bytes, raw);
    EXPECT_TRUE(images[2].runs.empty());
}

TEST(ReadImages, OverlapAcrossFilesIsRefused) {
    test::Scratch scratch;
    // low.bin covers 0x100 through 0x1FF, so the one byte at 0x1FF in high.hex overlaps its last
    // byte only.
    const std::string low = scratch.write("low.bin", bytes(0x100, 0));
    const std::string high = scratch.write("high.hex", load_test::intel_hex({{0x1FF, {1}}}));
    try {
        load::read_images({{low, 0x100}, {high, std::nullopt}});
        // Reached only if read_images returns; the error must then name both files so the user can
        // find the clash.
        FAIL() << "overlap accepted";
    } catch (const image::Error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(low), std::string::npos) << message;
        EXPECT_NE(message.find(high), std::string::npos) << message;
    }
}

}  // namespace
