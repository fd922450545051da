// SPDX-License-Identifier: MIT
// The serial link over real pseudo-terminals. Whatever opens the port, installs handlers or ends
// the process runs in a forked child; the test process plays the far end on the pty master and
// reads the port's settings through its own descriptor of the same slave.
#include "link/link.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "link/internal.hpp"
#include "tests/support/child.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/random_bytes.hpp"

namespace {

using test::Child;
using test::ChildResult;
using test::Pty;
using Clock = std::chrono::steady_clock;

// The whole c_cflag after serial_open is compared with this, so any extra flag fails.
constexpr tcflag_t k_raw_cflag_9600 = 0x8BD;     // B9600 | CS8 | CREAD | CLOCAL
constexpr tcflag_t k_raw_cflag_115200 = 0x18B2;  // B115200 | CS8 | CREAD | CLOCAL
// Every wait on the child or the pty is bounded by this, so a hang ends in a failure and not a
// stuck test.
constexpr int k_limit_ms = 10000;                // hang guard for every wait below

long long ms_since(Clock::time_point start) {
    // Whole milliseconds, truncated.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits for done, with the hang guard as the limit.
bool wait_for(const std::function<bool()>& done, int timeout_ms = k_limit_ms) {
    // Hands done to test::eventually with the hang guard as the default limit.
    return test::eventually(done, timeout_ms);
}

// Lock-step between a test and its child: the child reports each point it reaches and, where it
// must not run ahead of the far end, waits there to be let on.
class Steps {
  public:
    // up carries marks from the child to the test, down carries permission back; made before the
    // fork, so both processes hold all four ends.
    Steps() {
        if (pipe2(up_, O_CLOEXEC) != 0 || pipe2(down_, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }
    // Each process closes its own copies when its Steps goes out of scope.
    ~Steps() {
        for (int fd : {up_[0], up_[1], down_[0], down_[1]}) {
            close(fd);
        }
    }
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    // Child side.
    void reached() const {
        // One byte per point, so each await consumes exactly one point and marks written ahead
        // queue in the pipe.
        char mark = '.';
        // Retries only when a signal interrupts; any other failure leaves the test's await to time
        // out.
        while (write(up_[1], &mark, 1) < 0 && errno == EINTR) {
        }
    }
    void reached_and_wait() const {
        reached();
        char go = 0;
        // Blocks until release writes a byte; the byte's value is never looked at.
        while (read(down_[0], &go, 1) < 0 && errno == EINTR) {
        }
    }

    // Test side.
    bool await(int timeout_ms = k_limit_ms) const {
        // The deadline is fixed once, so retries after EINTR do not stretch the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A limit of 0 or less returns false without polling at all.
            if (left.count() <= 0) {
                return false;
            }
            pollfd watch{up_[0], POLLIN, 0};
            int ready = poll(&watch, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                char mark = 0;
                // Consumes exactly one mark; the rest stay for later awaits.
                return read(up_[0], &mark, 1) == 1;
            }
            // EINTR, and a poll that ran out, both go round again; the deadline check then
            // decides.
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    }
    // Lets exactly one reached_and_wait go on.
    void release() const {
        char go = '+';
        while (write(down_[1], &go, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

// Whether pid sits inside one of the given system calls, as /proc reports it ("running" while it
// runs). This is how a test knows that its signal will interrupt the call it means to interrupt.
// Where the kernel does not tell, a sleeping child is the best evidence there is.
bool in_syscall(pid_t pid, const std::vector<long>& calls) {
    // /proc/<pid>/syscall starts with the call number, or with a word such as "running".
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream file(dir + "/syscall");
    std::string first;
    if (!(file >> first)) {
        // When nothing can be read from the file, falls back to whether the process state is 'S',
        // sleeping.
        return test::process_state(pid) == 'S';
    }
    char* end = nullptr;
    long number = std::strtol(first.c_str(), &end, 10);
    // The whole first token must be a number; "running" fails here and gives false.
    if (end == first.c_str() || *end != '\0') {
        return false;
    }
    return std::find(calls.begin(), calls.end(), number) != calls.end();
}

bool wait_in_syscall(pid_t pid, const std::vector<long>& calls, int timeout_ms = k_limit_ms) {
    // Polls until the child sits in one of calls, or the limit passes.
    return wait_for([&] { return in_syscall(pid, calls); }, timeout_ms);
}

const std::vector<long> k_read_call = {SYS_read};
const std::vector<long> k_write_call = {SYS_write};
// A select wait may enter the kernel as either call, so both numbers count.
const std::vector<long> k_select_call = {SYS_select, SYS_pselect6};

using test::has_ended;

// A SIGUSR1 counter in memory shared with the children, so that the test sees each delivery.
std::atomic<int>* usr1_deliveries = nullptr;

// Only an atomic add on a lock-free object, which a signal handler may do.
void count_usr1(int) {
    usr1_deliveries->fetch_add(1);
}

class Usr1Counter {
  public:
    // Lock-free is required because the counter is touched from a signal handler and from two
    // processes at once.
    static_assert(std::atomic<int>::is_always_lock_free);
    Usr1Counter() {
        // A MAP_SHARED anonymous page made before the fork stays shared, so the test sees every
        // increment the child's handler makes.
        void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap");
        }
        // Constructs the atomic in place in the shared page and starts it at 0.
        usr1_deliveries = new (page) std::atomic<int>(0);
    }
    // Unmaps the page and clears the global, so a later use fails at once.
    ~Usr1Counter() {
        munmap(usr1_deliveries, sizeof(std::atomic<int>));
        usr1_deliveries = nullptr;
    }
    Usr1Counter(const Usr1Counter&) = delete;
    Usr1Counter& operator=(const Usr1Counter&) = delete;

    // Deliveries so far across all processes that share the page.
    int value() const { return usr1_deliveries->load(); }

    // In the child: a handler that does nothing but count, without SA_RESTART, so that every
    // delivery makes a blocked call fail with EINTR.
    static void install() {
        struct sigaction action {};
        action.sa_handler = count_usr1;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the kernel does not restart the call itself, so the link's own retry is
        // what is checked.
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, nullptr);
    }

    // Sends SIGUSR1 `times` times, each while the child sits in one of `calls`, waiting each time
    // until the handler has run; then checks that the child went back into the call.
    ::testing::AssertionResult interrupt(const Child& child, const std::vector<long>& calls,
                                         int times) const {
        // Signal i is sent only once the child is blocked, and the next only after the count
        // passes i, so each delivery interrupts a blocked call.
        for (int i = 0; i < times; ++i) {
            if (!wait_in_syscall(child.pid(), calls)) {
                return ::testing::AssertionFailure() << "child not blocked before signal " << i;
            }
            child.kill(SIGUSR1);
            if (!wait_for([&] { return value() > i; })) {
                return ::testing::AssertionFailure() << "handler never ran for signal " << i;
            }
        }
        // After the last signal the child must be back in the call; a call that gave up would
        // leave it elsewhere or ended.
        if (!wait_in_syscall(child.pid(), calls)) {
            return ::testing::AssertionFailure() << "child did not resume the interrupted call";
        }
        return ::testing::AssertionSuccess();
    }
};

std::string hex(tcflag_t value) {
    char text[16];
    // Formats as lowercase hex with a 0x prefix, for failure messages.
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

::testing::AssertionResult same_settings(const termios& expected, const termios& actual) {
    // An empty difference means the two settings match.
    const std::string difference = test::settings_difference(expected, actual);
    if (difference.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "settings differ: " << difference;
}

// What get_char prints for each byte of bytes.
std::string trace_of(const std::string& bytes) {
    std::string lines;
    for (char byte : bytes) {
        char line[16];
        // Casting through unsigned char first keeps a char of -1 as 255, so 0xFF prints "ff"; %2x
        // pads with a space, so byte 5 gives "read  5".
        std::snprintf(line, sizeof line, "read %2x\n",
                      static_cast<unsigned>(static_cast<unsigned char>(byte)));
        lines += line;
    }
    return lines;
}

std::string all_byte_values() {
    std::string bytes;
    // All 256 values once, in ascending order.
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string pseudo_random_bytes(std::size_t count, std::uint32_t seed) {
    // Copies test::random_bytes' result for count and seed into a string.
    const std::vector<std::uint8_t> bytes = test::random_bytes(count, seed);
    return {bytes.begin(), bytes.end()};
}

// Compares long binary strings without printing megabytes.
::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    // Giving both ends handles unequal lengths: the offset is the first differing index, or the
    // shorter length.
    auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes, got " << actual.size()
           << "; first difference at offset " << (mismatch.first - expected.begin());
}

// The far end must see the port's bytes as they are, whatever the master's own settings were.
void make_master_raw(const Pty& pty) {
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.master(), &settings), 0);
    // cfmakeraw turns off the master's line processing, so bytes pass between the two ends as they
    // are.
    cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &settings), 0);
}

bool slave_readable(const Pty& pty, int timeout_ms = k_limit_ms) {
    pollfd watch{pty.slave(), POLLIN, 0};
    // Exactly one ready descriptor means the slave has input; a timeout of 0 checks without
    // waiting.
    return poll(&watch, 1, timeout_ms) == 1;
}

// ---- Settings: open, speed, close ----------------------------------------------------------

TEST(PortSettings, OpenAppliesRaw8N1BaudChangesOnlySpeedCloseRestores) {
    Pty pty;
    // Taken before the child opens the port, so the settings after close can be compared with it.
    const termios original = pty.slave_settings();
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        // The child stops after each step, so the test reads the settings at exactly that point.
        steps.reached_and_wait();
        serial_baud(B115200);
        steps.reached_and_wait();
        // A speed value that the check below expects the port to refuse.
        serial_baud(0x7777);
        steps.reached_and_wait();
        serial_close();
        // After close the global descriptor must read -1.
        std::fprintf(stderr, "portfd %d\n", portfd);
        steps.reached_and_wait();
    });

    // Raw 8N1: the control flags as given, parity errors ignored, no output or local
    // processing, reads that wait for one byte.
    const auto expect_raw = [](const termios& settings, tcflag_t control) {
        // Each flag word is compared whole, so any stray bit fails with its value printed in hex.
        EXPECT_EQ(settings.c_cflag, control) << hex(settings.c_cflag);
        EXPECT_EQ(settings.c_iflag, tcflag_t{IGNPAR}) << hex(settings.c_iflag);
        EXPECT_EQ(settings.c_oflag, 0u) << hex(settings.c_oflag);
        EXPECT_EQ(settings.c_lflag, 0u) << hex(settings.c_lflag);
        // VMIN 1 and VTIME 0: a read blocks until at least one byte arrives.
        EXPECT_EQ(settings.c_cc[VMIN], 1);
        EXPECT_EQ(settings.c_cc[VTIME], 0);
    };
    ASSERT_TRUE(steps.await());
    {
        SCOPED_TRACE("opened");
        expect_raw(pty.slave_settings(), k_raw_cflag_9600);
    }
    steps.release();

    ASSERT_TRUE(steps.await());
    // Kept to show that the refused speed left the port at 115200.
    const termios fast = pty.slave_settings();
    {
        SCOPED_TRACE("at 115200");
        expect_raw(fast, k_raw_cflag_115200);
    }
    steps.release();

    ASSERT_TRUE(steps.await());
    EXPECT_TRUE(same_settings(fast, pty.slave_settings()))
        << "a speed code the port rejects must leave the previous speed";
    steps.release();

    ASSERT_TRUE(steps.await());
    // Closing must put back every setting the port had before the open.
    EXPECT_TRUE(same_settings(original, pty.slave_settings()));
    steps.release();

    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // The only stderr line is the descriptor printed after close.
    EXPECT_EQ(result.err, "portfd -1\n");
}

TEST(PortSettings, InputWaitingBeforeOpenIsDiscarded) {
    Pty pty;
    // The slave still has the kernel's defaults (canonical, echo on): the echo coming back shows
    // that the line discipline has taken the noise in, and draining it keeps the master clean.
    pty.write_master("noise\n");
    // The slave's echo comes back on the master, so reading it also empties the master.
    ASSERT_NE(pty.read_master(7).find("noise"), std::string::npos);
    ASSERT_TRUE(slave_readable(pty, 0)) << "the noise should be waiting on the port";

    ChildResult result = test::run_in_child([&] {
        serial_open(pty.slave_path().c_str());
        // 200 ms is ample for a byte still waiting; -1 means the open dropped it, and nothing
        // traced on stdout confirms no byte was read.
        std::fprintf(stderr, "%d\n", get_char_timeout(200));
    });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "-1\n");
    EXPECT_EQ(result.out, "");
}

TEST(PortSettings, OpeningASecondPortRestoresAndClosesTheFirst) {
    Pty first;
    Pty second;
    const termios first_original = first.slave_settings();
    const termios second_original = second.slave_settings();
    Steps steps;
    Child child([&] {
        serial_open(first.slave_path().c_str());
        // Saved before the second open replaces portfd.
        const int first_fd = portfd;
        serial_open(second.slave_path().c_str());
        // open() takes the lowest free descriptor, so equal numbers show the first was closed
        // before the second was opened.
        std::fprintf(stderr, "%d %d\n", first_fd, portfd);
        steps.reached();
        // Blocks reading, so the signal below arrives with the second port open.
        get_char();
    });

    ASSERT_TRUE(steps.await());
    EXPECT_TRUE(same_settings(first_original, first.slave_settings()));
    EXPECT_EQ(second.slave_settings().c_cflag, k_raw_cflag_9600);
    // The handlers now restore the second port.
    ASSERT_TRUE(wait_in_syscall(child.pid(), k_read_call));
    child.kill(SIGTERM);
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(same_settings(second_original, second.slave_settings()));
    int first_fd = -1;
    // Different starting values, so the comparison cannot pass without a parse.
    int second_fd = -2;
    ASSERT_EQ(std::sscanf(result.err.c_str(), "%d %d", &first_fd, &second_fd), 2) << result.err;
    EXPECT_EQ(first_fd, second_fd)
        << "the first port's descriptor was not closed before the next open";
}

// ---- serial_baud's pause as a unit: an injected clock and sleeper
// -------------------------------------

// What the fake sleeper saw and answers; one pause at a time.
struct FakeTime {
    // The time fake_clock reports.
    timespec now{};
    // fake_clock's return value; nonzero stands for a clock that failed.
    int clock_result = 0;
    std::vector<int> sleep_results;  // one per call, in order; 0 once they run out
    std::vector<timespec> deadlines;
    std::vector<clockid_t> clocks;
    // clocks, flags and deadlines record each sleep call's arguments, in order.
    std::vector<int> flags;
};
// Global because the injected functions are plain function pointers with no context.
FakeTime* fake = nullptr;

int fake_clock(clockid_t, timespec* now) {
    *now = fake->now;
    return fake->clock_result;
}

int fake_sleep(clockid_t clock, int flags, const timespec* until, timespec*) {
    fake->clocks.push_back(clock);
    fake->flags.push_back(flags);
    fake->deadlines.push_back(*until);
    // The index of this call: 0 for the first.
    const std::size_t call = fake->deadlines.size() - 1;
    return call < fake->sleep_results.size() ? fake->sleep_results[call] : 0;
}

struct PauseCase {
    const char* name;
    timespec now;
    long pause_ns;
    int clock_result;
    std::vector<int> sleep_results;
    // Every call, the first and each retry, must name this same absolute deadline.
    timespec deadline;  // expected in every call
    // How many sleep calls must be made.
    std::size_t sleeps;
};

void PrintTo(const PauseCase& c, std::ostream* out) {
    *out << c.name;
}

class PauseMonotonic : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseMonotonic, SleepsToOneAbsoluteDeadlineWhateverInterruptsIt) {
    const PauseCase& c = GetParam();
    FakeTime time;
    time.now = c.now;
    time.clock_result = c.clock_result;
    time.sleep_results = c.sleep_results;
    fake = &time;
    // Runs the pause with the fakes in place of the real clock and sleep.
    pause_monotonic(c.pause_ns, fake_clock, fake_sleep);
    // Cleared so a stray later call would fail at once.
    fake = nullptr;

