// SPDX-License-Identifier: MIT
// Port control, the guarded descriptor calls and the fatal exits. Every termios call on the port
// and every retry of an interrupted read or write lives in this file.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/internal.hpp"
#include "link/link.hpp"

int portfd = -1;
termios oldtio;

namespace {

termios newtio;

constexpr long k_nanoseconds_per_second = 1000000000;
// The far end's moment between the last byte at the old speed and the new speed: 50 ms.
constexpr long k_speed_change_pause_ns = 50000000;

// The raw 8N1 working settings, built from zero so that nothing of the device's previous
// settings (translations, flow control, echo) survives.
termios raw_working_settings() {
    termios settings{};
    settings.c_iflag = IGNPAR;                        // drop bytes with framing or parity errors
    settings.c_oflag = 0;                             // bytes go out unchanged
    settings.c_cflag = B9600 | CS8 | CREAD | CLOCAL;  // 8N1, receiver on, modem lines ignored
    settings.c_lflag = 0;                             // non-canonical, no echo, no signal keys
    settings.c_cc[VTIME] = 0;                         // no inter-byte timer ...
    settings.c_cc[VMIN] = 1;                          // ... a read waits for one byte
    return settings;
}

// ASYNC_LOW_LATENCY as the type of serial_struct's flags.
constexpr int k_low_latency_flag = ASYNC_LOW_LATENCY;

// Whether serial_low_latency set the flag on the open port, so that restore_port must clear it
// again. Read by the signal handlers.
volatile sig_atomic_t low_latency_set = 0;

// Only async-signal-safe work: put the port back and leave without touching stdio. Installed by
// serial_open, or earlier by restore_port_on_stop_signals, when there may be no port yet.
void handler1(int) {
    restore_port();
    _exit(1);
}

void write_text(const char* text) {
    // A diagnostic on its way to abort: a short or failed write cannot be helped.
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

}  // namespace

void perror_exit(const char* label) {
    // Read first: the write of the message may change it.
    const char* reason = std::strerror(errno);
    fatal_exit(label, reason);
}

void fatal_exit(const char* label, const char* reason) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, label, reason);
    std::exit(1);
}

void require_open_port(const char* file, int line, const char* function) {
    if (portfd >= 0) {
        return;
    }
    // The diagnostic is built from write() alone, so that it comes out whatever state stdio is in.
    char line_digits[12];
    char* digit = line_digits + sizeof line_digits;
    *--digit = '\0';
    auto number = static_cast<unsigned>(line);
    do {
        *--digit = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    write_text(program_invocation_short_name);
    write_text(": ");
    write_text(file);
    write_text(":");
    write_text(digit);
    write_text(": ");
    write_text(function);
    write_text(": Assertion `portfd >= 0' failed.\n");
    // Output written before the misuse would otherwise die with the abort. Not async-signal-safe,
    // but the one handler that runs this check (the terminal's) cannot fail it: that handler is
    // installed only with a port open, and the port stays open until the process ends.
    std::fflush(nullptr);
    std::abort();
}

int xread(int fd, void* buffer, int count) {
    if (count < 0) {
        fatal_exit("read", "negative byte count");
    }
    for (;;) {
        ssize_t got = read(fd, buffer, static_cast<size_t>(count));
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            perror_exit("read");
        }
    }
}

int xaread(int fd, void* buffer, int count) {
    auto* next = static_cast<unsigned char*>(buffer);
    int missing = count;
    while (missing > 0) {
        int got = xread(fd, next, missing);
        if (got == 0) {
            // Waiting for bytes that can no longer come would spin forever.
            fatal_exit("read", "unexpected end of file");
        }
        next += got;
        missing -= got;
    }
    return count;
}

ssize_t write_uninterrupted(int fd, const void* buffer, std::size_t count) {
    for (;;) {
        const ssize_t put = write(fd, buffer, count);
        if (put >= 0 || errno != EINTR) {
            return put;
        }
    }
}

int xwrite(int fd, const void* buffer, int count) {
    if (count < 0) {
        fatal_exit("write", "negative byte count");
    }
    const ssize_t put = write_uninterrupted(fd, buffer, static_cast<std::size_t>(count));
    if (put < 0) {
        perror_exit("write");
    }
    return static_cast<int>(put);
}

int xawrite(int fd, const void* buffer, int count) {
    const auto* next = static_cast<const unsigned char*>(buffer);
    int unwritten = count;
    while (unwritten > 0) {
        int put = xwrite(fd, next, unwritten);
        if (put == 0) {
            // A device that takes nothing now would take nothing on the next try either.
            fatal_exit("write", "device accepted no bytes");
        }
        next += put;
        unwritten -= put;
    }
    return count;
}

void write_output(const char* text) {
    // Whatever stdio holds for standard output goes first, so that lines keep their order.
    std::fflush(stdout);
    const char* next = text;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t put = write_uninterrupted(STDOUT_FILENO, next, left);
        if (put <= 0) {
            // Standard output is the caller's; its failures are left to it, as printf's are.
            return;
        }
        next += put;
        left -= static_cast<std::size_t>(put);
    }
}

void xclose(int fd) {
    // Never repeated: on Linux the descriptor is gone even when close reports EINTR, and a
    // second close could hit a descriptor opened meanwhile.
    if (close(fd) != 0) {
        perror_exit("close");
    }
}

