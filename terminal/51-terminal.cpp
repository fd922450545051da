// SPDX-License-Identifier: MIT
// 51-terminal: a bare terminal on the first serial port. Takes no arguments and reads no
// configuration; the interrupt key ends it with the port and the console as they were.
#include <termios.h>

#include "link/internal.hpp"
#include "link/link.hpp"
#include "terminal/terminal.hpp"

int main() {
    // First: a stop signal at any later moment, before the port is open included, exits with
    // status 1 and leaves the port and the console as they were.
    restore_port_on_stop_signals();
    make_stdout_line_buffered();
    keep_standard_descriptors_open();
    serial_open("/dev/ttyS0");
    serial_baud(B115200);
    serial_terminal();
}
