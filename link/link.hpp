// SPDX-License-Identifier: MIT
// The serial link: the one serial port of the process and every byte that crosses it.
//
// Principles of operation: a process has at most one open port, kept in module-level state
// (`portfd`, `oldtio`) so that the signal handlers can put the port back as it was. Errors do not
// travel up as codes: a system call whose failure matters ends the process with status 1 through
// `perror_exit`; a read or write interrupted by a signal is repeated by the guarded calls. Using
// the port while none is open is a programming error, caught by a "portfd >= 0" check that aborts
// in every build type. Nothing here allocates on the heap, and nothing is buffered: every byte is
// on its way to the port when a call returns. This header is installed for outside programs; what
// only this project's programs and tests use (the process set-up, the clock hooks) is in
// link/internal.hpp, which is not.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>

#include "link/word.hpp"

// Descriptor of the open port; -1 while no port is open. Written only by the link.
extern int portfd;

// The port's settings as they were when `serial_open` opened it; what every way out restores.
extern termios oldtio;

// ---- Fatal exits and the open-port check ---------------------------------------------------

// Every message of these exits starts with the program's name (program_invocation_short_name), as
// a command-line program's messages do, then the label: "51-load: read: Input/output error".

// Writes "program: label: <system error text>" to standard error (the text perror gives errno)
// and ends the process with the ordinary exit, status 1, which flushes standard output. Restores
// no settings.
[[noreturn]] void perror_exit(const char* label);

// Like `perror_exit`, for failures that have no errno of their own: writes
// "program: label: reason" to standard error and exits with status 1.
[[noreturn]] void fatal_exit(const char* label, const char* reason);

// Aborts, in every build type, when no port is open: writes a diagnostic naming the expression
// "portfd >= 0" and the caller's file, line and function to standard error, flushes buffered
// output and calls abort(). Returns at once while a port is open.
// (The defaults are what std::source_location is built on; unlike it, clang 14 has them too.)
void require_open_port(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                       const char* function = __builtin_FUNCTION());

// ---- Guarded descriptor calls (any descriptor, no open-port check) -------------------------

// One read of at most count bytes, repeated while a signal interrupts it; any other failure:
// perror_exit("read"). Returns the bytes read, 0 at end of file.
int xread(int fd, void* buffer, int count);

// Reads exactly count bytes with xread. End of file before the last byte ends the process with
// fatal_exit("read", "unexpected end of file"). Returns count (0 makes no call at all).
int xaread(int fd, void* buffer, int count);

// One write of at most count bytes, repeated while a signal interrupts it; any other failure:
// perror_exit("write"). Returns the bytes written, possibly fewer than count.
int xwrite(int fd, const void* buffer, int count);

// Writes exactly count bytes with xwrite, continuing after partial writes. A write that accepts
// no byte at all ends the process with fatal_exit("write", "device accepted no bytes"). Returns
// count (0 makes no call at all).
int xawrite(int fd, const void* buffer, int count);

// Writes text to standard output, after whatever stdio holds for it, and all of it: a write that
// a signal interrupts is resumed where it stopped (stdio gives such a write up and drops the rest
// of its buffer, so a caller's own signals would cut lines out). Other failures are ignored, as
// printf's are. For the link's and the monitor's lines on standard output.
void write_output(const char* text);

// One close, never repeated (after an interrupted close the descriptor state is unspecified).
// Failure: perror_exit("close").
void xclose(int fd);

// ---- Port control -------------------------------------------------------------------------

// Opens path (O_RDWR | O_NOCTTY; blocks while the saved settings wait for carrier), saves its
// settings in `oldtio`, installs the restoring handler for SIGHUP, SIGINT, SIGPIPE and SIGTERM
// (each exits with status 1), discards unread input and applies raw 8N1 at the B9600 speed code:
// IGNPAR only, no output processing, CS8 | CREAD | CLOCAL, VMIN 1, VTIME 0. Also makes standard
// output line-buffered. A port that is already open is first restored and closed as by
// `serial_close`. Failures: perror_exit(path), "tcgetattr" or "tcsetattr".
void serial_open(const char* path);

