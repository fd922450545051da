// SPDX-License-Identifier: MIT
// 51-terminal under signals at any moment and with unusual standard descriptors: every way out is
// status 1 with the port and the console as they were, and no state of the program is a busy
// loop. The start-up and the job control tests run the real program in its private mount
// namespace (see tests/support/terminal_process.hpp); the loop's, its entry in a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_output.hpp"
#include "tests/support/terminal_process.hpp"
#include "tests/terminal/terminal_fixture.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;
using test::ChildResult;
using test::eventually;
using test::k_idle_cpu_seconds;
using test::k_terminal_banner;
using test::signal_name;
using test::TerminalOptions;
using test::TerminalProcess;

// Writes bytes to a pty master without blocking, draining what comes back, until stopped: a
// target that keeps talking whatever the terminal does.
class Flooder {
  public:
    explicit Flooder(const test::Pty& port) : fd_(port.master()) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

  private:
    void run() {
        std::mt19937 generator(7);
        std::string bytes(4096, '\0');
        char answers[4096];
        while (!stop_) {
            for (char& byte : bytes) {
                byte = static_cast<char>(generator());
            }
            if (write(fd_, bytes.data(), bytes.size()) < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            while (read(fd_, answers, sizeof answers) > 0) {
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TerminalHardening : public terminal_test::TerminalFixture {
  protected:
    ::testing::AssertionResult both_restored() const {
        const std::string port = test::settings_difference(port_before_, port_.slave_settings());
        const std::string console =
            test::settings_difference(console_before_, console_.slave_settings());
        if (port.empty() && console.empty()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "port: [" << port << "] console: [" << console << "]";
    }
};

// ---- A stop signal at any moment --------------------------------------------------------------

struct Moment {
    int signo;
    int delay_us;       // after the launch, or after the flood began
    bool during_flood;  // the program serving a port that keeps talking
};

void PrintTo(const Moment& moment, std::ostream* out) {
    *out << signal_name(moment.signo) << (moment.during_flood ? " during a flood, " : " ")
         << moment.delay_us << " us after " << (moment.during_flood ? "it began" : "the launch");
}

// Seeded, so a failing moment comes back on the next run: for each signal, the very moment of
// the launch, then moments spread over the start-up (the open, the speed change's 50 ms pause,
// the console's switch), then moments inside a flood.
std::vector<Moment> moments() {
    std::mt19937 generator(51);
    std::uniform_int_distribution<int> start_up(0, 5000);
    std::uniform_int_distribution<int> start_up_late(5000, 80000);
    std::uniform_int_distribution<int> flood(0, 20000);
    std::vector<Moment> all;
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
        all.push_back({signo, 0, false});
        for (int i = 0; i < 6; ++i) {
            all.push_back({signo, start_up(generator), false});
        }
        for (int i = 0; i < 2; ++i) {
            all.push_back({signo, start_up_late(generator), false});
        }
        for (int i = 0; i < 3; ++i) {
            all.push_back({signo, flood(generator), true});
        }
    }
    return all;
}

class StopSignalAnyMoment : public TerminalHardening,
                            public ::testing::WithParamInterface<Moment> {};

TEST_P(StopSignalAnyMoment, ExitsOneWithPortAndConsoleAsTheyWere) {
    const Moment& moment = GetParam();
    // The moments after the launch are the program's start-up (main's calls in their order):
    // the real program. Those of a flood are the loop's.
    if (moment.during_flood) {
        ASSERT_NO_FATAL_FAILURE(start(TerminalOptions::captured()));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_program(TerminalOptions::captured()));
    }
    std::unique_ptr<Flooder> flood;
    if (moment.during_flood) {
        ASSERT_NO_FATAL_FAILURE(await_console_switched());
        flood = std::make_unique<Flooder>(port_);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment.delay_us));
    const bool caught = test::catches_signal(program_->pid(), moment.signo);
    program_->kill(moment.signo);
    const ChildResult result = program_->wait();
    flood.reset();
    if (caught || moment.during_flood) {
        EXPECT_EQ(result.exit_code(), 1) << result.describe().substr(0, 500);
    } else {
        // Not caught yet: the program was still being loaded (its main installs the handler
        // first thing). Until then the signal's default action ends it, before anything of it
        // has run, so there is nothing to put back.
        EXPECT_TRUE(result.exit_code() == 1 || result.signal() == moment.signo)
            << result.describe().substr(0, 500);
    }
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(both_restored());
    std::printf(
        "RELIABILITY: test=terminal_stop_signal signal=%s moment_us=%d during_flood=%d "
        "caught_when_sent=%d exit=%d killed_by=%d\n",
        signal_name(moment.signo), moment.delay_us, moment.during_flood ? 1 : 0, caught ? 1 : 0,
        result.exit_code(), result.signal());
}

INSTANTIATE_TEST_SUITE_P(Seeded, StopSignalAnyMoment, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& named) {
                             const Moment& m = named.param;
                             return std::string(signal_name(m.signo)) +
                                    (m.during_flood ? "_during_flood_" : "_after_launch_") +
                                    std::to_string(m.delay_us) + "us_" +
                                    std::to_string(named.index);
                         });

// ---- Job control during a flood -----------------------------------------------------------------

// Ctrl-Z and fg, over and over, while the target floods 4 MB: every byte shown once and in order,
// every 0xAC answered exactly once.
TEST_F(TerminalHardening, StopAndContinueDuringAFloodLoseAndRepeatNothing) {
    vt::Options options;
    options.wait_for_host = true;  // the flood must not go into the input flush of the open
    options.flood = 4000000;
    options.flood_seed = 5;
    vt::VirtualTarget target(options);
    target.start();
    program_ = std::make_unique<TerminalProcess>(TERMINAL_BINARY, target.port_path(), console_,
                                                 TerminalOptions::captured());
    ASSERT_EQ(program_->launch(), TerminalProcess::Launch::running) << program_->launch_message();

    const std::vector<std::uint8_t> flood = vt::flood_bytes(options.flood_seed, options.flood);
    const std::size_t calls = test::calls_in_flood(flood);
    const std::string expected = test::flood_output(flood);

    std::atomic<bool> done{false};
    long stops = 0;
    std::thread job_control([&] {
        while (!done) {
            program_->kill(SIGSTOP);
            ++stops;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            program_->kill(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    bool complete = false;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        complete = program_->output().size() >= expected.size() &&
                   target.wait_for_log(
                       [&](const auto& lines) {
                           return static_cast<std::size_t>(std::count(lines.begin(), lines.end(),
                                                                      "host present")) >= calls;
                       },
                       0);
    }
    done = true;
    job_control.join();
    program_->kill(SIGCONT);
    // Anything still on its way (a second answer, an extra line) has time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program_->kill(SIGTERM);
    const ChildResult result = program_->wait();
    EXPECT_TRUE(complete);
    EXPECT_EQ(result.exit_code(), 1) << result.err;
    EXPECT_TRUE(both_restored());

    const std::string& shown = result.out;
    const std::size_t same = test::common_prefix_length(shown, expected);
    EXPECT_EQ(same, expected.size()) << "output parts from the expected at byte " << same << ": ["
                                     << shown.substr(same, 40) << "]";
    EXPECT_EQ(shown.size(), expected.size());
    const auto log = target.log();
    const auto answered =
        static_cast<std::size_t>(std::count(log.begin(), log.end(), "host present"));
    EXPECT_EQ(answered, calls) << "each 0xAC must be answered exactly once";
    std::printf(
        "RELIABILITY: test=terminal_job_control_flood bytes_moved=%zu bytes_lost=%zu "
        "calls=%ld answers=%ld stop_continue_pairs=%ld\n",
        flood.size() + 1, expected.size() - std::min(expected.size(), same),
        static_cast<long>(calls), static_cast<long>(answered), stops);
}

// ---- Standard output and input that are no console ---------------------------------------------

struct OutputCase {
    const char* name;
    // Opens the program's standard output; the test keeps nothing else of it open.
    std::function<int()> open;
    bool ends_by_itself;   // else it runs on until SIGTERM
    bool keeps_answering;  // a 0xAC from the port is still answered while output fails
};

void PrintTo(const OutputCase& c, std::ostream* out) {
    *out << c.name;
}

int pipe_with_reader_closed() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    close(ends[0]);
    return ends[1];
}

// A pipe that nobody reads; its read end stays open (and leaks, like a stuck reader would).
int pipe_nobody_reads() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    return ends[1];
}

int dev_full() {
    return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

class TerminalOutput : public TerminalHardening,
                       public ::testing::WithParamInterface<OutputCase> {};

TEST_P(TerminalOutput, FailingOutputNeverSpinsAndEveryWayOutRestores) {
    const OutputCase& c = GetParam();
    const int output = c.open();
    ASSERT_GE(output, 0);
    TerminalOptions options = TerminalOptions::captured();
    options.stdout_fd = output;
    ASSERT_NO_FATAL_FAILURE(start(options));
    close(output);

    double cpu = 0;
    if (!c.ends_by_itself) {
        ASSERT_NO_FATAL_FAILURE(await_console_switched());
        {
            // A talkative target: far more output than a pipe holds.
            Flooder flood(port_);
            if (!c.keeps_answering) {
                const std::string blocked_on_stdout = std::to_string(SYS_write) + " 0x1";
                EXPECT_TRUE(eventually([&] {
                    return test::current_syscall(program_->pid()) == blocked_on_stdout;
                })) << "not blocked writing standard output: "
                    << test::current_syscall(program_->pid());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        if (c.keeps_answering) {
            port_.drain_master(200);
            port_.write_master("\xac");
            EXPECT_EQ(port_.read_master(1), "\x90") << "the call went unanswered";
        }
        cpu = test::cpu_seconds_over(program_->pid(), std::chrono::seconds(1));
        EXPECT_LT(cpu, k_idle_cpu_seconds) << "the program spins while its output fails";
        program_->kill(SIGTERM);
    }
    const ChildResult result = program_->wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(both_restored());
    std::printf("RELIABILITY: test=terminal_stdout_%s cpu_seconds_in_fault=%.2f exit=%d\n", c.name,
                cpu, result.exit_code());
}

INSTANTIATE_TEST_SUITE_P(Stdout, TerminalOutput,
                         ::testing::Values(OutputCase{"closed_pipe", pipe_with_reader_closed, true,
                                                      false},
                                           OutputCase{"full_pipe", pipe_nobody_reads, false, false},
                                           OutputCase{"dev_full", dev_full, false, true}),
                         [](const ::testing::TestParamInfo<OutputCase>& named) {
                             return std::string(named.param.name);
                         });

struct InputCase {
    const char* name;
    std::string content;  // a regular file's; empty: /dev/null
};

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

class TerminalInput : public TerminalHardening, public ::testing::WithParamInterface<InputCase> {};

// Standard input that is no console: whatever it holds goes to the port, then it is no longer
// watched; the port is still served, nothing spins, and the console is never touched.
TEST_P(TerminalInput, SendsItsBytesThenServesThePortWithoutSpinning) {
    const InputCase& c = GetParam();
    int input = -1;
    char path[] = "/tmp/terminal-input-XXXXXX";
    if (c.content.empty()) {
        input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        input = mkstemp(path);
        ASSERT_GE(input, 0);
        unlink(path);
        ASSERT_EQ(write(input, c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        lseek(input, 0, SEEK_SET);
    }
    ASSERT_GE(input, 0);
    TerminalOptions options = TerminalOptions::captured();
    options.stdin_fd = input;
    ASSERT_NO_FATAL_FAILURE(start(options));
    close(input);

    ASSERT_TRUE(eventually([&] { return program_->output() == k_terminal_banner; }));
    EXPECT_EQ(port_.read_master(c.content.size()), c.content);
    const double cpu = test::cpu_seconds_over(program_->pid(), std::chrono::seconds(1));
    EXPECT_LT(cpu, k_idle_cpu_seconds) << "the program spins with its input at end of file";
    port_.write_master("\xac");
    EXPECT_EQ(port_.read_master(1), "\x90");
    EXPECT_EQ(port_.drain_master(100), "") << "more than the input and the answer reached the port";

    program_->kill(SIGTERM);
    const ChildResult result = program_->wait();
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.out, std::string(k_terminal_banner) + "read ac\n");
    EXPECT_TRUE(both_restored());
    std::printf("RELIABILITY: test=terminal_stdin_%s cpu_seconds_at_end_of_input=%.2f\n", c.name,
                cpu);
}

INSTANTIATE_TEST_SUITE_P(Stdin, TerminalInput,
                         ::testing::Values(InputCase{"dev_null", ""},
                                           InputCase{"regular_file", "typed\nahead\x03\xac"}),
                         [](const ::testing::TestParamInfo<InputCase>& named) {
                             return std::string(named.param.name);
                         });

}  // namespace
