// SPDX-License-Identifier: MIT
// The figures of 51-terminal against the minimal loop; see figures.hpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "monitor/protocol.hpp"

namespace {

using monitor_protocol::k_target_ready;

// States the rate as multiples of the two byte rates named in the text. For example, 57,600 B/s
// reads "5.0x 11,520" and "0.19x 300,000".
std::string rate_multiples(double rate) {
    return grouped(rate) + " B/s = " + fixed(rate / 11520, 1) + "x 11,520 (115200), " +
           fixed(rate / 300000, 2) + "x 300,000 (3,000,000)";
}

// Per-syscall counts from strace -c's table.
std::map<std::string, long> strace_counts(const std::string& path) {
    // Each line is split on whitespace. Separator lines, the header (last field "syscall"), the
    // total row and rows of fewer than five fields are skipped. In the rest, field 3 is the calls
    // column and the last field is the call's name, whether or not an errors column is filled.
    // std::stol throws on a non-number, which fails the figure.
    std::map<std::string, long> counts;
    std::istringstream table(test::read_text(path));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string one; fields >> one;) {
            field.push_back(one);
        }
        if (field.size() < 5 || field.back() == "total" || field.back() == "syscall" ||
            field[0].starts_with("-")) {
            continue;
        }
        counts[field.back()] = std::stol(field[3]);
    }
    return counts;
}

}  // namespace

void figure_capacity(const Config& config, Report& report) {
    const std::uint64_t bytes = config.tiny ? 20000 : 1000000;
    const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 1);
    std::map<bool, std::vector<double>> rates;
    std::map<bool, std::vector<double>> startup_ms;
    std::map<bool, std::vector<double>> launch_ms;
    std::map<bool, long> peak_kb;
    std::map<bool, std::vector<double>> cpu_us;
    // Within each run, a fresh 51-terminal and then a fresh minimal loop take the same flood, so
    // the two alternate rather than being measured in two batches.
    for (int run = 0; run < config.runs_or(5); ++run) {
        for (bool real : {true, false}) {
            test::Pty port;
            test::Pty console;
            lab::Terminal terminal(config.bench, real, port, console);
            lab::Session session(terminal, port);
            const auto banner = session.wait_banner(10000);
            // Both times end at the banner; started and launched are two different starting points
            // of the same terminal.
            startup_ms[real].push_back(lab::seconds(banner - terminal.started()) * 1000);
            launch_ms[real].push_back(lab::seconds(banner - terminal.launched()) * 1000);
            const double cpu_before = test::cpu_seconds(terminal.pid());
            const auto begin = session.exchange(flood, 0, 600000);
            // Bytes over the time from the start of the exchange to the last line shown.
            rates[real].push_back(static_cast<double>(bytes) /
                                  lab::seconds(session.last_line() - begin));
            // CPU time spent during the flood alone, in microseconds per byte.
            cpu_us[real].push_back((test::cpu_seconds(terminal.pid()) - cpu_before) * 1e6 /
                                   static_cast<double>(bytes));
            // The peak is the largest VmHWM over all runs, not a median.
            peak_kb[real] = std::max(peak_kb[real], lab::status_kb(terminal.pid(), "VmHWM"));
            terminal.stop();
        }
    }
    report.note_command(config.bench.terminal +
                        "   (in a private mount namespace, a pty bound over /dev/ttyS0)");
    report.note_command(config.bench.minimal + " PORT");
    // Medians across runs. For example, 95,000 against 100,000 B/s gives a ratio of 0.95, which
    // just meets the goal.
    const double real_rate = lab::median(rates[true]);
    const double minimal_rate = lab::median(rates[false]);
    const double ratio = real_rate / minimal_rate;
    // Scales the rates to thousands, to fit the "k" unit of runs_text.
    const auto in_k = [](const std::vector<double>& values) { return scaled(values, 1e-3); };
    report.add(
        {"terminal receive capacity",
         grouped(static_cast<double>(bytes)) + " flooded bytes, 51-terminal, output into a pipe",
         rate_multiples(real_rate) + "; CPU " + fixed(lab::median(cpu_us[true]), 2) +
             " us per byte" + runs_text(in_k(rates[true]), 0, "k"),
         ">= 0.95 of the minimal loop", ""},
        false, false);
    // Only this row is met or failed, on the ratio; the 51-terminal row above is only reported.
    report.add(
        {"terminal receive capacity", "the same, minimal C loop (select, read 1, printf, fflush)",
         rate_multiples(minimal_rate) + "; CPU " + fixed(lab::median(cpu_us[false]), 2) +
             " us per byte; 51-terminal/minimal = " + fixed(ratio, 2) +
             runs_text(in_k(rates[false]), 0, "k"),
         ">= 0.95", ""},
        true, ratio >= 0.95);
    report.add(
        {"start-up", "exec to the banner, 51-terminal",
         fixed(lab::median(startup_ms[true]), 1) + " ms (from the launch: fork, namespace, bind " +
             "mount, exec: " + fixed(lab::median(launch_ms[true]), 1) +
             " ms), of which 50 ms is the speed-change pause, by design; minimal loop: " +
             fixed(lab::median(startup_ms[false]), 1) + " ms (" +
             fixed(lab::median(launch_ms[false]), 1) + " ms)" +
             runs_text(startup_ms[true], 1, "ms"),
         "reported", ""},
        false, false);
    report.add({"memory", "peak resident set during the flood, 51-terminal",
                grouped(static_cast<double>(peak_kb[true])) +
                    " KiB (minimal loop: " + grouped(static_cast<double>(peak_kb[false])) + " KiB)",
                "reported", ""},
               false, false);
}

