// bench-figures: takes every performance figure of the system and prints them as the rows of a
// Markdown table (figure, condition, result, goal, met). scripts/bench builds it in Release, runs
// it and writes docs/performance.md from its output.
//
// Every comparison is a ratio of two measurements taken in the same run, interleaved run by run,
// since the machines are shared and noisy; each figure is the median of several runs. --tiny
// takes everything once at a small size (for CI): its figures are not judged against the goals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/count_malloc.hpp"
#include "bench/lab.hpp"
#include "monitor/monitor.hpp"

namespace {

using lab::Clock;
using lab::Failure;

// Every image is written at this address: it is formatted into the target's --dump argument and
// 51-load's FILE@ADDRESS argument, and handed to the ideal host as the address of its first chunk.
constexpr std::uint32_t k_load_address = 0x20000000;
// The byte the terminals under test answer. The latency figure plants it on purpose and replaces
// it everywhere else, and the system-call figure counts the same value in its flood, since each
// answer costs one extra call.
constexpr std::uint8_t k_target_call = 0xAC;
// The largest chunk of a block write. Image sizes are picked in whole chunks wherever a steady
// state per chunk is wanted, so that a shorter last chunk does not skew the timing.
constexpr std::uint32_t k_chunk = monitor_protocol::k_chunk_limit;

// The command-line settings, passed by reference to every figure. The paths of the binaries
// default to values fixed when the bench is built; only 51-load's path can be overridden, with
// --load.
struct Config {
    bool tiny = false;
    int runs = 0;  // 0: each figure's own default
    // For a closer look at one paced line: another image size, or one rate alone.
    std::uint64_t paced_size = 0;
    // 0 keeps figure_paced's default rates; any other value replaces them with this one rate
    // alone.
    std::uint32_t paced_rate = 0;
    // Figure names from --only; an empty set means every figure is taken.
    std::set<std::string> only;
    // The folder for images, dumps, logs and counts files. When it is left empty, take_figures
    // makes a temporary one and removes it at the end.
    std::string work;
    // The output files. An empty path means that output is not written; the rows still go to
    // standard output either way.
    std::string table_path;
    std::string plot_path;
    std::string commands_path;
    // The terminal under test and the minimal C loop it is compared with, both launched through
    // lab::Terminal.
    lab::Binaries terminals{TERMINAL_BINARY, MINIMAL_BINARY};
    std::string load = LOAD_BINARY;
    std::string target = TARGET_BINARY;
    // The count-malloc library, injected with LD_PRELOAD by CountsFile::environment for the heap
    // figure.
    std::string preload = PRELOAD_LIBRARY;

    // An explicit --runs wins, then a tiny run takes one, else the figure's own count. For
    // example, with runs 0, tiny false and full 5 the result is 5; with tiny true and --runs 2 it
    // is 2.
    int runs_or(int full) const { return runs != 0 ? runs : tiny ? 1 : full; }
    // A figure runs when --only named it or when --only was not given at all.
    bool wants(const std::string& figure) const { return only.empty() || only.contains(figure); }
};

// One table row. add prints it at once and keeps it for write_outputs, which emits the same five
// columns into the table file.
struct Row {
    std::string figure;
    std::string condition;
    std::string result;
    std::string goal;
    std::string met;  // "yes", "no", or empty where there is no goal
};

// The rows in the order they were taken; write_outputs repeats them in that order.
std::vector<Row> rows;
// Distinct command lines in first-seen order, noted by the figures for the list that --commands
// writes.
std::vector<std::string> commands;
// The paced block write's steady state by line rate, for the plot: rate -> the share of the
// line's byte rate that carried data, in percent.
std::map<std::uint32_t, double> sweep_points;

// Fills met only for a row with a goal: a tiny run is never judged, and a miss is bolded for
// Markdown. Without a goal, met stays as the caller passed it, which is empty at every call.
// std::endl flushes, so each row shows while later figures still run.
void add(const Config& config, Row row, bool has_goal, bool met) {
    if (has_goal) {
        row.met = config.tiny ? "not judged (tiny)" : met ? "yes" : "**no**";
    }
    std::cout << row.figure << " | " << row.condition << " | " << row.result << " | " << row.goal
              << " | " << row.met << std::endl;
    rows.push_back(std::move(row));
}

// A linear search keeps the first occurrence and drops the repeats that every run of a figure
// produces. That is why callers note commands with placeholders such as BAUD and SIZE rather than
// the actual values.
void note_command(const std::string& command) {
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
        commands.push_back(command);
    }
}

