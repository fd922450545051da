// SPDX-License-Identifier: MIT
#include "tests/support/terminal_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/process_state.hpp"

namespace test {

namespace {

constexpr const char* k_port_path = "/dev/ttyS0";

// The first byte of a report from the child, or from ttys0-guard ('R' when it refuses), before
// the program is executed; a report pipe that closes with nothing in it means the exec happened.
constexpr char k_report_no_namespace = 'N';
constexpr char k_report_failed = 'F';

constexpr int k_setup_failed_exit = 98;
constexpr int k_exec_failed_exit = 127;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ---- In the forked child: async-signal-safe calls only, nothing allocated ------------------

[[noreturn]] void report_and_exit(int report, char code, const char* what, int error,
                                  int exit_code) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "%c%s%s%s", code, what, error != 0 ? ": " : "",
                               error != 0 ? std::strerror(error) : "");
    if (length > 0) {
        std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
        ssize_t ignored = write(report, line, size);
        (void)ignored;
    }
    _exit(exit_code);
}

bool write_small_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t length = std::strlen(text);
    bool whole = write(fd, text, length) == static_cast<ssize_t>(length);
    close(fd);
    return whole;
}

// Everything the child needs, prepared before the fork.
struct Plan {
    const char* binary = nullptr;  // the program, or the guard that executes it
    char* const* argv = nullptr;   // binary's argv, null-terminated
    bool private_namespace = false;
    TerminalProcess::Entry entry = nullptr;  // called with entry_port instead of an exec
    const char* entry_port = nullptr;
    int console_slave = -1;
    int standard[3] = {-1, -1, -1};  // become descriptors 0, 1 and 2
    int report = -1;
};

[[noreturn]] void run_child(const Plan& plan) {
    const int report = plan.report;
    // The program must not outlive a test process that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signo : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
        signal(signo, SIG_DFL);
    }

    // All of this happens while standard error is still the test's, and every failure goes
    // through the report pipe as well. The guard binds the port over /dev/ttyS0 and checks it.
    if (plan.private_namespace) {
        const char* stage = "";
        int error = 0;
        if (!enter_private_mount_namespace(&stage, &error)) {
            report_and_exit(report, k_report_no_namespace, stage, error, k_setup_failed_exit);
        }
    }

    if (setsid() < 0) {
        report_and_exit(report, k_report_failed, "setsid", errno, k_setup_failed_exit);
    }
    if (ioctl(plan.console_slave, TIOCSCTTY, 0) != 0) {
        report_and_exit(report, k_report_failed, "TIOCSCTTY on the console", errno,
                        k_setup_failed_exit);
    }
    // Out of the way of 0, 1 and 2 first, so that no dup2 overwrites a source still needed.
    int high[3];
    for (int i = 0; i < 3; ++i) {
        high[i] = fcntl(plan.standard[i], F_DUPFD_CLOEXEC, 10);
        if (high[i] < 0) {
            report_and_exit(report, k_report_failed, "duplicating a standard descriptor", errno,
                            k_setup_failed_exit);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(high[i], i) < 0) {
            report_and_exit(report, k_report_failed, "dup2", errno, k_setup_failed_exit);
        }
    }
    if (plan.entry != nullptr) {
        // No exec to close the test process's descriptors: everything but 0, 1 and 2 goes now,
        // the report pipe with it, which tells the test that the entry runs.
        if (close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
        }
        plan.entry(plan.entry_port);
        std::fflush(nullptr);
        _exit(0);
    }
    // Nothing else of the test process reaches the program. The report pipe closes on the
    // program's exec: the guard gets it open and closes it on its own exec of the program.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (plan.private_namespace) {
        fcntl(report, F_SETFD, 0);
    }
    execv(plan.binary, plan.argv);
    report_and_exit(report, k_report_failed, "exec of the program", errno, k_exec_failed_exit);
}

// ---- In the test process ---------------------------------------------------------------------

