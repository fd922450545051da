// SPDX-License-Identifier: MIT
// ttys0-guard [--report FD] PORT PROGRAM [ARGUMENT...]
//
// The one place where a test's pseudo-terminal is made to stand in for /dev/ttyS0, for a program
// (51-terminal) that only ever opens that path. /dev/ttyS0 on a real machine is a real device,
// possibly the machine's own console, so the guard must run inside a private mount namespace made
// by its caller (scripts/demo, the tests' launcher, the bench): there it binds PORT (a pty slave,
// or a regular file) over /dev/ttyS0, checks that /dev/ttyS0 now is that node (the same device
// number for a character device, the same file for a regular one) and only then executes
// PROGRAM. It refuses to run in the machine's own mount namespace. /dev/ttyS0 itself is never
// opened.
//
// On a refusal or a failure it says why on standard error and exits 97 (wrong node, or the
// machine's own namespace) or 98 (anything else). With --report FD it also writes a one-line
// report to FD for the launcher: 'N' (no /dev/ttyS0 to bind over), 'R' (refused) or 'F'
// (failed), then the reason. FD closes on the exec, so a launcher that reads nothing from it
// knows that PROGRAM runs.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* k_port_path = "/dev/ttyS0";
constexpr int k_refused_exit = 97;
constexpr int k_failed_exit = 98;
constexpr int k_usage_exit = 2;

int report_fd = -1;

[[noreturn]] void give_up(char code, const std::string& why, int exit_code) {
    std::fprintf(stderr, "ttys0-guard: %s; refusing to run the program\n", why.c_str());
    if (report_fd >= 0) {
        const std::string line = code + why;
        // Best effort: the exit status says the same.
        ssize_t ignored = write(report_fd, line.data(), line.size());
        (void)ignored;
    }
    std::exit(exit_code);
}

std::string with_errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Whether this process shares the mount namespace of process 1, the machine's own. Where /proc
// does not let it look (not root in the machine's user namespace) it does not count: such a
// process cannot mount anything in the machine's own namespace anyway.
bool in_machines_mount_namespace() {
    struct stat own {};
    struct stat first {};
    if (stat("/proc/self/ns/mnt", &own) != 0 || stat("/proc/1/ns/mnt", &first) != 0) {
        return errno != EACCES && errno != EPERM;
    }
    return own.st_dev == first.st_dev && own.st_ino == first.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    if (argc > 2 && std::strcmp(argv[1], "--report") == 0) {
        report_fd = std::atoi(argv[2]);
        next = 3;
    }
    if (argc - next < 2) {
        std::fprintf(stderr, "usage: ttys0-guard [--report FD] PORT PROGRAM [ARGUMENT...]\n");
        return k_usage_exit;
    }
    const char* port = argv[next];
    char** program = argv + next + 1;

    if (in_machines_mount_namespace()) {
        give_up('R', "not in a private mount namespace", k_refused_exit);
    }
    struct stat source {};
    if (stat(port, &source) != 0) {
        give_up('F', with_errno(std::string("stat ") + port), k_failed_exit);
    }
    if (!S_ISCHR(source.st_mode) && !S_ISREG(source.st_mode)) {
        give_up('F', std::string(port) + " is neither a character device nor a regular file",
                k_failed_exit);
    }
    if (mount(port, k_port_path, nullptr, MS_BIND, nullptr) != 0) {
        give_up(errno == ENOENT ? 'N' : 'F', with_errno("bind-mounting the port over /dev/ttyS0"),
                k_failed_exit);
    }
    struct stat bound {};
    if (stat(k_port_path, &bound) != 0) {
        give_up('F', with_errno("stat /dev/ttyS0 after the bind"), k_failed_exit);
    }
    const bool same_node = S_ISCHR(source.st_mode)
                               ? S_ISCHR(bound.st_mode) && bound.st_rdev == source.st_rdev
                               : S_ISREG(bound.st_mode) && bound.st_dev == source.st_dev &&
                                     bound.st_ino == source.st_ino;
    if (!same_node) {
        give_up('R', "/dev/ttyS0 is not the node that was bound", k_refused_exit);
    }
    if (report_fd >= 0) {
        fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    }
    execv(program[0], program);
    give_up('F', with_errno(std::string("exec ") + program[0]), 127);
}
