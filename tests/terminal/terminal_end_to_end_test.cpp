// SPDX-License-Identifier: MIT
// 51-terminal with a test pty as its serial port and another as its console. The terminal loop's
// tests run the program's entry in a child of the test (no namespace needed); the program's start
// and its failure on a port that is no terminal run the real 51-terminal in its private mount
// namespace (see tests/support/terminal_process.hpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/descriptors.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "tests/terminal/terminal_fixture.hpp"

namespace {

using test::ChildResult;
using test::eventually;
using test::TerminalOptions;
using test::TerminalProcess;

// The banner exactly as the program writes it to standard output; captured or piped output must
// begin with these bytes, and every expected output below is built on it.
constexpr std::string_view k_banner = "Pretending to be a terminal - interrupt to exit.\n";
// The banner as it reaches the console master: the console's ONLCR is left on.
constexpr std::string_view k_console_banner =
    "Pretending to be a terminal - interrupt to exit.\r\n";

// Renders bytes as two lowercase hex digits and a space each, so control bytes and bytes with the
// top bit set read plainly in a failure message; "\xac" becomes "ac ".
std::string hex(std::string_view bytes) {
    std::string shown;
    // Two hex digits, the space and the terminating null.
    char one[4];
    for (char byte : bytes) {
        // Converting through unsigned char first keeps a byte such as 0xac, negative as a plain
        // char, from printing as "ffffffac".
        std::snprintf(one, sizeof one, "%02x ",
                      static_cast<unsigned>(static_cast<unsigned char>(byte)));
        shown += one;
    }
    // An empty input shows as "(nothing)", so a side that got no bytes is visible in a message,
    // and hex("") on both sides of a comparison still matches.
    return shown.empty() ? "(nothing)" : shown;
}

// The console mode the program must switch to: the settings found, with ISIG as the only local
// flag and reads that wait for one byte.
termios terminal_mode_of(const termios& found) {
    // Starts from the found settings, so speeds, input, output and control flags and the other
    // control characters are expected unchanged; only the local flags and the read timing differ.
    termios mode = found;
    // ISIG alone turns off canonical input and echo but keeps the interrupt and quit keys raising
    // signals, which the InterruptKey and quit key tests rely on.
    mode.c_lflag = ISIG;
    // The fixture gives the console unusual VMIN and VTIME first, so this switch to one byte with
    // no timeout is always a visible change.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Share of one CPU that the program used over about interval_ms of wall time.
double cpu_share(const TerminalProcess& program, int interval_ms) {
    using clock = std::chrono::steady_clock;
    // The counts are divided by _SC_CLK_TCK below, so they are taken as clock ticks; at 100 ticks
    // per second, 25 ticks over 0.5 s of wall time give a share of 0.5.
    const long ticks_before = program.cpu_ticks();
    const auto start = clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    const long ticks = program.cpu_ticks() - ticks_before;
    // The measured wall time is used rather than interval_ms, since the sleep can run longer than
    // asked.
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

// Bytes waiting unread on tty; -1 when the ioctl fails, which never equals a count a test waits
// for.
int queued_input(int tty) {
    int count = -1;
    return ioctl(tty, TIOCINQ, &count) == 0 ? count : -1;
}

// Adds the waits and the check for a handled stop to the shared fixture; each test starts the
// program, waits for it to serve, drives it and stops it.
class TerminalEndToEnd : public terminal_test::TerminalFixture {
  protected:
    // Waits for the banner (on the console or in captured output) and, with the console as
    // standard input, for the console's switch; the program is in its loop soon after.
    void await_serving() {
        // The console's ONLCR turns the banner's "\n" into "\r\n" on the console master, hence the
        // console form of the banner.
        if (options_.stdout_fd == TerminalOptions::console) {
            ASSERT_TRUE(program_->wait_console(k_console_banner))
                << "console: " << hex(program_->console_output());
        } else if (options_.stdout_fd == TerminalOptions::capture) {
            // The output may already hold more than the banner, so only its length is awaited and
            // then the prefix compared.
            ASSERT_TRUE(eventually([&] { return program_->output().size() >= k_banner.size(); }))
                << "output: [" << program_->output() << "]";
            ASSERT_EQ(program_->output().substr(0, k_banner.size()), k_banner);
        }
        // The banner comes before the console is switched, so with the console as input the test
        // also waits for the switch before typing.
        if (options_.stdin_fd == TerminalOptions::console) {
            ASSERT_NO_FATAL_FAILURE(await_console_switched());
        }
    }

    // Waits until the captured output is exactly expected.
    void await_output(const std::string& expected, int timeout_ms = 5000) {
        // The wait's result is not asserted: on a timeout the comparison below reports what
        // arrived, and output longer than expected fails it too.
        eventually([&] { return program_->output().size() >= expected.size(); }, timeout_ms);
        ASSERT_EQ(program_->output(), expected);
    }

    // The way out of every handled stop: status 1, both ends as they were before the start.
    void expect_stopped_and_restored(const ChildResult& result) {
        // Status 1 with both ends restored is what every handled stop here must give: interrupt
        // key, SIGHUP, SIGTERM, a broken pipe or a failed write.
        EXPECT_TRUE(result.exited()) << result.describe();
        EXPECT_EQ(result.exit_code(), 1) << result.describe();
        EXPECT_EQ(test::settings_difference(port_before_, port_.slave_settings()), "")
            << "the port's settings were not put back";
        EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
            << "the console's settings were not put back";
    }
};

TEST_F(TerminalEndToEnd, BannerComesFirstThenConsoleAndPortAreSwitched) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(program_->wait_console(k_console_banner));
    EXPECT_EQ(program_->console_output().substr(0, k_console_banner.size()), k_console_banner)
        << "something came before the banner";

    const termios mode = terminal_mode_of(console_before_);
    // A timeout is not asserted here; the EXPECT below reports the remaining difference.
    eventually([&] { return test::settings_difference(mode, console_.slave_settings()).empty(); });
    EXPECT_EQ(test::settings_difference(mode, console_.slave_settings()), "");

    termios port = port_.slave_settings();
    EXPECT_EQ(cfgetispeed(&port), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&port), static_cast<speed_t>(B115200));
    // IGNPAR is the only input flag: no CR or NL translation, no flow control.
    EXPECT_EQ(port.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(port.c_oflag, 0u);
    EXPECT_EQ(port.c_lflag, 0u);
    // Only the size, parity, stop-bit, receiver and modem-line bits are checked; the rest of
    // c_cflag, such as the speed bits, is checked through cfgetispeed and cfgetospeed.
    EXPECT_EQ(port.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));

    // SIGTERM is one of the handled stops.
    program_->kill(SIGTERM);
    expect_stopped_and_restored(program_->wait());
}

TEST_F(TerminalEndToEnd, BannerIsWrittenBeforeTheConsoleIsTouched) {
    // Standard output is a pipe that is already full, so the banner's write holds the program.
    int pipe_ends[2];
    // O_CLOEXEC keeps the ends out of any other child the test starts; the program gets its writer
    // through the options.
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const int reader = pipe_ends[0];
    int writer = pipe_ends[1];
    // A small pipe needs few writes to fill.
    fcntl(writer, F_SETPIPE_SZ, 4096);
    // Non-blocking while filling, so the loop ends at EAGAIN instead of blocking the test.
    ASSERT_EQ(fcntl(writer, F_SETFL, O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string filler(4096, '.');
    for (ssize_t put; (put = write(writer, filler.data(), filler.size())) > 0;) {
        filled += static_cast<std::size_t>(put);
    }
    // Back to blocking, so the program's banner write waits in the kernel rather than failing.
    ASSERT_EQ(fcntl(writer, F_SETFL, 0), 0);

    TerminalOptions options;
    options.stdout_fd = writer;
    options.stderr_fd = TerminalOptions::capture;
    ASSERT_NO_FATAL_FAILURE(start(options));
    // The child holds its own copy; closing the test's copy lets the reader see end of file once
    // the program is gone.
    close(writer);

    // The program must be stopped in the write system call with descriptor 1 as its first
    // argument, the form test::current_syscall is compared in.
    const std::string blocked_on_stdout = std::to_string(SYS_write) + " 0x1";
    ASSERT_TRUE(eventually([&] {
        return test::current_syscall(program_->pid()) == blocked_on_stdout;
    })) << "never blocked writing to standard output: "
        << test::current_syscall(program_->pid()) << "; stderr: " << program_->error_output();
    // While the banner write is held, the console must still have its original settings.
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
        << "the console was switched before the banner was written";

    std::string got;
    // Reading drains the filler first, which frees room so the held banner write completes; the
    // loop stops once filler and banner have both arrived.
    eventually([&] {
        char buffer[8192];
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.size() >= filled + k_banner.size();
    });
    close(reader);
    ASSERT_EQ(got.size(), filled + k_banner.size());
    EXPECT_EQ(got.substr(filled), k_banner);

    // Only after the banner got through does the console switch follow.
    const termios mode = terminal_mode_of(console_before_);
    EXPECT_TRUE(eventually([&] {
        return test::settings_difference(mode, console_.slave_settings()).empty();
    })) << test::settings_difference(mode, console_.slave_settings());
    program_->kill(SIGTERM);
    expect_stopped_and_restored(program_->wait());
}

TEST_F(TerminalEndToEnd, TypedKeysReachThePortUnchangedAtOnceWithoutEcho) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(await_serving());

    struct Case {
        const char* what;
        std::string typed;
        std::string at_port;
    };
    // Enter arrives as "\r", and the console's ICRNL, left on by terminal_mode_of, turns it into
    // "\n" before the program reads it; the erase, kill and end-of-file keys lose their meaning
    // with ICANON off.
    const std::vector<Case> cases = {
        {"one key, no newline after it", "a", "a"},
        {"a word", "hello", "hello"},
        {"Enter, through the console's own ICRNL", "\r", "\n"},
        {"the erase key is no editing key now", "\x7f", "\x7f"},
        {"the kill key is no editing key now", "\x15", "\x15"},
        {"the end-of-file key is just a byte", "\x04", "\x04"},
        {"bytes with the top bit set", "\xac\xff", "\xac\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        program_->type(c.typed);
        // Exactly the expected count is read, so a later case's bytes are never taken for this
        // one's.
        EXPECT_EQ(hex(port_.read_master(c.at_port.size())), hex(c.at_port));
    }
    // After all cases, 200 ms of silence on each side proves nothing extra was sent or echoed.
    EXPECT_EQ(hex(port_.drain_master(200)), hex("")) << "more reached the port than was typed";
    EXPECT_EQ(hex(program_->drain_console(200)), hex("")) << "typed keys were echoed";

    program_->kill(SIGTERM);
    expect_stopped_and_restored(program_->wait());
}

TEST_F(TerminalEndToEnd, EachPortByteIsShownAndOnlyTheCallIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());

    struct Case {
        unsigned char byte;
        const char* line;
        std::string answer;
    };
    // Only 0xac is answered, with 0x90; every byte is shown as "read" and its hex value without
    // leading zeros.
    const std::vector<Case> cases = {
        {0x00, "read 0\n", ""},      {0x05, "read 5\n", ""},  {0x7f, "read 7f\n", ""},
        {0xac, "read ac\n", "\x90"}, {0xff, "read ff\n", ""},
    };
    std::string expected(k_banner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        port_.write_master(std::string(1, static_cast<char>(c.byte)));
        expected += c.line;
        ASSERT_NO_FATAL_FAILURE(await_output(expected));
        // A key typed now reaches the port after any answer to that byte.
        program_->type("k");
        // Reading one byte more than the answer takes the typed "k" as a marker: for 0xac the port
        // gets "\x90k", for any other byte just "k", so an unexpected answer shows up before the
        // marker.
        EXPECT_EQ(hex(port_.read_master(c.answer.size() + 1)), hex(c.answer + "k"));
    }
    program_->kill(SIGTERM);
    ChildResult result = program_->wait();
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    expect_stopped_and_restored(result);
}

TEST_F(TerminalEndToEnd, AllByteValuesAreShownInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());

    std::string all;
    std::string expected(k_banner);
    char line[16];
    for (unsigned value = 0; value < 256; ++value) {
        all += static_cast<char>(value);
        std::snprintf(line, sizeof line, "read %x\n", value);
        expected += line;
    }
    port_.write_master(all);
    ASSERT_NO_FATAL_FAILURE(await_output(expected, 10000));
    // Among all 256 values only the single 0xac is answered, once.
    EXPECT_EQ(hex(port_.read_master(1)), hex("\x90"));
    program_->type("k");
    // The next byte at the port is the typed key, so no second answer was queued.
    EXPECT_EQ(hex(port_.read_master(1)), hex("k")) << "more than the one answer to 0xac";

    program_->kill(SIGTERM);
    expect_stopped_and_restored(program_->wait());
}

TEST_F(TerminalEndToEnd, PortIsServedFirstOneBytePerSidePerPass) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());

    // Both sides have two bytes waiting when the program next looks.
    program_->kill(SIGSTOP);
    // State 'T' means the stop has taken effect, so nothing is read before both sides are loaded.
    ASSERT_TRUE(eventually([&] { return test::process_state(program_->pid()) == 'T'; }));
    port_.write_master("\xac\xac");
    program_->type("xy");
    // The bytes are counted on the slave sides, where the program reads them; two on each means
    // both are waiting before it resumes.
    ASSERT_TRUE(eventually([&] {
        return queued_input(port_.slave()) == 2 && queued_input(console_.slave()) == 2;
    })) << "port: "
        << queued_input(port_.slave()) << ", console: " << queued_input(console_.slave());
    // On resuming, the program finds two bytes on each side at once.
    program_->kill(SIGCONT);

    // Port first, then console, one byte each per pass: each call's answer precedes the key
    // read in the same pass. Draining either side first gives "90 90 x y" or "x 90 y 90".
    EXPECT_EQ(hex(port_.read_master(4)), hex("\x90x\x90y"));
    // Both port bytes were shown, in order, after the banner.
    ASSERT_NO_FATAL_FAILURE(await_output(std::string(k_banner) + "read ac\nread ac\n"));

    program_->kill(SIGTERM);
    expect_stopped_and_restored(program_->wait());
}

