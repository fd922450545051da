// SPDX-License-Identifier: MIT
// The figures of 51-load's block writes; see figures.hpp.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "monitor/protocol.hpp"

namespace {

// The protocol's chunk limit, used as the unit of whole-chunk sizes, chunk line times and
// per-chunk costs throughout. The comments below take it as 4096 data bytes, so 64 chunks make 256
// KiB.
constexpr std::uint32_t k_chunk = monitor_protocol::k_chunk_limit;

}  // namespace

// Each rate's share is what the protocol's bytes would take on the line alone, over 51-load's
// measured seconds. Each run loads every rate once, so the rates interleave run by run. Medians
// are reported, and each median steady chunk time also becomes a plot point that figure_sweep
// later reuses.
void figure_paced(const Config& config, Report& report) {
    // A tiny run takes three chunks: the fewest that show a steady state.
    const std::uint64_t size = config.paced_size != 0 ? config.paced_size
                               : config.tiny          ? std::uint64_t{3} * k_chunk
                                                      : 512 << 10;
    // Three rates by default; Config::paced_rate narrows the figure to that one rate.
    std::vector<std::uint32_t> rates{115200, 921600, 3000000};
    if (config.paced_rate != 0) {
        rates = {config.paced_rate};
    }
    // Both maps are keyed by baud and hold one value per run, so medians are taken per rate.
    std::map<std::uint32_t, std::vector<double>> shares;
    std::map<std::uint32_t, std::vector<double>> steady_seconds;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (std::uint32_t rate : rates) {
            const lab::TargetLoad load = lab::load_into_target(config.bench, report, rate, size);
            // A byte takes ten bit times on the line, so rate/10 is bytes per second. At 115,200
            // baud that is 11,520 byte times a second, and best is the protocol's byte times over
            // that.
            const double best = lab::protocol_byte_times(size) / (rate / 10.0);
            shares[rate].push_back(best / load.seconds * 100);
            // A steady chunk time of zero or less is not kept. A rate whose runs all lack one gets
            // no steady-state text and no plot point.
            if (load.steady_chunk_seconds > 0) {
                steady_seconds[rate].push_back(load.steady_chunk_seconds);
            }
        }
    }
    for (std::uint32_t rate : rates) {
        const double share = lab::median(shares[rate]);
        // The limit in data bytes per second is the data share of the protocol's bytes times the
        // line's byte rate. The reported B/s is this limit scaled by the median share.
        const double limit = static_cast<double>(size) / lab::protocol_byte_times(size) * rate / 10;
        // At 3,000,000 baud the row is only reported. Every other rate passes only at 99.0% or
        // more of the limit.
        const bool judged = rate != 3000000;
        // The line time of one chunk's protocol bytes in microseconds. It is subtracted from the
        // steady chunk time to give the time lost per chunk.
        const double chunk_us = lab::protocol_byte_times(k_chunk) / (rate / 10.0) * 1e6;
        std::string steady;
        if (!steady_seconds[rate].empty()) {
            const double seconds = lab::median(steady_seconds[rate]);
            // The plot point is data bytes per chunk over the byte times the steady chunk took, as
            // a percent of the raw line. figure_sweep skips any rate already holding a point.
            report.add_plot_point(rate, k_chunk / (seconds * rate / 10) * 100);
            steady = "steady state: " + fixed(seconds * 1e6 - chunk_us, 0) +
                     " us lost per chunk of " + grouped(chunk_us) + " us; ";
        }
        report.add({"block write, paced line",
                    size_text(size) + " by 51-load, virtual target at " + grouped(rate) + " baud",
                    fixed(share, 2) + "% of the protocol's limit (" + grouped(limit * share / 100) +
                        " B/s by 51-load's own time; " + steady + "limit " + grouped(limit) +
                        " B/s)" + runs_text(shares[rate], 2, "%"),
                    judged ? ">= 99.0%" : "reported", ""},
                   judged, share >= 99.0);
    }
}

