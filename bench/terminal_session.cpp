// SPDX-License-Identifier: MIT
// A terminal under measurement and the bench's side of its port; see lab.hpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/lab.hpp"
#include "monitor/protocol.hpp"
#include "terminal/terminal.hpp"

namespace lab {

namespace {

constexpr const char* k_env = "/usr/bin/env";

void set_nonblocking(int fd) {
    // Adds O_NONBLOCK to the flags already set rather than replacing them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what waits on fd (non-blocking) into buffer: how many bytes, 0 when nothing waits. Throws
// a Failure naming what at its end or on an error.
std::size_t read_waiting(int fd, void* buffer, std::size_t size, const std::string& what) {
    // Retries only on EINTR; EAGAIN means the descriptor is drained for now, and a read of 0 means
    // the other end has closed.
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0) {
            throw Failure(what + " ended");
        }
        if (errno == EAGAIN) {
            return 0;
        }
        if (errno != EINTR) {
            fail_errno("read of " + what);
        }
    }
}

}  // namespace

Terminal::Terminal(const Bench& bench, bool real, const test::Pty& port, test::Pty& console,
                   const std::vector<std::string>& extra_environment) {
    test::TerminalOptions where;
    where.stdout_fd = out_.write_end();
    std::string program = real ? bench.terminal : bench.minimal;
    if (!real) {
        // The minimal loop is told its port, so it needs no namespace.
        where.arguments = {port.slave_path()};
    }
    // Through env(1), so that the variables reach the program alone and not the harness's guard
    // that executes it: an allocation counter preloaded into the guard would count its
    // allocations as the program's.
    if (!extra_environment.empty()) {
        // With extra_environment {"A=1"} and the minimal loop on port P, the words become {"A=1",
        // minimal, P}, and env runs minimal with A set.
        std::vector<std::string> words = extra_environment;
        words.push_back(program);
        words.insert(words.end(), where.arguments.begin(), where.arguments.end());
        where.arguments = std::move(words);
        program = k_env;
    }
    // launched_ and started_ bracket the harness's construction, so their difference is what
    // constructing it took.
    launched_ = Clock::now();
    // The same launch either way, the console as controlling terminal included.
    harness_ =
        real ? std::make_unique<test::TerminalProcess>(program, port.slave_path(), console, where)
             : std::make_unique<test::TerminalProcess>(program, console, where);
    started_ = Clock::now();
    if (harness_->launch() != test::TerminalProcess::Launch::running) {
        throw Failure(std::string(real ? "51-terminal" : "the minimal loop") +
                      " could not be started: " + harness_->launch_message());
    }
    // Our copy of the write end is closed once the child has its own, so the read end reaches end
    // of file when the program's output ends and read_waiting reports it ended.
    out_.close_write_end();
    set_nonblocking(out_.read_end());
}

pid_t Terminal::pid() const {
    return harness_->pid();
}

void Terminal::stop() {
    harness_->kill(SIGTERM);
    harness_->wait(10000);
}

Session::Session(Terminal& terminal, test::Pty& port)
    : terminal_(terminal), master_(port.master()) {
    set_nonblocking(master_);
}

void Session::read_output(Clock::time_point now) {
    char buffer[1 << 16];
    for (;;) {
        const std::size_t got =
            read_waiting(terminal_.output(), buffer, sizeof buffer, "the terminal's output");
        if (got == 0) {
            return;
        }
        // Output arrives in arbitrary pieces: whole lines are taken from partial_, and an
        // unfinished tail waits there for the next read.
        partial_.append(buffer, got);
        std::size_t begin = 0;
        for (std::size_t newline = partial_.find('\n'); newline != std::string::npos;
             newline = partial_.find('\n', begin)) {
            const std::string_view line(partial_.data() + begin, newline - begin);
            begin = newline + 1;
            // The first complete line must be the banner; every later one answers one byte of
            // sent_, in order.
            if (!banner_) {
                if (line != k_terminal_banner) {
                    throw Failure("expected the banner, got \"" + std::string(line) + "\"");
                }
                banner_ = true;
                continue;
            }
            if (shown_ >= sent_.size()) {
                throw Failure("a line for no byte sent: \"" + std::string(line) + "\"");
            }
            char expected[16];
            // %x with no padding, as the minimal loop prints: byte 0xAC expects "read ac", 0x05
            // expects "read 5".
            std::snprintf(expected, sizeof expected, "read %x", sent_[shown_]);
            if (line != expected) {
                throw Failure("line " + std::to_string(shown_ + 1) + ": expected \"" + expected +
                              "\", got \"" + std::string(line) + "\"");
            }
            ++shown_;
        }
        partial_.erase(0, begin);
        // Set after every read that brought bytes, whether or not it completed a line.
        last_line_ = now;
    }
}

void Session::read_answers(Clock::time_point now) {
    std::uint8_t buffer[4096];
    for (;;) {
        const std::size_t got =
            read_waiting(master_, buffer, sizeof buffer, "the terminal's answers");
        if (got == 0) {
            return;
        }
        for (std::size_t i = 0; i < got; ++i) {
            // Answers match calls first in, first out: any byte other than k_host_present, or one
            // with no call pending, is refused.
            if (buffer[i] != monitor_protocol::k_host_present || calls_.empty()) {
                throw Failure("the terminal sent " + std::to_string(buffer[i]) +
                              " where no 0x90 was due");
            }
            // Latency in microseconds, from the loop pass that wrote the calling byte to the pass
            // that read its answer.
            latencies_.push_back(
                std::chrono::duration<double, std::micro>(now - calls_.front()).count());
            calls_.pop_front();
            ++answers_;
        }
    }
}

