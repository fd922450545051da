// SPDX-License-Identifier: MIT
// The link under a signal storm: a library caller with an interval timer of its own (SIGALRM
// every 100 microseconds, handled without SA_RESTART, so that every blocking call keeps failing
// with EINTR) still moves every byte, reads every acknowledgement and keeps serial_baud's pause.
// The host runs in a forked child; the far end is the virtual target or a test pty in the parent.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"
#include "tests/virtual_target/host.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;
using target_test::results;

// ---- The storm ------------------------------------------------------------------------------

std::atomic<long> alarms{0};

void count_alarm(int) {
    alarms.fetch_add(1, std::memory_order_relaxed);
}

// In the child: the caller's own SIGALRM handler, installed without SA_RESTART, and a timer
// that fires every 100 microseconds from now on.
void start_alarm_storm() {
    static_assert(std::atomic<long>::is_always_lock_free);
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    itimerval every{};
    every.it_interval.tv_usec = 100;
    every.it_value.tv_usec = 100;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void stop_alarm_storm() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

long long monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A "name value" line of the child's report, or -1.
long long reported(const std::string& out, const std::string& name) {
    for (const std::string& token : target_test::tokens(out)) {
        if (token.starts_with(name + " ")) {
            return std::stoll(token.substr(name.size() + 1));
        }
    }
    return -1;
}

// Reads a pipe in small pieces with breaks until its last writer closes it, so that a writer
// that outpaces it blocks in write, where the storm interrupts it.
class SlowPipeReader {
  public:
    SlowPipeReader() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        read_end_ = ends[0];
        write_end_ = ends[1];
        // The smallest pipe there is: it is full after a few dozen lines.
        fcntl(write_end_, F_SETPIPE_SZ, 4096);
        thread_ = std::thread([this] {
            char piece[64];
            for (ssize_t got; (got = read(read_end_, piece, sizeof piece)) != 0;) {
                if (got > 0) {
                    text_.append(piece, static_cast<std::size_t>(got));
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
        });
    }
    ~SlowPipeReader() {
        close_write_end();
        if (thread_.joinable()) {
            thread_.join();
        }
        close(read_end_);
    }
    SlowPipeReader(const SlowPipeReader&) = delete;
    SlowPipeReader& operator=(const SlowPipeReader&) = delete;

    int write_end() const { return write_end_; }
    // Once every child that holds the write end has ended: all that was written.
    const std::string& text() {
        close_write_end();
        if (thread_.joinable()) {
            thread_.join();
        }
        return text_;
    }

  private:
    void close_write_end() {
        if (write_end_ >= 0) {
            close(write_end_);
            write_end_ = -1;
        }
    }

    int read_end_ = -1;
    int write_end_ = -1;
    std::string text_;
    std::thread thread_;
};

// The host's standard output is a pipe read slowly, as a terminal or a log pipe can be: the trace
// and progress lines that the link and the monitor write there are interrupted too.
TEST(SignalStorm, BlockWriteAndWordReadsLoseNothing) {
    constexpr std::uint32_t k_address = 0x10000000;
    constexpr std::uint32_t k_progress = 0;
    const std::vector<std::uint8_t> data = test::random_bytes(std::size_t{16} << 20, 16);
    const std::vector<std::uint32_t> probes{0, 1, 4093, 8u << 20, (16u << 20) - 4};

    vt::VirtualTarget target;
    target.start();
    SlowPipeReader output;
    const test::ChildResult host = target_test::run_host(
        target,
        [&] {
            dup2(output.write_end(), STDOUT_FILENO);
            start_alarm_storm();
            target_write_block(k_address, data.data(), static_cast<std::uint32_t>(data.size()),
                               k_progress);
            std::vector<std::uint32_t> read;
            read.reserve(probes.size());
            for (std::uint32_t offset : probes) {
                read.push_back(target_read_word(k_address + offset));
            }
            // The test's own lines go out after the storm: only the link's are under test.
            stop_alarm_storm();
            for (std::uint32_t word : read) {
                target_test::report(static_cast<long>(word));
            }
            std::printf("\nsignals %ld\n", alarms.load());
        },
        240000);
    ASSERT_EQ(host.exit_code(), 0) << host.describe().substr(0, 2000);
    EXPECT_EQ(host.err, "") << "a call failed under the storm";
    const std::string& out = output.text();

    // Every byte landed, and every acknowledgement was read: one progress line per chunk.
    EXPECT_TRUE(target.read_memory(k_address, data.size()) == data);
    const std::size_t chunks = data.size() / monitor_protocol::k_chunk_limit;
    const std::vector<std::string> progress = target_test::progress_lines(out);
    EXPECT_EQ(progress.size(), chunks);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(),
              test::hex_word(k_progress + static_cast<std::uint32_t>(data.size())));
    std::vector<long> words;
    words.reserve(probes.size());
    for (std::uint32_t offset : probes) {
        words.push_back(static_cast<long>(
            link_word_value({data[offset], data[offset + 1], data[offset + 2], data[offset + 3]})));
    }
    EXPECT_EQ(results(out), words);
    // One trace line for every byte read: each acknowledgement and each word's four bytes.
    const std::size_t traced = target_test::traced_bytes(out).size();
    EXPECT_EQ(traced, chunks + 4 * probes.size()) << "trace lines were lost";
    // Host and target in step to the last byte: nothing more and nothing less was sent.
    EXPECT_EQ(target.bytes_received(),
              chunks * (1 + 4 + 4) + data.size() + probes.size() * (1 + 4));
    const long long signals = reported(out, "signals");
    EXPECT_GT(signals, 0) << "the storm never reached the host";
    std::printf(
        "RELIABILITY: test=storm_block_write bytes_moved=%zu bytes_lost=0 chunks_acked=%zu "
        "words_read=%zu trace_lines=%zu progress_lines=%zu signals_delivered=%lld\n",
        data.size(), chunks, probes.size(), traced, progress.size(), signals);
}

// serial_baud under the storm: a block is queued to a slow reader, then the speed changes. The
// pause must last its 50 ms however many signals arrive (a lower bound on the monotonic clock),
// every queued byte must reach the far end, and the new speed must be in force at the end.
// Whether the far end had read the last byte before the new speed came is reported, not
// asserted: a pty has no transmit queue (a byte is in the master's input once write returns, so
// tcdrain returns at once), and only the pause keeps that order here, so asserting it would
// assert how fast this test's reader is.
TEST(SignalStorm, SerialBaudKeepsItsPauseAndLosesNoQueuedByte) {
    test::Pty pty;
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.master(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &raw), 0);
    const std::vector<std::uint8_t> block = test::random_bytes(std::size_t{256} << 10, 50);

    test::Child child([&] {
        serial_open(pty.slave_path().c_str());
        start_alarm_storm();
        put_block(block.data(), static_cast<int>(block.size()));
        const long before = alarms.load();
        const long long start = monotonic_us();
        serial_baud(B115200);
        const long long end = monotonic_us();
        const long during = alarms.load() - before;
        stop_alarm_storm();
        std::fprintf(stderr, "pause_us %lld\nsignals %ld\n", end - start, during);
    });

    // The far end reads in small pieces with breaks, so that the port's queue fills and the
    // host's writes block (and are interrupted) again and again.
    std::string got;
    bool old_speed_at_last_byte = false;
    while (got.size() < block.size()) {
        const std::string piece =
            pty.read_master(std::min<std::size_t>(512, block.size() - got.size()));
        if (piece.empty()) {
            break;
        }
        got += piece;
        if (got.size() == block.size()) {
            const termios now = pty.slave_settings();
            old_speed_at_last_byte = cfgetospeed(&now) != B115200;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const test::ChildResult result = child.wait(60000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_TRUE(got == std::string(block.begin(), block.end()))
        << "got " << got.size() << " of " << block.size() << " bytes";
    const termios after = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B115200));

    const long long pause_us = reported(result.err, "pause_us");
    const long long signals = reported(result.err, "signals");
    EXPECT_GE(pause_us, 50000) << "signals cut serial_baud's pause short";
    EXPECT_GT(signals, 0) << "no signal arrived during the pause: the test proves nothing";
    std::printf(
        "RELIABILITY: test=storm_serial_baud bytes_moved=%zu bytes_lost=%zu pause_us=%lld "
        "signals_delivered=%lld old_speed_at_last_byte=%d\n",
        block.size(), block.size() - std::min(block.size(), got.size()), pause_us, signals,
        old_speed_at_last_byte ? 1 : 0);
}

}  // namespace
