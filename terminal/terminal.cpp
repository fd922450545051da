// SPDX-License-Identifier: MIT
// The terminal mode. The console's termios handling lives here; the port's lives in the link.
#include "terminal/terminal.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "monitor/protocol.hpp"

namespace {

constexpr long k_nanoseconds_per_second = 1000000000;
constexpr long k_nanoseconds_per_microsecond = 1000;

// The console's settings as found; all zero until they are read.
termios contio;

// Puts the console back as it was found. Async-signal-safe (one tcsetattr), so that the stop
// handler can use it too. Also run at exit: a fatal failure (say, a write to a port that was
// unplugged) ends the process through exit(), and the user still gets a working console back.
void restore_console() {
    tcsetattr(STDIN_FILENO, TCSANOW, &contio);
}

// Only async-signal-safe work: put both ends back and leave without touching stdio. The port goes
// back as the link's own handler puts it back, the driver's low-latency flag included, and only
// while one is open (restore_port does nothing otherwise): the handler of a terminal that closes
// its port while it waits for it to come back.
void restore_port_if_open_and_console(int) {
    restore_port();
    restore_console();
    _exit(1);
}

// The handler of a terminal whose port is open as long as it runs.
void handler2(int signo) {
    require_open_port();
    restore_port_if_open_and_console(signo);
}

enum class Read { byte, nothing, ended };

// One byte from fd, or nothing, or the end: end of file, a hang-up or any failure but an
// interrupted or would-block read. The caller stops watching a descriptor that ended, since one
// stuck at readable would turn the loop into a busy loop.
Read read_one(int fd, unsigned char& byte) {
    const ssize_t got = read(fd, &byte, 1);
    if (got == 1) {
        return Read::byte;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        return Read::ended;
    }
    return Read::nothing;
}

// One byte to the port; false when the port failed it. With a hang-up hook a failed write is a
// hang-up like a failed read (a device unplugged between the wait and the write), so it is
// written here rather than with the link's put_char, which ends the process.
bool send_to_port(unsigned char byte, bool hangup_hooked) {
    if (!hangup_hooked) {
        put_char(byte);
        return true;
    }
    return write_uninterrupted(portfd, &byte, 1) == 1;
}

// Raw, one write(2) per byte, before the byte is shown: a reader following the file sees it at
// once, and a terminal ended by a signal has lost nothing. A failing log does not stop the
// terminal: the board is still shown.
void log_byte(int log_fd, unsigned char byte) {
    if (log_fd >= 0) {
        write_uninterrupted(log_fd, &byte, 1);
    }
}

void write_to_stdout(const char* bytes, std::size_t count) {
    std::fwrite(bytes, 1, count, stdout);
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        sigaddset(&signals, signo);
    }
    return signals;
}

// One call of reopen_port. The stop signals are held meanwhile: opening a port installs the
// link's own handler, which would leave the console as it is, until ours is back.
bool try_reopen(const TerminalOptions& options) {
    const sigset_t held = stop_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    const bool back = options.reopen_port();
    if (back) {
        handle_stop_signals(restore_port_if_open_and_console);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return back;
}

// Waits for the port to come back: between the calls of reopen_port it sleeps on the console,
// so that typed keys are read (and dropped: there is no port to take them) without spinning.
void wait_for_port(const TerminalOptions& options, int& console) {
    for (;;) {
        pollfd watch{console, POLLIN, 0};
        // A console at its end is no longer watched: poll then only sleeps.
        const int ready = poll(&watch, console >= 0 ? 1 : 0, k_reopen_interval_ms);
        if (ready < 0 && errno != EINTR) {
            perror_exit("poll");
        }
        if (ready > 0) {
            unsigned char dropped[64];
            const ssize_t got = read(console, dropped, sizeof dropped);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                console = -1;
            }
        }
        if (try_reopen(options)) {
            return;
        }
    }
}

// What a hang-up leaves to watch: the port that came back, or nothing (-1).
int meet_hangup(const TerminalOptions& options, int& console) {
    // Whatever the board said before goes out before what the hooks say about its going.
    std::fflush(nullptr);
    if (options.on_hangup != nullptr) {
        options.on_hangup();
    }
    if (options.reopen_port == nullptr) {
        return -1;
    }
    serial_close();
    wait_for_port(options, console);
    if (portfd >= FD_SETSIZE) {
        fatal_exit("select", "port descriptor is too large to wait on");
    }
    return portfd;
}

}  // namespace

timespec time_between(timespec start, timespec now) {
    timespec elapsed{now.tv_sec - start.tv_sec, now.tv_nsec - start.tv_nsec};
    if (elapsed.tv_nsec < 0) {
        elapsed.tv_nsec += k_nanoseconds_per_second;
        --elapsed.tv_sec;
    }
    return elapsed;
}