// Rounds to the nearest integer, then puts a comma before every group of three digits counted from
// the right.
std::string grouped(double value) {
    const std::string digits = std::to_string(std::llround(value));
    // Built afresh rather than with insert, which GCC 12 warns about wrongly (-Wrestrict).
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left to write are a multiple of three, but never right
        // after a minus sign. For example, "1234567" gives "1,234,567", and "-123456" gives
        // "-123,456" rather than "-,123,456".
        if (i != 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

// Rounds with printf's %.*f, so fixed(99.456, 2) is "99.46" and fixed(356424.3, 0) is "356424".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Uses a binary unit only when the size is an exact multiple of it. For example, 12288 gives "12
// KiB", 8388608 gives "8 MiB", and 1536 stays "1536 B".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

// Multiplies each value by factor. The figures use it to show the per-run values of runs_text in
// other units, such as MB/s, k or ms per chunk.
std::vector<double> scaled(const std::vector<double>& values, double factor) {
    std::vector<double> result;
    result.reserve(values.size());
    for (double value : values) {
        result.push_back(value * factor);
    }
    return result;
}

// Lists every run's value after the median. With fewer than two values, as on a tiny run, it gives
// nothing, so a single value is not repeated.
std::string runs_text(const std::vector<double>& values, int decimals, const char* unit = "") {
    if (values.size() < 2) {
        return "";
    }
    std::string text = " (runs:";
    for (double value : values) {
        text += " " + fixed(value, decimals) + unit;
    }
    return text + ")";
}

// The line time, in byte times, that a block write of length bytes takes at best: per chunk its
// 9 header bytes and data out, then its 1 acknowledgement byte back, one chunk at a time.
double protocol_byte_times(std::uint64_t length) {
    // Ceiling division: a length of 10000 needs 3 chunks of 4096, so the result is 10000 + 30 =
    // 10030 byte times. A length of 0 gives 0.
    const std::uint64_t chunks = (length + k_chunk - 1) / k_chunk;
    return static_cast<double>(length + 10 * chunks);
}

// Images are cached by size in the work folder and rewritten only when missing or of another
// length. Seed 7 makes every call produce the same bytes, so the dump comparison and the ideal
// host's data agree.
std::string image_file(const Config& config, std::uint64_t size) {
    std::string path = config.work + "/image-" + std::to_string(size) + ".bin";
    struct stat found {};
    if (stat(path.c_str(), &found) != 0 || static_cast<std::uint64_t>(found.st_size) != size) {
        lab::write_file(path, lab::pattern_bytes(size, 7));
    }
    return path;
}

// O_CLOEXEC keeps these descriptors out of the spawned children, so no child holds, for example,
// /dev/null or a counts file open past its exec. The mode matters only when O_CREAT is given. A
// failure throws through lab::fail_errno, naming the path.
int open_file(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        lab::fail_errno(path);
    }
    return fd;
}

// The seconds of one of 51-load's summary lines, "VERB N bytes in K blocks in T s (R kB/s)"
// (VERB "wrote", or "verified" for the read-back): taken from N and R, which carry more digits
// than T. The last such line counts.
double summary_seconds(const std::string& output, const std::string& verb, std::uint64_t size) {
    // The last occurrence counts. With --verify the output holds both a "wrote" and a "verified"
    // line, and earlier progress text may precede them.
    const auto at = output.rfind(verb + " ");
    unsigned long long bytes = 0;
    unsigned long long blocks = 0;
    double seconds = 0;
    double kb_per_second = 0;
    // %*s skips the word after the block count ("blocks" or its singular). All four numbers must
    // parse, or the line counts as missing.
    if (at == std::string::npos || std::sscanf(output.c_str() + at + verb.size(),
                                               " %llu bytes in %llu %*s in %lf s (%lf kB/s)",
                                               &bytes, &blocks, &seconds, &kb_per_second) != 4) {
        throw Failure("no \"" + verb + " ...\" line from 51-load");
    }
    // T is recomputed from N and R whenever R is positive. For example, 524288 bytes at 11.49 kB/s
    // gives 45.63 s, with more digits than a printed "45.6". Here kB is taken as 1000 bytes.
    if (kb_per_second > 0) {
        seconds = static_cast<double>(bytes) / (kb_per_second * 1000);
    }
    // A summary line for another size means 51-load did not write or verify the whole image, so
    // its time is refused.
    if (bytes != size) {
        throw Failure("51-load " + verb + " " + std::to_string(bytes) + " bytes, not " +
                      std::to_string(size));
    }
    return seconds;
}

// Checked first, so that an unbuilt 51-load gives this message rather than a failure from spawn or
// a missing summary line.
void check_load_binary(const Config& config) {
    if (access(config.load.c_str(), X_OK) != 0) {
        throw Failure("51-load is not built (" + config.load + ")");
    }
}

// What load_into_target measured in one load; the figures reduce these values to medians over
// their runs.
struct TargetLoad {
    double seconds = 0;  // 51-load's own, from its summary line
    // Seconds per chunk from the first acknowledged chunk's progress line to the last one's, as
    // the bench saw them arrive: the steady state, to the microsecond. 0 with under 3 chunks, and
    // on a terminal, where a status line stands in for the progress lines.
    double steady_chunk_seconds = 0;
    // Left at 0 without --verify.
    double verify_seconds = 0;  // with --verify: 51-load's own, from its "verified ..." line
    // 51-load's processor time, user and system, start-up and image read included: less
    // disturbed by the machine's other work than the elapsed time.
    double cpu_seconds = 0;
};

// Filled with designated initializers by the figures; the defaults give an on-time, direct load
// into a pipe without read-back.
struct LoadOptions {
    // Standard output (and error) a pseudo-terminal, so that 51-load shows its status line;
    // otherwise a pipe, which gets the monitor's progress lines.
    bool on_terminal = false;
    bool verify = false;  // --verify: read every byte back after the write
    // The target sends every answer this many milliseconds late (--reply-delay); 0: on time.
    int reply_delay_ms = 0;
    // 51-load reaches the target through ser2net and socat on 127.0.0.1, not on its pty.
    std::optional<lab::RelaySettings> relay = std::nullopt;
};

// 51-load writes the image into a virtual target paced at line_rate (0: unpaced); the target's
// memory is dumped and compared.
TargetLoad load_into_target(const Config& config, std::uint32_t line_rate, std::uint64_t size,
                            LoadOptions options = {}) {
    // Spawns the target, optionally a relay, then 51-load; collects 51-load's output until it
    // closes; reaps both; checks the dump and the kind of output; then parses the timings.
    check_load_binary(config);
    const std::string image = image_file(config, size);
    const std::string dump = config.work + "/dump.bin";
    const std::string log = config.work + "/target.log";
    // /dev/null serves as standard input for both children.
    const int null = open_file("/dev/null", O_RDWR);
    // The target prints the path of its pty as its first line of standard output, which this pipe
    // carries back.
    lab::Pipe port_line;
    char dump_spec[64];
    std::snprintf(dump_spec, sizeof dump_spec, "@0x%08x:%llu", k_load_address,
                  static_cast<unsigned long long>(size));
    std::vector<std::string> target_argv{config.target,   "--line-rate", std::to_string(line_rate),
                                         "--log",         log,           "--dump",
                                         dump + dump_spec};
    const std::string reply_delay = std::to_string(options.reply_delay_ms);
    if (options.reply_delay_ms != 0) {
        target_argv.insert(target_argv.end(), {"--reply-delay", reply_delay});
    }
    // Once the target holds the write end, this process's copy is closed. A target that dies
    // before printing the path then gives end of file instead of a read that blocks forever.
    const pid_t target = lab::spawn(target_argv, null, port_line.write_end(), STDERR_FILENO);
    port_line.close_write_end();
    std::string port;
    // Byte by byte, so the read stops right after the newline and takes nothing else from the
    // target's output. The port is empty if end of file came first.
    for (char c = 0; read(port_line.read_end(), &c, 1) == 1 && c != '\n';) {
        port += c;
    }
    std::optional<lab::Relay> relay;
    if (options.relay) {
        // A relay that fails to start leaves no target behind: the target is killed and reaped,
        // and /dev/null is closed before the exception travels on. figure_remote catches
        // lab::RelayUnavailable from here.
        try {
            relay.emplace(port, config.work, *options.relay);
        } catch (...) {
            kill(target, SIGKILL);
            lab::wait_for(target, 10000);
            close(null);
            throw;
        }
        for (const std::string& command : relay->commands()) {
            note_command(command);
        }
    }
    // An unpaced target still gives 51-load -s 115200; only a paced line's rate is measured
    // against.
    const std::string bps = std::to_string(line_rate == 0 ? 115200 : line_rate);
    char image_spec[32];
    std::snprintf(image_spec, sizeof image_spec, "@0x%08x", k_load_address);
    const bool paced = line_rate != 0;
    // Noted with placeholders (BAUD, LOG, DUMP, SIZE) so that every rate and size of a figure
    // collapses into one entry in the command list.
    note_command(config.target + " --line-rate " + (paced ? "BAUD" : "0") +
                 (options.reply_delay_ms != 0 ? " --reply-delay " + reply_delay : "") +
                 " --log LOG --dump DUMP@0x20000000:SIZE");
    // Through a relay, 51-load opens the relay's device path instead of the target's pty.
    std::vector<std::string> argv{config.load, "-d", relay ? relay->path() : port, "-s", bps};
    std::string noted =
        config.load + " -d " + (relay ? "DIR/board" : "PORT") + " -s " + (paced ? "BAUD" : bps);
    if (options.verify) {
        argv.emplace_back("--verify");
        noted += " --verify";
    }
    argv.push_back(image + image_spec);
    noted += " IMAGE" + std::string(image_spec);
    if (options.on_terminal) {
        noted += "   (standard output a pseudo-terminal)";
    }
    note_command(noted);
    // The pty's slave goes with 51-load, so that reading the master ends (EIO) as 51-load does,
    // as the pipe's read end ends (0) once its write end is closed.
    std::optional<test::Pty> terminal;
    // Exactly one of terminal and pipe is made, and out is this process's end of it.
    std::optional<lab::Pipe> pipe;
    int out = -1;
    if (options.on_terminal) {
        terminal.emplace();
        // A real terminal has a size; a new pty has none (0 by 0).
        const winsize window{24, 80, 0, 0};
        // Without a size, a program asking the terminal for its width would see 0 columns.
        ioctl(terminal->master(), TIOCSWINSZ, &window);
        out = terminal->master();
    } else {
        pipe.emplace();
        out = pipe->read_end();
    }
    // The same descriptor for standard output and error, so 51-load's error messages also land in
    // output and show in a failure's message.
    const int child_out = options.on_terminal ? terminal->slave() : pipe->write_end();
    const pid_t load = lab::spawn(argv, null, child_out, child_out);
    // This process's copy of the child's end has to go. Otherwise the pipe never reaches end of
    // file and the pty never gives EIO, and the loop below would run until the deadline.
    if (options.on_terminal) {
        terminal->close_slave();
    } else {
        pipe->close_write_end();
    }
    close(null);
    // For example, 512 KiB at 115200 baud is (524288 + 10 * 128) / 11520 = 45.6 s of line. The
    // deadline is twice that plus 120 s, about 211 s.
    double line_seconds = paced ? protocol_byte_times(size) / (line_rate / 10.0) : 0;
    int slack_ms = 120000;
    if (options.verify) {
        const double words = static_cast<double>(size) / 4;
        // A word read is 9 bytes on the line, so 16 KiB at 115200 adds 4096 * 9 / 11520 = 3.2 s,
        // and the slack gains 4096 ms.
        line_seconds += paced ? words * 9 / (line_rate / 10.0) : 0;
        // A round trip per word, whatever the line: a millisecond each is far beyond any seen.
        slack_ms += static_cast<int>(words);
    }
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int>(line_seconds * 2000) + slack_ms);
    // Every acknowledged chunk ends in a progress line "0x%08x\r" (into a pipe).
    std::string output;
    std::vector<Clock::time_point> progress;
    progress.reserve(static_cast<std::size_t>(size / k_chunk) + 1);
    for (;;) {
        pollfd watch{out, POLLIN, 0};
        // A 200 ms timeout lets the deadline be checked even while 51-load stays silent.
        const int ready = poll(&watch, 1, 200);
        const auto now = Clock::now();
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = read(out, buffer, sizeof buffer);
            // 0 comes from the pipe at end of file, and a pty master read fails with EIO once the
            // slave's last holder, 51-load, has exited. Either one ends the collection.
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                // Every '\r' in one read gets that read's time, so progress lines that arrive
                // together share a timestamp.
                if (buffer[i] == '\r') {
                    progress.push_back(now);
                }
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
        // Both children are killed and reaped before the throw, so none outlives a timed-out load.
        if (now > deadline) {
            kill(load, SIGKILL);
            kill(target, SIGKILL);
            lab::wait_for(load, 10000);
            lab::wait_for(target, 10000);
            throw Failure("51-load did not finish in time");
        }
    }
    rusage usage{};
    // The wait collects 51-load's resource usage for cpu_seconds.
    const int status = lab::wait_for(load, 60000, &usage);
    // The relay goes before the target, so that ser2net never sees its device hang up.
    relay.reset();
    // The target is stopped only after 51-load is done. It must then exit with status 0, and the
    // dump is read only after it has been reaped.
    kill(target, SIGTERM);
    const int target_status = lab::wait_for(target, 60000);
    // Only the last 200 bytes of output go into the message, which is where 51-load's final error
    // stands.
    if (status != 0) {
        throw Failure("51-load ended with " + lab::describe_status(status) + ": " +
                      output.substr(output.size() > 200 ? output.size() - 200 : 0));
    }
    if (target_status != 0) {
        throw Failure("the virtual target ended with " + lab::describe_status(target_status));
    }
    // A byte-for-byte comparison of the target's memory with the image: a timing counts only for a
    // load that actually arrived whole.
    if (lab::read_file(dump) != lab::read_file(image)) {
        throw Failure("the target's memory differs from the image");
    }
    // The status line erases to the end of the line at each redraw; the lines into a pipe carry
    // no escape sequence. Either way wrong, the figure would compare the wrong outputs.
    const bool status_line = output.find("\x1b[K") != std::string::npos;
    if (status_line != options.on_terminal) {
        throw Failure(options.on_terminal ? "51-load showed no status line on a pseudo-terminal"
                                          : "51-load wrote a status line into a pipe");
    }
    TargetLoad result;
    // The write's seconds come from 51-load's own summary line, not from the bench's clock.
    result.seconds = summary_seconds(output, "wrote", size);
    result.cpu_seconds = lab::seconds(std::chrono::seconds(usage.ru_utime.tv_sec) +
                                      std::chrono::microseconds(usage.ru_utime.tv_usec) +
                                      std::chrono::seconds(usage.ru_stime.tv_sec) +
                                      std::chrono::microseconds(usage.ru_stime.tv_usec));
    if (options.verify) {
        result.verify_seconds = summary_seconds(output, "verified", size);
    }
    // Only into a pipe, with at least three progress lines and whole chunks, so the last chunk is
    // as long as the others. For example, 128 chunks give 128 timestamps, and the first-to-last
    // span is divided by 127 intervals.
    if (!options.on_terminal && progress.size() >= 3 && size % k_chunk == 0) {
        result.steady_chunk_seconds = lab::seconds(progress.back() - progress.front()) /
                                      static_cast<double>(progress.size() - 1);
    }
    return result;
}

