// SPDX-License-Identifier: MIT
// 51-load's status line: its layout at any width, its redraws under a fake clock, and what a person
// sees on the terminal once the text is played through a small model of a screen.
#include "load/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using load::ProgressDisplay;
using load::status_line;
using std::chrono::milliseconds;

constexpr std::uint64_t k_chunk = 4096;
constexpr std::uint64_t k_kib = 1024;
constexpr std::uint64_t k_mib = 1024 * k_kib;
constexpr std::uint64_t k_704_kib = 704 * k_kib;

// ---- The line alone -----------------------------------------------------------------------

struct LineCase {
    const char* name;
    std::string label;
    std::uint64_t done;
    std::uint64_t total;
    double seconds;
    std::size_t width;
    std::string expected;
};

void PrintTo(const LineCase& line, std::ostream* out) {
    *out << line.name;
}

class StatusLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(StatusLineTest, SaysHowFarWithinTheWidth) {
    const LineCase& line = GetParam();
    const std::string got =
        status_line(line.label, line.done, line.total, line.seconds, line.width);
    EXPECT_EQ(got, line.expected);
    // The last column stays free: a character there makes some terminals wrap.
    EXPECT_LT(got.size(), line.width == 0 ? 80 : line.width);
}

const std::string k_long_name = "build/firmware/release/board-rev-c/application.hex";

INSTANTIATE_TEST_SUITE_P(
    Progress, StatusLineTest,
    ::testing::Values(
        LineCase{"Start", "app.hex", 0, 700, 0.0, 80, "app.hex  0%  0/700 B  --.- kB/s  -:-- left"},
        LineCase{"FirstChunkTooSoonForARate", "app.hex", k_chunk, k_704_kib, 0.3, 80,
                 "app.hex  0%  4.0/704.0 KiB  --.- kB/s  -:-- left"},
        LineCase{"Midway", "app.hex", 320 * k_kib, k_704_kib, 28.5, 80,
                 "app.hex  45%  320.0/704.0 KiB  11.5 kB/s  0:35 left"},
        LineCase{"OneByteShortIsNotDone", "app.hex", k_704_kib - 1, k_704_kib, 60.0, 80,
                 "app.hex  99%  703.9/704.0 KiB  12.0 kB/s  0:01 left"},
        LineCase{"Done", "app.hex", k_704_kib, k_704_kib, 62.7, 80,
                 "app.hex  100%  704.0/704.0 KiB  11.5 kB/s  0:00 left"},
        LineCase{"JustUnderOneKiBInBytes", "a.bin", 1000, 1023, 1.0, 80,
                 "a.bin  97%  1000/1023 B  1.0 kB/s  0:01 left"},
        LineCase{"OneKiBInKiB", "a.bin", 512, 1024, 1.0, 80,
                 "a.bin  50%  0.5/1.0 KiB  0.5 kB/s  0:01 left"},
        LineCase{"OneMiBInMiB", "a.bin", 512 * k_kib, k_mib, 40.0, 80,
                 "a.bin  50%  0.50/1.00 MiB  13.1 kB/s  0:40 left"},
        LineCase{"HoursLeft", "big.bin", k_mib, 100 * k_mib, 100.0, 80,
                 "big.bin  1%  1.00/100.00 MiB  10.5 kB/s  2:45:00 left"},
        LineCase{"StuckLinkHasNoTimeLeft", "big.bin", 1, 1'000'000'000'000, 1.0, 80,
                 "big.bin  0%  0.00/953674.31 MiB  0.0 kB/s  -:-- left"},
        LineCase{"NarrowDropsTimeLeft", "app.hex", 320 * k_kib, k_704_kib, 28.5, 50,
                 "app.hex  45%  320.0/704.0 KiB  11.5 kB/s"},
        LineCase{"NarrowerDropsRate", "app.hex", 320 * k_kib, k_704_kib, 28.5, 40,
                 "app.hex  45%  320.0/704.0 KiB"},
        LineCase{"LongNameAt80", k_long_name, 320 * k_kib, k_704_kib, 28.5, 80,
                 k_long_name + "  45%  320.0/704.0 KiB"},
        LineCase{"LongNameAtUnknownWidth", k_long_name, 320 * k_kib, k_704_kib, 28.5, 0,
                 k_long_name + "  45%  320.0/704.0 KiB"},
        LineCase{"LongNameAt40KeepsItsTail", k_long_name, 320 * k_kib, k_704_kib, 28.5, 40,
                 "...pplication.hex  45%  320.0/704.0 KiB"},
        LineCase{"LongNameAt20DropsSizes", k_long_name, 320 * k_kib, k_704_kib, 28.5, 20,
                 "...ication.hex  45%"},
        LineCase{"TinyWidthKeepsPercent", "app.hex", 320 * k_kib, k_704_kib, 28.5, 4, "45%"},
        // Cut at a character's first byte, not inside it ("é" is two bytes).
        LineCase{"ShortenedUtf8NameStaysWhole", "données-été.hex", 50, 100, 0.0, 27,
                 "...té.hex  50%  50/100 B"},
        LineCase{"ControlCharactersCannotDriveTheTerminal", "a\x1b[2J\nb.hex", 0, 100, 0.0, 80,
                 "a?[2J?b.hex  0%  0/100 B  --.- kB/s  -:-- left"}),
    [](const ::testing::TestParamInfo<LineCase>& named) { return std::string(named.param.name); });

