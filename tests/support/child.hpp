// SPDX-License-Identifier: MIT
// Runs code in a forked child process, for anything that exits, aborts, installs signal handlers
// or changes the process-wide link state. The child's standard output and standard error go to
// anonymous files that the parent reads after the child has ended, so a chatty child never blocks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test {

struct ChildResult {
    int status = 0;  // as waitpid reports it
    std::string out;
    std::string err;
    bool timed_out = false;

    bool exited() const;
    int exit_code() const;  // -1 unless exited()
    int signal() const;     // 0 unless ended by a signal
    // A one-line account of how it ended, with its output, for assertion messages.
    std::string describe() const;
};

class Child {
  public:
    // Forks and runs body in the child; when body returns, the child flushes stdio and exits 0.
    // An uncaught exception in body exits 125. stdin_fd, when not -1, becomes the child's
    // standard input.
    explicit Child(const std::function<void()>& body, int stdin_fd = -1);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Sends signo to the child.
    void kill(int signo) const;
    // Waits up to timeout_ms for the child to end; on time-out kills it with SIGKILL and marks
    // the result timed_out.
    ChildResult wait(int timeout_ms = 10000);
    // What the child has written to standard output so far.
    std::string out_so_far() const;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Waits up to timeout_ms for pid to end and fills in result.status; on time-out kills it with
// SIGKILL and marks result.timed_out.
void wait_or_kill(pid_t pid, int timeout_ms, ChildResult& result);

// Forks, runs body and waits for the child to end.
ChildResult run_in_child(const std::function<void()>& body, int timeout_ms = 10000);

// Starts argv[0] (a path) with argv, the descriptors in, out and err as its 0, 1 and 2, and
// extra_environment ("NAME=value") before the caller's environment. The child is killed when the
// caller dies; an exec failure ends it with status 127. Throws std::system_error when fork fails.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::vector<std::string>& extra_environment = {});

// Reads the whole of a file descriptor's file from offset 0.
std::string read_whole(int fd);

}  // namespace test
