// SPDX-License-Identifier: MIT
// The figures of docs/performance.md. Each takes its measurements through the lab (lab.hpp) and
// adds its rows to the report; a figure that cannot be taken throws, and bench-figures' main
// turns that into a row of its own.
//
// Every comparison is a ratio of two measurements taken in the same run, interleaved run by run,
// since the machines are shared and noisy; each figure is the median of several runs. A tiny run
// takes everything once at a small size (for CI): its figures are not judged against the goals.
#pragma once

#include <cstdint>
#include <string>

#include "bench/lab.hpp"
#include "bench/report.hpp"

struct Config {
    lab::Bench bench;
    bool tiny = false;
    int runs = 0;  // 0: each figure's own default
    // For a closer look at one paced line: another image size, or one rate alone.
    std::uint64_t paced_size = 0;
    std::uint32_t paced_rate = 0;
    // Where figure_sweep writes the plot's data ("baud share limit" lines); none when empty.
    std::string plot_path;

    int runs_or(int full) const { return runs != 0 ? runs : tiny ? 1 : full; }
};

// ---- 51-load's block writes (figures_load.cpp) -------------------------------------------------

// The share of the protocol's limit on lines paced at 115,200, 921,600 and 3,000,000 baud.
void figure_paced(const Config& config, Report& report);
// The steady state against the line rate, 9600 to 3,000,000 baud, and the plot's data.
void figure_sweep(const Config& config, Report& report);
// 51-load and the ideal host against the ideal peer on an unpaced pty.
void figure_unpaced(const Config& config, Report& report);
// The status line on a pty against the progress lines into a pipe.
void figure_display(const Config& config, Report& report);
// The read-back of --verify against its limit.
void figure_verify(const Config& config, Report& report);
// A USB adapter's latency timer, played by the virtual target's late answers.
void figure_latency_timer(const Config& config, Report& report);
// A board behind ser2net and socat on 127.0.0.1, against the direct pty.
void figure_remote(const Config& config, Report& report);

// ---- 51-terminal against the minimal loop (figures_terminal.cpp) -------------------------------

// Receive capacity, start-up and peak memory.
void figure_capacity(const Config& config, Report& report);
// System calls per received byte, counted by strace.
void figure_syscalls(const Config& config, Report& report);
// Answer latency, 0xAC to 0x90, on an idle line and within a flood.
void figure_latency(const Config& config, Report& report);

// ---- What the programs take from the machine (figures_resources.cpp) ---------------------------

// Heap allocations of 51-terminal and 51-load, by the object that asked.
void figure_heap(const Config& config, Report& report);
// 51-load's peak resident set against the size of its image.
void figure_memory(const Config& config, Report& report);
