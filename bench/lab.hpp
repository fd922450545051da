// SPDX-License-Identifier: MIT
// The bench's building blocks: child processes, the ideal block-write host and peer, the runs of
// 51-load that the block-write figures take (into the virtual target, directly or through a relay,
// or against the ideal peer), a terminal under measurement (the real 51-terminal in its namespace
// harness, or the minimal loop) with a checked view of its output, and the statistics of the
// figures. The figures (figures.hpp) only choose the runs and turn their results into rows.
//
// The bench process itself runs no thread, so that it can fork an ideal host at any time, and
// every wait has a limit, so that a fault ends a figure with an error instead of a hang. Sources:
// lab.cpp (statistics, files, processes), block_write.cpp (the ideal host and peer and 51-load's
// runs), relay.cpp (ser2net and socat), terminal_session.cpp (a terminal and its session).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/report.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

namespace lab {

using Clock = std::chrono::steady_clock;

// Seconds in a duration, as a double.
double seconds(Clock::duration duration);

// A figure that cannot be taken: what() says why, in one line.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Throws a Failure with what and the text of errno.
[[noreturn]] void fail_errno(const std::string& what);

// The programs under measurement (built with the bench) and a folder for the runs' files: images,
// dumps, logs, the relay's configuration.
struct Bench {
    std::string terminal;  // 51-terminal
    std::string minimal;   // minimal-terminal
    std::string load;      // 51-load
    std::string target;    // virtual-target
    std::string preload;   // count-malloc.so
    std::string work;
};

// ---- Statistics --------------------------------------------------------------------------

double median(std::vector<double> values);
// The nearest-rank percentile (p from 0 to 100) of values; 0 when there are none.
double percentile(std::vector<double> values, double p);

// ---- Files and processes -----------------------------------------------------------------

// size pseudo-random bytes (xorshift32 from seed), the same for the same arguments. Not
// test::random_bytes: the rows depend on these very bytes (how many 0xAC a flood holds), and the
// committed page was taken with them.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed);
// Opens path with flags and O_CLOEXEC (mode 0644 for a file it creates); throws a Failure naming
// path.
int open_file(const std::string& path, int flags);

// A pipe whose ends close themselves; both ends close on exec.
class Pipe {
  public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return ends_[0]; }
    int write_end() const { return ends_[1]; }
    void close_write_end();

  private:
    int ends_[2] = {-1, -1};
};

// Waits up to timeout_ms for pid; on time-out kills it and throws. Returns the wait status and
// fills usage (the child's resource usage, peak resident set included) when given.
int wait_for(pid_t pid, int timeout_ms, rusage* usage = nullptr);

// How long a poll may wait for deadline: the milliseconds left, but at most 100, so that a waiting
// loop looks at its other conditions now and then; 0 once it has passed.
int poll_limit_ms(Clock::time_point deadline);

// "exit status N" or "killed by signal N".
std::string describe_status(int status);

// The file name (without folders) of the object mapped at address in pid, "?" if none: read
// from /proc/PID/maps, so pid must be alive.
class AddressMap {
  public:
    explicit AddressMap(pid_t pid);
    std::string object_at(std::uint64_t address) const;

  private:
    struct Range {
        std::uint64_t begin;
        std::uint64_t end;
        std::string object;
    };
    std::vector<Range> ranges_;
};

// A value from /proc/PID/status in kB, such as "VmHWM"; -1 if missing.
long status_kb(pid_t pid, const std::string& field);

// ---- A board behind the network -----------------------------------------------------------

// How the relay passes bytes on.
struct RelaySettings {
    // TCP_NODELAY at both ends: ser2net's accepter and socat's connection. Without it each end
    // holds a small write back while an earlier one waits for the peer's (delayed) ACK.
    bool nodelay = true;
    // ser2net's chardelay (its default: on): after each byte from the device it waits a few
    // character times, at least 1 ms, for more before sending them on.
    bool chardelay = true;
};

// ser2net cannot be started on this machine (not installed, or it never listens): a figure that
// needs it says so instead of failing.
class RelayUnavailable : public Failure {
  public:
    using Failure::Failure;
};

// A board reached over TCP on 127.0.0.1: ser2net, in the foreground with a configuration file of
// its own in folder (never the system's service or /etc), serves device on a free port bound to
// 127.0.0.1 only, and socat makes folder/board a pseudo-terminal connected to that port.
// The constructor returns once socat's connection is up (within 5 s each); it throws
// RelayUnavailable when ser2net is missing or does not listen, Failure when socat does not
// connect. The destructor stops socat, then ser2net (SIGTERM, SIGKILL after 5 s).
class Relay {
  public:
    Relay(const std::string& device, const std::string& folder, RelaySettings settings);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The pseudo-terminal that reaches the board: folder/board.
    const std::string& path() const { return path_; }
    // The two commands and the configuration, with DIR, PORT and PTY for what changes per run.
    std::vector<std::string> commands() const;

  private:
    void stop();

    RelaySettings settings_;
    std::string path_;
    pid_t ser2net_ = -1;
    pid_t socat_ = -1;
};

// ---- 51-load's block writes ------------------------------------------------------------------

// Where every image is loaded.
inline constexpr std::uint32_t k_load_address = 0x20000000;

// The line time, in byte times, that a block write of length bytes takes at best: per chunk its
// 9 header bytes and data out, then its 1 acknowledgement byte back, one chunk at a time.
double protocol_byte_times(std::uint64_t length);

// bench.work/image-SIZE.bin, size pattern bytes: written the first time, then kept for the run.
std::string image_file(const Bench& bench, std::uint64_t size);