// Reads the child's report until the pipe closes (the exec, or the child's end).
std::string read_report(int fd, int timeout_ms) {
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return std::string(1, k_report_failed) + "no word from the child before the time limit";
        }
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return report;
        }
        report.append(buffer, static_cast<std::size_t>(n));
    }
}

int make_memfd(const char* name) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        fail("memfd_create");
    }
    return fd;
}

}  // namespace

bool enter_private_mount_namespace(const char** stage, int* error) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            *stage = "unshare(CLONE_NEWNS)";
            *error = errno;
            return false;
        }
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *stage =
                "unshare(CLONE_NEWNS) was refused, and so was unshare(CLONE_NEWUSER | CLONE_NEWNS)";
            *error = errno;
            return false;
        }
        char map[64];
        // Missing on kernels older than 3.19, where the maps work without it.
        write_small_file("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!write_small_file("/proc/self/uid_map", map)) {
            *stage = "writing /proc/self/uid_map";
            *error = errno;
            return false;
        }
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!write_small_file("/proc/self/gid_map", map)) {
            *stage = "writing /proc/self/gid_map";
            *error = errno;
            return false;
        }
    }
    // Without this the bind mount would propagate back to the machine's own mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *stage = "making / private (mount MS_REC | MS_PRIVATE)";
        *error = errno;
        return false;
    }
    return true;
}

Command::Command(const std::string& binary, const std::vector<std::string>& arguments) {
    if (const char* wrapper = std::getenv("PROGRAM_WRAPPER"); wrapper != nullptr) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) {
            words_.push_back(word);
        }
    }
    words_.push_back(binary);
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    for (std::string& word : words_) {
        argv_.push_back(word.data());
    }
    argv_.push_back(nullptr);
}

TerminalProcess::TerminalProcess(const std::string& binary, const std::string& port_path,
                                 Pty& console, const TerminalOptions& options)
    : console_(console) {
    start(binary, &port_path, options);
}

TerminalProcess::TerminalProcess(Entry entry, const std::string& port_path, Pty& console,
                                 const TerminalOptions& options)
    : console_(console) {
    start("", &port_path, options, entry);
}

TerminalProcess::TerminalProcess(const std::string& binary, Pty& console,
                                 const TerminalOptions& options)
    : console_(console) {
    if (!options.port_file.empty()) {
        throw std::invalid_argument("a port file is bound only in the private namespace");
    }
    start(binary, nullptr, options);
}

