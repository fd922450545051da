// SPDX-License-Identifier: MIT
// What 51-load says when the board does not answer as its monitor would, for each kind of late
// reply and each kind of wrong acknowledgement.
#include "load/diagnosis.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using load::Awaited;

TEST(Diagnosis, NoReplyNamesWhatWasAwaitedWhereAndHowLong) {
    // awaited names the kind of reply and its address, waited is the time spent waiting, and the
    // speed is repeated back in the question at the end.
    struct Case {
        Awaited awaited;
        std::chrono::nanoseconds waited;
        std::uint32_t bits_per_second;
        std::string message;
    };
    const std::vector<Case> cases{
        // A full chunk's 4105 bytes at 115200 bps (356.3 ms) plus the 2 s margin.
        {{Awaited::Kind::chunk_acknowledgement, 0x9000},
         2356336805ns,
         115200,
         "/dev/ttyUSB0: no acknowledgement of the chunk at 0x00009000 in 2.4 s (is the board in "
         "its monitor, at 115200 bps?)"},
        // A byte read's 5 bytes at 9600 bps (5.2 ms) plus 2 s.
        {{Awaited::Kind::byte_read, 0x8013},
         2005208333ns,
         9600,
         "/dev/ttyUSB0: no reply to the byte read at 0x00008013 in 2.0 s (is the board in its "
         "monitor, at 9600 bps?)"},
        {{Awaited::Kind::word_read, 0xFFFFFFFC},
         500ms,
         4000000,
         "/dev/ttyUSB0: no reply to the word read at 0xfffffffc in 0.5 s (is the board in its "
         "monitor, at 4000000 bps?)"},
    };
    // The port is passed in separately and always starts the message.
    for (const Case& c : cases) {
        EXPECT_EQ(load::no_reply("/dev/ttyUSB0", c.awaited, c.waited, c.bits_per_second),
                  c.message);
    }
}

// The message depends on the byte received: 0x57 gets the echo explanation and 0xAC the reset
// explanation. Any other byte, 0x00 included, gets the speed-or-noise question. Both bytes are
// printed as two lowercase hex digits.
TEST(Diagnosis, WrongAcknowledgementSaysWhatTheByteSuggests) {
    // The part every case shares: the port, then the chunk's address in eight hex digits.
    const std::string start = "/dev/ttyS1: the chunk at 0x00009000 was acknowledged with ";
    struct Case {
        const char* name;
        std::uint8_t expected;
        std::uint8_t received;
        std::string message;
    };
    const std::vector<Case> cases{
        {"the chunk command echoed", 0x3C, 0x57,
         start + "0x57, not with its sum 0x3c: the board echoes what it is sent: it is not in its "
                 "monitor (a boot loader's or an application's console?)"},
        {"the monitor's announcement", 0x3C, 0xAC,
         start + "0xac, not with its sum 0x3c: that is the monitor's announcement: the board was "
                 "reset"},
        {"any other byte", 0x3C, 0x3D,
         start + "0x3d, not with its sum 0x3c: the wrong speed, or noise on the line?"},
        {"nothing special about a zero", 0xFF, 0x00,
         start + "0x00, not with its sum 0xff: the wrong speed, or noise on the line?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load::wrong_acknowledgement("/dev/ttyS1", 0x9000, c.expected, c.received),
                  c.message)
            << c.name;
    }
}

// Only the port's name varies in this message.
TEST(Diagnosis, PortInUse) {
    EXPECT_EQ(load::port_in_use("/dev/ttyUSB0"), "/dev/ttyUSB0: in use by another program");
}

// A port may have any path the system allows; the line must name all of it.
TEST(Diagnosis, LongPortNamesAreNotCut) {
    // About 620 characters, longer than a short fixed buffer would hold. The ends_with checks
    // would catch a cut message, and the failure prints the length.
    const std::string port = "/dev/serial/by-path/" + std::string(600, 'p');
    // The speed and the start of the message are checked at both ends, which shows the whole port
    // name fits in between.
    const std::string no_reply = load::no_reply(port, {Awaited::Kind::byte_read, 0x10}, 2s, 115200);
    EXPECT_TRUE(no_reply.starts_with(port + ": no reply to the byte read at 0x00000010"));
    EXPECT_TRUE(no_reply.ends_with("at 115200 bps?)")) << no_reply.size() << " characters";
    const std::string wrong = load::wrong_acknowledgement(port, 0x10, 0x01, 0x02);
    EXPECT_TRUE(wrong.starts_with(port + ": the chunk at 0x00000010"));
    EXPECT_TRUE(wrong.ends_with("noise on the line?")) << wrong.size() << " characters";
}

}  // namespace
