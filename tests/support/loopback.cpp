// SPDX-License-Identifier: MIT
#include "tests/support/loopback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace test {

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset the list starts with ':', giving an empty first entry. For example, ""
    // becomes ":/usr/sbin:/sbin", and "./name" is tried before /usr/sbin/name.
    std::istringstream directories(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

int free_loopback_port() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port is left at 0, so bind lets the kernel pick a free port, and getsockname reads back
    // which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool found = probe >= 0 &&
                       bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    if (probe >= 0) {
        // Closing frees the port again for ser2net to bind.
        close(probe);
    }
    if (!found) {
        throw std::system_error(error, std::generic_category(),
                                "cannot find a free TCP port on 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

bool listening_on_loopback(int port) {
    // The table prints each address as the 32-bit word in memory, so in network byte order.
    char wanted[32];
    // The port is printed in host order, so port 8080 appears as "1F90". Only the IPv4 table is
    // read, so a socket listening only on IPv6 is not seen.
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", htonl(INADDR_LOOPBACK),
                  static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        // The first four columns: slot number, local address:port, remote address:port and the
        // state in hex.
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {  // TCP_LISTEN
            return true;
        }
    }
    return false;
}

}  // namespace test