// 51-load writes size bytes against the ideal peer; returns the peer's seconds and fills the
// child's resource usage. extra_environment reaches 51-load (say, the allocation counter).
lab::PeerResult load_into_peer(const Config& config, std::uint64_t size, rusage* usage,
                               const lab::PeerHooks& hooks = {},
                               const std::vector<std::string>& extra_environment = {},
                               pid_t* load_pid = nullptr) {
    // 51-load opens the raw pty slave, while this process plays the target on the master through
    // lab::serve_chunks and answers each chunk.
    check_load_binary(config);
    const std::string image = image_file(config, size);
    const std::string out_path = config.work + "/load.out";
    test::Pty port;
    port.make_slave_raw();
    const int null = open_file("/dev/null", O_RDWR);
    // 51-load's output goes to a file and is not read back here; only the peer's timing counts.
    const int out = open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    char image_spec[32];
    std::snprintf(image_spec, sizeof image_spec, "@0x%08x", k_load_address);
    note_command(config.load + " -d PORT -s 115200 IMAGE" + image_spec +
                 "   (against the ideal peer)");
    const pid_t load =
        lab::spawn({config.load, "-d", port.slave_path(), "-s", "115200", image + image_spec}, null,
                   out, out, extra_environment);
    close(out);
    close(null);
    // Set before serving, so that the hooks, which run inside serve_chunks, can already use the
    // pid; figure_heap's last_chunk hook maps 51-load's address space with it.
    if (load_pid != nullptr) {
        *load_pid = load;
    }
    lab::PeerResult result;
    try {
        // Up to ten minutes for the whole write.
        result = lab::serve_chunks(port.master(), size, load, hooks, 600000);
    } catch (...) {
        kill(load, SIGKILL);
        lab::wait_for(load, 10000);
        throw;
    }
    // Reaping fills usage for the caller; figure_heap passes nullptr because it needs no usage.
    const int status = lab::wait_for(load, 60000, usage);
    if (status != 0) {
        throw Failure("51-load ended with " + lab::describe_status(status));
    }
    return result;
}

lab::PeerResult ideal_write(std::uint64_t size, const std::vector<std::uint8_t>& data,
                            rusage* usage) {
    test::Pty port;
    port.make_slave_raw();
    // The forked ideal host writes data chunk by chunk through the slave, and the same chunk
    // server as for 51-load answers it on the master, so the two are timed alike.
    const pid_t host = lab::start_ideal_host(port.slave_path(), data, k_load_address);
    lab::PeerResult result;
    try {
        // The size argument, not data.size(), is the payload served. figure_unpaced passes the
        // size of the image that data was read from.
        result = lab::serve_chunks(port.master(), size, host, {}, 600000);
    } catch (...) {
        kill(host, SIGKILL);
        lab::wait_for(host, 10000);
        throw;
    }
    const int status = lab::wait_for(host, 60000, usage);
    if (status != 0) {
        throw Failure("the ideal host ended with " + lab::describe_status(status));
    }
    return result;
}

// ---- The figures ----------------------------------------------------------------------------

void figure_paced(const Config& config) {
    // A tiny run takes three chunks: the fewest that show a steady state.
    const std::uint64_t size = config.paced_size != 0 ? config.paced_size
                               : config.tiny          ? std::uint64_t{3} * k_chunk
                                                      : 512 << 10;
    // The rates measured; with --paced-rate only that one rate is measured.
    std::vector<std::uint32_t> rates{115200, 921600, 3000000};
    if (config.paced_rate != 0) {
        rates = {config.paced_rate};
    }
    // rate -> the percentage of the protocol's best time that 51-load's time reached, one value
    // per run.
    std::map<std::uint32_t, std::vector<double>> shares;
    std::map<std::uint32_t, std::vector<double>> steady_seconds;
    // Runs outside and rates inside, so the rates interleave and a slow moment of the machine
    // falls on all of them alike.
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (std::uint32_t rate : rates) {
            const TargetLoad load = load_into_target(config, rate, size);
            // For example, 512 KiB at 115200 baud at best takes 45.62 s; if 51-load reports 45.80
            // s, the share is 99.6%.
            const double best = protocol_byte_times(size) / (rate / 10.0);
            shares[rate].push_back(best / load.seconds * 100);
            if (load.steady_chunk_seconds > 0) {
                steady_seconds[rate].push_back(load.steady_chunk_seconds);
            }
        }
    }
    for (std::uint32_t rate : rates) {
        const double share = lab::median(shares[rate]);
        // The data rate the protocol allows: 524288 / 525568 * 11520 = 11492 B/s at 115200 baud.
        const double limit = static_cast<double>(size) / protocol_byte_times(size) * rate / 10;
        // At 3,000,000 baud the share is only reported, never judged against the goal.
        const bool judged = rate != 3000000;
        // The line time of one full chunk with its header and acknowledgement: 4106 / 11520 s =
        // 356,424 us at 115200 baud.
        const double chunk_us = protocol_byte_times(k_chunk) / (rate / 10.0) * 1e6;
        std::string steady;
        if (!steady_seconds[rate].empty()) {
            const double seconds = lab::median(steady_seconds[rate]);
            // The share of the line's byte rate that carried data. For example, 0.3570 s per chunk
            // at 115200 gives 4096 / (0.3570 * 11520) = 99.6%. figure_sweep then skips this rate.
            sweep_points[rate] = k_chunk / (seconds * rate / 10) * 100;
            // The time lost per chunk is the median steady interval minus the chunk's line time.
            steady = "steady state: " + fixed(seconds * 1e6 - chunk_us, 0) +
                     " us lost per chunk of " + grouped(chunk_us) + " us; ";
        }
        add(config,
            {"block write, paced line",
             size_text(size) + " by 51-load, virtual target at " + grouped(rate) + " baud",
             fixed(share, 2) + "% of the protocol's limit (" + grouped(limit * share / 100) +
                 " B/s by 51-load's own time; " + steady + "limit " + grouped(limit) + " B/s)" +
                 runs_text(shares[rate], 2, "%"),
             judged ? ">= 99.0%" : "reported", ""},
            judged, share >= 99.0);
    }
}

