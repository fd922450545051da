// SPDX-License-Identifier: MIT
// 51-load's status line on a terminal: one line, redrawn in place as the chunks are acknowledged,
// that says what is being written, how far the whole load is, how fast and how long is left:
//   app.hex  45%  320.0/704.0 KiB  11.5 kB/s  0:33 left
// Pure: the clock, the terminal's width and where the text goes are the caller's, so that the
// throttling and the layout are tested with a fake clock and a string. Until finish() or
// interrupt(), the cursor stays on the status line: nothing else here writes "\n".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace load {

// The status line for done of total bytes, seconds after the phase began, in at most width - 1
// columns (a character in the last column makes some terminals wrap). width 0 (unknown) means 80.
// Percent: floor, of the whole load, 100 only when done == total. Sizes: both in the unit that
// suits total (B below 1 KiB, KiB with one decimal below 1 MiB, else MiB with two; 1 KiB = 1024
// bytes), truncated like the percent. Rate in kB/s (1000 bytes, as in the summary line) and time
// left as M:SS or H:MM:SS, rounded up; "--.- kB/s" and "-:-- left" while under half a second or
// no byte gives no honest rate (the time left also past 100 hours). When too wide, the line drops
// the time left, then the rate, then shortens the label to "..." and its tail (a file name's end
// tells files apart), then drops the sizes. Control characters of the label show as '?'.
std::string status_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                        double seconds, std::size_t width);

// One status line over the phases of a run: a load (its images in turn), then perhaps a read-back
// of it. Each redraw is one write of "\r" + line + "\x1b[K" (erase to the end of the line, so a
// shorter line leaves no digits of the longer one behind).
class ProgressDisplay {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Writer = std::function<void(std::string_view)>;
    // The terminal's width in columns, asked at each redraw so that a resized window is honoured;
    // 0 when unknown.
    using Width = std::function<std::size_t()>;

    // total_bytes: the whole load, which each phase counts up to. Writes nothing yet.
    ProgressDisplay(std::uint64_t total_bytes, Clock now, Writer write, Width width);

    // Shows label (an image's name, or "verifying") from now on. The first begin() after
    // construction or finish() starts a phase: its rate counts from now and done from 0. A begin()
    // within a phase (the next image of the same load) keeps both, so the rate and the time left
    // are those of the whole load. Draws the line if a redraw is due (always for a new phase).
    void begin(std::string_view label);

    // done_bytes: written (or read back) so far in this phase, all images together. Redraws if
    // 100 ms have passed since the last redraw (ten a second are more than a person reads, and
    // each costs the link's writer a system call), and always for the first state of a phase and
    // for done == total, so that the line never stops short of the end. Without a begin() since
    // construction or finish(), starts a phase with no label.
    void advance(std::uint64_t done_bytes);

    // Writes summary + "\n" where the status line was (erasing it), ending the phase.
    void finish(std::string_view summary);

    // Before a failure message: redraws the line with the latest state (it may lag by up to
    // 100 ms), then "\n", so the message starts on a line of its own under the point where the
    // load stopped. Does nothing when no status line is shown, so calling it twice is harmless.
    // A later advance() starts a new status line.
    void interrupt();

  private:
    void start_phase_unless_in_one();
    void redraw_if_due(bool forced);
    void draw(std::chrono::steady_clock::time_point at, std::string_view after);

    std::uint64_t total_;
    Clock now_;
    Writer write_;
    Width width_;

    std::string label_;
    bool in_phase_ = false;
    std::chrono::steady_clock::time_point phase_start_{};
    std::uint64_t done_ = 0;
    // The done of the last redraw in this phase; none yet when the phase has drawn nothing.
    std::optional<std::uint64_t> drawn_done_;
    std::chrono::steady_clock::time_point last_draw_{};
    // The cursor is on a status line (somewhere past its start).
    bool line_shown_ = false;
};

}  // namespace load
