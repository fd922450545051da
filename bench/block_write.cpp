// SPDX-License-Identifier: MIT
// 51-load's block writes as the figures take them, and the ideal host and peer they are measured
// against; see lab.hpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bench/lab.hpp"
#include "monitor/protocol.hpp"
#include "tests/support/hex_word.hpp"

namespace lab {

namespace {

constexpr std::uint32_t k_chunk = monitor_protocol::k_chunk_limit;

// "@0x20000000": the load address as 51-load's FILE@ADDRESS and the target's --dump take it,
// spelled from the constant so that the commands never drift from it.
std::string at_load_address() {
    std::string text = "@";
    text += test::hex_word(k_load_address);
    return text;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length != 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// Forks a host that writes data at address through port (a pty slave already raw, as the link's
// own settings make a port) in the protocol's chunks. Exits 0, or 3 on a wrong acknowledgement.
pid_t start_ideal_host(const std::string& port, const std::vector<std::uint8_t>& data,
                       std::uint32_t address) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        fail_errno("fork");
    }
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        _exit(2);
    }
    const std::uint8_t* next = data.data();
    std::size_t left = data.size();
    while (left != 0) {
        const std::uint32_t count = monitor_protocol::next_chunk_length(static_cast<std::uint32_t>(
            std::min<std::size_t>(left, monitor_protocol::k_chunk_limit)));
        const auto address_bytes = link_word_bytes(address);
        const auto count_bytes = link_word_bytes(count);
        std::uint8_t header[9] = {monitor_protocol::k_write_chunk};
        std::copy(address_bytes.begin(), address_bytes.end(), header + 1);
        std::copy(count_bytes.begin(), count_bytes.end(), header + 5);
        for (std::uint8_t byte : header) {
            if (!write_all(fd, &byte, 1)) {
                _exit(2);
            }
        }
        if (!write_all(fd, next, count)) {
            _exit(2);
        }
        std::uint8_t ack = 0;
        if (read(fd, &ack, 1) != 1) {
            _exit(2);
        }
        if (ack != monitor_protocol::chunk_checksum(next, count)) {
            _exit(3);
        }
        next += count;
        left -= count;
        address += count;
    }
    _exit(0);
}

// The host ended before its last chunk: left unreaped, for its status.
struct HostEnded {};

// Serves block-write chunks on master until payload data bytes have come, reading in large
// blocks and answering each chunk with its checksum. Throws HostEnded at the host's end before the
// last chunk, a Failure on anything else from the host and after timeout_ms.
PeerResult serve_chunks(int master, std::uint64_t payload, pid_t host, const PeerHooks& hooks,
                        int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint8_t header[9] = {};
    std::size_t header_have = 0;
    std::uint32_t count = 0;
    std::uint32_t data_have = 0;
    std::uint8_t sum = 0;
    std::uint64_t received = 0;
    PeerResult result;
    Clock::time_point first{};
    bool started = false;
    Clock::time_point acknowledged{};
    std::vector<double> turnarounds;
    turnarounds.reserve(static_cast<std::size_t>(payload / monitor_protocol::k_chunk_limit) + 1);
    while (received < payload) {
        pollfd watch{master, POLLIN, 0};
        const int ready = poll(&watch, 1, poll_limit_ms(deadline));
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                fail_errno("poll");
            }
            if (test::has_ended(host)) {
                throw HostEnded();
            }
            if (Clock::now() >= deadline) {
                throw Failure("the block write did not finish in time");
            }
            continue;
        }
        const ssize_t got = read(master, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail_errno("read from the host");
        }
        const auto now = Clock::now();
        if (!started) {
            first = now;
            started = true;
            if (hooks.first_byte) {
                hooks.first_byte();
            }
        } else if (header_have == 0) {
            turnarounds.push_back(
                std::chrono::duration<double, std::micro>(now - acknowledged).count());
        }
        const std::uint8_t* byte = buffer.data();
        const std::uint8_t* const end = byte + got;
        while (byte != end) {
            if (header_have < sizeof header) {
                header[header_have++] = *byte++;
                if (header_have == 1 && header[0] != monitor_protocol::k_write_chunk) {
                    throw Failure("the host sent a byte that starts no chunk: " +
                                  std::to_string(header[0]));
                }
                if (header_have == sizeof header) {
                    count = link_word_value({header[5], header[6], header[7], header[8]});
                    if (count == 0 || count > monitor_protocol::k_chunk_limit) {
                        throw Failure("bad chunk count " + std::to_string(count));
                    }
                    data_have = 0;
                    sum = 0;
                }
                continue;
            }
            const auto take =
                static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(end - byte, count - data_have));
            for (std::uint32_t i = 0; i < take; ++i) {
                sum = static_cast<std::uint8_t>(sum + byte[i]);
            }
            byte += take;
            data_have += take;
            if (data_have == count) {
                received += count;
                header_have = 0;
                if (received >= payload && hooks.last_chunk) {
                    hooks.last_chunk();
                }
                if (!write_all(master, &sum, 1)) {
                    fail_errno("write of the acknowledgement");
                }
                acknowledged = Clock::now();
            }
        }
    }
    result.seconds = seconds(Clock::now() - first);
    result.turnaround_us = median(turnarounds);
    return result;
}

