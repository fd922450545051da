// SPDX-License-Identifier: MIT
// A child's state as /proc and waitid show it, without reaping it: whether it catches a signal
// yet, the CPU time it has used, the system call it is blocked in, whether it has ended. For tests
// that send a program a signal at an arbitrary moment or guard against a busy loop.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A guard against a busy loop, not a measurement: a spinning process takes a whole CPU, a
// waiting one next to nothing.
inline constexpr double k_idle_cpu_seconds = 0.2;

// The name of a stop signal the tests send, for test names and reports.
inline const char* signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "other";
    }
}

// Whether pid has a handler for signo now (the SigCgt mask of /proc/PID/status). A program that
// does not catch it yet is still being loaded, or has not reached its handler set-up.
inline bool catches_signal(pid_t pid, int signo) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("SigCgt:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return ((mask >> (signo - 1)) & 1U) != 0;
        }
    }
    return false;
}

// The fields of /proc/PID/stat after the command name, the state letter first; empty when /proc
// has no such process. The name may hold spaces and parentheses: the fields start after the last
// ')'.
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    const std::size_t name_end = line.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos) {
        return fields;
    }
    std::istringstream words(line.substr(name_end + 1));
    for (std::string word; words >> word;) {
        fields.push_back(word);
    }
    return fields;
}

// pid's state letter ('R' running, 'S' asleep, 'T' stopped, 'Z' ended but not reaped, ...); '?'
// when /proc has no such process.
inline char process_state(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() ? '?' : fields[0][0];
}

// User plus system CPU time of pid so far in clock ticks; it may have ended, as long as it is not
// reaped. -1 when /proc has no such process.
inline long cpu_ticks(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    // utime and stime: fields 14 and 15 of the file, 12 and 13 after the name.
    if (fields.size() < 13) {
        return -1;
    }
    return std::stol(fields[11]) + std::stol(fields[12]);
}

// cpu_ticks in seconds; -1 when /proc has no such process.
inline double cpu_seconds(pid_t pid) {
    const long ticks = cpu_ticks(pid);
    return ticks < 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds pid uses over about interval of wall time in its present state (sleeps that
// long). Compared with k_idle_cpu_seconds.
inline double cpu_seconds_over(pid_t pid, std::chrono::milliseconds interval) {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(interval);
    return cpu_seconds(pid) - before;
}

// The system call pid is blocked in, as "<number> <first argument>" (/proc/PID/syscall), or
// "running".
inline std::string current_syscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string first;
    file >> number >> first;
    return first.empty() ? number : number + " " + first;
}

// Whether the child pid has ended, without reaping it.
inline bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace test
