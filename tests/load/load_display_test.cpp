// SPDX-License-Identifier: MIT
// What the real 51-load shows, by where its standard output goes: on a terminal one status line
// redrawn in place and replaced by the summary (and ended before a failure message); with -v on
// a terminal, and into a pipe, the monitor's trace and progress lines as ever. The terminal is a
// test pty whose output is read as it comes and then played on a small screen model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/child.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using load_test::Block;
using load_test::Board;
using load_test::Expected;
using load_test::expected_for;
using load_test::starting_with;
using load_test::tokens;
using test::random_bytes;
using test::Scratch;

constexpr std::string_view k_erase_to_end = "\x1b[K";

// The screen after output, as a terminal shows it: '\r' returns to column 0, '\n' starts the next
// line, ESC [ K erases from the cursor to the end of the line, and any other byte is written at
// the cursor (so another escape sequence shows as its bytes). Blank lines at the end are dropped.
std::vector<std::string> screen_after(std::string_view output) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t at = 0; at < output.size(); ++at) {
        std::string& line = lines[row];
        if (output[at] == '\r') {
            column = 0;
        } else if (output[at] == '\n') {
            ++row;
            column = 0;
            if (row == lines.size()) {
                lines.emplace_back();
            }
        } else if (output.substr(at).starts_with(k_erase_to_end)) {
            line.erase(std::min(column, line.size()));
            at += k_erase_to_end.size() - 1;
        } else {
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = output[at];
        }
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// A drawn status line: "LABEL  NN%  ..." (the label may be shortened to "..." and its tail).
struct StatusLine {
    std::string text;
    std::string label;
    int percent = -1;
};

// The status lines of a raw terminal stream: every piece between line ends that a redraw left,
// its erase-to-end removed, that has a label and then a percent.
std::vector<StatusLine> status_lines(std::string_view raw) {
    std::vector<StatusLine> lines;
    for (std::string piece : tokens(raw)) {
        if (piece.ends_with(k_erase_to_end)) {
            piece.resize(piece.size() - k_erase_to_end.size());
        }
        const std::size_t gap = piece.find("  ");
        if (gap == std::string::npos) {
            continue;
        }
        int percent = -1;
        char sign = 0;
        if (std::sscanf(piece.c_str() + gap + 2, "%d%c", &percent, &sign) != 2 || sign != '%') {
            continue;
        }
        lines.push_back({piece, piece.substr(0, gap), percent});
    }
    return lines;
}

// Whether line is the load's summary for bytes in blocks, in its exact form.
bool is_summary(const std::string& line, unsigned long long bytes, unsigned long long blocks) {
    unsigned long long got_bytes = 0;
    unsigned long long got_blocks = 0;
    double seconds = -1;
    double rate = -1;
    if (std::sscanf(line.c_str(), "wrote %llu bytes in %llu blocks in %lf s (%lf kB/s)", &got_bytes,
                    &got_blocks, &seconds, &rate) != 4) {
        return false;
    }
    char again[160];
    std::snprintf(again, sizeof again, "wrote %llu bytes in %llu blocks in %.1f s (%.2f kB/s)",
                  got_bytes, got_blocks, seconds, rate);
    return line == again && got_bytes == bytes && got_blocks == blocks;
}

// 51-load with its standard output (and, when asked, its standard error) on out_fd; standard
// error is captured otherwise.
std::unique_ptr<test::Child> start_load_onto(const std::vector<std::string>& arguments,
                                             const virtual_target::VirtualTarget& target,
                                             int out_fd, bool errors_too) {
    auto command = std::make_shared<test::Command>(LOAD_BINARY, arguments);
    return std::make_unique<test::Child>([command, &target, out_fd, errors_too] {
        dup2(out_fd, STDOUT_FILENO);
        if (errors_too) {
            dup2(out_fd, STDERR_FILENO);
        }
        target.close_inherited_descriptors();
        execv(command->path(), command->argv());
        _exit(127);
    });
}

// A run on a terminal: how it ended, and all that the terminal was sent.
struct TerminalRun {
    test::ChildResult result;
    std::string raw;
};

// Runs 51-load with its standard output on screen's slave, reading the master as the program
// goes, so that it never waits for room on the terminal.
TerminalRun run_on_terminal(const std::vector<std::string>& arguments,
                            const virtual_target::VirtualTarget& target, test::Pty& screen,
                            bool errors_too = false) {
    auto program = start_load_onto(arguments, target, screen.slave(), errors_too);
    TerminalRun run;
    while (!test::has_ended(program->pid())) {
        run.raw += screen.read_master(65536, 20);
    }
    run.result = program->wait(20000);
    run.raw += screen.drain_master(100);
    return run;
}

// Two images, 16000 bytes in five chunks (two of the first image, three of the second); at 115200
// bps over a second of line time, so that the status line is redrawn on the way.
class LoadDisplay : public ::testing::Test {
  protected:
    LoadDisplay()
        : boot_{0x9000, random_bytes(6000, 50)},
          app_{0x20000, random_bytes(10000, 51)},
          expected_(expected_for({boot_, app_})),
          images_{scratch_.write("boot.bin", boot_.bytes) + "@0x9000",
                  scratch_.write("app.hex", load_test::intel_hex({app_}))} {}

    std::vector<std::string> arguments(const Board& board,
                                       const std::vector<std::string>& options) const {
        std::vector<std::string> all{"-d", board.port()};
        all.insert(all.end(), options.begin(), options.end());
        all.insert(all.end(), images_.begin(), images_.end());
        return all;
    }

    void expect_loaded(Board& board) const {
        for (const Block& run : {boot_, app_}) {
            EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes);
        }
        EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
    }

    static virtual_target::Options paced() {
        virtual_target::Options options;
        options.line_rate = 115200;
        return options;
    }

    Scratch scratch_;
    Block boot_;
    Block app_;
    Expected expected_;
    std::vector<std::string> images_;
    test::Pty screen_;
};