// One way to stop the program: keys typed, a signal sent, or both.
struct StopCase {
    const char* name;
    std::string keys;  // typed on the console, when not empty
    int signo;         // sent with kill, when not 0
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

// The end-to-end fixture, run once for each StopCase.
class TerminalStop : public TerminalEndToEnd, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TerminalStop, RestoresPortAndConsoleAndExits1) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());
    // One byte shown first proves the program is in its loop before it is stopped.
    port_.write_master("A");
    ASSERT_NO_FATAL_FAILURE(await_output(std::string(k_banner) + "read 41\n"));

    if (!GetParam().keys.empty()) {
        program_->type(GetParam().keys);
    }
    if (GetParam().signo != 0) {
        program_->kill(GetParam().signo);
    }
    ChildResult result = program_->wait();
    expect_stopped_and_restored(result);
    EXPECT_EQ(result.err, "");
    // A stop key must end the program, never reach the port.
    EXPECT_EQ(hex(port_.drain_master(100)), hex("")) << "a stop key was forwarded to the port";
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalStop,
                         ::testing::Values(StopCase{"InterruptKey", "\x03", 0},
                                           StopCase{"Hangup", "", SIGHUP},
                                           StopCase{"Terminate", "", SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The quit key is left to its default action: the process dumps out abnormally, and neither the
// port nor the console is put back (the README tells users about `stty sane`).
TEST_F(TerminalEndToEnd, QuitKeyEndsAbnormallyAndRestoresNothing) {
    // No core file in the build tree, whatever the machine's default.
    const rlimit no_core{0, 0};
    // Set in the test process before the start, so the child inherits the zero core limit.
    setrlimit(RLIMIT_CORE, &no_core);
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());
    // The working settings are taken after the switch, since an abnormal end must leave exactly
    // these in place.
    const termios working_port = port_.slave_settings();
    const termios terminal_mode = console_.slave_settings();

    // The console's quit character is unchanged by the switch, which touches only the local flags
    // and VMIN and VTIME.
    program_->type(std::string(1, static_cast<char>(console_before_.c_cc[VQUIT])));
    const ChildResult result = program_->wait();
    EXPECT_EQ(result.signal(), SIGQUIT) << result.describe();
    EXPECT_EQ(test::settings_difference(working_port, port_.slave_settings()), "");
    EXPECT_EQ(test::settings_difference(terminal_mode, console_.slave_settings()), "");
    EXPECT_EQ(hex(port_.drain_master(100)), hex("")) << "the quit key was forwarded to the port";
}

TEST_F(TerminalEndToEnd, BrokenPipeRestoresPortAndConsoleAndExits1) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    int reader = pipe_ends[0];
    TerminalOptions options;
    options.stdout_fd = pipe_ends[1];
    options.stderr_fd = TerminalOptions::capture;
    ASSERT_NO_FATAL_FAILURE(start(options));
    close(pipe_ends[1]);

    std::string got;
    std::string more;
    // Reads until the whole banner has arrived, giving up on a 5 s poll timeout or end of file;
    // the assert then shows what came.
    do {
        char buffer[256];
        pollfd watch{reader, POLLIN, 0};
        if (poll(&watch, 1, 5000) <= 0) {
            break;
        }
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    } while (got.size() < k_banner.size());
    ASSERT_EQ(got, k_banner);
    // Standard output here is neither console nor capture, so this waits only for the console's
    // switch, when the console is input.
    ASSERT_NO_FATAL_FAILURE(await_serving());

    // The next line the program shows has no reader.
    close(reader);
    // The byte makes the program write "read 41" to a pipe with no reader, which must end it with
    // status 1 and both ends restored.
    port_.write_master("A");
    expect_stopped_and_restored(program_->wait());
}