    // The count is checked first so the loop below cannot index past the recorded calls.
    ASSERT_EQ(time.deadlines.size(), c.sleeps);
    for (std::size_t i = 0; i < c.sleeps; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(time.clocks[i], CLOCK_MONOTONIC);
        // TIMER_ABSTIME on the monotonic clock: a retry after a signal sleeps to the same instant,
        // not for the full pause again.
        EXPECT_EQ(time.flags[i], TIMER_ABSTIME);
        EXPECT_EQ(time.deadlines[i].tv_sec, c.deadline.tv_sec);
        EXPECT_EQ(time.deadlines[i].tv_nsec, c.deadline.tv_nsec);
    }
}

// Worked: in CarriesIntoTheNextSecond, 7 s plus 980000000 ns plus 50000000 ns is 7 s plus
// 1030000000 ns, which normalises to 8 s plus 30000000 ns. EndsAtOtherFailures stops after the
// EINVAL, at 2 calls; NoClockNoSleep's clock fails, so there are 0 calls and its deadline is never
// checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PauseMonotonic,
    ::testing::Values(
        PauseCase{"Uninterrupted", {100, 0}, 50000000, 0, {0}, {100, 50000000}, 1},
        PauseCase{"ResumedToTheSameDeadlineAfterEachSignal",
                  {100, 0},
                  50000000,
                  0,
                  {EINTR, EINTR, EINTR, 0},
                  {100, 50000000},
                  4},
        PauseCase{"CarriesIntoTheNextSecond", {7, 980000000}, 50000000, 0, {0}, {8, 30000000}, 1},
        PauseCase{"EndsAtOtherFailures", {5, 0}, 50000000, 0, {EINTR, EINVAL}, {5, 50000000}, 2},
        PauseCase{"NoClockNoSleep", {5, 0}, 50000000, EINVAL, {}, {0, 0}, 0}),
    [](const ::testing::TestParamInfo<PauseCase>& named) { return std::string(named.param.name); });