TEST_F(LoadDisplay, OnATerminalOneStatusLineEndsAsTheSummary) {
    // 60 columns: every status line must fit in 59.
    const winsize size{24, 60, 0, 0};
    ASSERT_EQ(ioctl(screen_.master(), TIOCSWINSZ, &size), 0);
    Board board(paced());
    const TerminalRun run = run_on_terminal(arguments(board, {}), board.target(), screen_);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe() << " shown: " << run.raw;
    EXPECT_EQ(run.result.err, "");

    // No trace or progress lines of the monitor.
    EXPECT_TRUE(starting_with(tokens(run.raw), {"read ", "0x"}).empty()) << run.raw;

    // From the first image at 0% to the second at 100%, never back.
    const std::vector<StatusLine> lines = status_lines(run.raw);
    ASSERT_FALSE(lines.empty()) << run.raw;
    EXPECT_TRUE(lines.front().label.ends_with("boot.bin")) << lines.front().text;
    EXPECT_EQ(lines.front().percent, 0) << lines.front().text;
    EXPECT_TRUE(lines.back().label.ends_with("app.hex")) << lines.back().text;
    EXPECT_EQ(lines.back().percent, 100) << lines.back().text;
    std::size_t first_of_app = 0;
    while (first_of_app < lines.size() && lines[first_of_app].label.ends_with("boot.bin")) {
        ++first_of_app;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].text.size(), 59u) << lines[i].text;
        if (i > 0) {
            EXPECT_GE(lines[i].percent, lines[i - 1].percent) << lines[i].text;
        }
        if (i >= first_of_app) {
            EXPECT_TRUE(lines[i].label.ends_with("app.hex")) << lines[i].text;
        }
    }

    // All that stays on the screen is the summary.
    const std::vector<std::string> screen = screen_after(run.raw);
    ASSERT_EQ(screen.size(), 1u) << run.raw;
    EXPECT_TRUE(is_summary(screen.back(), 16000, 2)) << screen.back();
    expect_loaded(board);
}

TEST_F(LoadDisplay, OnATerminalAFailureMessageGoesUnderTheStatusLine) {
    virtual_target::Options options;
    // The third chunk, the first of the second image, is never acknowledged: 6000 of 16000 bytes
    // are written.
    options.stall_after = 2;
    Board board(options);
    const TerminalRun run =
        run_on_terminal(arguments(board, {"--timeout", "0.3"}), board.target(), screen_, true);
    EXPECT_EQ(run.result.exit_code(), 1) << run.result.describe() << " shown: " << run.raw;

    const std::vector<std::string> screen = screen_after(run.raw);
    ASSERT_EQ(screen.size(), 2u) << run.raw;
    const std::vector<StatusLine> last = status_lines(screen[0]);
    ASSERT_EQ(last.size(), 1u) << screen[0];
    // The latest state, not one that lags behind it.
    EXPECT_EQ(last[0].percent, 6000 * 100 / 16000) << screen[0];
    EXPECT_TRUE(last[0].label.ends_with("app.hex")) << screen[0];
    EXPECT_TRUE(screen[1].starts_with("51-load: " + board.port() +
                                      ": no acknowledgement of the chunk at 0x00020000 in "))
        << screen[1];
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

TEST_F(LoadDisplay, VerboseOnATerminalShowsTheMonitorsLines) {
    Board board;
    const TerminalRun run = run_on_terminal(arguments(board, {"-v"}), board.target(), screen_);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe() << " shown: " << run.raw;
    const std::vector<std::string> shown = tokens(run.raw);
    EXPECT_EQ(starting_with(shown, {"read "}), expected_.traces);
    EXPECT_EQ(starting_with(shown, {"0x"}), expected_.progress);
    EXPECT_EQ(run.raw.find(k_erase_to_end), std::string::npos) << "a status line: " << run.raw;
    const std::vector<std::string> screen = screen_after(run.raw);
    ASSERT_FALSE(screen.empty());
    EXPECT_TRUE(is_summary(screen.back(), 16000, 2)) << screen.back();
    EXPECT_EQ(starting_with(screen, {"read "}).size(), expected_.traces.size()) << run.raw;
    expect_loaded(board);
}

TEST_F(LoadDisplay, IntoAPipeTheOutputIsAsItWas) {
    Board board(paced());
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    auto program = start_load_onto(arguments(board, {}), board.target(), pipe_ends[1], false);
    close(pipe_ends[1]);
    const test::ChildResult result = program->wait(20000);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");

    // Each chunk's trace line and progress line, then the summary: nothing else.
    std::string lines;
    for (std::size_t i = 0; i < expected_.chunks.size(); ++i) {
        lines += expected_.traces[i] + "\n" + expected_.progress[i] + "\r";
    }
    ASSERT_TRUE(out.starts_with(lines)) << out;
    const std::string summary = out.substr(lines.size());
    ASSERT_TRUE(summary.ends_with("\n")) << out;
    EXPECT_TRUE(is_summary(summary.substr(0, summary.size() - 1), 16000, 2)) << out;
    expect_loaded(board);
}

}  // namespace