// ---- The display over time ----------------------------------------------------------------

// What a person sees: the text played on a screen that knows "\r", "\n" and ESC [ K. The line
// under the cursor is left out when empty.
std::vector<std::string> screen(std::string_view text) {
    std::vector<std::string> lines{""};
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string& line = lines.back();
        if (text[i] == '\r') {
            column = 0;
        } else if (text[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (text.substr(i, 3) == "\x1b[K") {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else if (text[i] == '\x1b') {
            ADD_FAILURE() << "unexpected escape sequence at " << i;
        } else {
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = text[i];
        }
    }
    if (lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// A display with a fake clock and a fixed width, its output kept in one string.
struct Recorder {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::string output;
    std::vector<std::chrono::steady_clock::time_point> draw_times;
    ProgressDisplay display;

    explicit Recorder(std::uint64_t total, std::size_t width = 80)
        : display(
              total, [this] { return now; },
              [this](std::string_view text) {
                  output += text;
                  if (text.starts_with('\r') && text.ends_with("\x1b[K")) {
                      draw_times.push_back(now);
                  }
              },
              [width] { return width; }) {}

    std::string last_line() const { return screen(output).back(); }
};

struct ThrottleCase {
    const char* name;
    milliseconds chunk_period;
    std::uint64_t chunks;
    std::size_t expected_draws;
};

void PrintTo(const ThrottleCase& load, std::ostream* out) {
    *out << load.name;
}

class ProgressThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ProgressThrottleTest, AtMostTenRedrawsASecondButTheFirstAndLastAlways) {
    const ThrottleCase& load = GetParam();
    Recorder recorder(load.chunks * k_chunk);
    recorder.display.begin("app.hex");
    ASSERT_EQ(recorder.draw_times.size(), 1u) << "the first state is drawn at once";
    EXPECT_TRUE(recorder.last_line().starts_with("app.hex  0%  0.0/")) << recorder.last_line();
    for (std::uint64_t chunk = 1; chunk <= load.chunks; ++chunk) {
        recorder.now += load.chunk_period;
        recorder.display.advance(chunk * k_chunk);
    }
    EXPECT_EQ(recorder.draw_times.size(), load.expected_draws);
    EXPECT_EQ(recorder.draw_times.back(), recorder.now) << "the last chunk is drawn";
    EXPECT_NE(recorder.last_line().find("  100%  "), std::string::npos) << recorder.last_line();
    for (std::size_t i = 1; i + 1 < recorder.draw_times.size(); ++i) {
        EXPECT_GE(recorder.draw_times[i] - recorder.draw_times[i - 1], milliseconds(100));
    }
    EXPECT_EQ(recorder.output.find('\n'), std::string::npos) << "the line stays one line";
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressThrottleTest,
    ::testing::Values(
        // Draws at 0, 100, ..., 1000 ms: the last falls due by itself.
        ThrottleCase{"EveryTenMillisecondsForASecond", milliseconds(10), 100, 11},
        // Draws at 0, 120, ..., 960 ms, and the last at 1020 ms although only 60 ms later.
        ThrottleCase{"LastChunkSoonAfterADraw", milliseconds(30), 34, 10},
        // A slow link: every chunk is news.
        ThrottleCase{"ChunksSlowerThanTheLimit", milliseconds(350), 5, 6}),
    [](const ::testing::TestParamInfo<ThrottleCase>& named) {
        return std::string(named.param.name);
    });

// A load of two images and its read-back, as a person sees it along the way.
TEST(ProgressDisplayTest, OneLineThroughALoadThenTheSummaryInItsPlace) {
    const std::uint64_t total = 100 * k_chunk;
    Recorder recorder(total);
    std::vector<unsigned> percents;
    const auto step = [&](std::uint64_t done) {
        recorder.now += milliseconds(500);
        recorder.display.advance(done);
        const std::vector<std::string> shown = screen(recorder.output);
        ASSERT_EQ(shown.size(), 1u) << recorder.output;
        percents.push_back(static_cast<unsigned>(
            std::stoul(shown[0].substr(std::string_view("boot.hex  ").size()))));
    };

    recorder.display.begin("boot.hex");
    for (std::uint64_t done = k_chunk; done <= 30 * k_chunk; done += 10 * k_chunk) {
        step(done);
    }
    // The next image of the same load: its name, the same count and the same clock of the rate.
    recorder.display.begin("data.hex");
    step(60 * k_chunk);
    EXPECT_EQ(screen(recorder.output),
              std::vector<std::string>{status_line("data.hex", 60 * k_chunk, total, 2.0, 80)});
    step(total);
    EXPECT_EQ(percents, (std::vector<unsigned>{1, 11, 21, 60, 100}));

    recorder.display.finish("wrote 409600 bytes in 2 blocks in 2.5 s (163.84 kB/s)");
    EXPECT_EQ(screen(recorder.output),
              std::vector<std::string>{"wrote 409600 bytes in 2 blocks in 2.5 s (163.84 kB/s)"});
    EXPECT_TRUE(recorder.output.ends_with("(163.84 kB/s)\x1b[K\n")) << "nothing after the summary";

    // The read-back is a new phase: from 0, with no rate yet.
    recorder.now += milliseconds(20);
    recorder.display.begin("verifying");
    EXPECT_EQ(screen(recorder.output).back(), status_line("verifying", 0, total, 0.0, 80));
    recorder.now += milliseconds(1000);
    recorder.display.advance(total / 2);
    EXPECT_EQ(screen(recorder.output).back(),
              "verifying  50%  200.0/400.0 KiB  204.8 kB/s  0:01 left");
}

TEST(ProgressDisplayTest, InterruptPutsTheFailureOnALineOfItsOwn) {
    Recorder recorder(k_704_kib);
    recorder.display.interrupt();
    EXPECT_EQ(recorder.output, "") << "no status line, nothing to end";

    recorder.display.begin("app.hex");
    recorder.now += milliseconds(10);
    recorder.display.advance(k_chunk);  // too soon to redraw
    recorder.display.interrupt();
    recorder.display.interrupt();
    recorder.output += "51-load: no acknowledgement for the chunk at 0x00001000\n";
    EXPECT_EQ(
        screen(recorder.output),
        (std::vector<std::string>{"app.hex  0%  4.0/704.0 KiB  --.- kB/s  -:-- left",
                                  "51-load: no acknowledgement for the chunk at 0x00001000"}));

    // Carrying on draws a new line under the message, and the summary replaces that one only.
    // The display reads the time through its clock, which cppcheck does not follow.
    // cppcheck-suppress unreadVariable
    recorder.now += milliseconds(10);
    recorder.display.advance(2 * k_chunk);
    ASSERT_EQ(screen(recorder.output).size(), 3u) << recorder.output;
    EXPECT_EQ(screen(recorder.output)[2], "app.hex  1%  8.0/704.0 KiB  --.- kB/s  -:-- left");
    recorder.display.finish("wrote 8192 bytes in 1 block in 0.0 s (0.00 kB/s)");
    EXPECT_EQ(screen(recorder.output)[2], "wrote 8192 bytes in 1 block in 0.0 s (0.00 kB/s)");
}

}  // namespace