// ---- Stop signals before any port is open --------------------------------------------------

class EarlyStopSignal : public ::testing::TestWithParam<int> {};

// A main that takes the stop signals first: a signal before it opens its port (say, while it
// reads its input files) exits with status 1, not by the signal.
TEST_P(EarlyStopSignal, ExitsOneWithNoPortOpen) {
    // A plain pipe: the child writes once, after the handlers are in place, so the signal cannot
    // arrive first.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    test::Child child([&] {
        restore_port_on_stop_signals();
        const char mark = '.';
        if (write(ready[1], &mark, 1) != 1) {
            // Exit code 3 is one the test never expects, so a failed write shows up.
            _exit(3);
        }
        for (;;) {
            // Only the signal can end the child.
            pause();
        }
    });
    // With the test's write end closed, the read returns 0 rather than hanging if the child dies
    // without writing.
    close(ready[1]);
    char mark = 0;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    child.kill(GetParam());
    const test::ChildResult result = child.wait();
    // Exit status 1 with nothing on stderr, rather than death by the signal.
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Handled, EarlyStopSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGPIPE, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& named) {
                             // sigabbrev_np gives the name without its SIG prefix, such as "TERM".
                             return std::string(sigabbrev_np(named.param));
                         });

// ---- Restore on the handled signals ----------------------------------------------------------

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, BlockedReaderExitsOneWithPortRestored) {
    Pty pty;
    const termios original = pty.slave_settings();
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        steps.reached();
        std::fprintf(stderr, "get_char returned %d\n", get_char());
    });

    ASSERT_TRUE(steps.await());
    // Confirms the open took effect before the signal, so the restore check below means something.
    ASSERT_EQ(pty.slave_settings().c_cflag, k_raw_cflag_9600);
    // The signal must interrupt the blocked read.
    ASSERT_TRUE(wait_in_syscall(child.pid(), k_read_call));
    child.kill(GetParam());
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    // Empty stderr: get_char never returned, and the exit printed nothing.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_settings(original, pty.slave_settings()));
}

TEST_P(StopSignal, AfterCloseExitsOneWithoutAborting) {
    Pty pty;
    const termios original = pty.slave_settings();
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        // The port is closed and restored before the signal; the handlers must still exit with 1
        // and not end by SIGABRT.
        serial_close();
        steps.reached();
        for (;;) {
            pause();
        }
    });

    ASSERT_TRUE(steps.await());
    child.kill(GetParam());
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_settings(original, pty.slave_settings()));
}

INSTANTIATE_TEST_SUITE_P(Handled, StopSignal, ::testing::Values(SIGHUP, SIGINT, SIGPIPE, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& named) {
                             return std::string(sigabbrev_np(named.param));
                         });

// ---- Fatal exits ---------------------------------------------------------------------------

// A fatal exit's message: the program's name (in a child, this test binary's) before the label.
std::string fatal_message(const std::string& labelled) {
    // glibc's program_invocation_short_name; in a child it is this test binary's name.
    return std::string(program_invocation_short_name) + ": " + labelled;
}