// Every rate without a plot point is loaded once, and its steady chunk time becomes the point. All
// points, including those from figure_paced, are then reported as a share of the protocol's limit
// and optionally written to Config::plot_path.
void figure_sweep(const Config& config, Report& report) {
    std::vector<std::uint32_t> rates{9600,   19200,  38400,  57600,   115200,
                                     230400, 460800, 921600, 1500000, 3000000};
    // The tiny cut leaves 115,200 baud and above, six of the ten rates.
    if (config.tiny) {
        // Three chunks at 9600 take 13 s: a tiny run keeps to the fast lines.
        std::erase_if(rates, [](std::uint32_t rate) { return rate < 115200; });
    }
    for (std::uint32_t rate : rates) {
        // A point added by figure_paced, the median of several runs, is kept rather than replaced
        // by this single load.
        if (report.plot_points().contains(rate)) {
            continue;
        }
        // About three seconds of line time in whole chunks, at least the three that show a
        // steady state, at most 512 KiB.
        std::uint64_t size = std::max<std::uint64_t>(3, rate / 10 * 3 / k_chunk) * k_chunk;
        // A tiny run always uses exactly three chunks, whatever the rate.
        size = config.tiny ? std::uint64_t{3} * k_chunk : std::min<std::uint64_t>(size, 512 << 10);
        const double seconds =
            lab::load_into_target(config.bench, report, rate, size).steady_chunk_seconds;
        report.add_plot_point(rate, k_chunk / (seconds * rate / 10) * 100);
    }
    // The protocol's limit as a percent of the raw line: data bytes over the byte times needed to
    // send them.
    const double limit = 100.0 * k_chunk / lab::protocol_byte_times(k_chunk);
    std::string result;
    for (const auto& [rate, share] : report.plot_points()) {
        // Each point is a percent of the raw line, so dividing by the limit and multiplying by 100
        // gives the percent of the protocol's limit.
        result += (result.empty() ? "" : ", ") + grouped(rate) + ": " +
                  fixed(share / limit * 100, 1) + "%";
    }
    // The sweep is never judged. Its row only lists the shares.
    report.add(
        {"block write against line rate",
         "9600 to 3,000,000 baud, at least 3 chunks and about 3 s of line at each",
         "steady-state share of the protocol's limit by baud: " + result + " (the plot below)",
         "reported", ""},
        false, false);
    if (!config.plot_path.empty()) {
        std::ofstream plot(config.plot_path);
        // Columns: baud, the raw-line share, and the same protocol limit repeated on each line so
        // that a plot can draw it as a flat line.
        plot << "# baud  data-share-of-line-%  protocol-limit-%\n";
        for (const auto& [rate, share] : report.plot_points()) {
            plot << rate << " " << share << " " << limit << "\n";
        }
    }
}

