// SPDX-License-Identifier: MIT
// virtual-target: serves a virtual target board on a pseudo-terminal until it is told to stop.
//
// Standard output carries one line, the port's path, so that a script can read it and open the
// port; the log goes to standard error or --log FILE. A --replug-after replug's new port is not
// printed (a script reads one line and opens that): --link follows the port instead. Exit status:
// 0 after a stop signal or a --hangup-after hang-up (dumps written, link removed), 1 when the
// target cannot be set up or a dump cannot be written, 2 for bad arguments.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>

#include "virtual_target/arguments.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

// The self-pipe: the handler only makes it readable, the main loop does the work.
std::array<int, 2> signal_pipe{-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 0;
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool install_stop_handlers() {
    if (pipe(signal_pipe.data()) != 0) {
        return false;
    }
    for (int end : signal_pipe) {
        // Never block the handler, and leave nothing to the port's other users.
        fcntl(end, F_SETFL, O_NONBLOCK);
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    // SIGHUP too: closing the terminal that runs us should still write the dumps.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        if (sigaction(signo, &action, nullptr) != 0) {
            return false;
        }
    }
    // A reader of our standard output that went away must not cost the dumps.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Until a stop signal comes or the target stops serving on its own (a hang-up).
void wait_for_the_end(int done_fd) {
    for (;;) {
        std::array<pollfd, 2> watch{{{signal_pipe[0], POLLIN, 0}, {done_fd, POLLIN, 0}}};
        if (poll(watch.data(), watch.size(), -1) > 0) {
            return;
        }
        if (errno != EINTR) {
            std::perror("virtual-target: poll");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const virtual_target::Arguments arguments = virtual_target::parse_arguments(argc, argv);
    if (!arguments.error.empty()) {
        std::fprintf(stderr, "virtual-target: %s (usage: virtual-target [OPTION]...; see --help)\n",
                     arguments.error.c_str());
        return 2;
    }
    if (arguments.help) {
        std::fputs(virtual_target::usage_text().c_str(), stdout);
        return 0;
    }
    if (arguments.version) {
        std::printf("virtual-target %s\n", VIRTUAL_TARGET_VERSION);
        return 0;
    }
    // Before anything else: a stop that comes while the target is set up still ends us cleanly.
    if (!install_stop_handlers()) {
        std::perror("virtual-target: signal handlers");
        return 1;
    }

    try {
        virtual_target::VirtualTarget target(arguments.options);
        // start() returns once the start 0xAC is in the port: a host that opens the port after
        // reading the path and flushes its input (serial_open does) starts clean.
        target.start();
        std::printf("%s\n", target.port_path().c_str());
        std::fflush(stdout);
        wait_for_the_end(target.done_fd());
        target.stop();
        target.write_dumps();
        // The target's destructor removes the link.
    } catch (const std::exception& error) {
        std::fprintf(stderr, "virtual-target: %s\n", error.what());
        return 1;
    }
    return 0;
}