class TempFile {
  public:
    TempFile() {
        // mkstemp replaces the six X's in place and creates the file.
        char name[] = "/tmp/link-test-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "mkstemp");
        }
        // Only the path is needed, to open a plain file that is not a terminal.
        close(fd);
        path_ = name;
    }
    // Removes the file when the test ends.
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(FatalExit, EachFailureIsLabelledAndExitsOne) {
    const TempFile plain;
    const std::string missing = "/nonexistent-link-test-dir/port";
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string message;
    };
    // Each message is the program name, the failing call's label and the system's error text.
    const std::vector<Case> cases = {
        {"open of a missing path", [&] { serial_open(missing.c_str()); },
         fatal_message(missing + ": No such file or directory\n")},
        {"a plain file is no terminal", [&] { serial_open(plain.path().c_str()); },
         fatal_message("tcgetattr: Inappropriate ioctl for device\n")},
        {"xread on a bad descriptor",
         [] {
             char byte = 0;
             // Descriptor -1 makes read fail with EBADF.
             xread(-1, &byte, 1);
         },
         fatal_message("read: Bad file descriptor\n")},
        {"xwrite on a bad descriptor", [] { xwrite(-1, "x", 1); },
         fatal_message("write: Bad file descriptor\n")},
        {"xclose on a bad descriptor", [] { xclose(-1); },
         fatal_message("close: Bad file descriptor\n")},
        {"xaread meets end of file",
         [] {
             int ends[2];
             if (pipe(ends) != 0) {
                 // 99 is a code the test never expects, so a failed pipe shows up.
                 _exit(99);
             }
             xawrite(ends[1], "abc", 3);
             xclose(ends[1]);
             char buffer[8];
             // Asks for 8 bytes where only 3 exist before end of file; xaread treats the short end
             // as fatal.
             xaread(ends[0], buffer, sizeof buffer);
         },
         fatal_message("read: unexpected end of file\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own child because it ends the process; "returned" on stdout would
        // show a case that did not.
        ChildResult result = test::run_in_child([&] {
            c.body();
            std::printf("returned");
        });
        // A child that hung shows as timed out rather than with a wrong exit code.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code(), 1) << result.describe();
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

TEST(GuardedCalls, ZeroCountsMakeNoCall) {
    // Descriptor -1 makes any real call fail, which would end the child with a message.
    ChildResult result = test::run_in_child([] {
        // A null buffer with count 0; any real call on -1 would end the child with a message.
        const int written = xawrite(-1, nullptr, 0);
        const int read = xaread(-1, nullptr, 0);
        std::fprintf(stderr, "%d %d\n", written, read);
    });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // Both return 0 and the child exits normally.
    EXPECT_EQ(result.err, "0 0\n");
}

// Makes every write(2) to fd return 0 without writing, as no real descriptor does: a seccomp
// filter that answers the call with "error" 0. For the one path no device on hand can show.
bool make_writes_to_fd_return_zero(int fd) {
    // Loads the call number; if it is not write, jumps 3 ahead to allow. Otherwise it loads the
    // first argument; a match with fd returns SECCOMP_RET_ERRNO with data 0, any other fd jumps 1
    // ahead to allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO),  // its data bits, the result, are 0
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS is required before an unprivileged process may install a filter; the
    // filter lives only in the child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FatalExit, AWriteThatMovesNothingEndsWithoutRetrying) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ChildResult result = test::run_in_child([&] {
        if (!make_writes_to_fd_return_zero(ends[1])) {
            _exit(99);
        }
        // Each write to the pipe returns 0 moving nothing; xawrite must end with a message rather
        // than loop.
        xawrite(ends[1], "abc", 3);
        std::printf("returned");
    });
    // The child has ended, so once this last write end closes, the read returns 0 at once if no
    // byte arrived.
    close(ends[1]);
    char none = 0;
    const ssize_t got = read(ends[0], &none, 1);
    close(ends[0]);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    // ends_with because the message starts with the program name.
    EXPECT_TRUE(result.err.ends_with("write: device accepted no bytes\n")) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(got, 0) << "a byte reached the pipe";
}

// get_char_timeout waits with select(), which cannot take a descriptor at or above FD_SETSIZE:
// such a port ends the process with the reason instead of overrunning the descriptor set.
TEST(FatalExit, GetCharTimeoutOnAPortAboveTheSelectLimit) {
    if (!test::can_open_above_select_limit()) {
        // Skipped when test::can_open_above_select_limit reports that this machine cannot have
        // such a descriptor.
        GTEST_SKIP() << "this machine allows no descriptor " << test::k_above_select_limit;
    }
    Pty pty;
    pty.write_master("x");
    ChildResult result = test::run_in_child([&] {
        serial_open(pty.slave_path().c_str());
        // Moves the port's descriptor to a number at or above FD_SETSIZE and stores it in portfd.
        portfd = test::move_above_select_limit(portfd);
        if (portfd < 0) {
            _exit(99);
        }
        // "got" on stdout would mean the call returned; only the fatal exit is accepted.
        std::printf("got %d", get_char_timeout(100));
    });
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(result.err.ends_with("select: port descriptor is too large to wait on\n"))
        << result.describe();
    EXPECT_EQ(result.out, "");
}

TEST(FatalExit, GetCharOnAPortWithNoMoreBytesExitsWithReadLabel) {
    struct Case {
        const char* name;
        bool hang_up;  // the far end goes away while get_char waits
        std::vector<std::string> messages;
    };
    const std::string eof = fatal_message("read: unexpected end of file\n");
    const Case cases[] = {
        // The pty reports a hang-up as an error or as end of file, depending on the kernel.
        {"far end hangs up", true, {fatal_message("read: Input/output error\n"), eof}},
        // With VMIN 0 a read that times out reports end of file: the same as a vanished device.
        {"port reads end of file", false, {eof}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Steps steps;
        Child child([&] {
            pty.close_master();  // the child's copy: the test's close below must be the last
            serial_open(pty.slave_path().c_str());
            steps.reached_and_wait();
            std::fprintf(stderr, "get_char returned %d\n", get_char());
        });

        ASSERT_TRUE(steps.await());
        // Hang-up: the child is released into get_char and blocked in read before the last master
        // copy closes.
        if (c.hang_up) {
            steps.release();
            ASSERT_TRUE(wait_in_syscall(child.pid(), k_read_call));
            pty.close_master();
        } else {
            // VMIN 0 with VTIME 1: a read with no data returns 0 after a tenth of a second. Set
            // through the test's own slave descriptor before release, so the child's read sees it.
            termios settings = pty.slave_settings();
            settings.c_cc[VMIN] = 0;
            settings.c_cc[VTIME] = 1;
            ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &settings), 0);
            steps.release();
        }
        ChildResult result = child.wait();
        EXPECT_EQ(result.exit_code(), 1) << result.describe();
        // Any one of the case's messages is accepted, as the kernels differ.
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), result.err), c.messages.end())
            << result.err;
        EXPECT_EQ(result.out, "") << "no byte may be reported from a port that gave none";
    }
}

// ---- Process set-up ------------------------------------------------------------------------

class StandardDescriptors : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(StandardDescriptors, ClosedOnesComeBackOnDevNullAndThePortLandsAbove) {
    const std::vector<int> closed = GetParam();
    Pty pty;
    ChildResult result = test::run_in_child([&] {
        // Reports go to a copy of the captured standard error, out of the way of 0..2.
        const int report = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
        struct stat null_device {};
        // /dev/null's device number, to recognise descriptors that were reopened on it.
        stat("/dev/null", &null_device);
        std::array<struct stat, 3> before{};
        std::array<bool, 3> was_open{};
        // Records which standard descriptors were open before any were closed, and what file each
        // was.
        for (int fd = 0; fd < 3; ++fd) {
            was_open[static_cast<std::size_t>(fd)] =
                fstat(fd, &before[static_cast<std::size_t>(fd)]) == 0;
        }
        for (int fd : closed) {
            close(fd);
        }

        keep_standard_descriptors_open();

        for (int fd = 0; fd < 3; ++fd) {
            const auto index = static_cast<std::size_t>(fd);
            struct stat now {};
            if (fstat(fd, &now) != 0) {
                dprintf(report, "fd %d is closed\n", fd);
                continue;
            }
            // A descriptor counts as reopened if this case closed it, or if it was already closed
            // when the child began.
            const bool reopened =
                std::find(closed.begin(), closed.end(), fd) != closed.end() || !was_open[index];
            if (reopened) {
                // Must be the /dev/null character device, opened for both reading and writing.
                if (!S_ISCHR(now.st_mode) || now.st_rdev != null_device.st_rdev) {
                    dprintf(report, "fd %d is not /dev/null\n", fd);
                }
                if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
                    dprintf(report, "fd %d is not open for reading and writing\n", fd);
                }
            } else if (now.st_dev != before[index].st_dev || now.st_ino != before[index].st_ino) {
                dprintf(report, "fd %d was open and got replaced\n", fd);
            }
        }
        // With 0..2 all open, the next open must get 3 or above.
        const int next = open("/dev/null", O_RDONLY);
        if (next < 3) {
            dprintf(report, "next open() returned %d\n", next);
        }
        close(next);
        serial_open(pty.slave_path().c_str());
        // The port too must land above the standard descriptors.
        if (portfd < 3) {
            dprintf(report, "the port landed on %d\n", portfd);
        }
    });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // Each problem is reported on stderr, so empty stderr means every check held.
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardDescriptors,
                         ::testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{1},
                                           std::vector<int>{0, 2}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& named) {
                             // Names such as Fds012 from the closed descriptors.
                             std::string name = "Fds";
                             for (int fd : named.param) {
                                 name += std::to_string(fd);
                             }
                             return name;
                         });