// Three transfers per run, each as bytes over seconds: the ideal host against the ideal peer (the
// yardstick), 51-load against the ideal peer (judged at 0.85 of ideal), and 51-load against the
// virtual target unpaced. Host CPU and turnaround come from the first two.
void figure_unpaced(const Config& config, Report& report) {
    // 1 MiB on a tiny run, 64 MiB otherwise.
    const std::uint64_t size = config.tiny ? 1 << 20 : 64 << 20;
    const std::vector<std::uint8_t> data = test::read_file(lab::image_file(config.bench, size));
    std::vector<double> ideal;
    std::vector<double> real;
    std::vector<double> target;
    // The host's own CPU time per chunk, which the machine's other work disturbs less than the
    // elapsed time.
    std::vector<double> ideal_cpu;
    std::vector<double> real_cpu;
    // Rounded up, so a final partial chunk counts as a chunk when CPU time is spread over chunks.
    const double chunks = std::ceil(static_cast<double>(size) / k_chunk);
    // User plus system time from the rusage, in microseconds per chunk.
    const auto cpu_us = [&](const rusage& usage) {
        const auto micros = [](const timeval& time) {
            return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
        };
        return (micros(usage.ru_utime) + micros(usage.ru_stime)) / chunks;
    };
    std::vector<double> ideal_turnaround;
    std::vector<double> real_turnaround;
    for (int run = 0; run < config.runs_or(5); ++run) {
        // Zero-initialised once per run. ideal_write fills it first, and load_into_peer then fills
        // it again for the second measurement.
        rusage usage{};
        const lab::PeerResult ideal_result = lab::ideal_write(data, &usage);
        ideal.push_back(static_cast<double>(size) / ideal_result.seconds);
        ideal_cpu.push_back(cpu_us(usage));
        ideal_turnaround.push_back(ideal_result.turnaround_us);
        const lab::PeerResult real_result = lab::load_into_peer(config.bench, report, size, &usage);
        real.push_back(static_cast<double>(size) / real_result.seconds);
        real_cpu.push_back(cpu_us(usage));
        real_turnaround.push_back(real_result.turnaround_us);
        // Rate 0 asks for the virtual target unpaced, matching the rows' "(pty)" conditions
        // elsewhere.
        target.push_back(static_cast<double>(size) /
                         lab::load_into_target(config.bench, report, 0, size).seconds);
    }
    const double ideal_rate = lab::median(ideal);
    const double real_rate = lab::median(real);
    const double target_rate = lab::median(target);
    // The judged ratio uses the medians of each series, not a per-run ratio.
    const double ratio = real_rate / ideal_rate;
    // Rescales each run's bytes per second to MB/s for runs_text.
    const auto in_mb = [](const std::vector<double>& rates) { return scaled(rates, 1e-6); };
    report.add({"block write, unpaced", size_text(size) + " over a pty, ideal host and ideal peer",
                fixed(ideal_rate / 1e6, 1) + " MB/s; host CPU " + fixed(lab::median(ideal_cpu), 1) +
                    " us per chunk; turnaround " + fixed(lab::median(ideal_turnaround), 0) + " us" +
                    runs_text(in_mb(ideal), 1),
                "the yardstick", ""},
               false, false);
    report.add({"block write, unpaced", size_text(size) + ", 51-load against the ideal peer",
                fixed(real_rate / 1e6, 1) + " MB/s = " + fixed(ratio, 2) + " of ideal; host CPU " +
                    fixed(lab::median(real_cpu), 1) +
                    " us per chunk (start-up and image read included); turnaround " +
                    fixed(lab::median(real_turnaround), 0) + " us" + runs_text(in_mb(real), 1),
                ">= 0.85 of ideal", ""},
               true, ratio >= 0.85);
    report.add({"block write, unpaced", size_text(size) + ", 51-load against the virtual target",
                fixed(target_rate / 1e6, 1) + " MB/s = " + fixed(target_rate / ideal_rate, 2) +
                    " of ideal (51-load's own time)" + runs_text(in_mb(target), 1),
                "reported", ""},
               false, false);
}