void figure_sweep(const Config& config) {
    std::vector<std::uint32_t> rates{9600,   19200,  38400,  57600,   115200,
                                     230400, 460800, 921600, 1500000, 3000000};
    if (config.tiny) {
        // Three chunks at 9600 take 13 s: a tiny run keeps to the fast lines.
        std::erase_if(rates, [](std::uint32_t rate) { return rate < 115200; });
    }
    for (std::uint32_t rate : rates) {
        // Rates that figure_paced already measured in this run are not taken again; it runs first
        // in take_figures' list.
        if (sweep_points.contains(rate)) {
            continue;
        }
        // About three seconds of line time in whole chunks, at least the three that show a
        // steady state, at most 512 KiB.
        std::uint64_t size = std::max<std::uint64_t>(3, rate / 10 * 3 / k_chunk) * k_chunk;
        size = config.tiny ? std::uint64_t{3} * k_chunk : std::min<std::uint64_t>(size, 512 << 10);
        // A single run per rate, and only the steady state per chunk is used from it.
        const double seconds = load_into_target(config, rate, size).steady_chunk_seconds;
        sweep_points[rate] = k_chunk / (seconds * rate / 10) * 100;
    }
    // The best share a chunk can reach: 100 * 4096 / 4106 = 99.76%.
    const double limit = 100.0 * k_chunk / protocol_byte_times(k_chunk);
    std::string result;
    for (const auto& [rate, share] : sweep_points) {
        // Each point is given as a share of that limit. For example, 99.6 / 99.76 gives 99.8%.
        result += (result.empty() ? "" : ", ") + grouped(rate) + ": " +
                  fixed(share / limit * 100, 1) + "%";
    }
    add(config,
        {"block write against line rate",
         "9600 to 3,000,000 baud, at least 3 chunks and about 3 s of line at each",
         "steady-state share of the protocol's limit by baud: " + result + " (the plot below)",
         "reported", ""},
        false, false);
    if (!config.plot_path.empty()) {
        // One line per rate, in ascending order of rate, with the measured data share and the
        // constant limit as the plot's two curves.
        std::ofstream plot(config.plot_path);
        plot << "# baud  data-share-of-line-%  protocol-limit-%\n";
        for (const auto& [rate, share] : sweep_points) {
            plot << rate << " " << share << " " << limit << "\n";
        }
    }
}

void figure_unpaced(const Config& config) {
    // One MiB on a tiny run, otherwise 64 MiB.
    const std::uint64_t size = config.tiny ? 1 << 20 : 64 << 20;
    // The ideal host sends the very bytes of the image that 51-load loads.
    const std::vector<std::uint8_t> data = lab::read_file(image_file(config, size));
    std::vector<double> ideal;
    std::vector<double> real;
    std::vector<double> target;
    // The host's own CPU time per chunk, which the machine's other work disturbs less than the
    // elapsed time.
    std::vector<double> ideal_cpu;
    std::vector<double> real_cpu;
    // 64 MiB is 16384 chunks; each run's CPU time is divided by this count.
    const double chunks = std::ceil(static_cast<double>(size) / k_chunk);
    const auto cpu_us = [&](const rusage& usage) {
        const auto micros = [](const timeval& time) {
            return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
        };
        // User plus system time of the reaped child, in microseconds per chunk.
        return (micros(usage.ru_utime) + micros(usage.ru_stime)) / chunks;
    };
    std::vector<double> ideal_turnaround;
    std::vector<double> real_turnaround;
    // Each run takes the ideal host, 51-load against the ideal peer and 51-load against the
    // unpaced target, back to back.
    for (int run = 0; run < config.runs_or(5); ++run) {
        rusage usage{};
        const lab::PeerResult ideal_result = ideal_write(size, data, &usage);
        // The ideal peer's own timing of the write, in bytes per second.
        ideal.push_back(static_cast<double>(size) / ideal_result.seconds);
        ideal_cpu.push_back(cpu_us(usage));
        ideal_turnaround.push_back(ideal_result.turnaround_us);
        const lab::PeerResult real_result = load_into_peer(config, size, &usage);
        real.push_back(static_cast<double>(size) / real_result.seconds);
        real_cpu.push_back(cpu_us(usage));
        real_turnaround.push_back(real_result.turnaround_us);
        // Line rate 0 gives the unpaced target, timed by 51-load's summary line.
        target.push_back(static_cast<double>(size) / load_into_target(config, 0, size).seconds);
    }
    const double ideal_rate = lab::median(ideal);
    const double real_rate = lab::median(real);
    const double target_rate = lab::median(target);
    // A ratio of the two medians, judged against 0.85.
    const double ratio = real_rate / ideal_rate;
    // The per-run lists are shown in MB/s, as the medians are.
    const auto in_mb = [](const std::vector<double>& rates) { return scaled(rates, 1e-6); };
    add(config,
        {"block write, unpaced", size_text(size) + " over a pty, ideal host and ideal peer",
         fixed(ideal_rate / 1e6, 1) + " MB/s; host CPU " + fixed(lab::median(ideal_cpu), 1) +
             " us per chunk; turnaround " + fixed(lab::median(ideal_turnaround), 0) + " us" +
             runs_text(in_mb(ideal), 1),
         "the yardstick", ""},
        false, false);
    add(config,
        {"block write, unpaced", size_text(size) + ", 51-load against the ideal peer",
         fixed(real_rate / 1e6, 1) + " MB/s = " + fixed(ratio, 2) + " of ideal; host CPU " +
             fixed(lab::median(real_cpu), 1) +
             " us per chunk (start-up and image read included); turnaround " +
             fixed(lab::median(real_turnaround), 0) + " us" + runs_text(in_mb(real), 1),
         ">= 0.85 of ideal", ""},
        true, ratio >= 0.85);
    add(config,
        {"block write, unpaced", size_text(size) + ", 51-load against the virtual target",
         fixed(target_rate / 1e6, 1) + " MB/s = " + fixed(target_rate / ideal_rate, 2) +
             " of ideal (51-load's own time)" + runs_text(in_mb(target), 1),
         "reported", ""},
        false, false);
}

void figure_display(const Config& config) {
    // One line the status line is measured on.
    struct Line {
        std::uint32_t rate;  // 0: unpaced
        std::uint64_t size;
    };
    // Paced: a few seconds of line, the status line redrawn some 30 times; unpaced: a load of a
    // fraction of a second at the pty's speed, where any cost of the display would show most.
    const std::vector<Line> lines{
        {921600, config.tiny ? std::uint64_t{3} * k_chunk : std::uint64_t{256} << 10},
        {0, config.tiny ? std::uint64_t{1} << 20 : std::uint64_t{8} << 20}};
    // rate -> whether output went to a pty -> 51-load's rate in B/s, run by run.
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> rates;
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> cpu_ms;
    std::map<std::uint32_t, std::vector<double>> ratios;
    for (int run = 0; run < config.runs_or(5); ++run) {
        for (const Line& line : lines) {
            // Which of the two goes first alternates run by run, so that neither always has the
            // warmer caches or the quieter moment.
            const bool terminal_first = run % 2 == 0;
            for (bool on_terminal : {terminal_first, !terminal_first}) {
                const TargetLoad load =
                    load_into_target(config, line.rate, line.size, {.on_terminal = on_terminal});
                rates[line.rate][on_terminal].push_back(static_cast<double>(line.size) /
                                                        load.seconds);
                cpu_ms[line.rate][on_terminal].push_back(load.cpu_seconds * 1000);
            }
            // Each ratio pairs the two loads just taken, so a run's machine noise cancels out
            // before the median is taken.
            ratios[line.rate].push_back(rates[line.rate][true].back() /
                                        rates[line.rate][false].back());
        }
    }
    for (const Line& line : lines) {
        const bool paced = line.rate != 0;
        const double ratio = lab::median(ratios[line.rate]);
        // Only the paced line is judged; the unpaced line is reported.
        add(config,
            {"status line's cost",
             size_text(line.size) + " by 51-load, virtual target " +
                 (paced ? "at " + grouped(line.rate) + " baud" : "unpaced (pty)") +
                 "; standard output a pty (status line) against a pipe (progress lines)",
             "pty " + grouped(lab::median(rates[line.rate][true])) + " B/s, pipe " +
                 grouped(lab::median(rates[line.rate][false])) +
                 " B/s by 51-load's own time; pty/pipe = " + fixed(ratio, 3) +
                 runs_text(ratios[line.rate], 3) + "; 51-load's processor time " +
                 fixed(lab::median(cpu_ms[line.rate][true]), 0) + " ms on the pty, " +
                 fixed(lab::median(cpu_ms[line.rate][false]), 0) + " ms into the pipe",
             paced ? "pty/pipe >= 0.99" : "reported", ""},
            paced, ratio >= 0.99);
    }
}

