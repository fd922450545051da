// SPDX-License-Identifier: MIT
// Using the link with no port open is a programming error that must stop the process in every
// build type. This file is built twice: into link_tests as configured, and into link_ndebug_tests
// together with the link's own sources, all with NDEBUG, where assert() is compiled out.
#include <gtest/gtest.h>
#include <signal.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>

#include "link/link.hpp"
#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"

#if defined(LINK_TESTS_NDEBUG_BUILD) && !defined(NDEBUG)
#error "the NDEBUG variant of the open-port tests must be built with NDEBUG"
#endif

namespace {

struct Misuse {
    const char* name;
    void (*call)(const char* port_path);
    const char* file;      // where the check is called from
    const char* function;  // and by whom
};

void call_the_check_from_here(const char*) {
    require_open_port();
}

const Misuse k_misuses[] = {
    {"PutChar", [](const char*) { put_char('x'); }, "link/transfer.cpp", ": put_char: "},
    {"GetChar", [](const char*) { get_char(); }, "link/transfer.cpp", ": get_char: "},
    {"GetCharTimeout", [](const char*) { get_char_timeout(10); }, "link/transfer.cpp",
     ": get_char_timeout: "},
    {"PutBlock", [](const char*) { put_block("x", 1); }, "link/transfer.cpp", ": put_block: "},
    {"SerialBaud", [](const char*) { serial_baud(B115200); }, "link/port.cpp", ": serial_baud: "},
    {"SerialClose", [](const char*) { serial_close(); }, "link/port.cpp", ": serial_close: "},
    {"SecondSerialClose",
     [](const char* path) {
         serial_open(path);
         serial_close();
         serial_close();
     },
     "link/port.cpp", ": serial_close: "},
    {"CheckCalledDirectly", call_the_check_from_here, "tests/link/link_open_check_test.cpp",
     ": call_the_check_from_here: "},
};

void PrintTo(const Misuse& misuse, std::ostream* out) {
    *out << misuse.name;
}

class OpenPortCheck : public ::testing::TestWithParam<Misuse> {};

TEST_P(OpenPortCheck, AbortsNamingTheCheckAndTheCaller) {
    const Misuse& misuse = GetParam();
    test::Pty pty;
    test::ChildResult result = test::run_in_child([&] {
        // Standard output is a file here, so this stays buffered unless the check flushes it.
        std::fputs("pending output", stdout);
        misuse.call(pty.slave_path().c_str());
        std::fputs(" and the call returned", stdout);
    });
    EXPECT_EQ(result.signal(), SIGABRT) << result.describe();
    EXPECT_NE(result.err.find("portfd >= 0"), std::string::npos) << result.err;
    const std::size_t file = result.err.find(misuse.file);
    ASSERT_NE(file, std::string::npos) << result.err;
    const std::size_t line = file + std::string(misuse.file).size();
    EXPECT_TRUE(line + 1 < result.err.size() && result.err[line] == ':' &&
                std::isdigit(static_cast<unsigned char>(result.err[line + 1])))
        << "no line number after the file name: " << result.err;
    EXPECT_NE(result.err.find(misuse.function), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "pending output");
}

INSTANTIATE_TEST_SUITE_P(NoPortOpen, OpenPortCheck, ::testing::ValuesIn(k_misuses),
                         [](const ::testing::TestParamInfo<Misuse>& named) {
                             return std::string(named.param.name);
                         });

#ifdef LINK_TESTS_NDEBUG_BUILD
// Shows that this build really has assertions off, so the aborts above are the link's own check.
TEST(OpenPortCheckBuild, AssertIsCompiledOut) {
    test::ChildResult result = test::run_in_child([] { assert(portfd >= 0); });
    EXPECT_EQ(result.exit_code(), 0) << result.describe();
}
#endif

}  // namespace