struct TargetLoad {
    double seconds = 0;  // 51-load's own, from its summary line
    // Seconds per chunk from the first acknowledged chunk's progress line to the last one's, as
    // the bench saw them arrive: the steady state, to the microsecond. 0 with under 3 chunks, and
    // on a terminal, where a status line stands in for the progress lines.
    double steady_chunk_seconds = 0;
    double verify_seconds = 0;  // with --verify: 51-load's own, from its "verified ..." line
    // 51-load's processor time, user and system, start-up and image read included: less
    // disturbed by the machine's other work than the elapsed time.
    double cpu_seconds = 0;
};

struct LoadOptions {
    // Standard output (and error) a pseudo-terminal, so that 51-load shows its status line;
    // otherwise a pipe, which gets the monitor's progress lines.
    bool on_terminal = false;
    bool verify = false;  // --verify: read every byte back after the write
    // The target sends every answer this many milliseconds late (--reply-delay); 0: on time.
    int reply_delay_ms = 0;
    // 51-load reaches the target through ser2net and socat on 127.0.0.1, not on its pty.
    std::optional<RelaySettings> relay = std::nullopt;
};

// 51-load writes an image of size bytes into a virtual target paced at line_rate (0: unpaced), and
// the target's memory is dumped and compared with the image; the commands go into report. Throws
// a Failure when either program fails or 51-load takes over twice the line time plus two minutes,
// when the memory differs from the image, and when 51-load shows a status line into the pipe or
// none on the terminal (the figure would compare the wrong outputs); RelayUnavailable when
// options.relay asks for ser2net and it cannot be had.
TargetLoad load_into_target(const Bench& bench, Report& report, std::uint32_t line_rate,
                            std::uint64_t size, LoadOptions options = {});

// The ideal peer: it reads what the host sends in large blocks and answers each chunk with its
// checksum, with the least possible work, so that what it measures is the host.
struct PeerHooks {
    std::function<void()> first_byte;  // as the first byte of the first chunk is in
    std::function<void()> last_chunk;  // as the last chunk is in, before its acknowledgement
};

struct PeerResult {
    double seconds = 0;  // from the first byte in to the last acknowledgement out
    // The host's turnaround: microseconds from each acknowledgement out to the next chunk's
    // first byte in, median over the chunks. What a paced line stands idle per chunk.
    double turnaround_us = 0;
};

// 51-load writes size bytes against the ideal peer; returns the peer's result and fills usage with
// 51-load's resource usage. extra_environment reaches 51-load (say, the allocation counter), and
// *load_pid, when given, is its process while the hooks run. Throws a Failure when 51-load fails.
PeerResult load_into_peer(const Bench& bench, Report& report, std::uint64_t size, rusage* usage,
                          const PeerHooks& hooks = {},
                          const std::vector<std::string>& extra_environment = {},
                          pid_t* load_pid = nullptr);

// The ideal host writes data against the ideal peer: load_into_peer's yardstick. The host does the
// least possible work: the 9-byte header one byte per write, the chunk's data with one write, a
// one-byte read for the acknowledgement. Fills usage with
// the host's resource usage; throws a Failure when the host fails.
PeerResult ideal_write(const std::vector<std::uint8_t>& data, rusage* usage);

// ---- A terminal under measurement ----------------------------------------------------------

// The real 51-terminal, started through the namespace harness (tests/support), or the minimal
// loop through the same launcher without the namespace, on port with console as its standard
// input and controlling terminal and a pipe as its standard output. extra_environment reaches
// the program alone (say, LD_PRELOAD), through env(1), which then is what started() sees execute.
class Terminal {
  public:
    Terminal(const Bench& bench, bool real, const test::Pty& port, test::Pty& console,
             const std::vector<std::string>& extra_environment = {});
    // The harness kills the program if it still runs.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    pid_t pid() const;
    int output() const { return out_.read_end(); }
    // When the launch began (before the fork, the namespace and the exec), and when the harness
    // saw the exec happen (its report pipe closing on exec; late by however long the bench took
    // to notice).
    Clock::time_point launched() const { return launched_; }
    Clock::time_point started() const { return started_; }
    // SIGTERM, then waits for the end.
    void stop();

  private:
    Pipe out_;
    std::unique_ptr<test::TerminalProcess> harness_;
    Clock::time_point launched_;
    Clock::time_point started_;
};

// Talks to a running Terminal through its port: sends bytes (all at once, or paced at a line
// rate), takes the 0x90 answers with their latency and checks every output line against the
// bytes sent, in order: the banner first, then "read %x" for each.
class Session {
  public:
    Session(Terminal& terminal, test::Pty& port);

    // Reads until the banner is in; returns when it came.
    Clock::time_point wait_banner(int timeout_ms);
    // Sends bytes and serves until every one of them is shown and every 0xAC among them answered.
    // bytes_per_second 0: as fast as the terminal takes them; else each byte no earlier than its
    // time on such a line. Returns when the first byte went out.
    Clock::time_point exchange(const std::vector<std::uint8_t>& bytes,
                               std::uint32_t bytes_per_second, int timeout_ms);

    Clock::time_point last_line() const { return last_line_; }
    std::uint64_t answers() const { return answers_; }
    // Microseconds from each 0xAC's write to its 0x90's arrival, in order.
    const std::vector<double>& latencies_us() const { return latencies_; }

  private:
    void read_output(Clock::time_point now);
    void read_answers(Clock::time_point now);

    Terminal& terminal_;
    int master_;
    std::vector<std::uint8_t> sent_;
    std::string partial_;
    bool banner_ = false;
    std::uint64_t shown_ = 0;
    std::uint64_t answers_ = 0;
    Clock::time_point last_line_;
    std::deque<Clock::time_point> calls_;
    std::vector<double> latencies_;
};

}  // namespace lab