// Waits for queued output to leave (a drain cut short by a signal is resumed), pauses 50 ms on
// the monotonic clock (to a fixed deadline: signals neither shorten nor restart it), then switches
// input and output to the speed code (such as B115200, not a number of bits per second). Nothing
// is reported: a code that the port rejects leaves the previous speed in force. Requires an open
// port.
void serial_baud(speed_t speed);

// As serial_open, but first takes an exclusive advisory lock (flock) on the port, held until it
// is closed, so that two programs that both lock never interleave their bytes. Returns false,
// with the port closed again and nothing changed or installed, when another open file holds a
// lock on it. Programs that do not lock (51-terminal) are not kept out.
bool serial_open_exclusive(const char* path);

// Discards whatever the port has received and nobody has read. After a speed change, bytes that
// arrived at the old speed are noise. Requires an open port.
void serial_discard_input();

// Restores `oldtio` on the port, closes it (failure: perror_exit("close")) and sets `portfd` to -1.
// The handlers stay installed: a handled signal afterwards just exits with status 1. Requires an
// open port.
void serial_close();

// Asks the port's driver to pass received bytes on at once instead of holding them for its
// latency timer (up to 16 ms on many USB adapters): sets ASYNC_LOW_LATENCY in the serial_struct
// flags (TIOCGSERIAL, TIOCSSERIAL). True when the flag is now set, false when the driver offers
// no such setting or refuses it (a pty, most built-in UARTs), with nothing changed. A flag that
// this call set is cleared again wherever `oldtio` is put back: by serial_close, serial_open
// replacing the port, and the link's restoring on a stop signal or at exit. Prints nothing.
// Requires an open port. (A pty refuses it, so the tests see only the refusal; that a real
// adapter's flag is set and cleared again shows only on hardware, in its latency_timer in sysfs.)
bool serial_low_latency();

// ---- Byte transfer ------------------------------------------------------------------------

// Sends the low 8 bits of c as one byte. Requires an open port; write failure:
// perror_exit("write").
void put_char(int c);

// Blocks until one byte arrives, prints the trace line "read %2x\n" (with write_output) and
// returns the byte, 0..255. A program that set a ReplyWatch (below) gets what it asked for
// instead: no trace line, or a deadline.
// End of file (the port hung up) ends the process with fatal_exit("read", "unexpected end of
// file"). Requires an open port.
int get_char();

// Waits at most timeout_ms milliseconds (a negative limit only polls, like 0) for a byte; returns
// it as get_char does, or -1 when none came in time. Signals do not shorten or restart the wait.
// Requires an open port below FD_SETSIZE; a larger descriptor ends the process with label "select".
int get_char_timeout(int timeout_ms);

// Sends w as four bytes, least significant first.
void put_word(std::uint32_t w);

// Receives four bytes, least significant first (four trace lines), and returns the word.
std::uint32_t get_word();

// Sends length bytes from data with as many writes as the port needs. A length of 0 sends nothing.
// Requires an open port.
void put_block(const void* data, int length);

// ---- Replies with a deadline (for programs that must never hang in silence) ----------------

// How get_char waits for a reply and whether it traces it. The defaults are the plain contract
// above: every trace line, and a wait without end. Nothing else in the link changes with it.
struct ReplyWatch {
    // Whether get_char writes its trace line.
    bool trace = true;
    // 0: no deadline. Else the line's speed, for the time that the bytes sent take on it.
    std::uint32_t bits_per_second = 0;
    // What the far end may take for its own work beyond line time.
    std::chrono::nanoseconds margin{0};
    // Called when a reply misses its deadline, with the time waited; it should report and end
    // the process. If it returns (or there is none), get_char ends the process with
    // fatal_exit("read", "no reply in time").
    void (*on_timeout)(std::chrono::nanoseconds waited) = nullptr;
};

// Sets how get_char waits from now on; ReplyWatch{} puts the plain contract back.
void set_reply_watch(const ReplyWatch& watch);

// The time a reply may take: the line time of bytes_sent at bits_per_second (10 bits a byte:
// start, 8 data, stop) plus margin. The bytes counted are those sent by put_char, put_word and
// put_block since the last byte get_char returned, as a write returns once the bytes are queued,
// not sent.
std::chrono::nanoseconds reply_time_limit(std::uint64_t bytes_sent, std::uint32_t bits_per_second,
                                          std::chrono::nanoseconds margin);
