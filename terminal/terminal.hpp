// SPDX-License-Identifier: MIT
// The terminal mode: a bare terminal between the console and the open serial port.
//
// Typed bytes go to the port unchanged; every byte from the port is shown on standard output,
// as one line "read %x" (the hex view) or as itself (the text view), after a timestamp if asked,
// and copied to a log first if asked; the target's 0xAC is answered at once with 0x90. The
// console runs with ISIG only, so the interrupt key still ends the program; every handled stop
// signal puts the port's settings (when a port is open) and the console's back and exits with
// status 1. One loop serves every view and every way of meeting a hang-up; nothing here
// allocates on the heap.
#pragma once

#include <time.h>

#include <cstddef>
#include <optional>

#include "link/internal.hpp"
#include "link/link.hpp"

// The line that the terminal mode writes to standard output first, before it touches the console.
inline constexpr const char* k_terminal_banner = "Pretending to be a terminal - interrupt to exit.";

// How the port's bytes are shown.
enum class TerminalView {
    hex,   // one line "read %x\n" per byte: 51-terminal's
    text,  // the byte itself, so that the board's text, line ends and colours show as sent
};

// The longest timestamp that format_timestamp writes, with its terminating NUL.
inline constexpr std::size_t k_timestamp_capacity = 32;

// Writes "[   0.012345] " for elapsed (seconds in at least 4 columns, '.', 6 digits of
// microseconds, truncated, then "] ") into buffer, NUL-terminated, and returns its length (what
// snprintf returns; buffer holds a cut one when size is short). A negative elapsed shows as 0.
std::size_t format_timestamp(timespec elapsed, char* buffer, std::size_t size);

// The time from start to now, both as a CLOCK_MONOTONIC clock reads them.
timespec time_between(timespec start, timespec now);

// Shows the port's bytes: the view and the timestamps, without any I/O of its own (writes go to
// writer, the time comes from clock), so that a test drives it with a clock and writer of its
// own. In the hex view every "read" line starts with a timestamp; in the text view a timestamp is
// written before the first byte of each line (the first byte shown, and the one after each
// '\n'), when that byte arrives, not at the newline.
class ByteDisplay {
  public:
    // Writes count bytes somewhere; failures are the writer's to ignore or report.
    using Writer = void (*)(const char* bytes, std::size_t count);

    // Timestamps count from start, read on clock with CLOCK_MONOTONIC.
    ByteDisplay(TerminalView view, bool timestamps, timespec start, MonotonicClock clock,
                Writer writer);

    // Shows one byte from the port (one or two writer calls: the timestamp, then the byte).
    void show(unsigned char byte);

  private:
    void write_timestamp();

    TerminalView view_;
    bool timestamps_;
    timespec start_;
    MonotonicClock clock_;
    Writer writer_;
    bool at_line_start_ = true;
};

// What the terminal loop is made of besides the port and the console. TerminalOptions{} is
// 51-terminal's terminal exactly.
struct TerminalOptions {
    TerminalView view = TerminalView::hex;
    bool timestamps = false;
    // Where the timestamps count from, on clock's CLOCK_MONOTONIC; none: when the terminal starts.
    std::optional<timespec> start;
    MonotonicClock clock = clock_gettime;
    // Gets every byte from the port, raw, before it is shown, one write(2) per byte so that a
    // reader following the file sees it at once and a signal loses nothing; -1: no log. Failed
    // writes are ignored: the board is still shown.
    int log_fd = -1;

    // What a hang-up of the port does (a read that sees its end or fails, or, when either hook is
    // set, a failed write to it). With neither hook the port is no longer watched and the console
    // is served on: a key typed then ends the process through perror_exit("write").
    // on_hangup: called first, with the port still open and standard output flushed; it may end
    // the process (exit() puts the console back).
    void (*on_hangup)() = nullptr;
    // When set, the hung-up port is closed (serial_close), typed keys are read and dropped, and
    // about every k_reopen_interval_ms reopen_port is called, with the stop signals held, until
    // it returns true with a port open again (portfd); the terminal then serves that port.
    bool (*reopen_port)() = nullptr;
};

// How long the terminal waits between two calls of reopen_port.
inline constexpr int k_reopen_interval_ms = 150;

// Runs the terminal mode on the port that serial_open opened; never returns. Writes the banner,
// saves the console (standard input) settings, installs the restoring handler for SIGHUP, SIGINT,
// SIGPIPE and SIGTERM, switches the console to byte-at-a-time input without echo, then serves the
// port and the console, one byte from each per pass, port first, flushing every stream after
// each pass. Standard input at end of file is no longer watched; a port that hung up is met as
// options say. With no open port, or one at or above FD_SETSIZE, it ends with status 1 before it
// touches the console. A failed wait ends the process through perror_exit("select" or "poll"); a
// failed write to the port, with no hang-up hook, through perror_exit("write").
// Standard output is not checked: a closed pipe ends it through SIGPIPE, a full one holds it in
// write (a stop signal still ends it), and bytes that fail otherwise (a full device) are lost
// while the port is served on.
[[noreturn]] void serial_terminal_with(const TerminalOptions& options);

// serial_terminal_with(TerminalOptions{}): the hex view, no timestamps, no log, and a port that
// hung up is no longer watched.
[[noreturn]] void serial_terminal();
