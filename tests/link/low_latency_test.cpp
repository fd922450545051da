// SPDX-License-Identifier: MIT
// serial_low_latency on a pseudo-terminal. A pty has no serial_struct (TIOCGSERIAL fails), so what
// these tests can see is the refusal: false, nothing printed, the port's settings untouched, and
// every way out still putting the port back as it was. That a real adapter's flag is set and then
// cleared again needs the hardware. Each case runs in a child: it opens the port, installs
// handlers or exits.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "link/internal.hpp"
#include "link/link.hpp"
#include "tests/support/child.hpp"
#include "tests/support/pty.hpp"

namespace {

// Exit statuses that the child uses to say what went wrong before its way out.
constexpr int k_low_latency_granted = 3;
constexpr int k_settings_changed = 4;

// Asks for low latency on the open port and checks, from inside the child, that the pty refused
// and that the port's settings are exactly as serial_open left them.
void request_refused_low_latency() {
    termios before{};
    tcgetattr(portfd, &before);
    if (serial_low_latency()) {
        _exit(k_low_latency_granted);
    }
    termios after{};
    tcgetattr(portfd, &after);
    if (!test::settings_difference(before, after).empty()) {
        _exit(k_settings_changed);
    }
}

struct WayOut {
    const char* name;
    void (*run)(const char* port_path);
    int exit_code;
};

void PrintTo(const WayOut& way_out, std::ostream* out) {
    *out << way_out.name;
}

const WayOut k_ways_out[] = {
    {"SerialClose",
     [](const char* path) {
         serial_open(path);
         request_refused_low_latency();
         serial_close();
     },
     0},
    {"ExitHook",
     [](const char* path) {
         serial_open(path);
         restore_port_at_exit();
         request_refused_low_latency();
         std::exit(5);
     },
     5},
    {"StopSignal",
     [](const char* path) {
         serial_open(path);
         request_refused_low_latency();
         raise(SIGTERM);
     },
     1},
    // The call that every stop handler makes, the terminal's too, then out as a handler leaves:
    // no exit hook runs and nothing is closed.
    {"RestorePort",
     [](const char* path) {
         serial_open(path);
         request_refused_low_latency();
         restore_port();
         _exit(6);
     },
     6},
    {"PortReplaced",
     [](const char* path) {
         serial_open(path);
         request_refused_low_latency();
         serial_open(path);
         serial_close();
     },
     0},
};

class LowLatencyOnPty : public ::testing::TestWithParam<WayOut> {};

TEST_P(LowLatencyOnPty, IsRefusedSilentlyAndThePortGoesBackAsItWas) {
    test::Pty pty;
    // Settings that nobody's defaults have, so that a port not put back shows.
    ASSERT_TRUE(pty.set_unusual_vmin_vtime());
    const termios original = pty.slave_settings();
    serial_struct none{};
    ASSERT_NE(ioctl(pty.slave(), TIOCGSERIAL, &none), 0) << "this pty offers serial settings";

    const WayOut& way_out = GetParam();
    const test::ChildResult result =
        test::run_in_child([&] { way_out.run(pty.slave_path().c_str()); });

    EXPECT_EQ(result.exit_code(), way_out.exit_code) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::settings_difference(original, pty.slave_settings()), "");
}

INSTANTIATE_TEST_SUITE_P(WaysOut, LowLatencyOnPty, ::testing::ValuesIn(k_ways_out),
                         [](const ::testing::TestParamInfo<WayOut>& named) {
                             return std::string(named.param.name);
                         });

TEST(LowLatency, RequiresAnOpenPort) {
    const test::ChildResult result = test::run_in_child([] { serial_low_latency(); });
    EXPECT_EQ(result.signal(), SIGABRT) << result.describe();
    EXPECT_NE(result.err.find("link/port.cpp:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(": serial_low_latency: "), std::string::npos) << result.err;
}

}  // namespace