TEST(StandardOutput, TraceLineIsVisibleWhileTheChildStillWaits) {
    Pty pty;
    Steps steps;
    // The child's standard output is a file, fully buffered until serial_open changes that.
    Child child([&] {
        // Buffered in the child's stdout until serial_open changes the buffering.
        std::printf("before open\n");
        serial_open(pty.slave_path().c_str());
        steps.reached();
        get_char();
        get_char();
    });

    ASSERT_TRUE(steps.await());
    // 'A' is 0x41, traced as "read 41".
    pty.write_master("A");
    // The trace line must reach the output while the child still waits in the second get_char.
    EXPECT_TRUE(wait_for([&] { return child.out_so_far() == "before open\nread 41\n"; }))
        << child.out_so_far();
    EXPECT_TRUE(wait_in_syscall(child.pid(), k_read_call));
    // The child must still be alive, so the output above did not come from its exit flushing
    // stdout.
    EXPECT_FALSE(has_ended(child.pid()));
    pty.write_master("B");
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.out, "before open\nread 41\nread 42\n");
}

// ---- Bytes both ways -----------------------------------------------------------------------

TEST(ByteTransfer, PutCharSendsEveryByteValueUnchanged) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        for (int value = 0; value < 256; ++value) {
            put_char(value);
        }
        // 0x190 sends 0x90, the low 8 bits.
        put_char(0x190);  // only the low 8 bits go out
    });

    // 257 bytes: 256 values and the 0x90.
    const std::string got = pty.read_master(257);
    EXPECT_TRUE(same_bytes(all_byte_values() + "\x90", got));
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // put_char writes no trace.
    EXPECT_EQ(result.out, "");
}

// Every byte value sent to a child that reads them with get_char after serial_open and then
// set_up: its standard error names each byte that came back wrong.
ChildResult get_every_byte_value(const std::function<void()>& set_up) {
    Pty pty;
    // A plain call: ASSERT inside make_master_raw only returns from it, which fits this function
    // returning a result.
    make_master_raw(pty);
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        set_up();
        // After set_up, so whatever set_up installs is in force before any byte is sent.
        steps.reached();
        for (int value = 0; value < 256; ++value) {
            const int got = get_char();
            if (got != value) {
                std::fprintf(stderr, "byte %d came back as %d\n", value, got);
            }
        }
    });
    // The bytes are still sent and the child awaited, so its output is there to inspect.
    if (!steps.await()) {
        ADD_FAILURE() << "the child never opened the port";
    }
    pty.write_master(all_byte_values());
    return child.wait();
}

TEST(ByteTransfer, GetCharReturnsEveryByteValueAndTracesIt) {
    const ChildResult result = get_every_byte_value([] {});
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, trace_of(all_byte_values()));
    // Byte 5 is padded with a space; 0xac shows lowercase digits.
    EXPECT_NE(result.out.find("\nread  5\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nread ac\n"), std::string::npos);
}

TEST(BlockTransfer, LargeBlockArrivesByteExactAndEmptyBlockSendsNothing) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    // 1 MiB, far more than the pty holds, so the writes must wait for the reader.
    const std::string block = pseudo_random_bytes(std::size_t{1} << 20, 1);
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        put_block(block.data(), static_cast<int>(block.size()));
        // A null pointer with count 0 must send nothing: the only byte after the block is '!'.
        put_block(nullptr, 0);
        put_char('!');
    });

    // Read while the child writes: the pty holds far less than the block.
    const std::string got = pty.read_master(block.size() + 1, 60000);
    EXPECT_TRUE(same_bytes(block + "!", got));
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
}

// ---- Words ---------------------------------------------------------------------------------

TEST(WordFormat, LeastSignificantByteFirst) {
    struct Case {
        std::uint32_t value;
        std::array<std::uint8_t, 4> bytes;
    };
    const Case cases[] = {
        {0x00000000, {0x00, 0x00, 0x00, 0x00}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}}, {0x000000FF, {0xFF, 0x00, 0x00, 0x00}},
        {0x80000000, {0x00, 0x00, 0x00, 0x80}}, {0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.value));
        // Both directions: the value to its four bytes and back.
        EXPECT_EQ(link_word_bytes(c.value), c.bytes);
        EXPECT_EQ(link_word_value(c.bytes), c.value);
    }
}

TEST(WordTransfer, PutWordAndGetWordUseTheLinkFormat) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        put_word(0x12345678);
        std::fprintf(stderr, "%08x\n", get_word());
    });

    // put_word sends the least significant byte first.
    EXPECT_EQ(pty.read_master(4), "\x78\x56\x34\x12");
    pty.write_master("\x78\x56\x34\x12");
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "12345678\n");
    // get_word reads through get_char, so each of the four bytes is traced.
    EXPECT_EQ(result.out, "read 78\nread 56\nread 34\nread 12\n");
}

// ---- Interrupted calls ---------------------------------------------------------------------

struct BlockingRead {
    const char* name;
    // Blocks until one byte arrives and returns it, or -1.
    int (*read_one)();
    // The system calls this reader blocks in, for in_syscall.
    const std::vector<long>* calls;
    // The stdout expected; xread writes no trace.
    std::string trace;
};

void PrintTo(const BlockingRead& reader, std::ostream* out) {
    *out << reader.name;
}

class InterruptedRead : public ::testing::TestWithParam<BlockingRead> {};

TEST_P(InterruptedRead, SignalsWhileBlockedLoseNothing) {
    const BlockingRead& reader = GetParam();
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Usr1Counter counter;
    Steps steps;
    Child child([&] {
        Usr1Counter::install();
        serial_open(pty.slave_path().c_str());
        steps.reached();
        std::fprintf(stderr, "%d\n", reader.read_one());
    });

    ASSERT_TRUE(steps.await());
    // Five signals, each landing while the reader is blocked.
    ASSERT_TRUE(counter.interrupt(child, *reader.calls, 5));
    pty.write_master("\x5a");
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // 0x5a is 90: the byte sent after the signals comes back unchanged.
    EXPECT_EQ(result.err, "90\n");
    EXPECT_EQ(result.out, reader.trace);
    // Exactly five: the test sent no more and none were lost.
    EXPECT_EQ(counter.value(), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, InterruptedRead,
    ::testing::Values(BlockingRead{"GetChar", [] { return get_char(); }, &k_read_call, "read 5a\n"},
                      BlockingRead{"GetCharTimeout", [] { return get_char_timeout(2000); },
                                   &k_select_call, "read 5a\n"},
                      BlockingRead{"Xread",
                                   [] {
                                       unsigned char byte = 0;
                                       // xread returns the count read; anything but 1 is reported
                                       // as -1.
                                       return xread(portfd, &byte, 1) == 1 ? int{byte} : -1;
                                   },
                                   &k_read_call, ""}),
    [](const ::testing::TestParamInfo<BlockingRead>& named) {
        return std::string(named.param.name);
    });

TEST(InterruptedWait, SignalsDoNotRestartTheTimeout) {
    Pty pty;
    Usr1Counter counter;
    Steps steps;
    Child child([&] {
        Usr1Counter::install();
        serial_open(pty.slave_path().c_str());
        steps.reached();
        const auto start = Clock::now();
        const int got = get_char_timeout(1000);
        std::fprintf(stderr, "%d %lld\n", got, ms_since(start));
    });

    ASSERT_TRUE(steps.await());
    // Interrupt the wait over and over. A wait that started again after each signal would never
    // end while they keep coming; the limit here is only a guard against that.
    const auto start = Clock::now();
    int sent = 0;
    while (!has_ended(child.pid()) && ms_since(start) < 10000) {
        // Signals only while the child waits in select, so each one interrupts the wait.
        if (in_syscall(child.pid(), k_select_call)) {
            child.kill(SIGUSR1);
            ++sent;
            // Waits until the handler has counted this signal, or the child has ended, before
            // another is sent.
            wait_for([&] { return counter.value() >= sent || has_ended(child.pid()); });
        }
        // Checks every 20 ms, so signals keep arriving throughout the 1000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ended_under_signals = has_ended(child.pid());
    ChildResult result = child.wait();
    EXPECT_TRUE(ended_under_signals) << "the wait did not end while signals kept arriving";
    // At least two deliveries show that the wait really was interrupted.
    EXPECT_GE(counter.value(), 2);
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    int got = 0;
    long long elapsed = 0;
    ASSERT_EQ(std::sscanf(result.err.c_str(), "%d %lld", &got, &elapsed), 2) << result.err;
    EXPECT_EQ(got, -1);
    // At least 950 ms of the 1000 ms limit: signals must neither restart nor shorten the wait.
    EXPECT_GE(elapsed, 950) << "signals cut the wait short";
}

TEST(InterruptedWrite, BlockedBlockWriteSurvivesSignalsAndArrivesComplete) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Usr1Counter counter;
    // 256 KiB, more than the pty holds, so the write blocks until the master is read.
    const std::string block = pseudo_random_bytes(std::size_t{256} * 1024, 2);
    Steps steps;
    Child child([&] {
        Usr1Counter::install();
        serial_open(pty.slave_path().c_str());
        steps.reached();
        put_block(block.data(), static_cast<int>(block.size()));
        std::fprintf(stderr, "done\n");
    });

    ASSERT_TRUE(steps.await());
    // Nobody reads the master yet, so the port's output fills up and the write blocks.
    ASSERT_TRUE(counter.interrupt(child, k_write_call, 5));
    // Reading begins only after the five interruptions; 30 s for the rest.
    const std::string got = pty.read_master(block.size(), 30000);
    EXPECT_TRUE(same_bytes(block, got));
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "done\n");
}