// Serves host's block write of payload bytes on port's master to its end, then reaps host (its
// resource usage in usage). Throws a Failure naming who when the host fails or the write does;
// the host is reaped either way.
PeerResult serve_to_end(const test::Pty& port, std::uint64_t payload, pid_t host,
                        const PeerHooks& hooks, rusage* usage, const std::string& who) {
    PeerResult result;
    try {
        result = serve_chunks(port.master(), payload, host, hooks, 600000);
    } catch (const HostEnded&) {
        throw Failure("the host ended before the last chunk (" +
                      describe_status(wait_for(host, 10000)) + ")");
    } catch (...) {
        kill(host, SIGKILL);
        wait_for(host, 10000);
        throw;
    }
    const int status = wait_for(host, 60000, usage);
    if (status != 0) {
        throw Failure(who + " ended with " + describe_status(status));
    }
    return result;
}

// The seconds of one of 51-load's summary lines, "VERB N bytes in K blocks in T s (R kB/s)"
// (VERB "wrote", or "verified" for the read-back): taken from N and R, which carry more digits
// than T. The last such line counts.
double summary_seconds(const std::string& output, const std::string& verb, std::uint64_t size) {
    const auto at = output.rfind(verb + " ");
    unsigned long long bytes = 0;
    unsigned long long blocks = 0;
    double reported_seconds = 0;
    double kb_per_second = 0;
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at + verb.size(),
                    " %llu bytes in %llu %*s in %lf s (%lf kB/s)", &bytes, &blocks,
                    &reported_seconds, &kb_per_second) != 4) {
        throw Failure("no \"" + verb + " ...\" line from 51-load");
    }
    if (kb_per_second > 0) {
        reported_seconds = static_cast<double>(bytes) / (kb_per_second * 1000);
    }
    if (bytes != size) {
        throw Failure("51-load " + verb + " " + std::to_string(bytes) + " bytes, not " +
                      std::to_string(size));
    }
    return reported_seconds;
}

void check_load_binary(const Bench& bench) {
    if (access(bench.load.c_str(), X_OK) != 0) {
        throw Failure("51-load is not built (" + bench.load + ")");
    }
}

}  // namespace

double protocol_byte_times(std::uint64_t length) {
    const std::uint64_t chunks = (length + k_chunk - 1) / k_chunk;
    return static_cast<double>(length + 10 * chunks);
}

std::string image_file(const Bench& bench, std::uint64_t size) {
    std::string path = bench.work + "/image-" + std::to_string(size) + ".bin";
    struct stat found {};
    if (stat(path.c_str(), &found) != 0 || static_cast<std::uint64_t>(found.st_size) != size) {
        test::write_file(path, pattern_bytes(size, 7));
    }
    return path;
}