TEST_F(TerminalEndToEnd, StdinAtEndOfFileKeepsServingThePortWithoutSpinning) {
    // Reads from /dev/null give end of file at once, so standard input is finished from the start.
    int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_input, 0);
    TerminalOptions options = TerminalOptions::captured();
    options.stdin_fd = null_input;
    ASSERT_NO_FATAL_FAILURE(start(options));
    // The child holds its own copy.
    close(null_input);
    ASSERT_NO_FATAL_FAILURE(await_serving());

    port_.write_master("A");
    ASSERT_NO_FATAL_FAILURE(await_output(std::string(k_banner) + "read 41\n"));
    // A hang guard, not a benchmark: a loop that keeps polling a finished input takes a whole CPU.
    EXPECT_LT(cpu_share(*program_, 500), 0.2) << "the program spins with its input at end of file";

    // After input ended, the port is still served: 0xac is shown and answered.
    port_.write_master("\xac");
    ASSERT_NO_FATAL_FAILURE(await_output(std::string(k_banner) + "read 41\nread ac\n"));
    EXPECT_EQ(hex(port_.read_master(1)), hex("\x90"));

    program_->kill(SIGTERM);
    ChildResult result = program_->wait();
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::settings_difference(port_before_, port_.slave_settings()), "");
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
        << "a console that was not standard input was changed";
}