TEST(BlockTransfer, XawriteToASlowReaderArrivesCompleteInOrder) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    const std::string block = pseudo_random_bytes(std::size_t{256} * 1024, 3);
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        steps.reached();
        std::fprintf(stderr, "%d\n", xawrite(portfd, block.data(), static_cast<int>(block.size())));
    });

    ASSERT_TRUE(steps.await());
    std::string got;
    while (got.size() < block.size()) {
        // At most 4096 bytes per read, with a 1 ms pause between, so the writer keeps meeting a
        // full pty.
        std::string chunk = pty.read_master(std::min<std::size_t>(4096, block.size() - got.size()));
        // Nothing came within read_master's time limit; the comparison below then reports the
        // shortfall.
        if (chunk.empty()) {
            break;
        }
        got += chunk;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(same_bytes(block, got));
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // xawrite returns the full count it wrote.
    EXPECT_EQ(result.err, std::to_string(block.size()) + "\n");
}

// ---- Time limits ---------------------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    int limit_ms;
    // Written before the child is released, and checked readable, so it is there when the call
    // begins.
    int waiting_byte;  // already on the port when the call starts, or -1
    int late_byte;     // sent 300 ms after the call starts, or -1
    int expected;
    // The least elapsed time accepted.
    long long at_least_ms;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) {
    *out << c.name;
}

class GetCharTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(GetCharTimeout, ReturnsTheByteOrMinusOne) {
    const TimeoutCase& c = GetParam();
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        steps.reached_and_wait();
        const auto start = Clock::now();
        const int got = get_char_timeout(c.limit_ms);
        std::fprintf(stderr, "%d %lld\n", got, ms_since(start));
    });

    ASSERT_TRUE(steps.await());
    if (c.waiting_byte >= 0) {
        // Written before release, so the child's call finds it already waiting.
        pty.write_master(std::string(1, static_cast<char>(c.waiting_byte)));
        ASSERT_TRUE(slave_readable(pty));
    }
    steps.release();
    if (c.late_byte >= 0) {
        // The child's clock starts after release, so at_least_ms for the late byte allows slack
        // below 300.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pty.write_master(std::string(1, static_cast<char>(c.late_byte)));
    }
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    int got = 0;
    long long elapsed = 0;
    ASSERT_EQ(std::sscanf(result.err.c_str(), "%d %lld", &got, &elapsed), 2) << result.err;
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(elapsed, c.at_least_ms);
    // A trace line only when a byte was read.
    EXPECT_EQ(result.out,
              c.expected < 0 ? "" : trace_of(std::string(1, static_cast<char>(c.expected))));
}

// ByteFFIsNotMinusOne: byte 0xFF comes back as 255, not as the -1 that means no byte. A limit of
// 0, -1 or INT_MIN polls once without waiting and gives a waiting byte or -1. NothingIn50ms
// accepts 45 ms of elapsed time for a 50 ms limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetCharTimeout,
    ::testing::Values(TimeoutCase{"NothingIn50ms", 50, -1, -1, -1, 45},
                      TimeoutCase{"ByteFFIsNotMinusOne", 1000, 0xFF, -1, 0xFF, 0},
                      TimeoutCase{"ZeroPollsNothing", 0, -1, -1, -1, 0},
                      TimeoutCase{"ZeroPollsWaitingByte", 0, 0x41, -1, 0x41, 0},
                      TimeoutCase{"NegativePollsNothing", -1, -1, -1, -1, 0},
                      TimeoutCase{"MostNegativePollsWaitingByte", INT_MIN, 0x00, -1, 0x00, 0},
                      TimeoutCase{"FullLimitPasses", 1500, -1, -1, -1, 1400},
                      TimeoutCase{"LateByteWithinLimit", 1500, -1, 0x42, 0x42, 250}),
    [](const ::testing::TestParamInfo<TimeoutCase>& named) {
        return std::string(named.param.name);
    });

// ---- Replies with a deadline ---------------------------------------------------------------

TEST(ReplyTimeLimit, LineTimeOfTheBytesSentPlusTheMargin) {
    using namespace std::chrono_literals;
    using std::chrono::nanoseconds;
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::uint32_t bits_per_second;
        nanoseconds margin;
        nanoseconds expected;
    };
    // Worked, with 10 bits per byte: 4105 bytes are 41050 bits, 41050 / 115200 s = 356336805.5 ns,
    // truncated to 356336805. 1 byte at 9600 is 1041666.67 ns, giving 1041666. 11520 bytes at
    // 115200 take exactly 1 s, plus 500 ms is 1.5 s. 2^32 bytes are 42949672960 bits, at 50 bps
    // 858993459.2 s, and at 4000000 bps 10737.41824 s plus 1 s. A speed of 0 leaves the margin
    // alone.
    const std::vector<Case> cases{
        {"nothing sent: the margin alone", 0, 115200, 2s, 2s},
        // 41050 bits: a full chunk with its 9 bytes of header.
        {"a chunk at 115200", 4105, 115200, 0s, 356336805ns},
        {"a chunk at 115200 plus 2 s", 4105, 115200, 2s, 2356336805ns},
        {"a fraction of a nanosecond is dropped", 1, 9600, 0s, 1041666ns},
        {"whole seconds come out exact", 11520, 115200, 500ms, 1500ms},
        // bits times 10^9 would not fit in 64 bits for these.
        {"4 GiB at 50 bps", std::uint64_t{1} << 32, 50, 0s, 858993459200000000ns},
        {"4 GiB at 4000000 bps", std::uint64_t{1} << 32, 4000000, 1s, 10738418240000ns},
        {"no speed: no line time", 4105, 0, 2s, 2s},
        {"no speed and no margin", 4105, 0, 0s, 0s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply_time_limit(c.bytes, c.bits_per_second, c.margin).count(),
                  c.expected.count())
            << c.name;
    }
}

// The readings that fake_monotonic gives, one per call, the last one again from then on: the test
// decides when the deadline has passed, and nothing waits for the real clock to get there.
std::vector<std::chrono::nanoseconds> fake_readings;
// How many readings fake_monotonic has handed out.
std::size_t fake_reads = 0;

