// SPDX-License-Identifier: MIT
// The line model on made-up time points: no test here reads the clock or sleeps.
#include "virtual_target/line_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using virtual_target::LineModel;
using Clock = LineModel::Clock;
using std::chrono::nanoseconds;

// A time point well after the epoch, so that "long idle" is also true of a fresh line.
const Clock::time_point k_base = Clock::time_point{} + std::chrono::hours(1000);

// ---- Byte times -------------------------------------------------------------------------------

struct DurationCase {
    const char* name;
    std::uint32_t baud;
    std::uint64_t count;
    std::int64_t ns;  // count x 10 / baud seconds, rounded up
};

void PrintTo(const DurationCase& c, std::ostream* out) {
    *out << c.name;
}

class LineDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(LineDuration, IsTenBitTimesPerByte) {
    const DurationCase& c = GetParam();
    EXPECT_EQ(nanoseconds(LineModel(c.baud).duration(c.count)).count(), c.ns);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, LineDuration,
    ::testing::Values(DurationCase{"one_byte_at_115200", 115200, 1, 86806},
                      DurationCase{"one_byte_at_921600", 921600, 1, 10851},
                      DurationCase{"a_second_at_9600", 9600, 960, 1'000'000'000},
                      DurationCase{"seven_bytes_at_300", 300, 7, 233'333'334},
                      // No product overflows 64 bits on the way.
                      DurationCase{"a_tebibyte_at_115200", 115200, std::uint64_t{1} << 40,
                                   95'443'717'688'888'889},
                      DurationCase{"nothing", 115200, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LineBatch, IsAboutTwoMillisecondsOfLineTimeAndNeverEmpty) {
    for (std::uint32_t baud : {300u, 9600u, 115200u, 921600u, 4'000'000u}) {
        SCOPED_TRACE(baud);
        const LineModel line(baud);
        const std::size_t batch = line.batch();
        ASSERT_GE(batch, 1u);
        if (batch > 1) {
            EXPECT_LE(line.duration(batch), std::chrono::milliseconds(2));
        }
        EXPECT_GT(line.duration(batch + 1), std::chrono::milliseconds(2));
    }
}

// ---- Short scripts of puts ----------------------------------------------------------------------

// A time as the line sees it: k_base, plus the line time of bytes, plus extra.
struct At {
    std::uint64_t bytes = 0;
    std::int64_t extra_ns = 0;

    Clock::time_point on(const LineModel& line) const {
        return k_base + line.duration(bytes) + nanoseconds(extra_ns);
    }
};

struct Put {
    At now;
    std::uint64_t count;
    bool waiting;
    At through;  // what arrival() must return
};

struct ScriptCase {
    const char* name;
    std::vector<Put> puts;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::int64_t k_ms = 1'000'000;
constexpr std::int64_t k_second = 1000 * k_ms;

class LineScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LineScript, EachPutIsThroughWhenARealLineWouldHaveCarriedIt) {
    for (std::uint32_t baud : {115200u, 921600u}) {
        SCOPED_TRACE(baud);
        LineModel line(baud);
        for (std::size_t i = 0; i < GetParam().puts.size(); ++i) {
            SCOPED_TRACE("put " + std::to_string(i + 1));
            const Put& put = GetParam().puts[i];
            const auto through = line.arrival(put.now.on(line), put.count, put.waiting);
            // Within 2 ns: the script adds line times that the model rounds up as one sum.
            EXPECT_NEAR(static_cast<double>(nanoseconds(through - k_base).count()),
                        static_cast<double>(nanoseconds(put.through.on(line) - k_base).count()), 2);
            EXPECT_EQ(line.free_at(), through);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Puts, LineScript,
    ::testing::Values(
        // One byte on an idle line takes one byte time, not a batch.
        ScriptCase{"one_byte_on_an_idle_line", {{{0, 0}, 1, false, {1, 0}}}},
        // After 100 bytes and a second of silence, the next byte starts from now.
        ScriptCase{"an_idle_line_starts_again_from_now",
                   {{{0, 0}, 100, false, {100, 0}}, {{100, k_second}, 1, false, {101, k_second}}}},
        // Put while the line still carries earlier bytes: queued right behind them.
        ScriptCase{"a_busy_line_queues",
                   {{{0, 0}, 100, false, {100, 0}}, {{50, 0}, 10, false, {110, 0}}}},
        // Bytes that waited while the caller woke up 2 ms late follow on the continuous clock.
        ScriptCase{"a_late_wake_up_costs_nothing",
                   {{{0, 0}, 100, false, {100, 0}},
                    {{100, 2 * k_ms}, 100, true, {200, 0}},
                    {{200, 1 * k_ms}, 100, true, {300, 0}}}},
        // Five idle seconds are not saved up: the burst after them takes its full line time,
        // late wake-ups within it included.
        ScriptCase{"a_long_idle_gap_is_not_saved_up",
                   {{{0, 0}, 100, false, {100, 0}},
                    {{100, 5 * k_second}, 100, false, {200, 5 * k_second}},
                    {{200, 5 * k_second + k_ms}, 100, true, {300, 5 * k_second}}}},
        // Waiting behind nothing: a fresh line has no run to follow.
        ScriptCase{"waiting_on_a_fresh_line_starts_from_now", {{{0, 0}, 10, true, {10, 0}}}},
        ScriptCase{"nothing_put_changes_nothing",
                   {{{0, 0}, 10, false, {10, 0}}, {{10, k_second}, 0, false, {10, 0}}}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A block in batches, with late wake-ups ---------------------------------------------------

struct BlockCase {
    const char* name;
    std::uint32_t baud;
    std::uint64_t bytes;
    std::int64_t max_late_ns;  // each pause ends up to this much late, at random
};

void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class LineBlock : public ::testing::TestWithParam<BlockCase> {};

// What the serving thread does with a block that the other end wrote at once: take a batch,
// pause until the line has carried it, take the next, ... Every pause ends late by a random
// amount, as a loaded machine's wake-ups do. The block must be through in its line time within
// 1%, and no batch sooner than its bytes could have come down the line.
TEST_P(LineBlock, ComesThroughInItsLineTime) {
    const BlockCase& c = GetParam();
    LineModel line(c.baud);
    std::mt19937 random(c.baud);
    std::uniform_int_distribution<std::int64_t> late(0, c.max_late_ns);

    Clock::time_point now = k_base;
    Clock::time_point through = now;
    std::uint64_t carried = 0;
    bool waiting = false;  // the first batch finds an idle line
    while (carried < c.bytes) {
        const std::uint64_t batch = std::min<std::uint64_t>(line.batch(), c.bytes - carried);
        through = line.arrival(now, batch, waiting);
        carried += batch;
        ASSERT_GE(through, k_base + line.duration(carried)) << "early after " << carried;
        now = through + nanoseconds(late(random));
        waiting = true;
    }
    const double expected = static_cast<double>(c.bytes) * 10 / c.baud;
    const double took = std::chrono::duration<double>(through - k_base).count();
    EXPECT_NEAR(took, expected, expected / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LineBlock,
    ::testing::Values(BlockCase{"at_115200_on_time", 115200, 20000, 0},
                      BlockCase{"at_115200_late_up_to_2ms", 115200, 20000, 2 * k_ms},
                      BlockCase{"at_921600_on_time", 921600, 200000, 0},
                      BlockCase{"at_921600_late_up_to_2ms", 921600, 200000, 2 * k_ms}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
