// SPDX-License-Identifier: MIT
// What the link offers only this project's programs and tests; not installed with link.hpp. The
// set-up that 51-terminal and 51-load do first (one way out on every stop signal, the standard
// descriptors, line-buffered output), the putting back of the port that the stop handlers and the
// exit hook share, and the timed waits with the clock hooks through which tests drive them.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>

#include "link/link.hpp"

// ---- Putting the port back ----------------------------------------------------------------

// Puts the open port back as serial_open found it: `oldtio`, and the driver's low-latency flag
// cleared if serial_low_latency set it. Nothing but tcsetattr and ioctl, both async-signal-safe,
// so that every stop signal's handler calls it, the link's own and the terminal's alike. Failures
// are ignored: on the way out nothing more can be done about them. Does nothing while no port is
// open; the port stays open.
void restore_port();

// Makes every ordinary process exit (the end of main, perror_exit, fatal_exit, a checksum error)
// put the open port back with restore_port, as the stop signals' handler does. For programs that
// promise the port back on every way out; the handlers still cover the signals. Registers an
// atexit hook once; calling it again does nothing.
void restore_port_at_exit();

// ---- Writes that may fail -----------------------------------------------------------------

// One write(2) of at most count bytes, repeated while a signal interrupts it: the number of bytes
// written, or -1 with errno set. Unlike xwrite it never ends the process, for bytes whose failure
// the caller meets itself: a terminal that takes a failed write for a hang-up, a log that must not
// stop the terminal. Async-signal-safe.
ssize_t write_uninterrupted(int fd, const void* buffer, std::size_t count);

// ---- Process set-up -----------------------------------------------------------------------

// Installs handler for SIGHUP, SIGINT, SIGPIPE and SIGTERM, in that order, replacing what was
// there. The handler stays installed after it runs, its own signal is held while it runs, and
// interrupted calls are not restarted, so a blocked read or wait returns to its caller. Results
// are not examined: these signals can always be caught.
void handle_stop_signals(void (*handler)(int));

// Installs now, before any port is open, the restoring handler that serial_open installs for
// SIGHUP, SIGINT, SIGPIPE and SIGTERM: a handled signal then exits with status 1 (putting back
// the port, once one is open) instead of killing the process by the signal. A program's main
// calls it first, so that everything after, start-up included, has the one way out; a signal
// that comes while the program is still being loaded, before main, keeps its default action
// (nothing has been changed yet then).
void restore_port_on_stop_signals();

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that the port can never
// land on a standard descriptor. Failure: perror_exit("/dev/null").
void keep_standard_descriptors_open();

// Makes standard output line-buffered, whatever it is connected to, so that every completed line
// goes out at once. Safe to call more than once and after earlier output.
void make_stdout_line_buffered();

// ---- Timed waits and their clock hooks ----------------------------------------------------

// The clock and the sleeper of the timed waits: clock_gettime and clock_nanosleep, or a test's.
using MonotonicClock = int (*)(clockid_t clock, timespec* now);
using MonotonicSleeper = int (*)(clockid_t clock, int flags, const timespec* until, timespec* left);

// Pauses for nanoseconds (at least 0) on CLOCK_MONOTONIC: reads the clock once, then sleeps to
// that absolute deadline (TIMER_ABSTIME), again after every EINTR, so that no signal shortens or
// restarts the pause. A clock that cannot be read, or a sleeper failing otherwise, ends it early
// (nothing is reported). serial_baud's pause.
void pause_monotonic(long nanoseconds, MonotonicClock now = clock_gettime,
                     MonotonicSleeper sleep = clock_nanosleep);

// Waits until fd is readable or limit has passed on the monotonic clock, whichever is first;
// true if readable. The deadline is absolute: signals neither shorten nor restart the wait. Any
// descriptor number (no FD_SETSIZE limit). A failing poll ends the process with label "poll".
// get_char's wait under a ReplyWatch deadline.
bool wait_readable_for(int fd, std::chrono::nanoseconds limit, MonotonicClock now = clock_gettime);