int fake_monotonic(clockid_t, timespec* now) {
    const std::chrono::nanoseconds reading =
        fake_readings[std::min(fake_reads, fake_readings.size() - 1)];
    ++fake_reads;
    // Splits the nanoseconds into whole seconds and the remainder.
    now->tv_sec = static_cast<time_t>(reading.count() / 1000000000);
    now->tv_nsec = static_cast<long>(reading.count() % 1000000000);
    return 0;
}

TEST(WaitReadableFor, AnswersByTheInjectedClock) {
    using namespace std::chrono_literals;
    using std::chrono::nanoseconds;
    enum class Pipe { empty, byte_waiting, writer_gone };
    struct Case {
        const char* name;
        Pipe pipe;
        nanoseconds limit;
        std::vector<nanoseconds> readings;
        bool expected;
        std::size_t least_reads;  // the readings it must have taken before giving up
    };
    // An arbitrary clock value all readings count from.
    const nanoseconds start = 1000s;
    const std::vector<Case> cases{
        // On the real clock this would take an hour, far past the child's time limit.
        {"empty, the clock jumps past an hour", Pipe::empty, 1h, {start, start + 1h}, false, 2},
        // Each short wait ends on its own time limit; only the clock says when to give up.
        {"empty, the clock creeps past the deadline",
         Pipe::empty,
         3ms,
         {start, start + 1ms, start + 2ms, start + 3ms + 1ns},
         false,
         4},
        {"empty, no time at all", Pipe::empty, 0s, {start}, false, 1},
        {"a byte waits", Pipe::byte_waiting, 1h, {start}, true, 1},
        {"a byte waits, no time at all", Pipe::byte_waiting, 0s, {start}, true, 1},
        {"a byte waits, the clock is already past",
         Pipe::byte_waiting,
         1ms,
         {start, start + 1s},
         true,
         1},
        // The read that follows sees the end of file and reports it.
        {"the writer has gone", Pipe::writer_gone, 1h, {start}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a fresh child, whose copies of fake_readings and fake_reads start as
        // the test process left them, with fake_reads at 0.
        ChildResult result = test::run_in_child([&] {
            int ends[2];
            if (pipe(ends) != 0) {
                _exit(99);
            }
            if (c.pipe == Pipe::byte_waiting) {
                xawrite(ends[1], "x", 1);
            }
            if (c.pipe == Pipe::writer_gone) {
                xclose(ends[1]);
            }
            fake_readings = c.readings;
            // Waits for the pipe's read end to be readable within c.limit, by the fake clock.
            const bool readable = wait_readable_for(ends[0], c.limit, fake_monotonic);
            std::fprintf(stderr, "%d %zu\n", static_cast<int>(readable), fake_reads);
        });
        ASSERT_EQ(result.exit_code(), 0) << result.describe();
        int readable = -1;
        std::size_t reads = 0;
        ASSERT_EQ(std::sscanf(result.err.c_str(), "%d %zu", &readable, &reads), 2) << result.err;
        EXPECT_EQ(readable, c.expected ? 1 : 0);
        // At least, since the function may take more readings than these.
        EXPECT_GE(reads, c.least_reads);
    }
}

TEST(WaitReadableFor, TakesDescriptorsAboveTheSelectLimit) {
    if (!test::can_open_above_select_limit()) {
        GTEST_SKIP() << "this machine allows no descriptor " << test::k_above_select_limit;
    }
    ChildResult result = test::run_in_child([&] {
        int ends[2];
        if (pipe(ends) != 0) {
            _exit(99);
        }
        const int high_fd = test::move_above_select_limit(ends[0]);
        if (high_fd < 0) {
            _exit(99);
        }
        // The fake clock jumps from 1000 s to 2000 s, past the 1 s limit, so the empty pipe gives
        // false without a real wait.
        fake_readings = {std::chrono::seconds(1000), std::chrono::seconds(2000)};
        const bool before = wait_readable_for(high_fd, std::chrono::seconds(1), fake_monotonic);
        xawrite(ends[1], "x", 1);
        // With a byte written, the real clock's wait sees it readable; "0 1" is expected.
        const bool after = wait_readable_for(high_fd, std::chrono::seconds(1));
        std::fprintf(stderr, "%d %d\n", static_cast<int>(before), static_cast<int>(after));
    });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "0 1\n");
}

class ReplyWatchTrace : public ::testing::TestWithParam<std::tuple<const char*, ReplyWatch>> {};

TEST_P(ReplyWatchTrace, EveryByteComesBackTracedOnlyIfAskedFor) {
    // The tuple's first element only names the instance.
    const ReplyWatch watch = std::get<1>(GetParam());
    const ChildResult result = get_every_byte_value([&] { set_reply_watch(watch); });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    // A watch with trace left unset traces, as the third case and
    // AnEmptyWatchPutsThePlainContractBack expect.
    EXPECT_EQ(result.out, watch.trace ? trace_of(all_byte_values()) : "");
}

// The deadlines here are a minute beyond the line time: only a fault reaches them.
INSTANTIATE_TEST_SUITE_P(
    Watches, ReplyWatchTrace,
    ::testing::Values(
        std::make_tuple("QuietNoDeadline", ReplyWatch{.trace = false}),
        std::make_tuple("QuietWithDeadline", ReplyWatch{.trace = false,
                                                        .bits_per_second = 115200,
                                                        .margin = std::chrono::minutes(1)}),
        std::make_tuple("TracedWithDeadline",
                        ReplyWatch{.bits_per_second = 115200, .margin = std::chrono::minutes(1)})),
    [](const auto& named) { return std::string(std::get<0>(named.param)); });

// Exit code 3 tells the hook's exit apart from the link's own fatal exit with 1.
void report_wait_and_exit(std::chrono::nanoseconds waited) {
    std::fprintf(stderr, "waited %lld ns\n", static_cast<long long>(waited.count()));
    std::exit(3);
}

// Returns, so the link then ends the process itself with exit 1 and its message.
void report_wait(std::chrono::nanoseconds waited) {
    std::fprintf(stderr, "waited %lld ns\n", static_cast<long long>(waited.count()));
}

// Short enough that a missing reply ends the child quickly.
constexpr std::chrono::milliseconds k_short_margin{20};

TEST(ReplyWatchDeadline, ALateReplyEndsTheProcess) {
    struct Case {
        const char* name;
        std::size_t block;  // bytes sent with put_block before the wait
        bool command;       // a read command, put_char and put_word, before the wait
        void (*on_timeout)(std::chrono::nanoseconds);
        int exit_code;
        std::string err;
    };
    // Worked, at 10 bits per byte: a command is 5 bytes, 50 bits, 434027 ns at 115200, plus 20 ms
    // gives 20434027 ns. 4096 bytes take 355555555 ns, plus 20 ms gives 375555555. 4105 bytes take
    // 356336805 ns, plus 20 ms gives 376336805.
    const std::vector<Case> cases{
        {"the hook reports and exits", 0, true, report_wait_and_exit, 3, "waited 20434027 ns\n"},
        {"a hook that returns", 0, true, report_wait, 1,
         "waited 20434027 ns\n" + fatal_message("read: no reply in time\n")},
        {"no hook", 0, true, nullptr, 1, fatal_message("read: no reply in time\n")},
        {"nothing sent: the margin alone", 0, false, report_wait_and_exit, 3,
         "waited 20000000 ns\n"},
        {"a block counts its bytes", 4096, false, report_wait_and_exit, 3, "waited 375555555 ns\n"},
        {"a command and a block add up", 4100, true, report_wait_and_exit, 3,
         "waited 376336805 ns\n"},
    };
    const std::string block = pseudo_random_bytes(4100, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
        Child child([&] {
            serial_open(pty.slave_path().c_str());
            set_reply_watch(ReplyWatch{
                .bits_per_second = 115200, .margin = k_short_margin, .on_timeout = c.on_timeout});
            if (c.command) {
                put_char(0x67);
                put_word(0x00008000);
            }
            // A count of 0 sends nothing in the cases without a block.
            put_block(block.data(), static_cast<int>(c.block));
            std::printf("%d\n", get_char());
        });
        // Everything sent is read, so no write blocks; no reply ever comes, so the deadline
        // passes.
        const std::size_t sent = c.block + (c.command ? 5 : 0);
        EXPECT_EQ(pty.read_master(sent).size(), sent);
        ChildResult result = child.wait();
        EXPECT_EQ(result.exit_code(), c.exit_code) << result.describe();
        EXPECT_EQ(result.err, c.err);
        // get_char never returned, so nothing is traced.
        EXPECT_EQ(result.out, "");
    }
}

