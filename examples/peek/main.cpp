// SPDX-License-Identifier: MIT
// peek PORT: reads the 32-bit word at address 0 of the target on PORT and prints it.
//
// The smallest program on the monitor library: open the port, set the speed, one command,
// close. Each byte of the reply also shows as the library's "read" trace line.
#include <termios.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "link/link.hpp"
#include "monitor/monitor.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: peek PORT\n");
        return 2;
    }
    // Failures to open or set up the port end the process with a message and status 1.
    serial_open(argv[1]);
    serial_baud(B115200);
    const std::uint32_t word = target_read_word(0);
    std::printf("word at 0x00000000: 0x%08" PRIx32 "\n", word);
    serial_close();
    return 0;
}
