// The terminal mode: a bare terminal between the console and the open serial port.
//
// Typed bytes go to the port unchanged; every byte from the port is shown on standard output as
// one line "read %x"; the target's 0xAC is answered at once with 0x90. The console runs with ISIG
// only, so the interrupt key still ends the program; every handled stop signal puts the port's and
// the console's settings back and exits with status 1.
#pragma once

// Runs the terminal mode on the port that serial_open opened; never returns. Writes the banner,
// saves the console (standard input) settings, installs the restoring handler for SIGHUP, SIGINT,
// SIGPIPE and SIGTERM, switches the console to byte-at-a-time input without echo, then serves the
// port and the console, one byte from each per pass, port first. Standard input at end of file is
// no longer watched; neither is a port that hung up. With no open port, or one at or above
// FD_SETSIZE, it ends with status 1 before it touches the console. A failed wait ends the process
// through perror_exit("select"); a failed write to the port through perror_exit("write").
// Standard output is not checked: a closed pipe ends it through SIGPIPE, a full one holds it in
// write (a stop signal still ends it), and lines that fail otherwise (a full device) are lost
// while the port is served on.
[[noreturn]] void serial_terminal();