TargetLoad load_into_target(const Bench& bench, Report& report, std::uint32_t line_rate,
                            std::uint64_t size, LoadOptions options) {
    check_load_binary(bench);
    const std::string image = image_file(bench, size);
    const std::string dump = bench.work + "/dump.bin";
    const std::string log = bench.work + "/target.log";
    const int null = open_file("/dev/null", O_RDWR);
    Pipe port_line;
    const std::string dump_spec = at_load_address() + ":" + std::to_string(size);
    std::vector<std::string> target_argv{bench.target,    "--line-rate", std::to_string(line_rate),
                                         "--log",         log,           "--dump",
                                         dump + dump_spec};
    const std::string reply_delay = std::to_string(options.reply_delay_ms);
    if (options.reply_delay_ms != 0) {
        target_argv.insert(target_argv.end(), {"--reply-delay", reply_delay});
    }
    const pid_t target = test::spawn(target_argv, null, port_line.write_end(), STDERR_FILENO);
    port_line.close_write_end();
    std::string port;
    for (char c = 0; read(port_line.read_end(), &c, 1) == 1 && c != '\n';) {
        port += c;
    }
    std::optional<Relay> relay;
    if (options.relay) {
        try {
            relay.emplace(port, bench.work, *options.relay);
        } catch (...) {
            kill(target, SIGKILL);
            wait_for(target, 10000);
            close(null);
            throw;
        }
        for (const std::string& command : relay->commands()) {
            report.note_command(command);
        }
    }
    const std::string bps = std::to_string(line_rate == 0 ? 115200 : line_rate);
    const std::string image_spec = at_load_address();
    const bool paced = line_rate != 0;
    report.note_command(bench.target + " --line-rate " + (paced ? "BAUD" : "0") +
                        (options.reply_delay_ms != 0 ? " --reply-delay " + reply_delay : "") +
                        " --log LOG --dump DUMP" + image_spec + ":SIZE");
    std::vector<std::string> argv{bench.load, "-d", relay ? relay->path() : port, "-s", bps};
    std::string noted =
        bench.load + " -d " + (relay ? "DIR/board" : "PORT") + " -s " + (paced ? "BAUD" : bps);
    if (options.verify) {
        argv.emplace_back("--verify");
        noted += " --verify";
    }
    argv.push_back(image + image_spec);
    noted += " IMAGE" + image_spec;
    if (options.on_terminal) {
        noted += "   (standard output a pseudo-terminal)";
    }
    report.note_command(noted);
    // The pty's slave goes with 51-load, so that reading the master ends (EIO) as 51-load does,
    // as the pipe's read end ends (0) once its write end is closed.
    std::optional<test::Pty> terminal;
    std::optional<Pipe> pipe;
    int out = -1;
    if (options.on_terminal) {
        terminal.emplace();
        // A real terminal has a size; a new pty has none (0 by 0).
        const winsize window{24, 80, 0, 0};
        ioctl(terminal->master(), TIOCSWINSZ, &window);
        out = terminal->master();
    } else {
        pipe.emplace();
        out = pipe->read_end();
    }
    const int child_out = options.on_terminal ? terminal->slave() : pipe->write_end();
    const pid_t load = test::spawn(argv, null, child_out, child_out);
    if (options.on_terminal) {
        terminal->close_slave();
    } else {
        pipe->close_write_end();
    }
    close(null);
    double line_seconds = paced ? protocol_byte_times(size) / (line_rate / 10.0) : 0;
    int slack_ms = 120000;
    if (options.verify) {
        const double words = static_cast<double>(size) / 4;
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
        const int ready = poll(&watch, 1, 200);
        const auto now = Clock::now();
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = read(out, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\r') {
                    progress.push_back(now);
                }
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
        if (now > deadline) {
            kill(load, SIGKILL);
            kill(target, SIGKILL);
            wait_for(load, 10000);
            wait_for(target, 10000);
            throw Failure("51-load did not finish in time");
        }
    }
    rusage usage{};
    const int status = wait_for(load, 60000, &usage);
    // The relay goes before the target, so that ser2net never sees its device hang up.
    relay.reset();
    kill(target, SIGTERM);
    const int target_status = wait_for(target, 60000);
    if (status != 0) {
        throw Failure("51-load ended with " + describe_status(status) + ": " +
                      output.substr(output.size() > 200 ? output.size() - 200 : 0));
    }
    if (target_status != 0) {
        throw Failure("the virtual target ended with " + describe_status(target_status));
    }
    if (test::read_file(dump) != test::read_file(image)) {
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
    result.seconds = summary_seconds(output, "wrote", size);
    result.cpu_seconds = seconds(std::chrono::seconds(usage.ru_utime.tv_sec) +
                                 std::chrono::microseconds(usage.ru_utime.tv_usec) +
                                 std::chrono::seconds(usage.ru_stime.tv_sec) +
                                 std::chrono::microseconds(usage.ru_stime.tv_usec));
    if (options.verify) {
        result.verify_seconds = summary_seconds(output, "verified", size);
    }
    if (!options.on_terminal && progress.size() >= 3 && size % k_chunk == 0) {
        result.steady_chunk_seconds =
            seconds(progress.back() - progress.front()) / static_cast<double>(progress.size() - 1);
    }
    return result;
}

PeerResult load_into_peer(const Bench& bench, Report& report, std::uint64_t size, rusage* usage,
                          const PeerHooks& hooks, const std::vector<std::string>& extra_environment,
                          pid_t* load_pid) {
    check_load_binary(bench);
    const std::string image = image_file(bench, size);
    const std::string out_path = bench.work + "/load.out";
    test::Pty port;
    port.make_slave_raw();
    const int null = open_file("/dev/null", O_RDWR);
    const int out = open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    const std::string image_spec = at_load_address();
    report.note_command(bench.load + " -d PORT -s 115200 IMAGE" + image_spec +
                        "   (against the ideal peer)");
    const pid_t load =
        test::spawn({bench.load, "-d", port.slave_path(), "-s", "115200", image + image_spec}, null,
                    out, out, extra_environment);
    close(out);
    close(null);
    if (load_pid != nullptr) {
        *load_pid = load;
    }
    return serve_to_end(port, size, load, hooks, usage, "51-load");
}

PeerResult ideal_write(const std::vector<std::uint8_t>& data, rusage* usage) {
    test::Pty port;
    port.make_slave_raw();
    const pid_t host = start_ideal_host(port.slave_path(), data, k_load_address);
    return serve_to_end(port, data.size(), host, {}, usage, "the ideal host");
}

}  // namespace lab