// 51-load runs twice per line and run, once with standard output on a pty and once into a pipe.
// Each run's pty/pipe ratio is kept, and the median ratio is judged on the paced line only.
void figure_display(const Config& config, Report& report) {
    struct Line {
        std::uint32_t rate;  // 0: unpaced
        std::uint64_t size;
    };
    // Paced: a few seconds of line, the status line redrawn some 30 times; unpaced: a load of a
    // fraction of a second at the pty's speed, where any cost of the display would show most.
    const std::vector<Line> lines{
        {921600, config.tiny ? std::uint64_t{3} * k_chunk : std::uint64_t{256} << 10},
        {0, config.tiny ? std::uint64_t{1} << 20 : std::uint64_t{8} << 20}};
    // Keyed by baud, then by whether standard output was the pty, with one value per run.
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> rates;
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> cpu_ms;
    std::map<std::uint32_t, std::vector<double>> ratios;
    for (int run = 0; run < config.runs_or(5); ++run) {
        for (const Line& line : lines) {
            // Which of the two goes first alternates run by run, so that neither always has the
            // warmer caches or the quieter moment.
            const bool terminal_first = run % 2 == 0;
            for (bool on_terminal : {terminal_first, !terminal_first}) {
                const lab::TargetLoad load = lab::load_into_target(
                    config.bench, report, line.rate, line.size, {.on_terminal = on_terminal});
                rates[line.rate][on_terminal].push_back(static_cast<double>(line.size) /
                                                        load.seconds);
                cpu_ms[line.rate][on_terminal].push_back(load.cpu_seconds * 1000);
            }
            // The two back() values are this run's pty and pipe loads just pushed, so each ratio
            // pairs measurements taken back to back.
            ratios[line.rate].push_back(rates[line.rate][true].back() /
                                        rates[line.rate][false].back());
        }
    }
    for (const Line& line : lines) {
        const bool paced = line.rate != 0;
        // A median of per-run ratios, which is not the same as a ratio of the two medians.
        const double ratio = lab::median(ratios[line.rate]);
        report.add({"status line's cost",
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

// Each load writes and then verifies, so one run yields both the read-back time and the write time
// of the same bytes. Paced lines are set against a limit of one 9-byte round trip per 4-byte word;
// the unpaced line is reported without one.
void figure_verify(const Config& config, Report& report) {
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
            // The write's seconds of this same load serve as the read-back's yardstick below.
            const lab::TargetLoad load =
                lab::load_into_target(config.bench, report, line.rate, line.size, {.verify = true});
            verify_seconds[line.rate].push_back(load.verify_seconds);
            write_seconds[line.rate].push_back(load.seconds);
        }
    }
    for (const Line& line : lines) {
        const double seconds = lab::median(verify_seconds[line.rate]);
        const double rate = static_cast<double>(line.size) / seconds;
        // Four bytes per word read, given the whole-word sizes.
        const double words = static_cast<double>(line.size) / 4;
        const double word_us = seconds / words * 1e6;
        const std::string condition =
            size_text(line.size) + " read back by 51-load --verify (word reads), virtual target ";
        // An unpaced pty has no baud to give a limit, so it gets its own row with microseconds per
        // word.
        if (line.rate == 0) {
            report.add({"read-back, unpaced", condition + "unpaced (pty)",
                        grouped(rate) + " B/s by 51-load's own time: " + fixed(word_us, 1) +
                            " us per word read, a round trip of 5 bytes out and 4 back" +
                            runs_text(scaled(verify_seconds[line.rate], 1e6 / words), 1, "us"),
                        "reported", ""},
                       false, false);
            continue;
        }
        // A word read is 5 bytes out and 4 back, one read at a time: 9 byte times per 4 bytes.
        const double limit = line.rate / 10.0 / 9 * 4;
        // Line time of one round trip: at 115,200 baud, 9 / 11,520 s = 781 us.
        const double line_us = 9 / (line.rate / 10.0) * 1e6;
        std::vector<double> shares;
        // Shares are per run, so runs_text can show their spread in percent.
        for (double each : verify_seconds[line.rate]) {
            shares.push_back(static_cast<double>(line.size) / each / limit * 100);
        }
        report.add({"read-back, paced line", condition + "at " + grouped(line.rate) + " baud",
                    fixed(rate / limit * 100, 1) + "% of the read-back limit (" + grouped(rate) +
                        " B/s by 51-load's own time; limit " + grouped(limit) +
                        " B/s = " + grouped(line.rate) + "/10/9*4); " +
                        fixed(word_us - line_us, 0) + " us per word read beyond its " +
                        fixed(line_us, 0) + " us of line" + "; the read-back took " +
                        fixed(seconds / lab::median(write_seconds[line.rate]), 2) +
                        " times the write of the same bytes" + runs_text(shares, 1, "%"),
                    "reported", ""},
                   false, false);
    }
}

// Each rate is loaded with answers on time and answers 16 ms late, in alternating order. The
// per-run loss is compared with a model that adds 16 ms to each chunk's line time.
void figure_latency_timer(const Config& config, Report& report) {
    // What a USB adapter's latency timer holds received bytes back at most, unless its driver is
    // set to low latency: the target's late answers stand in for it, since a pty has no timer.
    constexpr int k_timer_ms = 16;
    // Three chunks on a tiny run, 64 otherwise.
    const std::uint64_t size = std::uint64_t{config.tiny ? 3U : 64U} * k_chunk;  // 256 KiB
    const std::vector<std::uint32_t> rates{115200, 921600};
    // rate -> answers late -> 51-load's rate in B/s, run by run
    std::map<std::uint32_t, std::map<bool, std::vector<double>>> speeds;
    std::map<std::uint32_t, std::vector<double>> losses;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (std::uint32_t rate : rates) {
            // Odd runs take the late load first, even runs the on-time one.
            const bool late_first = run % 2 == 1;
            for (bool late : {late_first, !late_first}) {
                const lab::TargetLoad load = lab::load_into_target(
                    config.bench, report, rate, size, {.reply_delay_ms = late ? k_timer_ms : 0});
                speeds[rate][late].push_back(static_cast<double>(size) / load.seconds);
            }
            // Loss in percent from this run's pair. For example, 800 B/s late against 1,000 on
            // time gives 20%.
            losses[rate].push_back((1 - speeds[rate][true].back() / speeds[rate][false].back()) *
                                   100);
        }
    }
    for (std::uint32_t rate : rates) {
        // A chunk's bytes out, its header and 4096 data bytes, in milliseconds of line.
        const double chunk_ms = (9 + k_chunk) / (rate / 10.0) * 1000;
        // Expected loss if each chunk just waits 16 ms more: 16 / (44.5 + 16) = 26.4% at 921,600
        // baud, and 4.3% at 115,200.
        const double expected = k_timer_ms / (chunk_ms + k_timer_ms) * 100;
        report.add(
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

// Every line is loaded by each route in turn: the direct pty and three relay settings. Per-chunk
// times are compared with the direct route on the same line. If the relay cannot be set up, the
// relay routes stop and a single row reports why.
void figure_remote(const Config& config, Report& report) {
    struct Route {
        std::string condition;
        // Without relay settings, a route runs 51-load on the target's own pty.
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
    // The paced lines come only on a full run.
    if (!config.tiny) {
        lines.push_back({921600, std::uint64_t{128} << 10});
        lines.push_back({115200, std::uint64_t{32} << 10});
    }
    // The first RelayUnavailable message, once set, makes every later relay route skip while the
    // direct route keeps running.
    std::string unavailable;
    // rate -> route -> 51-load's seconds, run by run
    std::map<std::uint32_t, std::map<std::size_t, std::vector<double>>> seconds;
    for (int run = 0; run < config.runs_or(3); ++run) {
        for (const Line& line : lines) {
            for (std::size_t route = 0; route < routes.size(); ++route) {
                if (routes[route].relay && !unavailable.empty()) {
                    continue;
                }
                // Only RelayUnavailable is caught here. Any other exception leaves the figure.
                try {
                    const lab::TargetLoad load = lab::load_into_target(
                        config.bench, report, line.rate, line.size, {.relay = routes[route].relay});
                    seconds[line.rate][route].push_back(load.seconds);
                } catch (const lab::RelayUnavailable& error) {
                    unavailable = error.what();
                }
            }
        }
    }
    for (const Line& line : lines) {
        // Sizes are whole chunks, so this division is exact.
        const double chunks = static_cast<double>(line.size) / k_chunk;
        const double direct_ms = lab::median(seconds[line.rate][0]) / chunks * 1000;
        for (std::size_t route = 0; route < routes.size(); ++route) {
            const std::vector<double>& each = seconds[line.rate][route];
            // A relay route has no runs once the relay was found unavailable.
            if (each.empty()) {
                continue;
            }
            const double chunk_ms = lab::median(each) / chunks * 1000;
            std::string result = grouped(static_cast<double>(line.size) / lab::median(each)) +
                                 " B/s by 51-load's own time, " + fixed(chunk_ms, 2) +
                                 " ms per chunk";
            // The direct route on a paced line shows the chunk's pure line time for comparison; an
            // unpaced direct route has no line time to show.
            if (route == 0 && line.rate != 0) {
                result += " (the line alone: " +
                          fixed(lab::protocol_byte_times(k_chunk) / (line.rate / 10.0) * 1000, 2) +
                          " ms)";
            } else if (route != 0) {
                // Relay routes report their extra milliseconds per chunk over the direct median on
                // the same line.
                result += ", " + fixed(chunk_ms - direct_ms, 2) + " ms more than direct";
            }
            report.add({"block write, remote board",
                        size_text(line.size) + " by 51-load, virtual target " +
                            (line.rate == 0 ? "unpaced" : "at " + grouped(line.rate) + " baud") +
                            ", " + routes[route].condition,
                        result + runs_text(scaled(each, 1000 / chunks), 2, "ms"), "reported", ""},
                       false, false);
        }
    }
    // The skipped relay routes produce no rows above, so this row records why.
    if (!unavailable.empty()) {
        report.add({"block write, remote board", "through ser2net and socat on 127.0.0.1",
                    "not measured: " + unavailable, "reported", ""},
                   false, false);
    }
}
