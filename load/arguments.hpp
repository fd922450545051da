// SPDX-License-Identifier: MIT
// 51-load's command line: what to write where, which port and speed, whether to call and to stay
// as a terminal. Pure: parsing touches no descriptor and prints nothing, so that every command
// line is checked by a unit test without running the program; the program prints what it says.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace load {

// One IMAGE argument: FILE@ADDRESS (a raw binary written from address on) or FILE alone (a
// file that carries its own addresses).
struct ImageSpec {
    std::string path;
    std::optional<std::uint32_t> address;

    bool operator==(const ImageSpec&) const = default;
};

// The parsed command line. With help or version set, nothing else needs to be looked at; with
// error set, nothing else is meaningful.
struct Arguments {
    std::string device = "/dev/ttyS0";
    speed_t speed = B115200;  // the termios speed code for bps
    std::uint32_t bps = 115200;
    std::optional<std::uint32_t> call;
    // Call the start address that the images carry (never with call).
    bool go = false;
    bool terminal = false;
    // With terminal: the board's bytes shown as themselves rather than as "read" lines.
    bool text = false;
    // With terminal: each line shown starts with the time since the call (or the terminal's
    // start).
    bool timestamps = false;
    // With terminal: a file that gets every byte from the board, appended; empty: none.
    std::string log_path;
    // With terminal: wait for a port that went away to come back, rather than end.
    bool reconnect = true;
    // Read back every byte written before the call.
    bool verify = false;
    // The monitor's own trace and progress lines, even on a terminal.
    bool verbose = false;
    // What a reply may take beyond the line time of the bytes before it; 0: no deadline.
    std::chrono::nanoseconds reply_margin = std::chrono::seconds(2);
    std::vector<ImageSpec> images;
    // Print the machine's serial ports and do nothing else.
    bool list = false;
    bool help = false;
    bool version = false;
    // Empty when the command line is good; else one line saying what is wrong, without the
    // program's name (the program prints "51-load: " before it and the usage after it).
    std::string error;
};

// Parses argv[1..argc) with GNU conventions: short and long options, "--opt=value" and
// "--opt value", abbreviated long options (one that newer options share keeps its older meaning:
// "--te" is --terminal, "--time" --timeout, "--l" --list), "--" ends the options, options and
// images in any order. Stops at the first mistake, and at --help or --version (what follows is not
// looked at). A line with no image, no --call, no --terminal and no --list is a mistake too:
// nothing to do; so are --go with --call, --go or --verify without an image, --list with anything
// to do, and --text, --timestamps, --log or --no-reconnect without --terminal. Leaves argv as it
// was; safe to call any number of times.
Arguments parse_arguments(int argc, const char* const* argv);

// An address: decimal digits, or "0x" / "0X" and hexadecimal digits, from 0 to 0xFFFFFFFF.
// Nothing else: no sign, no space, no suffix.
std::optional<std::uint32_t> parse_address(std::string_view text);

// A time in seconds: decimal digits with at most one '.' and digits after it ("2", "0.5",
// "10.25"), at most a day. Nothing else: no sign, no exponent, no unit.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);

// The termios speed code (B50 ... B4000000) for a rate in bits per second; none for a rate the
// port has no code for (0 included: B0 hangs the line up, it is no speed).
std::optional<speed_t> speed_code(std::uint32_t bps);

// An IMAGE argument: split at the last '@' into FILE and ADDRESS when there is one. None when
// FILE is empty or ADDRESS is malformed.
std::optional<ImageSpec> parse_image_spec(std::string_view text);

// The usage text, several lines ending in a newline.
std::string usage_text();

}  // namespace load