void figure_verify(const Config& config) {
    struct Line {
        std::uint32_t rate;  // 0: unpaced
        std::uint64_t size;  // whole words at a word address: every read is a word read
    };
    // A few seconds of read-back each on a full run.
    const std::vector<Line> lines{
        {115200, config.tiny ? std::uint64_t{1} << 10 : std::uint64_t{16} << 10},
        {921600, config.tiny ? std::uint64_t{4} << 10 : std::uint64_t{64} << 10},
        {0, config.tiny ? std::uint64_t{4} << 10 : std::uint64_t{64} << 10}};
    std::map<std::uint32_t, std::vector<double>> verify_seconds;
    // The write before each read-back, of the same bytes on the same line: the read-back's
    // yardstick.
    std::map<std::uint32_t, std::vector<double>> write_seconds;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (const Line& line : lines) {
            // Each load writes, then reads back; the write's seconds serve as the read-back's
            // yardstick.
            const TargetLoad load =
                load_into_target(config, line.rate, line.size, {.verify = true});
            verify_seconds[line.rate].push_back(load.verify_seconds);
            write_seconds[line.rate].push_back(load.seconds);
        }
    }
    for (const Line& line : lines) {
        const double seconds = lab::median(verify_seconds[line.rate]);
        const double rate = static_cast<double>(line.size) / seconds;
        // Word reads over the whole size: 16 KiB is 4096 reads.
        const double words = static_cast<double>(line.size) / 4;
        const double word_us = seconds / words * 1e6;
        const std::string condition =
            size_text(line.size) + " read back by 51-load --verify (word reads), virtual target ";
        if (line.rate == 0) {
            // The unpaced line has no line limit, so only the time per word is reported.
            add(config,
                {"read-back, unpaced", condition + "unpaced (pty)",
                 grouped(rate) + " B/s by 51-load's own time: " + fixed(word_us, 1) +
                     " us per word read, a round trip of 5 bytes out and 4 back" +
                     runs_text(scaled(verify_seconds[line.rate], 1e6 / words), 1, "us"),
                 "reported", ""},
                false, false);
            continue;
        }
        // A word read is 5 bytes out and 4 back, one read at a time: 9 byte times per 4 bytes.
        const double limit = line.rate / 10.0 / 9 * 4;
        // The line time of one word read: 9 / 11520 s = 781 us at 115200 baud, against a limit of
        // 5120 B/s.
        const double line_us = 9 / (line.rate / 10.0) * 1e6;
        std::vector<double> shares;
        // Each run's read-back rate as a share of the limit, for the per-run list.
        for (double each : verify_seconds[line.rate]) {
            shares.push_back(static_cast<double>(line.size) / each / limit * 100);
        }
        add(config,
            {"read-back, paced line", condition + "at " + grouped(line.rate) + " baud",
             fixed(rate / limit * 100, 1) + "% of the read-back limit (" + grouped(rate) +
                 " B/s by 51-load's own time; limit " + grouped(limit) +
                 " B/s = " + grouped(line.rate) + "/10/9*4); " + fixed(word_us - line_us, 0) +
                 " us per word read beyond its " + fixed(line_us, 0) + " us of line" +
                 "; the read-back took " +
                 fixed(seconds / lab::median(write_seconds[line.rate]), 2) +
                 " times the write of the same bytes" + runs_text(shares, 1, "%"),
             "reported", ""},
            false, false);
    }
}

void figure_latency_timer(const Config& config) {
    // What a USB adapter's latency timer holds received bytes back at most, unless its driver is
    // set to low latency: the target's late answers stand in for it, since a pty has no timer.
    constexpr int k_timer_ms = 16;
    const std::uint64_t size = config.tiny ? std::uint64_t{3} * k_chunk : std::uint64_t{256} << 10;
    const std::vector<std::uint32_t> rates{115200, 921600};
    // rate -> answers late -> 51-load's rate in B/s, run by run
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> speeds;
    std::map<std::uint32_t, std::vector<double>> losses;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (std::uint32_t rate : rates) {
            // Run 0 takes the on-time load first, and each following run swaps the order.
            const bool late_first = run % 2 == 1;
            for (bool late : {late_first, !late_first}) {
                const TargetLoad load =
                    load_into_target(config, rate, size, {.reply_delay_ms = late ? k_timer_ms : 0});
                speeds[rate][late].push_back(static_cast<double>(size) / load.seconds);
            }
            // The share of speed lost through late answers. For example, 11400 B/s on time against
            // 10900 B/s late is a loss of 4.4%.
            losses[rate].push_back((1 - speeds[rate][true].back() / speeds[rate][false].back()) *
                                   100);
        }
    }
    for (std::uint32_t rate : rates) {
        // A chunk's bytes out, its header and 4096 data bytes, in milliseconds of line.
        const double chunk_ms = (9 + k_chunk) / (rate / 10.0) * 1000;
        // If the added wait is all that changes, the share of time lost is 16 / (356.3 + 16) =
        // 4.3% at 115200, and 16 / (44.5 + 16) = 26.4% at 921600.
        const double expected = k_timer_ms / (chunk_ms + k_timer_ms) * 100;
        add(config,
            {"USB latency timer",
             size_text(size) + " by 51-load, virtual target at " + grouped(rate) +
                 " baud, every answer " + std::to_string(k_timer_ms) + " ms late (--reply-delay " +
                 std::to_string(k_timer_ms) + ") against on time",
             "on time " + grouped(lab::median(speeds[rate][false])) + " B/s, late " +
                 grouped(lab::median(speeds[rate][true])) + " B/s by 51-load's own time: " +
                 fixed(lab::median(losses[rate]), 1) + "% lost" + runs_text(losses[rate], 1, "%") +
                 "; a chunk is " + grouped(9 + k_chunk) + " bytes = " + fixed(chunk_ms, 1) +
                 " ms of line, so " + std::to_string(k_timer_ms) + " ms more per chunk costs " +
                 std::to_string(k_timer_ms) + " / (" + fixed(chunk_ms, 1) + " + " +
                 std::to_string(k_timer_ms) + ") = " + fixed(expected, 1) + "% of the time",
             "reported", ""},
            false, false);
    }
}

void figure_remote(const Config& config) {
    // One way for 51-load to reach the target, with the row text that names it.
    struct Route {
        std::string condition;
        std::optional<lab::RelaySettings> relay =
            std::nullopt;  // none: 51-load on the target's own pty
    };
    // Each relay differs from the one before it in one setting.
    const std::vector<Route> routes{
        {"direct: 51-load on the target's own pty", std::nullopt},
        {"ser2net + socat on 127.0.0.1, TCP_NODELAY at both ends, ser2net's chardelay on (its "
         "default)",
         lab::RelaySettings{.nodelay = true, .chardelay = true}},
        {"ser2net + socat on 127.0.0.1, TCP_NODELAY at both ends, chardelay off",
         lab::RelaySettings{.nodelay = true, .chardelay = false}},
        {"ser2net + socat on 127.0.0.1, no TCP_NODELAY at either end, chardelay on",
         lab::RelaySettings{.nodelay = false, .chardelay = true}}};
    struct Line {
        std::uint32_t rate;  // 0: unpaced
        std::uint64_t size;  // whole chunks
    };
    // On a paced line a chunk's own line time can hide a wait of the relay's: 356 ms of line per
    // chunk at 115,200 baud, 44.5 ms at 921,600. A tiny run keeps to the unpaced line.
    std::vector<Line> lines{{0, config.tiny ? std::uint64_t{64} << 10 : std::uint64_t{256} << 10}};
    if (!config.tiny) {
        lines.push_back({921600, std::uint64_t{128} << 10});
        lines.push_back({115200, std::uint64_t{32} << 10});
    }
    // The first RelayUnavailable message. Once it is set, every later relay route is skipped,
    // while the direct route is still measured.
    std::string unavailable;
    // rate -> route -> 51-load's seconds, run by run
    std::map<std::uint32_t, std::map<std::size_t, std::vector<double>>> seconds;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (const Line& line : lines) {
            for (std::size_t route = 0; route < routes.size(); ++route) {
                if (routes[route].relay && !unavailable.empty()) {
                    continue;
                }
                try {
                    const TargetLoad load = load_into_target(config, line.rate, line.size,
                                                             {.relay = routes[route].relay});
                    seconds[line.rate][route].push_back(load.seconds);
                } catch (const lab::RelayUnavailable& error) {
                    unavailable = error.what();
                }
            }
        }
    }
    for (const Line& line : lines) {
        // Whole chunks, so a load's seconds divide evenly per chunk.
        const double chunks = static_cast<double>(line.size) / k_chunk;
        // Route 0, the direct route, is the yardstick for every relay on the same line.
        const double direct_ms = lab::median(seconds[line.rate][0]) / chunks * 1000;
        for (std::size_t route = 0; route < routes.size(); ++route) {
            const std::vector<double>& each = seconds[line.rate][route];
            if (each.empty()) {
                continue;
            }
            const double chunk_ms = lab::median(each) / chunks * 1000;
            std::string result = grouped(static_cast<double>(line.size) / lab::median(each)) +
                                 " B/s by 51-load's own time, " + fixed(chunk_ms, 2) +
                                 " ms per chunk";
            // The direct route on a paced line shows the chunk's line time beside its measured
            // time; every relay shows its excess over direct.
            if (route == 0 && line.rate != 0) {
                result += " (the line alone: " +
                          fixed(protocol_byte_times(k_chunk) / (line.rate / 10.0) * 1000, 2) +
                          " ms)";
            } else if (route != 0) {
                result += ", " + fixed(chunk_ms - direct_ms, 2) + " ms more than direct";
            }
            add(config,
                {"block write, remote board",
                 size_text(line.size) + " by 51-load, virtual target " +
                     (line.rate == 0 ? "unpaced" : "at " + grouped(line.rate) + " baud") + ", " +
                     routes[route].condition,
                 result + runs_text(scaled(each, 1000 / chunks), 2, "ms"), "reported", ""},
                false, false);
        }
    }
    // One row records why the relay routes were not measured.
    if (!unavailable.empty()) {
        add(config,
            {"block write, remote board", "through ser2net and socat on 127.0.0.1",
             "not measured: " + unavailable, "reported", ""},
            false, false);
    }
}

