// The monitor's block write and the terminal's display, each against the virtual target.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "virtual_target/virtual_target.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"

namespace {

namespace vt = virtual_target;

// target_write_block into the virtual target's memory: every chunk waits for its checksum, so
// this is the protocol's own pace over a link with no line rate. The second argument, when not
// 0, paces the target at that line rate to show what a real line allows.
void BM_WriteBlock(benchmark::State& state) {
    vt::Options options;
    options.keep_log = false;
    options.line_rate = static_cast<std::uint32_t>(state.range(1));
    vt::VirtualTarget target(options);
    target.start();
    serial_open(target.port_path().c_str());
    std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    for (auto _ : state) {
        target_write_block(0x20000000, block.data(), static_cast<std::uint32_t>(block.size()), 0);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    serial_close();
    target.stop();
}
BENCHMARK(BM_WriteBlock)
    ->Args({1 << 20, 0})
    ->Args({16 << 10, 115200})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The real 51-terminal showing a flood from the target: bytes per second from the target's first
// byte to the last line on standard output. Needs a private mount namespace (root).
void BM_TerminalShowsFlood(benchmark::State& state) {
    if (const std::string& problem = test::terminal_namespace_problem(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const auto bytes = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        vt::Options options;
        options.wait_for_host = true;
        options.flood = bytes;
        vt::VirtualTarget target(options);
        target.start();
        test::Pty console;
        test::TerminalOptions where;
        where.stdout_fd = test::TerminalOptions::capture;
        test::TerminalProcess terminal(TERMINAL_BINARY, target.port_path(), console, where);
        // The banner, then one line of at most 8 bytes per byte shown.
        target.wait_for_line("start (sent 0xac)", 10000);
        const auto begin = std::chrono::steady_clock::now();
        test::eventually(
            [&] {
                std::string out = terminal.output();
                std::size_t lines = 0;
                for (char c : out) {
                    lines += c == '\n';
                }
                return lines >= bytes + 2;
            },
            120000);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        terminal.kill(SIGTERM);
        terminal.wait();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TerminalShowsFlood)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
