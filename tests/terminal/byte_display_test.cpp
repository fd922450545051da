// SPDX-License-Identifier: MIT
// How the terminal shows the port's bytes: the timestamp's format, and where the timestamps go in
// the text and the hex view, with a clock and a writer of the test's own.
#include <gtest/gtest.h>
#include <time.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal.hpp"

namespace {

// The test's clock: each reading returns the next time of the script, so that every stamp tells
// which byte's arrival it was read for.
std::vector<timespec> clock_script;
std::size_t clock_reads = 0;
bool clock_fails = false;

int scripted_clock(clockid_t clock, timespec* now) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    if (clock_fails) {
        return -1;
    }
    *now = clock_reads < clock_script.size() ? clock_script[clock_reads] : timespec{};
    ++clock_reads;
    return 0;
}

std::string shown;

void append_shown(const char* bytes, std::size_t count) {
    shown.append(bytes, count);
}

class ByteDisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_script.clear();
        clock_reads = 0;
        clock_fails = false;
        shown.clear();
    }

    // Shows bytes with the clock at start + 1 s, + 2 s, ... at the clock's successive readings.
    std::string show(TerminalView view, bool timestamps, std::string_view bytes) {
        for (long second = 1; second <= static_cast<long>(bytes.size()); ++second) {
            clock_script.push_back({k_start.tv_sec + second, k_start.tv_nsec});
        }
        ByteDisplay display(view, timestamps, k_start, scripted_clock, append_shown);
        for (char byte : bytes) {
            display.show(static_cast<unsigned char>(byte));
        }
        return shown;
    }

    static constexpr timespec k_start{100, 250000000};
};

TEST(FormatTimestamp, SecondsInAtLeastFourColumnsAndMicroseconds) {
    struct Case {
        timespec elapsed;
        const char* expected;
    };
    const Case cases[] = {
        {{0, 0}, "[   0.000000] "},
        {{0, 12345678}, "[   0.012345] "},  // microseconds are truncated, not rounded
        {{0, 999999999}, "[   0.999999] "},
        {{1, 1000}, "[   1.000001] "},
        {{9999, 500000}, "[9999.000500] "},
        {{123456, 0}, "[123456.000000] "},  // wider than four columns, never cut
        {{-1, 999999000}, "[   0.000000] "},
    };
    for (const Case& c : cases) {
        char buffer[k_timestamp_capacity];
        const std::size_t length = format_timestamp(c.elapsed, buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, length), c.expected)
            << c.elapsed.tv_sec << " s " << c.elapsed.tv_nsec << " ns";
    }
}

TEST(TimeBetween, BorrowsFromTheSeconds) {
    const timespec elapsed = time_between({10, 900000000}, {12, 100000000});
    EXPECT_EQ(elapsed.tv_sec, 1);
    EXPECT_EQ(elapsed.tv_nsec, 200000000);
    const timespec none = time_between({5, 5}, {5, 5});
    EXPECT_EQ(none.tv_sec, 0);
    EXPECT_EQ(none.tv_nsec, 0);
}

TEST_F(ByteDisplayTest, TextViewStampsEachLineWhenItsFirstByteArrives) {
    // The clock is read only for a line's first byte: 'a' (1 s), 'c' (2 s), the empty line's
    // '\n' (3 s), 'x' (4 s). A newline itself is never stamped after it, and nothing is held.
    EXPECT_EQ(show(TerminalView::text, true, "ab\ncd\n\nx"),
              "[   1.000000] ab\n"
              "[   2.000000] cd\n"
              "[   3.000000] \n"
              "[   4.000000] x");
    EXPECT_EQ(clock_reads, 4u);
}

TEST_F(ByteDisplayTest, TextViewStampsOnlyAfterALineFeed) {
    // A carriage return or a colour sequence starts no line; bytes pass unchanged.
    EXPECT_EQ(show(TerminalView::text, true, "\x1b[1mA\rB\r\nC"),
              "[   1.000000] \x1b[1mA\rB\r\n"
              "[   2.000000] C");
}

TEST_F(ByteDisplayTest, HexViewStampsEveryReadLine) {
    EXPECT_EQ(show(TerminalView::hex, true,
                   "\n\xac"
                   "A"),
              "[   1.000000] read a\n"
              "[   2.000000] read ac\n"
              "[   3.000000] read 41\n");
}

TEST_F(ByteDisplayTest, WithoutTimestampsNoClockIsReadAndEveryByteValueShows) {
    std::string every_byte;
    std::string read_lines;
    for (int value = 0; value < 256; ++value) {
        every_byte += static_cast<char>(value);
        read_lines += "read " + (std::stringstream() << std::hex << value).str() + "\n";
    }
    EXPECT_EQ(show(TerminalView::text, false, every_byte), every_byte);
    shown.clear();
    EXPECT_EQ(show(TerminalView::hex, false, every_byte), read_lines);
    EXPECT_EQ(clock_reads, 0u);
}

TEST_F(ByteDisplayTest, AClockThatFailsShowsZero) {
    clock_fails = true;
    EXPECT_EQ(show(TerminalView::text, true, "a\nb"), "[   0.000000] a\n[   0.000000] b");
}

}  // namespace