TEST(ReplyWatchDeadline, CountsOnlyTheBytesSentSinceTheLastReply) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    const std::string block = pseudo_random_bytes(4100, 5);
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        set_reply_watch(ReplyWatch{.bits_per_second = 115200,
                                   .margin = std::chrono::minutes(1),
                                   .on_timeout = report_wait_and_exit});
        // Under the minute-long margin, the block and the reply to it cannot reach a deadline.
        put_block(block.data(), static_cast<int>(block.size()));
        get_char();
        put_char(0x67);
        put_word(0x00008000);
        // Only now the short margin: the watch itself must not start the count again.
        set_reply_watch(ReplyWatch{.bits_per_second = 115200,
                                   .margin = k_short_margin,
                                   .on_timeout = report_wait_and_exit});
        get_char();
    });

    ASSERT_EQ(pty.read_master(block.size()).size(), block.size());
    // The reply 'A' ends the count for the block's 4100 bytes.
    pty.write_master("A");
    EXPECT_EQ(pty.read_master(5).size(), 5u);
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 3) << result.describe();
    // The line time of the command's 5 bytes, not of 4105.
    EXPECT_EQ(result.err, "waited 20434027 ns\n");
    EXPECT_EQ(result.out, "read 41\n");
}

TEST(ReplyWatchDeadline, AnEmptyWatchPutsThePlainContractBack) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(make_master_raw(pty));
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        set_reply_watch(ReplyWatch{.trace = false,
                                   .bits_per_second = 115200,
                                   .margin = std::chrono::milliseconds(1),
                                   .on_timeout = report_wait_and_exit});
        // An empty watch: the 1 ms deadline set just above must no longer apply.
        set_reply_watch(ReplyWatch{});
        steps.reached();
        get_char();
    });

    ASSERT_TRUE(steps.await());
    // A plain blocking read, not a wait with a deadline; had the 1 ms deadline stayed, the child
    // would be gone by now.
    ASSERT_TRUE(wait_in_syscall(child.pid(), k_read_call));
    // 50 ms is far past the 1 ms deadline, so a deadline still in force would already have ended
    // the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.write_master("A");
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "read 41\n");
}

// ---- Exclusive open and discarded input ----------------------------------------------------

// Another program's hold on the port: its own open file with an exclusive flock.
class PortLock {
  public:
    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal; a lock
    // already held makes LOCK_NB fail at once and the constructor throws.
    explicit PortLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            throw std::system_error(errno, std::generic_category(), "lock " + path);
        }
    }
    ~PortLock() { close(fd_); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Drops the lock but keeps the file open, so only the lock differs from a held port.
    void release() const { flock(fd_, LOCK_UN); }

  private:
    int fd_;
};

// Whether some other open file holds a lock on path: this one cannot take it.
bool locked_by_another(const std::string& path) {
    // flock locks belong to open files, so this fresh open conflicts with any other holder, even
    // in this process. A failed open or any other error gives false; only EWOULDBLOCK means held.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

TEST(ExclusiveOpen, APortHeldByAnotherIsLeftExactlyAsItWas) {
    Pty pty;
    // Input waiting on the port, as in InputWaitingBeforeOpenIsDiscarded: an open that went on
    // would discard it.
    pty.write_master("noise\n");
    ASSERT_NE(pty.read_master(7).find("noise"), std::string::npos);
    ASSERT_TRUE(slave_readable(pty, 0));
    const termios original = pty.slave_settings();
    const PortLock holder(pty.slave_path());

    ChildResult result = test::run_in_child([&] {
        // Expected to refuse: returns false and leaves portfd at -1.
        const bool opened = serial_open_exclusive(pty.slave_path().c_str());
        std::fprintf(stderr, "%d %d\n", static_cast<int>(opened), portfd);
        // With no handler installed, the signal's default action ends the child.
        raise(SIGTERM);
    });
    // Death by SIGTERM shows the refused open installed no stop-signal handlers.
    EXPECT_EQ(result.signal(), SIGTERM) << result.describe();
    EXPECT_EQ(result.err, "0 -1\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(same_settings(original, pty.slave_settings()));
    // The waiting input is still there, so the refused open did not discard it.
    EXPECT_TRUE(slave_readable(pty, 0)) << "the waiting input was discarded";
    // A 100 ms look at the master: nothing may have been sent.
    EXPECT_EQ(pty.read_master(1, 100), "") << "something was sent";
}

TEST(ExclusiveOpen, AReleasedPortIsTakenAndHeldUntilClosed) {
    Pty pty;
    const termios original = pty.slave_settings();
    const PortLock holder(pty.slave_path());
    holder.release();
    Steps steps;
    Child child([&] {
        std::fprintf(stderr, "%d\n",
                     static_cast<int>(serial_open_exclusive(pty.slave_path().c_str())));
        steps.reached_and_wait();
        serial_close();
        steps.reached_and_wait();
    });

    ASSERT_TRUE(steps.await());
    EXPECT_EQ(pty.slave_settings().c_cflag, k_raw_cflag_9600);
    // While the child holds the port, the test's own open cannot take the lock.
    EXPECT_TRUE(locked_by_another(pty.slave_path()));
    steps.release();
    ASSERT_TRUE(steps.await());
    // After serial_close the lock is free again.
    EXPECT_FALSE(locked_by_another(pty.slave_path())) << "the lock outlived the port";
    EXPECT_TRUE(same_settings(original, pty.slave_settings()));
    steps.release();
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "1\n");
}

TEST(ExclusiveOpen, APlainOpenIsNotKeptOutByALock) {
    Pty pty;
    const PortLock holder(pty.slave_path());
    Steps steps;
    Child child([&] {
        // serial_open takes no lock, so the held flock does not stop it.
        serial_open(pty.slave_path().c_str());
        steps.reached_and_wait();
    });

    ASSERT_TRUE(steps.await());
    EXPECT_EQ(pty.slave_settings().c_cflag, k_raw_cflag_9600);
    steps.release();
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
}

TEST(DiscardInput, BytesWaitingAreGoneAndLaterOnesCome) {
    Pty pty;
    Steps steps;
    Child child([&] {
        serial_open(pty.slave_path().c_str());
        steps.reached_and_wait();
        // Drops "abc", which the test confirmed was waiting before release.
        serial_discard_input();
        // A limit of 0 polls without waiting: -1 shows nothing survived the discard, and it traces
        // nothing.
        const int after_discard = get_char_timeout(0);
        steps.reached();
        std::fprintf(stderr, "%d %d\n", after_discard, get_char());
    });

    ASSERT_TRUE(steps.await());
    pty.write_master("abc");
    ASSERT_TRUE(slave_readable(pty));
    steps.release();
    ASSERT_TRUE(steps.await());
    pty.write_master("z");
    ChildResult result = child.wait();
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
    // 'z' is 122, read by the blocking get_char after the second point; only it is traced, as
    // "read 7a".
    EXPECT_EQ(result.err, "-1 122\n");
    EXPECT_EQ(result.out, "read 7a\n");
}

}  // namespace
