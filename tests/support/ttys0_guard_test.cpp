// SPDX-License-Identifier: MIT
// ttys0-guard, run by hand as scripts/demo runs it: in a private mount namespace of a child
// process, with a test pty as the port. The machine's own /dev/ttyS0 is never opened, and the
// guard is never run in the machine's own mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

namespace {

// Runs the guard with arguments in a child that has a private mount namespace of its own.
test::ChildResult guard_in_private_namespace(const std::vector<std::string>& arguments,
                                             bool without_dev_ttys0 = false) {
    std::vector<std::string> words{TTYS0_GUARD};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return test::run_in_child([&] {
        const char* stage = nullptr;
        int error = 0;
        if (!test::enter_private_mount_namespace(&stage, &error)) {
            std::fprintf(stderr, "%s: %s\n", stage, std::strerror(error));
            _exit(120);
        }
        // An empty /dev: nothing to bind over.
        if (without_dev_ttys0 && mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
            _exit(121);
        }
        execv(argv[0], argv.data());
        _exit(122);
    });
}

class Ttys0Guard : public ::testing::Test {
  protected:
    void SetUp() override { SKIP_UNLESS_TERMINAL_NAMESPACE(); }
};

TEST_F(Ttys0Guard, RunsTheProgramWithThePtyAsDevTtyS0) {
    test::Pty port;
    struct stat slave {};
    ASSERT_EQ(stat(port.slave_path().c_str(), &slave), 0);
    const test::ChildResult result = guard_in_private_namespace(
        {port.slave_path(), "/usr/bin/stat", "-L", "-c", "%t:%T", "/dev/ttyS0"});
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    char expected[32];
    std::snprintf(expected, sizeof expected, "%x:%x\n", major(slave.st_rdev), minor(slave.st_rdev));
    EXPECT_EQ(result.out, expected);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    bool without_dev_ttys0;
    int exit_code;
    std::string message;  // on standard error
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Ttys0GuardRefuses : public ::testing::TestWithParam<RefusalCase> {
  protected:
    void SetUp() override { SKIP_UNLESS_TERMINAL_NAMESPACE(); }
};

TEST_P(Ttys0GuardRefuses, WithTheReasonAndWithoutRunningTheProgram) {
    const RefusalCase& c = GetParam();
    const test::ChildResult result = guard_in_private_namespace(c.arguments, c.without_dev_ttys0);
    EXPECT_EQ(result.exit_code(), c.exit_code) << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.describe();
    EXPECT_EQ(result.out, "") << "the program ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ttys0GuardRefuses,
    ::testing::Values(
        RefusalCase{"no_program", {"/dev/null"}, false, 2, "usage: ttys0-guard"},
        RefusalCase{"missing_port",
                    {"/nonexistent/port", "/bin/echo", "ran"},
                    false,
                    98,
                    "ttys0-guard: stat /nonexistent/port: No such file or directory; refusing"},
        RefusalCase{"port_a_folder",
                    {"/tmp", "/bin/echo", "ran"},
                    false,
                    98,
                    "/tmp is neither a character device nor a regular file"},
        RefusalCase{"no_dev_ttys0",
                    {"/proc/self/status", "/bin/echo", "ran"},
                    true,
                    98,
                    "bind-mounting the port over /dev/ttyS0: No such file or directory"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