// 11,520 and 300,000 B/s are the byte rates of 115200 and 3,000,000 baud at 10 bits per byte. For
// example, 600,000 B/s gives 52.1x and 2.00x.
std::string rate_multiples(double rate) {
    return grouped(rate) + " B/s = " + fixed(rate / 11520, 1) + "x 11,520 (115200), " +
           fixed(rate / 300000, 2) + "x 300,000 (3,000,000)";
}

void figure_capacity(const Config& config) {
    const std::uint64_t bytes = config.tiny ? 20000 : 1000000;
    // Seed 1 makes the same flood on every run.
    const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 1);
    std::map<bool, std::vector<double>> rates;
    std::map<bool, std::vector<double>> startup_ms;
    std::map<bool, std::vector<double>> launch_ms;
    std::map<bool, long> peak_kb;
    std::map<bool, std::vector<double>> cpu_us;
    for (int run = 0; run < config.runs_or(5); ++run) {
        // Each run takes 51-terminal first, then the minimal loop, each on fresh ptys.
        for (bool real : {true, false}) {
            test::Pty port;
            test::Pty console;
            lab::Terminal terminal(config.terminals, real, port, console);
            lab::Session session(terminal, port);
            // The banner's arrival time, measured from both started() and launched(), gives the
            // two start-up figures.
            const auto banner = session.wait_banner(10000);
            startup_ms[real].push_back(lab::seconds(banner - terminal.started()) * 1000);
            launch_ms[real].push_back(lab::seconds(banner - terminal.launched()) * 1000);
            // Taken after the banner, so the CPU time per byte leaves start-up out.
            const double cpu_before = lab::cpu_seconds(terminal.pid());
            // The rate runs from the flood's start to the last line shown, so it includes the time
            // to drain the output.
            const auto begin = session.exchange(flood, 0, 600000);
            rates[real].push_back(static_cast<double>(bytes) /
                                  lab::seconds(session.last_line() - begin));
            cpu_us[real].push_back((lab::cpu_seconds(terminal.pid()) - cpu_before) * 1e6 /
                                   static_cast<double>(bytes));
            // The highest VmHWM over all runs, not a median.
            peak_kb[real] = std::max(peak_kb[real], lab::status_kb(terminal.pid(), "VmHWM"));
            terminal.stop();
        }
    }
    note_command(config.terminals.terminal +
                 "   (in a private mount namespace, a pty bound over /dev/ttyS0)");
    note_command(config.terminals.minimal + " PORT");
    const double real_rate = lab::median(rates[true]);
    const double minimal_rate = lab::median(rates[false]);
    const double ratio = real_rate / minimal_rate;
    const auto in_k = [](const std::vector<double>& values) { return scaled(values, 1e-3); };
    // This row shows the goal only as text; it is judged on the minimal loop's row, where the
    // ratio is known.
    add(config,
        {"terminal receive capacity",
         grouped(static_cast<double>(bytes)) + " flooded bytes, 51-terminal, output into a pipe",
         rate_multiples(real_rate) + "; CPU " + fixed(lab::median(cpu_us[true]), 2) +
             " us per byte" + runs_text(in_k(rates[true]), 0, "k"),
         ">= 0.95 of the minimal loop", ""},
        false, false);
    add(config,
        {"terminal receive capacity", "the same, minimal C loop (select, read 1, printf, fflush)",
         rate_multiples(minimal_rate) + "; CPU " + fixed(lab::median(cpu_us[false]), 2) +
             " us per byte; 51-terminal/minimal = " + fixed(ratio, 2) +
             runs_text(in_k(rates[false]), 0, "k"),
         ">= 0.95", ""},
        true, ratio >= 0.95);
    // Start-up is measured in two ways: from the terminal's start, and from the launch, which adds
    // the fork, namespace, bind mount and exec.
    add(config,
        {"start-up", "exec to the banner, 51-terminal",
         fixed(lab::median(startup_ms[true]), 1) + " ms (from the launch: fork, namespace, bind " +
             "mount, exec: " + fixed(lab::median(launch_ms[true]), 1) +
             " ms), of which 50 ms is the speed-change pause, by design; minimal loop: " +
             fixed(lab::median(startup_ms[false]), 1) + " ms (" +
             fixed(lab::median(launch_ms[false]), 1) + " ms)" +
             runs_text(startup_ms[true], 1, "ms"),
         "reported", ""},
        false, false);
    add(config,
        {"memory", "peak resident set during the flood, 51-terminal",
         grouped(static_cast<double>(peak_kb[true])) +
             " KiB (minimal loop: " + grouped(static_cast<double>(peak_kb[false])) + " KiB)",
         "reported", ""},
        false, false);
}

// Per-syscall counts from strace -c's table.
std::map<std::string, long> strace_counts(const std::string& path) {
    // Parses strace -c's table. The last field is the system call's name, and the calls column is
    // the fourth field whether or not an errors column is present.
    std::map<std::string, long> counts;
    std::istringstream table(lab::read_text(path));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string one; fields >> one;) {
            field.push_back(one);
        }
        // Skips the header, the dashed separator, the total line and lines too short to be table
        // rows.
        if (field.size() < 5 || field.back() == "total" || field.back() == "syscall" ||
            field[0].starts_with("-")) {
            continue;
        }
        counts[field.back()] = std::stol(field[3]);
    }
    return counts;
}

void figure_syscalls(const Config& config) {
    // Seed 3 makes the same flood for both terminals.
    const std::uint64_t bytes = config.tiny ? 2000 : 100000;
    const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 3);
    // Each 0xAC in the flood is answered, and each answer costs one write, which is taken out
    // below.
    const auto calls = static_cast<std::uint64_t>(std::count(flood.begin(), flood.end(), 0xAC));
    for (bool real : {true, false}) {
        test::Pty port;
        test::Pty console;
        lab::Terminal terminal(config.terminals, real, port, console);
        lab::Session session(terminal, port);
        session.wait_banner(10000);
        const std::string table = config.work + "/strace.txt";
        lab::Pipe said;
        const int null = open_file("/dev/null", O_RDWR);
        // strace counts the terminal's calls, following its threads with -f. Its messages go to
        // the pipe so that the attach can be awaited.
        const pid_t strace = lab::spawn(
            {"/usr/bin/strace", "-f", "-c", "-o", table, "-p", std::to_string(terminal.pid())},
            null, null, said.write_end());
        close(null);
        said.close_write_end();
        // strace says "Process N attached" once the counting has begun.
        std::string seen;
        // Reads until "attached" appears, or until strace closes its error output without it.
        for (char c = 0;
             seen.find("attached") == std::string::npos && read(said.read_end(), &c, 1) == 1;) {
            seen += c;
        }
        // strace is reaped before the failure is raised; it has already ended, since its output
        // closed.
        if (seen.find("attached") == std::string::npos) {
            lab::wait_for(strace, 10000);
            throw Failure("strace did not attach: " + seen);
        }
        session.exchange(flood, 0, 600000);
        // SIGINT makes strace detach and write its table; the wait lets the table file be complete
        // before it is parsed.
        kill(strace, SIGINT);
        lab::wait_for(strace, 30000);
        note_command("strace -f -c -o TABLE -p PID   (attached after the banner)");
        std::map<std::string, long> counts = strace_counts(table);
        long total = 0;
        std::string each;
        for (const auto& [name, count] : counts) {
            total += count;
            each += (each.empty() ? "" : ", ") + name + " " + grouped(static_cast<double>(count));
        }
        // For example, 100000 bytes with 390 answers and 300390 calls in all give exactly 3.000
        // per byte.
        const double per_byte =
            static_cast<double>(total - static_cast<long>(calls)) / static_cast<double>(bytes);
        add(config,
            {"system calls per received byte",
             grouped(static_cast<double>(bytes)) + " flooded bytes with " + std::to_string(calls) +
                 " 0xAC, " + (real ? "51-terminal" : "minimal loop"),
             fixed(per_byte, 3) + " per byte plus one per answered 0xAC (" + each + ")", "3.00",
             ""},
            real, std::fabs(per_byte - 3.0) < 0.005);
        terminal.stop();
    }
}

