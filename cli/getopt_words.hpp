// SPDX-License-Identifier: MIT
// getopt_long's start on a command line, the same for every program: a copy of the words to
// permute, and getopt's state made fresh.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <vector>

namespace cli {

// argv[0..argc) as getopt_long wants it, ended by a null pointer: a copy of the array, since
// getopt_long permutes the array it is given (never the strings), so that the caller's argv stays
// as it was. Also sets optind to 0, not 1, so that GNU getopt starts afresh, forgetting a
// previous parse's place in a group of short options, and opterr to 0: the program words its own
// messages. A parse may then run any number of times.
inline std::vector<char*> start_getopt(int argc, const char* const* argv) {
    std::vector<char*> words;
    words.reserve(static_cast<std::size_t>(argc) + 1);
    for (int i = 0; i < argc; ++i) {
        words.push_back(const_cast<char*>(argv[i]));
    }
    words.push_back(nullptr);
    optind = 0;
    opterr = 0;
    return words;
}

}  // namespace cli
