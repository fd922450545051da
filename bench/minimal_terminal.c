// SPDX-License-Identifier: MIT
/* minimal-terminal PORT: the smallest loop of 51-terminal's design, the yardstick for its receive
 * capacity and answer latency. One select on the port and standard input, one byte read from
 * each side that is ready, "read %x" with printf for a port byte, 0x90 for a 0xAC, fflush after
 * every pass. No signal handling and no restoring: the bench ends it with SIGTERM. It opens only
 * the port it is given, so it needs no namespace. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: minimal-terminal PORT\n");
        return 2;
    }
    int port = open(argv[1], O_RDWR | O_NOCTTY);
    if (port < 0 || port >= FD_SETSIZE) {
        perror(argv[1]);
        return 1;
    }
    /* The same raw 8N1 settings as the link's. */
    struct termios settings;
    memset(&settings, 0, sizeof settings);
    settings.c_iflag = IGNPAR;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    tcflush(port, TCIFLUSH);
    if (tcsetattr(port, TCSANOW, &settings) != 0) {
        perror("tcsetattr");
        return 1;
    }
    printf("Pretending to be a terminal - interrupt to exit.\n");
    fflush(stdout);

    int console = STDIN_FILENO;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(port, &readable);
        if (console >= 0) {
            FD_SET(console, &readable);
        }
        if (select(port + 1, &readable, NULL, NULL, NULL) < 0) {
            perror("select");
            return 1;
        }
        unsigned char byte = 0;
        if (FD_ISSET(port, &readable)) {
            if (read(port, &byte, 1) != 1) {
                return 1;
            }
            printf("read %x\n", byte);
            if (byte == 0xAC) {
                const unsigned char answer = 0x90;
                if (write(port, &answer, 1) != 1) {
                    return 1;
                }
            }
        }
        if (console >= 0 && FD_ISSET(console, &readable)) {
            if (read(console, &byte, 1) == 1) {
                if (write(port, &byte, 1) != 1) {
                    return 1;
                }
            } else {
                console = -1;
            }
        }
        fflush(stdout);
    }
}