std::size_t format_timestamp(timespec elapsed, char* buffer, std::size_t size) {
    if (elapsed.tv_sec < 0) {
        elapsed = timespec{};
    }
    const int length =
        std::snprintf(buffer, size, "[%4lld.%06ld] ", static_cast<long long>(elapsed.tv_sec),
                      elapsed.tv_nsec / k_nanoseconds_per_microsecond);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

ByteDisplay::ByteDisplay(TerminalView view, bool timestamps, timespec start, MonotonicClock clock,
                         Writer writer)
    : view_(view), timestamps_(timestamps), start_(start), clock_(clock), writer_(writer) {}

void ByteDisplay::write_timestamp() {
    timespec now = start_;
    // A clock that cannot be read shows 0 rather than garbage.
    if (clock_(CLOCK_MONOTONIC, &now) != 0) {
        now = start_;
    }
    char stamp[k_timestamp_capacity];
    writer_(stamp, std::min(format_timestamp(time_between(start_, now), stamp, sizeof stamp),
                            sizeof stamp - 1));
}

void ByteDisplay::show(unsigned char byte) {
    if (view_ == TerminalView::hex) {
        if (timestamps_) {
            write_timestamp();
        }
        char line[16];
        const int length =
            std::snprintf(line, sizeof line, "read %x\n", static_cast<unsigned>(byte));
        writer_(line, static_cast<std::size_t>(length));
        return;
    }
    // Stamped when the line's first byte arrives, not at the newline before it: the time says
    // when the board started the line.
    if (timestamps_ && at_line_start_) {
        write_timestamp();
    }
    at_line_start_ = byte == '\n';
    const char shown = static_cast<char>(byte);
    writer_(&shown, 1);
}

void serial_terminal() {
    serial_terminal_with(TerminalOptions{});
}

void serial_terminal_with(const TerminalOptions& options) {
    if (portfd < 0) {
        fatal_exit("serial_terminal", "no serial port is open");
    }
    if (portfd >= FD_SETSIZE) {
        fatal_exit("select", "port descriptor is too large to wait on");
    }
    std::printf("%s\n", k_terminal_banner);

    const bool hangup_hooked = options.on_hangup != nullptr || options.reopen_port != nullptr;
    // On a console that is no terminal both calls fail; the mode runs all the same.
    tcgetattr(STDIN_FILENO, &contio);
    // The plain handler requires the open port that a terminal without reopen_port always has.
    handle_stop_signals(options.reopen_port != nullptr ? restore_port_if_open_and_console
                                                       : handler2);
    std::atexit(restore_console);
    termios terminal_mode = contio;
    // ISIG alone: no line editing and no echo, but the interrupt key still stops us. Input and
    // output flags stay, so the console's own newline and flow-control handling stays too.
    terminal_mode.c_lflag = ISIG;
    terminal_mode.c_cc[VTIME] = 0;
    terminal_mode.c_cc[VMIN] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_mode);

    timespec start{};
    if (options.start) {
        start = *options.start;
    } else if (options.timestamps) {
        options.clock(CLOCK_MONOTONIC, &start);
    }
    ByteDisplay display(options.view, options.timestamps, start, options.clock, write_to_stdout);

    int port = portfd;
    int console = STDIN_FILENO;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        if (port >= 0) {
            FD_SET(port, &readable);
        }
        if (console >= 0) {
            FD_SET(console, &readable);
        }
        // With both ends gone this waits for a signal, which is the only way out left.
        if (select(std::max(port, console) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror_exit("select");
        }
        // One byte per side per pass, the port first: what the target says is shown before
        // anything typed meanwhile is sent.
        bool hung_up = false;
        unsigned char byte = 0;
        if (port >= 0 && FD_ISSET(port, &readable)) {
            const Read got = read_one(port, byte);
            if (got == Read::byte) {
                log_byte(options.log_fd, byte);
                display.show(byte);
                if (byte == monitor_protocol::k_target_ready &&
                    !send_to_port(monitor_protocol::k_host_present, hangup_hooked)) {
                    hung_up = true;
                }
            } else if (got == Read::ended) {
                hung_up = true;
            }
        }
        if (hung_up) {
            port = -1;
        }
        if (console >= 0 && FD_ISSET(console, &readable)) {
            const Read got = read_one(console, byte);
            if (got == Read::byte) {
                // Without a hook the key goes to a hung-up port too, whose write then ends the
                // process; with one, keys typed while there is no port are dropped.
                if ((port >= 0 || !hangup_hooked) && !send_to_port(byte, hangup_hooked)) {
                    hung_up = true;
                    port = -1;
                }
            } else if (got == Read::ended) {
                console = -1;
            }
        }
        std::fflush(nullptr);
        if (hung_up) {
            port = meet_hangup(options, console);
        }
    }
}
