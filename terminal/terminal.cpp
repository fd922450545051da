// The terminal mode. The console's termios handling lives here; the port's lives in the link.
#include "terminal/terminal.hpp"

#include <errno.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "link/link.hpp"

namespace {

// The target's call for attention, and our answer to it.
constexpr unsigned char k_target_call = 0xAC;
constexpr unsigned char k_host_answer = 0x90;

// The console's settings as found; all zero until they are read.
termios contio;

// Puts the console back as it was found. Async-signal-safe (one tcsetattr), so that the stop
// handler can use it too. Also run at exit: a fatal failure (say, a write to a port that was
// unplugged) ends the process through exit(), and the user still gets a working console back.
void restore_console() {
    tcsetattr(STDIN_FILENO, TCSANOW, &contio);
}

// Only async-signal-safe work: put both ends back and leave without touching stdio.
void handler2(int) {
    require_open_port();
    tcsetattr(portfd, TCSANOW, &oldtio);
    restore_console();
    _exit(1);
}

// One byte from fd, or nothing. Ends watching fd (sets it to -1) once it has nothing more to give:
// end of file, a hang-up or any failure but an interrupted or would-block read. Otherwise a
// descriptor stuck at readable would turn the loop into a busy loop.
bool read_one(int& fd, unsigned char& byte) {
    ssize_t got = read(fd, &byte, 1);
    if (got == 1) {
        return true;
    }
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd = -1;
    }
    return false;
}

}  // namespace

void serial_terminal() {
    if (portfd < 0) {
        fatal_exit("serial_terminal", "no serial port is open");
    }
    if (portfd >= FD_SETSIZE) {
        fatal_exit("select", "port descriptor is too large to wait on");
    }
    std::printf("Pretending to be a terminal - interrupt to exit.\n");

    // On a console that is no terminal both calls fail; the mode runs all the same.
    tcgetattr(STDIN_FILENO, &contio);
    handle_stop_signals(handler2);
    std::atexit(restore_console);
    termios terminal_mode = contio;
    // ISIG alone: no line editing and no echo, but the interrupt key still stops us. Input and
    // output flags stay, so the console's own newline and flow-control handling stays too.
    terminal_mode.c_lflag = ISIG;
    terminal_mode.c_cc[VTIME] = 0;
    terminal_mode.c_cc[VMIN] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_mode);

    int port = portfd;
    int console = STDIN_FILENO;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        if (port >= 0) {
            FD_SET(port, &readable);
        }
        if (console >= 0) {
            FD_SET(console, &readable);
        }
        // With both ends gone this waits for a signal, which is the only way out left.
        if (select(portfd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror_exit("select");
        }
        // One byte per side per pass, the port first: what the target says is shown before
        // anything typed meanwhile is sent.
        unsigned char byte = 0;
        if (port >= 0 && FD_ISSET(port, &readable) && read_one(port, byte)) {
            std::printf("read %x\n", static_cast<unsigned>(byte));
            if (byte == k_target_call) {
                put_char(k_host_answer);
            }
        }
        if (console >= 0 && FD_ISSET(console, &readable) && read_one(console, byte)) {
            put_char(byte);
        }
        std::fflush(nullptr);
    }
}
