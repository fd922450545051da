// SPDX-License-Identifier: MIT
// Runs the real 51-terminal with a test pseudo-terminal standing in for /dev/ttyS0 and another one
// as its console. The program only ever opens "/dev/ttyS0", which on a real machine is a real
// device (possibly the machine's own console), so it is never started but in a private mount
// namespace, through ttys0-guard (tests/support/ttys0_guard.cpp), which binds the port's pty slave
// over /dev/ttyS0 there and executes the program only once it has checked that /dev/ttyS0 really
// is that node. A program that is told its port by its arguments (51-load -d PTY) runs the same
// way with the console, but without the namespace and the guard.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pty.hpp"

namespace test {

// Where the program's standard descriptors go.
struct TerminalOptions {
    static constexpr int console = -1;  // the console pty's slave (the default)
    static constexpr int capture = -2;  // an anonymous file the test reads (stdout, stderr)

    int stdin_fd = console;   // console, or a descriptor of the test (say, /dev/null)
    int stdout_fd = console;  // console, capture, or a descriptor of the test (say, a pipe)
    int stderr_fd = console;  // console, capture, or a descriptor of the test
    // When set, this regular file is bound over /dev/ttyS0 instead of the port's slave.
    std::string port_file;
    // The program's arguments after its name.
    std::vector<std::string> arguments;

    // Standard output and standard error captured, standard input the console.
    static TerminalOptions captured() {
        TerminalOptions options;
        options.stdout_fd = capture;
        options.stderr_fd = capture;
        return options;
    }
};

// A program's command line, made before a fork so that the child only executes it (nothing is
// allocated there). When the environment variable PROGRAM_WRAPPER is set and not empty, its words
// (split at white space; the first an absolute path, since it is executed with execv) come before
// the program: scripts/check-valgrind runs every program that the tests start under valgrind this
// way.
class Command {
  public:
    Command(const std::string& binary, const std::vector<std::string>& arguments);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // What execv takes: the file to execute and the null-terminated argument vector.
    const char* path() const { return argv_.front(); }
    char* const* argv() const { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

class TerminalProcess {
  public:
    enum class Launch {
        running,       // the program was executed
        no_namespace,  // the private mount namespace cannot be made here
        failed,        // anything else: see launch_message()
    };

    // Starts the program at path binary (under PROGRAM_WRAPPER, see Command). The console becomes
    // its controlling terminal.
    TerminalProcess(const std::string& binary, const Pty& port, Pty& console,
                    const TerminalOptions& options = {})
        : TerminalProcess(binary, port.slave_path(), console, options) {}
    // The same with any character device as the port (say, a virtual target's).
    TerminalProcess(const std::string& binary, const std::string& port_path, Pty& console,
                    const TerminalOptions& options = {});
    // Starts the program at path binary in the test's own mount namespace, binding nothing over
    // /dev/ttyS0: only for a program whose arguments name its port (options.port_file is
    // refused). The console becomes its controlling terminal all the same.
    TerminalProcess(const std::string& binary, Pty& console, const TerminalOptions& options);
    // Runs entry(port_path) in a forked child of the test instead of a program, with the same
    // console and standard descriptors and nothing else of the test's open: a program's entry
    // (say, 51-terminal's main with port_path for /dev/ttyS0) tested without the namespace.
    // entry should not return; if it does the child exits 0. options.arguments are ignored, and
    // options.port_file names the port when set.
    using Entry = void (*)(const char* port_path);
    TerminalProcess(Entry entry, const std::string& port_path, Pty& console,
                    const TerminalOptions& options = {});
    ~TerminalProcess();  // kills the program if it still runs
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    Launch launch() const { return launch_; }
    const std::string& launch_message() const { return launch_message_; }
    pid_t pid() const { return pid_; }

    void kill(int signo) const;
    // Writes keys to the console master, as typed.
    void type(std::string_view keys);

    // Reads the console master until everything read so far contains needle, or timeout_ms
    // passes. Returns whether it does.
    bool wait_console(std::string_view needle, int timeout_ms = 5000);
    // Reads the console master until it stays quiet for quiet_ms; returns what came.
    std::string drain_console(int quiet_ms = 200);
    // Everything read from the console master so far.
    const std::string& console_output() const { return console_seen_; }

    // Captured standard output / standard error so far (empty unless captured).
    std::string output() const;
    std::string error_output() const;

    // User plus system CPU time of the program so far, in clock ticks.
    long cpu_ticks() const;

    // Waits up to timeout_ms for the program to end; on time-out kills it with SIGKILL and marks
    // the result timed_out. out and err hold the captured output.
    ChildResult wait(int timeout_ms = 10000);

  private:
    // The constructors' work. port_path is null for a program run without the namespace; with
    // entry set, the child calls it with port_path instead of executing binary.
    void start(const std::string& binary, const std::string* port_path,
               const TerminalOptions& options, Entry entry = nullptr);

    Pty& console_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Launch launch_ = Launch::failed;
    std::string launch_message_;
    std::string console_seen_;
};

// Gives the calling process a private mount namespace: directly as root; otherwise inside a new
// user namespace that maps the caller to root. Meant for a child process (it allocates nothing).
// On failure returns false with *stage naming the step and *error its errno.
bool enter_private_mount_namespace(const char** stage, int* error);

// Empty when a private mount namespace with a node bound over /dev/ttyS0 can be made here;
// otherwise why not. Probed once, in a child process; /dev/ttyS0 itself is never opened.
const std::string& terminal_namespace_problem();

// Skips the current test where the program cannot be run here, with the reason; under CI (the
// CI variable set) fails it instead, so that CI never passes without having run the program.
#define SKIP_UNLESS_TERMINAL_NAMESPACE()                                                 \
    do {                                                                                 \
        const std::string& problem = ::test::terminal_namespace_problem();               \
        if (!problem.empty()) {                                                          \
            if (std::getenv("CI") != nullptr) {                                          \
                FAIL() << problem << " -- CI is set, so this fails instead of skipping"; \
            }                                                                            \
            GTEST_SKIP() << problem;                                                     \
        }                                                                                \
    } while (false)

}  // namespace test