void figure_syscalls(const Config& config, Report& report) {
    const std::uint64_t bytes = config.tiny ? 2000 : 100000;
    const std::vector<std::uint8_t> flood = lab::pattern_bytes(bytes, 3);
    // Each 0xAC in the flood draws one answer and so one extra call, which is taken off the total
    // below.
    const auto calls =
        static_cast<std::uint64_t>(std::count(flood.begin(), flood.end(), k_target_ready));
    for (bool real : {true, false}) {
        test::Pty port;
        test::Pty console;
        lab::Terminal terminal(config.bench, real, port, console);
        lab::Session session(terminal, port);
        session.wait_banner(10000);
        const std::string table = config.bench.work + "/strace.txt";
        lab::Pipe said;
        const int null = lab::open_file("/dev/null", O_RDWR);
        // strace writes its table to a file; its standard error comes back through the pipe, and
        // its other streams go to /dev/null.
        const pid_t strace = test::spawn(
            {"/usr/bin/strace", "-f", "-c", "-o", table, "-p", std::to_string(terminal.pid())},
            null, null, said.write_end());
        close(null);
        // The write end is closed here, so a read gets end of file once strace exits instead of
        // blocking.
        said.close_write_end();
        // strace says "Process N attached" once the counting has begun.
        std::string seen;
        // Reads one byte at a time until "attached" appears or the pipe ends.
        for (char c = 0;
             seen.find("attached") == std::string::npos && read(said.read_end(), &c, 1) == 1;) {
            seen += c;
        }
        if (seen.find("attached") == std::string::npos) {
            lab::wait_for(strace, 10000);
            throw lab::Failure("strace did not attach: " + seen);
        }
        session.exchange(flood, 0, 600000);
        // SIGINT makes strace detach and write its table, which is read once strace has exited.
        kill(strace, SIGINT);
        lab::wait_for(strace, 30000);
        report.note_command("strace -f -c -o TABLE -p PID   (attached after the banner)");
        std::map<std::string, long> counts = strace_counts(table);
        long total = 0;
        std::string each;
        for (const auto& [name, count] : counts) {
            total += count;
            each += (each.empty() ? "" : ", ") + name + " " + grouped(static_cast<double>(count));
        }
        // For example, 300,450 calls in total for 100,000 bytes holding 450 0xAC gives (300,450 -
        // 450) / 100,000 = 3.000.
        const double per_byte =
            static_cast<double>(total - static_cast<long>(calls)) / static_cast<double>(bytes);
        // Only the 51-terminal row is met or failed, and only within 0.005 of three calls per
        // byte.
        report.add({"system calls per received byte",
                    grouped(static_cast<double>(bytes)) + " flooded bytes with " +
                        std::to_string(calls) + " 0xAC, " + (real ? "51-terminal" : "minimal loop"),
                    fixed(per_byte, 3) + " per byte plus one per answered 0xAC (" + each + ")",
                    "3.00", ""},
                   real, std::fabs(per_byte - 3.0) < 0.005);
        terminal.stop();
    }
}

