// SPDX-License-Identifier: MIT
// virtual-target's command line: the Options of the target it serves. Pure: parsing touches no
// descriptor and prints nothing, so that every command line is checked by a unit test without
// running the program; the program prints what it says.
#pragma once

#include <string>

#include "virtual_target/virtual_target.hpp"

namespace virtual_target {

// The parsed command line. With help or version set, nothing else needs to be looked at; with
// error set, nothing else is meaningful.
struct Arguments {
    Options options;
    bool help = false;
    bool version = false;
    // Empty when the command line is good; else one line saying what is wrong, without the
    // program's name (the program prints "virtual-target: " before it and the usage after it).
    std::string error;
};

// Parses argv[1..argc) with GNU conventions: long options only, "--opt=value" and "--opt value",
// unambiguous abbreviations ("--line" for --line-rate), "--" ends the options. Addresses, lengths
// and counts are decimal or 0x-prefixed hex. Stops at the first mistake, and at --help or
// --version (what follows is not looked at). The program's defaults differ from Options{}: it
// logs to standard error and keeps no log in memory. Leaves argv as it was; safe to call any
// number of times.
Arguments parse_arguments(int argc, const char* const* argv);

// The program's --help text, several lines ending in a newline.
std::string usage_text();

}  // namespace virtual_target