void TerminalProcess::start(const std::string& binary, const std::string* port_path,
                            const TerminalOptions& options, Entry entry) {
    const Pty& console = console_;
    if (options.stdin_fd == TerminalOptions::capture) {
        throw std::invalid_argument("standard input cannot be captured");
    }
    Plan plan;
    const Command command(binary, options.arguments);
    plan.binary = command.path();
    plan.argv = command.argv();
    plan.console_slave = console.slave();
    plan.private_namespace = port_path != nullptr && entry == nullptr;
    plan.entry = entry;
    if (entry != nullptr) {
        plan.entry_port =
            options.port_file.empty() ? port_path->c_str() : options.port_file.c_str();
    }
    // The guard's command line: ttys0-guard --report FD PORT PROGRAM ARGUMENT... Declared here,
    // not where it is filled: guard_argv points into it until the child has executed.
    // cppcheck-suppress variableScope
    std::vector<std::string> guard_words;
    std::vector<char*> guard_argv;
    int report[2] = {-1, -1};
    pid_t child = -1;
    try {
        auto pick = [&](int requested, int& capture_fd, const char* name) {
            if (requested == TerminalOptions::console) {
                return console.slave();
            }
            if (requested == TerminalOptions::capture) {
                capture_fd = make_memfd(name);
                return capture_fd;
            }
            return requested;
        };
        int unused = -1;
        plan.standard[0] = pick(options.stdin_fd, unused, "stdin");
        plan.standard[1] = pick(options.stdout_fd, out_, "terminal-stdout");
        plan.standard[2] = pick(options.stderr_fd, err_, "terminal-stderr");

        if (pipe2(report, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        plan.report = report[1];
        if (plan.private_namespace) {
            guard_words = {TTYS0_GUARD, "--report", std::to_string(report[1]),
                           options.port_file.empty() ? *port_path : options.port_file};
            for (char* const* word = command.argv(); *word != nullptr; ++word) {
                guard_words.emplace_back(*word);
            }
            for (std::string& word : guard_words) {
                guard_argv.push_back(word.data());
            }
            guard_argv.push_back(nullptr);
            plan.binary = guard_argv.front();
            plan.argv = guard_argv.data();
        }
        std::fflush(nullptr);
        child = fork();
        if (child < 0) {
            fail("fork");
        }
    } catch (...) {
        for (int fd : {out_, err_, report[0], report[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        throw;
    }
    if (child == 0) {
        run_child(plan);
    }
    close(report[1]);
    std::string said = read_report(report[0], 10000);
    close(report[0]);
    if (said.empty()) {
        pid_ = child;
        launch_ = Launch::running;
        return;
    }
    // The child ends on its own after a report; a child that said nothing in time is ended.
    int status = 0;
    if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000)) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    launch_ = said[0] == k_report_no_namespace ? Launch::no_namespace : Launch::failed;
    launch_message_ = said.substr(1);
    if (WIFEXITED(status)) {
        launch_message_ += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
}

TerminalProcess::~TerminalProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        close(out_);
    }
    if (err_ >= 0) {
        close(err_);
    }
}

void TerminalProcess::kill(int signo) const {
    if (pid_ > 0) {
        ::kill(pid_, signo);
    }
}

void TerminalProcess::type(std::string_view keys) {
    console_.write_master(keys);
}

bool TerminalProcess::wait_console(std::string_view needle, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (console_seen_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        console_seen_ += console_.read_master(1, static_cast<int>(left));
    }
    return true;
}

std::string TerminalProcess::drain_console(int quiet_ms) {
    std::string more = console_.drain_master(quiet_ms);
    console_seen_ += more;
    return more;
}

std::string TerminalProcess::output() const {
    return out_ >= 0 ? read_whole(out_) : "";
}

std::string TerminalProcess::error_output() const {
    return err_ >= 0 ? read_whole(err_) : "";
}

long TerminalProcess::cpu_ticks() const {
    const long ticks = test::cpu_ticks(pid_);
    if (ticks < 0) {
        throw std::runtime_error("no /proc/" + std::to_string(pid_) + "/stat");
    }
    return ticks;
}

ChildResult TerminalProcess::wait(int timeout_ms) {
    ChildResult result;
    if (pid_ <= 0) {
        result.timed_out = true;
        result.err = "not running: " + launch_message_;
        return result;
    }
    wait_or_kill(pid_, timeout_ms, result);
    pid_ = -1;
    result.out = output();
    result.err = error_output();
    return result;
}

const std::string& terminal_namespace_problem() {
    static const std::string problem = [] {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            fail("fork");
        }
        if (pid == 0) {
            close(report[0]);
            const char* stage = "";
            int error = 0;
            if (!enter_private_mount_namespace(&stage, &error)) {
                report_and_exit(report[1], k_report_no_namespace, stage, error, 1);
            }
            // Only looked at: the machine's own /dev/ttyS0 is never opened.
            struct stat node {};
            if (lstat(k_port_path, &node) != 0) {
                report_and_exit(report[1], k_report_no_namespace, "no /dev/ttyS0 to bind over",
                                errno, 1);
            }
            _exit(0);
        }
        close(report[1]);
        std::string said = read_report(report[0], 10000);
        close(report[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!said.empty()) {
            return "cannot stand a pty in for /dev/ttyS0 in a private mount namespace (" +
                   said.substr(1) + "): needs root or user namespaces";
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::string("the namespace probe ended abnormally");
        }
        return std::string();
    }();
    return problem;
}

}  // namespace test