Clock::time_point Session::wait_banner(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!banner_) {
        pollfd watch{terminal_.output(), POLLIN, 0};
        // A poll that fails or times out falls through to the deadline check, so the loop ends
        // only with the banner or a Failure.
        if (poll(&watch, 1, poll_limit_ms(deadline)) > 0) {
            read_output(Clock::now());
        } else if (Clock::now() >= deadline) {
            throw Failure("no banner in time");
        }
    }
    return Clock::now();
}

Clock::time_point Session::exchange(const std::vector<std::uint8_t>& bytes,
                                    std::uint32_t bytes_per_second, int timeout_ms) {
    const std::size_t base = sent_.size();
    // Every answer the session should hold by the end: those counted, those still owed, and one
    // per k_target_ready in bytes; with answers_ 3, one call pending and two ready bytes, that is
    // 6.
    const std::uint64_t answers_due =
        answers_ + calls_.size() +
        static_cast<std::uint64_t>(
            std::count(bytes.begin(), bytes.end(), monitor_protocol::k_target_ready));
    // Appended before any write, so read_output can check lines for these bytes as soon as they
    // show.
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    // A paced flood wakes at each byte's time: no slack on those wake-ups. Only for the while:
    // a child forked later would inherit it, and the measured programs run as they would anyway.
    const auto slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK));
    // The destructor puts the saved slack back on every exit from exchange, a thrown Failure
    // included.
    struct RestoreSlack {
        unsigned long slack;
        ~RestoreSlack() { prctl(PR_SET_TIMERSLACK, slack); }
    } restore{slack};
    if (bytes_per_second != 0) {
        prctl(PR_SET_TIMERSLACK, 1UL);
    }
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeout_ms);
    std::size_t written = 0;
    // Ends only when every byte is written, every sent byte has its line and every due answer has
    // come.
    while (written < bytes.size() || shown_ < sent_.size() || answers_ < answers_due) {
        auto now = Clock::now();
        if (now >= deadline) {
            throw Failure("the terminal showed " + std::to_string(shown_ - base) + " of " +
                          std::to_string(bytes.size()) + " bytes in time");
        }
        // What may go out now; on a paced line, a byte no earlier than its time.
        std::size_t due = bytes.size();
        if (bytes_per_second != 0) {
            // The +1 lets the first byte out at once; at 11520 bytes per second, half a second in,
            // due is 5761.
            due = std::min(bytes.size(),
                           static_cast<std::size_t>(seconds(now - begin) * bytes_per_second) + 1);
        }
        if (written < due) {
            const ssize_t put = write(master_, bytes.data() + written, due - written);
            // EAGAIN or EINTR count as nothing written; the bytes stay due for the next pass.
            if (put < 0 && errno != EAGAIN && errno != EINTR) {
                fail_errno("write to the terminal's port");
            }
            for (ssize_t i = 0; i < std::max<ssize_t>(put, 0); ++i) {
                if (bytes[written + static_cast<std::size_t>(i)] ==
                    monitor_protocol::k_target_ready) {
                    // Stamped with the pass's time, taken before the write, one entry per ready
                    // byte in the order written.
                    calls_.push_back(now);
                }
            }
            written += static_cast<std::size_t>(std::max<ssize_t>(put, 0));
        }
        // Wait for output, answers, room in the port, or the next byte's time.
        pollfd watch[2] = {{terminal_.output(), POLLIN, 0}, {master_, POLLIN, 0}};
        if (written < due) {
            // Room in the port is watched only while bytes are due; otherwise a writable port
            // would wake ppoll at once on every pass.
            watch[1].events |= POLLOUT;
        }
        // 50 ms by default; on a paced line with nothing due, until the next byte's time: written
        // 5761 at 11520 bytes per second wakes at about 0.5001 s.
        timespec limit{0, 50'000'000};
        if (bytes_per_second != 0 && written == due && written < bytes.size()) {
            const double next = static_cast<double>(written) / bytes_per_second;
            const double wait = std::max(0.0, next - seconds(Clock::now() - begin));
            limit.tv_sec = static_cast<time_t>(wait);
            limit.tv_nsec = static_cast<long>((wait - static_cast<double>(limit.tv_sec)) * 1e9);
        }
        const int ready = ppoll(watch, 2, &limit, nullptr);
        if (ready < 0 && errno != EINTR) {
            fail_errno("ppoll");
        }
        now = Clock::now();
        if (ready > 0 && (watch[1].revents & POLLIN) != 0) {
            read_answers(now);
        }
        if (ready > 0 && (watch[0].revents & (POLLIN | POLLHUP)) != 0) {
            read_output(now);
        }
        // Checked after the reads, so whatever the terminal sent before hanging up is taken first.
        if (ready > 0 && (watch[1].revents & (POLLERR | POLLHUP)) != 0) {
            throw Failure("the terminal's port hung up");
        }
    }
    return begin;
}

}  // namespace lab