void handle_stop_signals(void (*handler)(int)) {
    for (int signo : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, signo);
        action.sa_flags = 0;  // no SA_RESTART, no SA_RESETHAND
        sigaction(signo, &action, nullptr);
    }
}

void restore_port_on_stop_signals() {
    handle_stop_signals(handler1);
}

void keep_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open, so open() hands out exactly this one.
        if (open("/dev/null", O_RDWR) < 0) {
            perror_exit("/dev/null");
        }
    }
}

void make_stdout_line_buffered() {
    static char buffer[BUFSIZ];
    static bool done = false;
    if (done) {
        return;
    }
    std::fflush(stdout);
    std::setvbuf(stdout, buffer, _IOLBF, sizeof buffer);
    done = true;
}

namespace {

enum class Lock { none, exclusive };

bool open_port(const char* path, Lock lock) {
    if (portfd >= 0) {
        serial_close();
    }
    // A caller with a main of its own still sees each trace line as soon as it is complete.
    make_stdout_line_buffered();

    // portfd is set only once oldtio belongs to it: after an earlier port, its handlers are still
    // installed and would otherwise put that port's settings on this one.
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror_exit(path);
    }
    // Before any setting changes: a port that another program holds is left exactly as it was.
    if (lock == Lock::exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            close(fd);
            return false;
        }
        perror_exit(path);
    }
    if (tcgetattr(fd, &oldtio) != 0) {
        perror_exit("tcgetattr");
    }
    portfd = fd;
    // Only now is there something to restore (a caller may have installed the handler earlier,
    // with restore_port_on_stop_signals; installing it again changes nothing).
    handle_stop_signals(handler1);

    newtio = raw_working_settings();
    // Whatever arrived before we took the line is noise from an earlier session.
    tcflush(portfd, TCIFLUSH);
    if (tcsetattr(portfd, TCSANOW, &newtio) != 0) {
        perror_exit("tcsetattr");
    }
    return true;
}

}  // namespace

void serial_open(const char* path) {
    open_port(path, Lock::none);
}

bool serial_open_exclusive(const char* path) {
    return open_port(path, Lock::exclusive);
}

void serial_discard_input() {
    require_open_port();
    tcflush(portfd, TCIFLUSH);
}

void pause_monotonic(long nanoseconds, MonotonicClock now, MonotonicSleeper sleep) {
    timespec deadline{};
    if (now(CLOCK_MONOTONIC, &deadline) != 0) {
        return;
    }
    const long total = deadline.tv_nsec + nanoseconds;
    deadline.tv_sec += static_cast<time_t>(total / k_nanoseconds_per_second);
    deadline.tv_nsec = total % k_nanoseconds_per_second;
    // An absolute deadline: a sleep resumed after a signal ends when the first one would have,
    // however many signals come (a relative sleep would end at the first of them, as usleep does,
    // or start over each time).
    while (sleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void serial_baud(speed_t speed) {
    require_open_port();
    // Bytes already queued must leave at the old speed, and the far end needs a moment between
    // the last of them and the new speed. A drain cut short by a signal is finished: the bytes
    // still queued would otherwise go out at the new speed. Other failures leave nothing to wait
    // for.
    while (tcdrain(portfd) != 0 && errno == EINTR) {
    }
    pause_monotonic(k_speed_change_pause_ns);
    // A speed code that the port rejects leaves newtio, and so the line, as it was.
    cfsetispeed(&newtio, speed);
    cfsetospeed(&newtio, speed);
    tcsetattr(portfd, TCSANOW, &newtio);
}

void restore_port() {
    // After serial_close there is no port left to restore.
    if (portfd < 0) {
        return;
    }
    tcsetattr(portfd, TCSANOW, &oldtio);
    // Only the flag that serial_low_latency set: whatever else the driver's settings hold stays.
    if (low_latency_set != 0) {
        serial_struct settings{};
        if (ioctl(portfd, TIOCGSERIAL, &settings) == 0) {
            settings.flags &= ~k_low_latency_flag;
            ioctl(portfd, TIOCSSERIAL, &settings);
        }
        low_latency_set = 0;
    }
}

void restore_port_at_exit() {
    static bool registered = false;
    if (registered) {
        return;
    }
    // exit() runs this on every way out that is not a signal: the end of main, perror_exit,
    // fatal_exit and the block write's checksum exit. Signals are handler1's.
    std::atexit(restore_port);
    registered = true;
}

void serial_close() {
    require_open_port();
    // Best effort: a port that cannot take its old settings back must still be closed.
    restore_port();
    xclose(portfd);
    portfd = -1;
}

bool serial_low_latency() {
    require_open_port();
    serial_struct settings{};
    if (ioctl(portfd, TIOCGSERIAL, &settings) != 0) {
        return false;
    }
    // Someone else's choice: nothing of ours to put back.
    if ((settings.flags & k_low_latency_flag) != 0) {
        return true;
    }
    // Marked before the change: a signal between the two then clears a flag not yet set, which
    // does no harm, whereas the other order could leave it set.
    low_latency_set = 1;
    settings.flags |= k_low_latency_flag;
    if (ioctl(portfd, TIOCSSERIAL, &settings) != 0) {
        low_latency_set = 0;
        return false;
    }
    return true;
}