void figure_latency(const Config& config) {
    const int samples = config.tiny ? 20 : 300;
    const double flood_seconds = config.tiny ? 0.3 : 5;
    // 11,520 B/s, the byte rate of 115200 baud.
    const std::uint32_t line = 11520;
    // The flood: pseudo-random bytes, with a 0xAC at every 64th byte and nowhere else, so that a
    // few seconds give some hundred answers.
    std::vector<std::uint8_t> flood =
        lab::pattern_bytes(static_cast<std::size_t>(flood_seconds * line), 5);
    for (std::size_t i = 0; i < flood.size(); ++i) {
        // Call bytes that the pattern produced by chance are changed to 0xAB, so only the planted
        // ones are answered.
        if (flood[i] == k_target_call) {
            flood[i] = 0xAB;
        }
        if (i % 64 == 63) {
            flood[i] = k_target_call;
        }
    }
    // Both terminals run side by side and take turns, sample by sample and half second by half
    // second of flood, so that the machine's other work falls on both alike.
    test::Pty real_port;
    test::Pty real_console;
    test::Pty minimal_port;
    test::Pty minimal_console;
    lab::Terminal real_terminal(config.terminals, true, real_port, real_console);
    lab::Terminal minimal_terminal(config.terminals, false, minimal_port, minimal_console);
    lab::Session real_session(real_terminal, real_port);
    lab::Session minimal_session(minimal_terminal, minimal_port);
    // A bool-keyed map iterates false before true, so the minimal loop takes every turn first.
    std::map<bool, lab::Session*> sessions{{true, &real_session}, {false, &minimal_session}};
    for (auto& [real, session] : sessions) {
        session->wait_banner(10000);
    }
    // A linear congruential generator varies the pause between idle samples pseudo-randomly from
    // 2000 to 4999 us.
    std::uint32_t jitter = 1;
    for (int i = 0; i < samples; ++i) {
        for (auto& [real, session] : sessions) {
            session->exchange({k_target_call}, 0, 10000);
            jitter = jitter * 1103515245 + 12345;
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + (jitter >> 16) % 3000));
        }
    }
    // Half a second of line in a whole multiple of 64: 11520 / 2 / 64 * 64 = 5760. Every piece
    // therefore starts on the 64-byte grid and keeps its planted bytes in place. A shorter flood,
    // such as 3456 bytes on a tiny run, goes in one piece.
    const std::size_t turn = std::min<std::size_t>(flood.size(), std::size_t{line} / 2 / 64 * 64);
    for (std::size_t at = 0; at < flood.size(); at += turn) {
        const std::vector<std::uint8_t> piece(
            flood.begin() + static_cast<std::ptrdiff_t>(at),
            flood.begin() + static_cast<std::ptrdiff_t>(std::min(flood.size(), at + turn)));
        for (auto& [real, session] : sessions) {
            // The flood pieces go out paced at the line's byte rate.
            session->exchange(piece, line, 60000);
        }
    }
    std::map<bool, std::vector<double>> idle;
    std::map<bool, std::vector<double>> busy;
    for (auto& [real, session] : sessions) {
        // The latencies accumulate over every exchange. The split assumes the first `samples`
        // values come from the idle samples, one each, and all the rest come from the flood.
        const std::vector<double>& all = session->latencies_us();
        idle[real].assign(all.begin(), all.begin() + samples);
        busy[real].assign(all.begin() + samples, all.end());
    }
    real_terminal.stop();
    minimal_terminal.stop();
    const auto describe = [](const std::vector<double>& values) {
        return "p50 " + fixed(lab::percentile(values, 50), 0) + " us, p99 " +
               fixed(lab::percentile(values, 99), 0) + " us";
    };
    for (bool under_flood : {false, true}) {
        auto& set = under_flood ? busy : idle;
        // Only 51-terminal's p99 is judged; the minimal loop is shown beside it.
        const double p99 = lab::percentile(set[true], 99);
        add(config,
            {"answer latency, 0xAC to 0x90",
             under_flood ? std::to_string(set[true].size()) +
                               " answers within a flood at 115200 (11,520 B/s, a 0xAC every "
                               "64 bytes)"
                         : std::to_string(set[true].size()) + " answers on an idle line",
             "51-terminal " + describe(set[true]) + "; minimal loop " + describe(set[false]),
             "p99 < 1 ms", ""},
            true, p99 < 1000);
    }
}

// The allocation counter's file, mapped: create, read, and attribute allocations to objects.
class CountsFile {
  public:
    // Creates or truncates the file and sizes it to Counts, so the library's mmap finds it long
    // enough and every counter starts at zero. The mapping is read-only and outlives the closed
    // descriptor.
    explicit CountsFile(const std::string& path) : path_(path) {
        const int fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC);
        if (ftruncate(fd, sizeof(count_malloc::Counts)) != 0) {
            lab::fail_errno("ftruncate");
        }
        void* mapped = mmap(nullptr, sizeof(count_malloc::Counts), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            lab::fail_errno("mmap");
        }
        counts_ = static_cast<const count_malloc::Counts*>(mapped);
    }
    // Unmaps the one mapping; copying is deleted, so it is unmapped only once.
    ~CountsFile() { munmap(const_cast<count_malloc::Counts*>(counts_), sizeof *counts_); }
    CountsFile(const CountsFile&) = delete;
    CountsFile& operator=(const CountsFile&) = delete;

    // The two variables that make a spawned program load the counter and log into this file.
    std::vector<std::string> environment(const Config& config) const {
        return {"LD_PRELOAD=" + config.preload,
                std::string(count_malloc::k_file_variable) + "=" + path_};
    }
    std::uint64_t allocations() const {
        // Pairs with the counted process's atomic updates of the same counter.
        return __atomic_load_n(&counts_->allocations, __ATOMIC_ACQUIRE);
    }
    // "N allocations, B bytes: object n, ..." for allocations [from, to), by the object that
    // called the allocator (the program itself is "our code").
    std::string account(std::uint64_t from, std::uint64_t to, const lab::AddressMap& map,
                        const std::string& program, std::uint64_t* ours) const {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_object;
        std::uint64_t bytes = 0;
        *ours = 0;
        // Only the first k_logged allocations have entries, so attribution and bytes cover at most
        // those, while the count shown below still spans to - from.
        for (std::uint64_t i = from; i < to && i < count_malloc::k_logged; ++i) {
            // Maps the logged return address to the object loaded there in the counted process.
            std::string object = map.object_at(counts_->entries[i].caller);
            // Every allocation made by the program's own code is tallied in ours as well as in its
            // object group.
            if (object == program) {
                object = program + " (our code)";
                ++*ours;
            }
            ++by_object[object].first;
            by_object[object].second += counts_->entries[i].size;
            bytes += counts_->entries[i].size;
        }
        // For example: "3 allocations, 96 B: libc 1 (32 B), 51-terminal (our code) 2 (64 B)".
        // Objects are listed in name order.
        std::string text = std::to_string(to - from) +
                           (to - from == 1 ? " allocation, " : " allocations, ") +
                           grouped(static_cast<double>(bytes)) + " B";
        std::string sep = ": ";
        for (const auto& [object, tally] : by_object) {
            text += sep + object + " " + std::to_string(tally.first) + " (" +
                    grouped(static_cast<double>(tally.second)) + " B)";
            sep = ", ";
        }
        return text;
    }

  private:
    std::string path_;
    const count_malloc::Counts* counts_ = nullptr;
};

