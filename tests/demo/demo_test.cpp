// SPDX-License-Identifier: MIT
// The README's first command, run the way a user runs it: scripts/demo in a terminal of its own
// (a pty that is its controlling terminal), keys typed, then the interrupt key.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

namespace {

class DemoSession {
  public:
    explicit DemoSession(test::Pty& console) : console_(console), pid_(fork()) {
        if (pid_ == 0) {
            setsid();
            ioctl(console.slave(), TIOCSCTTY, 0);
            for (int fd = 0; fd <= 2; ++fd) {
                dup2(console.slave(), fd);
            }
            setenv("DEMO_BUILD_DIR", BUILD_DIR, 1);
            execl("/bin/bash", "bash", SOURCE_DIR "/scripts/demo", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~DemoSession() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the console until what it showed contains needle, or timeout_ms passes.
    bool wait_for(const std::string& needle, int timeout_ms = 20000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            seen_ += console_.read_master(4096, 50);
        }
        return true;
    }
    const std::string& seen() const { return seen_; }

    // The script's exit status, or -1 if it is still running after timeout_ms.
    int wait_exit(int timeout_ms = 20000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            seen_ += console_.read_master(4096, 20);
        }
        pid_ = -1;
        seen_ += console_.drain_master(100);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    test::Pty& console_;
    pid_t pid_ = -1;
    std::string seen_;
};

TEST(Demo, UserTypesKeysSeesThemComeBackAndLeavesWithTheInterruptKey) {
    SKIP_UNLESS_TERMINAL_NAMESPACE();
    test::Pty console;
    const termios before = console.slave_settings();
    DemoSession demo(console);

    ASSERT_TRUE(demo.wait_for("Pretending to be a terminal - interrupt to exit.")) << demo.seen();
    // The target announces itself once the terminal has the line, and is answered: its greeting
    // "ok\r\n" follows.
    ASSERT_TRUE(demo.wait_for("read ac\r\nread 6f\r\nread 6b\r\nread d\r\nread a\r\n"))
        << demo.seen();

    console.write_master("hi");
    ASSERT_TRUE(demo.wait_for("read 68\r\nread 69\r\n")) << demo.seen();
    // No echo of the keys themselves: only the target's lines.
    EXPECT_EQ(demo.seen().find("hi"), std::string::npos) << demo.seen();

    console.write_master("\x03");
    EXPECT_EQ(demo.wait_exit(), 0) << demo.seen();
    EXPECT_NE(demo.seen().find("51-terminal ended with status 1"), std::string::npos)
        << demo.seen();
    for (const char* line : {"host present", "echo 0x68", "echo 0x69"}) {
        EXPECT_NE(demo.seen().find(line), std::string::npos) << line << "\n" << demo.seen();
    }
    EXPECT_EQ(test::settings_difference(before, console.slave_settings()), "")
        << "the console was not restored";
}

}  // namespace
