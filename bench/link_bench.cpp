// How fast bytes cross a pseudo-terminal through the link, and what the pure protocol pieces cost.
// A pty has no line rate of its own, so these measure the host's overhead per byte, which a real
// 115200 line (11,520 bytes/s) never comes near.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/pty.hpp"

namespace {

void BM_ChunkChecksum(benchmark::State& state) {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor_protocol::chunk_checksum(chunk.data(), chunk.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkChecksum)->Arg(4096);

// put_block into a pty whose far end is read as fast as it can be.
void BM_PutBlock(benchmark::State& state) {
    test::Pty pty;
    serial_open(pty.slave_path().c_str());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            pty.read_master(1 << 20, 20);
        }
    });
    std::vector<char> block(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        put_block(block.data(), static_cast<int>(block.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    done = true;
    reader.join();
    serial_close();
}
BENCHMARK(BM_PutBlock)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// One byte each way through put_char and get_char, bounced back by the far end.
void BM_ByteRoundTrip(benchmark::State& state) {
    test::Pty pty;
    serial_open(pty.slave_path().c_str());
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while (!done.load()) {
            std::string got = pty.read_master(1, 20);
            if (!got.empty()) {
                pty.write_master(got);
            }
        }
    });
    for (auto _ : state) {
        put_char(0x5a);
        benchmark::DoNotOptimize(get_char());
    }
    done = true;
    echo.join();
    serial_close();
}
BENCHMARK(BM_ByteRoundTrip)->UseRealTime();

}  // namespace