void figure_heap(const Config& config) {
    {
        const std::uint64_t bytes = config.tiny ? 2000 : 100000;
        CountsFile counts(config.work + "/counts-terminal");
        test::Pty port;
        test::Pty console;
        lab::Terminal terminal(config.terminals, true, port, console, counts.environment(config));
        lab::Session session(terminal, port);
        session.wait_banner(10000);
        // One byte through the loop first: start-up is over once it has been shown.
        session.exchange({'x'}, 0, 10000);
        const std::uint64_t started = counts.allocations();
        // The map is read once the process is running and its objects are loaded, so callers from
        // start-up resolve too.
        const lab::AddressMap map(terminal.pid());
        const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 9);
        session.exchange(flood, 0, 600000);
        const std::uint64_t after = counts.allocations();
        note_command("LD_PRELOAD=" + config.preload + " COUNT_MALLOC_FILE=FILE " +
                     config.terminals.terminal);
        std::uint64_t ours = 0;
        // account overwrites ours, so the start-up count is saved before the second call.
        const std::string startup = counts.account(0, started, map, "51-terminal", &ours);
        const std::uint64_t startup_ours = ours;
        const std::string later = counts.account(started, after, map, "51-terminal", &ours);
        add(config,
            {"heap",
             "51-terminal after start-up: " + grouped(static_cast<double>(bytes)) +
                 " flooded bytes, " + std::to_string(session.answers()) + " answers",
             later, "0 from our code", ""},
            true, ours == 0);
        add(config,
            {"heap", "51-terminal start-up, exec to the first byte shown", startup,
             "0 from our code; the runtime's own reported apart", ""},
            true, startup_ours == 0);
        terminal.stop();
    }
    {
        // 64 KiB on a tiny run, otherwise 4 MiB.
        const std::uint64_t size = config.tiny ? 64 << 10 : 4 << 20;
        CountsFile counts(config.work + "/counts-load");
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::string before_text;
        std::string during_text;
        std::uint64_t during_ours = 0;
        pid_t load = -1;
        lab::PeerHooks hooks;
        // Runs when the first chunk byte arrives, so every allocation before it counts as start-up
        // and image read.
        hooks.first_byte = [&] { first = counts.allocations(); };
        // Runs before the last chunk is acknowledged, while 51-load still waits for that answer,
        // so its address space can still be read.
        hooks.last_chunk = [&] {
            last = counts.allocations();
            const lab::AddressMap map(load);
            std::uint64_t ignored = 0;
            before_text = counts.account(0, first, map, "51-load", &ignored);
            during_text = counts.account(first, last, map, "51-load", &during_ours);
        };
        // No resource usage is needed here, so none is asked for.
        load_into_peer(config, size, nullptr, hooks, counts.environment(config), &load);
        note_command("LD_PRELOAD=" + config.preload + " COUNT_MALLOC_FILE=FILE " + config.load +
                     " -d PORT -s 115200 IMAGE@0x20000000");
        add(config,
            {"heap",
             "51-load during a block write of " + size_text(size) +
                 " (first chunk byte to last chunk)",
             during_text, "0 from our code", ""},
            true, during_ours == 0);
        add(config,
            {"heap", "51-load before the block write (start-up, image read)", before_text,
             "reported", ""},
            false, false);
    }
}

void figure_memory(const Config& config) {
    // 4 MiB on a tiny run, otherwise 256 MiB, so the image dominates the peak.
    const std::uint64_t size = config.tiny ? 4 << 20 : 256 << 20;
    rusage usage{};
    load_into_peer(config, size, &usage);
    // On Linux, ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    const double image_mib = static_cast<double>(size) / (1 << 20);
    add(config,
        {"memory", "peak resident set of 51-load writing a " + size_text(size) + " image",
         fixed(peak_mib, 1) + " MiB = the image + " + fixed(peak_mib - image_mib, 1) + " MiB",
         "image + a small constant (<= 8 MiB)", ""},
        true, peak_mib - image_mib <= 8);
}

void write_outputs(const Config& config) {
    if (!config.table_path.empty()) {
        std::ofstream table(config.table_path);
        // The header and separator rows make the file a Markdown table without the bench's other
        // printed lines.
        table << "| figure | condition | result | goal | met |\n|---|---|---|---|---|\n";
        for (const Row& row : rows) {
            table << "| " << row.figure << " | " << row.condition << " | " << row.result << " | "
                  << row.goal << " | " << row.met << " |\n";
        }
    }
    if (!config.commands_path.empty()) {
        std::ofstream list(config.commands_path);
        for (const std::string& command : commands) {
            list << command << "\n";
        }
    }
}

constexpr const char* k_usage =
    "usage: bench-figures [--tiny] [--runs N] [--only FIGURE,...] [--work DIR] [--table FILE]\n"
    "                     [--plot FILE] [--commands FILE] [--load PATH] [--paced-size BYTES]\n"
    "                     [--paced-rate BAUD]\n"
    "Takes the performance figures and prints them as Markdown table rows.\n"
    "figures: paced sweep unpaced display verify latency-timer remote capacity syscalls latency\n"
    "         heap memory\n";

// Exit status 2 marks a usage error, apart from 1 for a failed figure.
int usage_error(const char* problem) {
    std::fprintf(stderr, "bench-figures: %s\n%s", problem, k_usage);
    return 2;
}

int take_figures(int argc, char** argv) {
    Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as this option's value and advances past it, or throws if there
        // is none.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(argument + " needs a value");
            }
            return argv[++i];
        };
        // Invalid or out-of-range numbers from stoi, stoull and stoul, and a missing value, all
        // end in a usage error.
        try {
            if (argument == "--help") {
                std::fputs(k_usage, stdout);
                return 0;
            }
            if (argument == "--tiny") {
                config.tiny = true;
            } else if (argument == "--runs") {
                config.runs = std::stoi(value());
            } else if (argument == "--only") {
                std::istringstream list(value());
                for (std::string name; std::getline(list, name, ',');) {
                    config.only.insert(name);
                }
            } else if (argument == "--work") {
                config.work = value();
            } else if (argument == "--table") {
                config.table_path = value();
            } else if (argument == "--plot") {
                config.plot_path = value();
            } else if (argument == "--commands") {
                config.commands_path = value();
            } else if (argument == "--paced-size") {
                config.paced_size = std::stoull(value());
            } else if (argument == "--paced-rate") {
                config.paced_rate = static_cast<std::uint32_t>(std::stoul(value()));
            } else if (argument == "--load") {
                config.load = value();
            } else {
                return usage_error(("unknown argument " + argument).c_str());
            }
        } catch (const std::exception& error) {
            return usage_error(error.what());
        }
    }
    // A work folder of our own (images of up to 256 MiB) goes when we are done.
    bool own_work = false;
    if (config.work.empty()) {
        // mkdtemp replaces the X's in place, so the array holds the folder's name afterwards.
        char pattern[] = "/tmp/bench-figures-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        config.work = pattern;
        own_work = true;
    }
    // A write to a closed pipe or pty then fails with EPIPE instead of killing the bench.
    signal(SIGPIPE, SIG_IGN);
    // Keeps the processors out of deep idle states while the figures are taken (a latency request
    // of 0 us, held as long as the descriptor is open): on a virtual machine whose idle processors
    // halt, every wake-up otherwise waits for the host to run the processor again, which swamps
    // what is measured. Where it cannot be had, the figures are taken all the same.
    const int idle_limit = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const std::int32_t no_idle_latency = 0;
    // The descriptor is never closed here, so the latency request holds until the process ends.
    const bool held = idle_limit >= 0 && write(idle_limit, &no_idle_latency,
                                               sizeof no_idle_latency) == sizeof no_idle_latency;
    std::cout << "processors kept out of deep idle states: " << (held ? "yes" : "no") << std::endl;
    // Ours to start and stop: the bench waits on nothing but its own children.
    const std::vector<std::pair<std::string, void (*)(const Config&)>> figures{
        {"paced", figure_paced},       {"sweep", figure_sweep},
        {"unpaced", figure_unpaced},   {"display", figure_display},
        {"verify", figure_verify},     {"latency-timer", figure_latency_timer},
        {"remote", figure_remote},     {"capacity", figure_capacity},
        {"syscalls", figure_syscalls}, {"latency", figure_latency},
        {"heap", figure_heap},         {"memory", figure_memory}};
    int failures = 0;
    for (const auto& [name, take] : figures) {
        if (!config.wants(name)) {
            continue;
        }
        // A failing figure becomes an error row, and the remaining figures still run.
        try {
            take(config);
        } catch (const std::exception& error) {
            ++failures;
            add(config, {name, "not measured", std::string("error: ") + error.what(), "", ""},
                false, false);
        }
    }
    // Outputs are written even after failures, so the rows taken so far are kept.
    write_outputs(config);
    if (own_work) {
        std::filesystem::remove_all(config.work);
    }
    // 1 when any figure failed, so a script can tell.
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Catches whatever escapes take_figures outside a figure, for example from writing the outputs or
// removing the work folder.
int main(int argc, char** argv) {
    try {
        return take_figures(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-figures: %s\n", error.what());
        return 1;
    }
}
