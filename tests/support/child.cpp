// SPDX-License-Identifier: MIT
#include "tests/support/child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace test {

// A timed-out child's status is the one from the reaping wait after SIGKILL, so timed_out is
// checked first; otherwise a time-out would read as a signal death.
bool ChildResult::exited() const {
    return !timed_out && WIFEXITED(status);
}

int ChildResult::exit_code() const {
    return exited() ? WEXITSTATUS(status) : -1;
}

int ChildResult::signal() const {
    return !timed_out && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string ChildResult::describe() const {
    std::string how;
    // Time-out is tested first because its status would otherwise describe the SIGKILL that ended
    // the wait.
    if (timed_out) {
        how = "timed out";
    } else if (exited()) {
        how = "exited " + std::to_string(exit_code());
    } else {
        how = "killed by signal " + std::to_string(signal());
    }
    return how + "; stdout: [" + out + "]; stderr: [" + err + "]";
}

// Reads with pread from offset 0, so the descriptor's shared file position is never moved. The
// child keeps appending at that position, and out_so_far followed by wait each see the whole file.
// Stops at end of file or at any error other than EINTR, returning what it has read without
// reporting the error.
std::string read_whole(int fd) {
    std::string all;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Both memfds are made before the fork, so parent and child share the same files. MFD_CLOEXEC
// keeps these numbers out of anything the child execs, while the dup2 copies on 1 and 2 stay open.
Child::Child(const std::function<void()>& body, int stdin_fd) {
    out_ = memfd_create("child-stdout", MFD_CLOEXEC);
    err_ = memfd_create("child-stderr", MFD_CLOEXEC);
    if (out_ < 0 || err_ < 0) {
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    // Flushing before fork stops output still buffered in the parent from being copied into the
    // child and printed twice.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        // With the default -1 the child keeps the parent's standard input.
        if (stdin_fd >= 0) {
            dup2(stdin_fd, STDIN_FILENO);
        }
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        try {
            body();
        } catch (...) {
            // _exit rather than exit, so the child does not run the atexit handlers and static
            // destructors of its copy of the parent.
            _exit(125);
        }
        // _exit does not flush stdio, so without this a body's buffered printf output would never
        // reach the memfd.
        std::fflush(nullptr);
        _exit(0);
    }
}

Child::~Child() {
    // pid_ is positive only until wait has reaped the child. The kill is followed by waitpid, so
    // no zombie is left behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

void Child::kill(int signo) const {
    ::kill(pid_, signo);
}

// Polls with WNOHANG every 2 ms instead of blocking, so the deadline can be checked; a 10000 ms
// limit means up to about 5000 polls.
void wait_or_kill(pid_t pid, int timeout_ms, ChildResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (waitpid(pid, &result.status, WNOHANG) == pid) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child and fills status with its signal
            // death.
            waitpid(pid, &result.status, 0);
            result.timed_out = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ChildResult Child::wait(int timeout_ms) {
    ChildResult result;
    wait_or_kill(pid_, timeout_ms, result);
    // Marking the child reaped keeps the destructor from signalling or waiting on it again.
    pid_ = -1;
    // Read only after the child has ended, so the output is complete.
    result.out = read_whole(out_);
    result.err = read_whole(err_);
    return result;
}

std::string Child::out_so_far() const {
    return read_whole(out_);
}

// The char pointers point into the caller's strings, which stay alive in the child until execve
// copies them.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& extra_environment) {
    // Everything the child needs is built before the fork: it only calls async-signal-safe
    // functions.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    for (const std::string& variable : extra_environment) {
        environment.push_back(const_cast<char*>(variable.c_str()));
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // The kernel sends SIGKILL to the child when the parent that forked it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Out of the way of 0, 1 and 2 first, so that no dup2 overwrites a source still needed.
        const int standard[3] = {in, out, err};
        int high[3];
        for (int i = 0; i < 3; ++i) {
            // The copies land at 10 or above and are close-on-exec. For example, with in 1 and out
            // 0, a direct dup2(in, 0) would overwrite 0 before dup2(out, 1) could read it. The
            // high copies vanish at execve, while 0, 1 and 2 stay open.
            high[i] = fcntl(standard[i], F_DUPFD_CLOEXEC, 10);
        }
        for (int i = 0; i < 3; ++i) {
            dup2(high[i], i);
        }
        // An ignored SIGPIPE survives execve, so the program gets the default disposition back.
        signal(SIGPIPE, SIG_DFL);
        execve(arguments[0], arguments.data(), environment.data());
        // Reached only when execve fails.
        _exit(127);
    }
    return pid;
}

ChildResult run_in_child(const std::function<void()>& body, int timeout_ms) {
    // The Child's destructor runs after wait has reaped it, so it only closes the two memfds.
    Child child(body);
    return child.wait(timeout_ms);
}

}  // namespace test
