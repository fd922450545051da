// SPDX-License-Identifier: MIT
// A board on another machine, played on 127.0.0.1: ser2net serves a board's port over TCP and
// socat makes a local pseudo-terminal for it. Finding the two programs, a port for ser2net, and
// whether ser2net listens yet, for the remote tests and the bench's relay alike.
#pragma once

#include <string>

namespace test {

// The path of the program name: the first directory of PATH that holds it (an empty entry is
// the current directory), then /usr/sbin and /sbin, which a user's PATH may lack and where
// ser2net lives. Empty when there is none.
std::string find_program(const std::string& name);

// A TCP port of 127.0.0.1 that nothing used when asked: the kernel's pick for a socket bound to
// port 0. Something else may take it before ser2net binds it. Throws std::system_error when the
// kernel gives none.
int free_loopback_port();

// Whether a TCP socket listens on 127.0.0.1:port, read from the kernel's table (/proc/net/tcp)
// rather than by connecting: ser2net serves one connection at a time and opens the board's port
// for each, so a probe would take the place meant for socat.
bool listening_on_loopback(int port);

}  // namespace test