TEST_F(TerminalEndToEnd, PortHangUpIsNoLongerWatched) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());
    port_.write_master("A");
    const std::string shown = std::string(k_banner) + "read 41\n";
    ASSERT_NO_FATAL_FAILURE(await_output(shown));

    // Closing the master hangs up the port's slave side.
    port_.close_master();
    EXPECT_LT(cpu_share(*program_, 500), 0.2) << "the program spins on a port that hung up";
    // The hang-up must not be taken as bytes to show.
    EXPECT_EQ(program_->output(), shown) << "a port that hung up was shown as bytes";

    program_->kill(SIGTERM);
    ChildResult result = program_->wait();
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "");
}

TEST_F(TerminalEndToEnd, TypingAfterPortHangUpEndsWithWriteErrorAndGivesTheConsoleBack) {
    ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    ASSERT_NO_FATAL_FAILURE(await_serving());

    // With the port hung up, the typed key's write to the port fails.
    port_.close_master();
    program_->type("x");
    ChildResult result = program_->wait();
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    // The error message must begin with this prefix; rfind from position 0 is a prefix test.
    EXPECT_EQ(result.err.rfind("51-terminal: write: ", 0), 0u) << result.describe();
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "");
}

// serial_terminal waits with select(), which cannot take a descriptor at or above FD_SETSIZE:
// such a port ends it with the reason before the banner and before the console is touched.
TEST_F(TerminalEndToEnd, PortAboveTheSelectLimitEndsBeforeTheConsoleIsTouched) {
    // Without a descriptor at or above FD_SETSIZE there is nothing to test.
    if (!test::can_open_above_select_limit()) {
        GTEST_SKIP() << "this machine allows no descriptor " << test::k_above_select_limit;
    }
    // options_ is set by hand, since this test builds its process itself instead of calling
    // start().
    options_ = TerminalOptions::captured();
    // The entry opens the port as the program does, then moves its descriptor above the select
    // limit before the loop; no banner, signals or console setup come first.
    program_ = std::make_unique<TerminalProcess>(
        [](const char* port_path) {
            serial_open(port_path);
            portfd = test::move_above_select_limit(portfd);
            if (portfd >= 0) {
                serial_terminal();
            }
        },
        port_.slave_path(), console_, options_);
    // The program must start; the failure is expected from serial_terminal itself.
    ASSERT_EQ(program_->launch(), TerminalProcess::Launch::running) << program_->launch_message();
    const ChildResult result = program_->wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    // The reason comes last on standard error, after any prefix.
    EXPECT_TRUE(result.err.ends_with("select: port descriptor is too large to wait on\n"))
        << result.describe();
    EXPECT_EQ(result.out, "") << "the banner came although the port cannot be served";
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "");
}

TEST_F(TerminalEndToEnd, UnusablePortEndsBeforeTheConsoleIsTouched) {
    // A regular file in place of the port, so tcgetattr on it fails.
    char path[] = "/tmp/terminal-port-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);

    TerminalOptions options = TerminalOptions::captured();
    options.port_file = path;
    ASSERT_NO_FATAL_FAILURE(start_program(options));
    ChildResult result = program_->wait();
    // Whatever the program wrote to the file is read before it is removed.
    std::ifstream port_file(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(port_file)),
                        std::istreambuf_iterator<char>());
    unlink(path);

    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err.rfind("51-terminal: tcgetattr: ", 0), 0u) << result.describe();
    // More than the prefix and a newline: the message carries a reason.
    EXPECT_GT(result.err.size(), std::string_view("51-terminal: tcgetattr: \n").size())
        << result.describe();
    EXPECT_EQ(result.out, "") << "the banner came although there is no port";
    // Nothing may be written to a port that cannot be set up.
    EXPECT_EQ(written, "");
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "");
}

}  // namespace