void figure_latency(const Config& config, Report& report) {
    const int samples = config.tiny ? 20 : 300;
    const double flood_seconds = config.tiny ? 0.3 : 5;
    // The byte rate used to pace the flood, also the unit of flood_seconds.
    const std::uint32_t line = 11520;
    // The flood: pseudo-random bytes, with a 0xAC at every 64th byte and nowhere else, so that a
    // few seconds give some hundred answers.
    std::vector<std::uint8_t> flood =
        lab::pattern_bytes(static_cast<std::size_t>(flood_seconds * line), 5);
    // Natural 0xAC bytes are replaced first, so the only calls are the planted ones. For example,
    // the full 5 s flood has 57,600 bytes and so exactly 900 calls.
    for (std::size_t i = 0; i < flood.size(); ++i) {
        if (flood[i] == k_target_ready) {
            flood[i] = 0xAB;  // any byte but the call
        }
        if (i % 64 == 63) {
            flood[i] = k_target_ready;
        }
    }
    // Both terminals run side by side and take turns, sample by sample and half second by half
    // second of flood, so that the machine's other work falls on both alike.
    test::Pty real_port;
    test::Pty real_console;
    test::Pty minimal_port;
    test::Pty minimal_console;
    // Both terminals are started before any sample is taken and live until every sample is done.
    lab::Terminal real_terminal(config.bench, true, real_port, real_console);
    lab::Terminal minimal_terminal(config.bench, false, minimal_port, minimal_console);
    lab::Session real_session(real_terminal, real_port);
    lab::Session minimal_session(minimal_terminal, minimal_port);
    // A std::map keyed on bool, so each turn goes to the minimal loop first and then to
    // 51-terminal.
    std::map<bool, lab::Session*> sessions{{true, &real_session}, {false, &minimal_session}};
    for (auto& [real, session] : sessions) {
        session->wait_banner(10000);
    }
    // A linear congruential step spreads the gaps between idle samples over 2,000 to 4,999 us,
    // using (jitter >> 16) % 3000.
    std::uint32_t jitter = 1;
    for (int i = 0; i < samples; ++i) {
        for (auto& [real, session] : sessions) {
            session->exchange({k_target_ready}, 0, 10000);
            jitter = jitter * 1103515245 + 12345;
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + (jitter >> 16) % 3000));
        }
    }
    // Half a second of line, rounded down to a multiple of 64: 11,520 / 2 = 5,760, which is
    // already 90 × 64. Each piece therefore holds its calls at the same offsets as the whole
    // flood.
    const std::size_t turn = std::min<std::size_t>(flood.size(), std::size_t{line} / 2 / 64 * 64);
    for (std::size_t at = 0; at < flood.size(); at += turn) {
        const std::vector<std::uint8_t> piece(
            flood.begin() + static_cast<std::ptrdiff_t>(at),
            flood.begin() + static_cast<std::ptrdiff_t>(std::min(flood.size(), at + turn)));
        for (auto& [real, session] : sessions) {
            // Each piece is sent paced at the line rate, one session after the other.
            session->exchange(piece, line, 60000);
        }
    }
    std::map<bool, std::vector<double>> idle;
    std::map<bool, std::vector<double>> busy;
    for (auto& [real, session] : sessions) {
        // The first samples latencies are the idle exchanges; every later one comes from an answer
        // within the flood.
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
        // The goal is judged on 51-terminal's p99 alone; the minimal loop is shown for comparison.
        const double p99 = lab::percentile(set[true], 99);
        report.add({"answer latency, 0xAC to 0x90",
                    under_flood ? std::to_string(set[true].size()) +
                                      " answers within a flood at 115200 (11,520 B/s, a 0xAC every "
                                      "64 bytes)"
                                : std::to_string(set[true].size()) + " answers on an idle line",
                    "51-terminal " + describe(set[true]) + "; minimal loop " + describe(set[false]),
                    "p99 < 1 ms", ""},
                   true, p99 < 1000);
    }
}
