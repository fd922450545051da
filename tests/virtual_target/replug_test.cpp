// SPDX-License-Identifier: MIT
// The target's replug: the line goes down after every N bytes and comes back on a new port,
// announced with 0xAC, with the memory kept. A host in the test's own process rides out two
// replugs in a row, finding each new port through the link or through port_path().
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/virtual_target/replug_host.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

namespace vt = virtual_target;

struct ReplugCase {
    const char* name;
    bool link;
    bool wait_for_host;
};

void PrintTo(const ReplugCase& c, std::ostream* out) {
    *out << c.name;
}

class Replug : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(Replug, TheHostFindsEachNewPortAndTheMemoryAsItLeftIt) {
    const ReplugCase& c = GetParam();
    const test::Scratch scratch("replug");
    const std::string& directory = scratch.path();
    const std::string link = directory + "/port";

    vt::Options options;
    options.replug_after = target_test::k_replug_after;
    // Short: the test waits for the new port whatever the pause, but need not wait long.
    options.replug_pause = std::chrono::milliseconds(20);
    options.wait_for_host = c.wait_for_host;
    if (c.link) {
        options.link = link;
    }
    {
        vt::VirtualTarget target(options);
        const std::string& first_port = target.port_path();
        const std::string first_port_then = first_port;
        target.start();

        std::vector<std::string> ports;
        target_test::ride_out_replugs(
            [&] { return c.link ? target_test::link_target(link) : target.port_path(); },
            c.wait_for_host, ports);
        target.stop();

        EXPECT_EQ(target_test::without_echoes(target.log()),
                  target_test::replug_session_log(c.wait_for_host));
        // The same value to the compiler's eye, but first_port refers into the target, which
        // has replaced its port since.
        // cppcheck-suppress knownConditionTrueFalse
        EXPECT_EQ(first_port, first_port_then) << "a reference given out changed";
        ASSERT_EQ(ports.size(), target_test::k_replug_lines);
        EXPECT_EQ(ports.front(), first_port);
        EXPECT_EQ(ports.back(), target.port_path());
        if (c.link) {
            EXPECT_EQ(target_test::link_target(link), target.port_path());
        }
    }
    struct stat found {};
    EXPECT_NE(lstat(link.c_str(), &found), 0) << "the link outlived the target";
}

INSTANTIATE_TEST_SUITE_P(VirtualTarget, Replug,
                         ::testing::Values(ReplugCase{"through_the_link", true, false},
                                           ReplugCase{"waiting_for_the_host", true, true},
                                           ReplugCase{"without_a_link", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// stop() during the pause ends the target at once, with no port left behind by the link.
TEST(Replug, StopCutsThePauseShortAndLeavesNoLink) {
    const test::Scratch scratch("replug");
    const std::string& directory = scratch.path();
    vt::Options options;
    options.replug_after = 1;
    // Far longer than any test may take: only stop() can end it.
    options.replug_pause = std::chrono::hours(1);
    options.link = directory + "/port";
    vt::VirtualTarget target(options);
    target.start();
    {
        const target_test::RawPort host(target.port_path());
        ASSERT_TRUE(host.write_all({target_test::k_filler}));
        ASSERT_TRUE(target.wait_for_line("replug after 1 bytes", 10000));
    }
    EXPECT_EQ(target_test::link_target(options.link), "");
    target.stop();
    EXPECT_TRUE(target.wait_done(0));
    EXPECT_EQ(target.log().back(), "replug after 1 bytes");
}

TEST(Replug, AfterZeroBytesIsRefused) {
    vt::Options options;
    options.replug_after = 0;
    // Made only to see its constructor refuse.
    // cppcheck-suppress unusedScopedObject
    EXPECT_THROW(vt::VirtualTarget{options}, std::runtime_error);
}

}  // namespace
