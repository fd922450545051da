// SPDX-License-Identifier: MIT
// The bench's building blocks: statistics, files and child processes; see lab.hpp.
#include "bench/lab.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace lab {

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void fail_errno(const std::string& what) {
    throw Failure(what + ": " + std::strerror(errno));
}

// Takes the values by copy so that sorting leaves the caller's vector alone. Example: {3, 1, 4, 2}
// sorts to 1 2 3 4, middle is 2, the count is even, so the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Nearest rank: p = 90 over 10 values gives rank ceil(9) = 9, so index 8, the ninth smallest.
    // p = 0 gives rank 0, which max lifts to 1 (the smallest), and min caps p above 100 at the
    // largest.
    const double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // xorshift maps 0 to 0 forever, so a zero seed becomes 1.
    std::uint32_t state = seed == 0 ? 1 : seed;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Each byte is the low 8 bits of the state after one step.
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

int open_file(const std::string& path, int flags) {
    // The 0644 mode matters only when flags create the file. O_CLOEXEC keeps the descriptor out of
    // programs the bench executes.
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_errno(path);
    }
    return fd;
}

Pipe::Pipe() {
    // pipe2 sets close-on-exec on both ends at creation.
    if (pipe2(ends_, O_CLOEXEC) != 0) {
        fail_errno("pipe2");
    }
}

// Closes only the ends still open. close_write_end marks its end -1, so that end is never closed
// twice.
Pipe::~Pipe() {
    for (int end : ends_) {
        if (end >= 0) {
            close(end);
        }
    }
}

void Pipe::close_write_end() {
    if (ends_[1] >= 0) {
        close(ends_[1]);
        ends_[1] = -1;
    }
}

int wait_for(pid_t pid, int timeout_ms, rusage* usage) {
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeout_ms);
    rusage own{};
    for (;;) {
        int status = 0;
        // WNOHANG polls without blocking, so the deadline can be checked. When the caller gives no
        // rusage, a local one takes the usage.
        const pid_t ended = wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &own);
        if (ended == pid) {
            return status;
        }
        // A return of 0 means the child still runs. EINTR just retries on the next turn.
        if (ended < 0 && errno != EINTR) {
            fail_errno("wait4");
        }
        if (Clock::now() > deadline) {
            // The waitpid after SIGKILL reaps the child, so no zombie outlives the throw.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw Failure("a child process did not end in time (killed)");
        }
        // Soon for a child about to end, seldom for one that runs long (a paced block write),
        // so that the bench's own wake-ups disturb the measured programs little.
        std::this_thread::sleep_for(std::clamp<Clock::duration>((Clock::now() - begin) / 20,
                                                                std::chrono::milliseconds(1),
                                                                std::chrono::milliseconds(20)));
    }
}

int poll_limit_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With 250 ms left it gives 100, with 30 ms left it gives 30, and after the deadline it gives
    // 0.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    // Any other status, such as a stopped child, is shown as its raw number.
    return "status " + std::to_string(status);
}

AddressMap::AddressMap(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // Each maps line reads "begin-end perms offset dev inode path". The four skips pass over perms
    // through inode. Anonymous mappings have no path and are dropped.
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string skip;
        std::string path;
        fields >> range >> skip >> skip >> skip >> skip >> path;
        const auto dash = range.find('-');
        if (dash == std::string::npos || path.empty()) {
            continue;
        }
        const auto slash = path.rfind('/');
        // Both bounds are hex and the end is exclusive. Only the part after the last slash is
        // kept.
        ranges_.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16),
                           slash == std::string::npos ? path : path.substr(slash + 1)});
    }
}

// A linear scan that returns the first range holding the address.
std::string AddressMap::object_at(std::uint64_t address) const {
    for (const Range& range : ranges_) {
        if (address >= range.begin && address < range.end) {
            return range.object;
        }
    }
    return "?";
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Matching "field:" keeps a field from matching a longer name it prefixes. stol skips the
        // spaces and stops at " kB", so "VmHWM:   1234 kB" gives 1234.
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    // Also returned when the status file cannot be read, for instance after the process has gone.
    return -1;
}

}  // namespace lab
