// SPDX-License-Identifier: MIT
// How fast bytes cross a pseudo-terminal through the link, and what the pure protocol pieces cost.
// A pty has no line rate of its own, so these measure the host's overhead per byte, which a real
// 115200 line (11,520 bytes/s) never comes near.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "monitor/monitor.hpp"
#include "tests/support/pty.hpp"

namespace {

// The link's port opened on a pty whose far end runs far_end over and over in a thread of its own,
// until the PortWithFarEnd goes; then the port is closed.
class PortWithFarEnd {
  public:
    explicit PortWithFarEnd(std::function<void(test::Pty&)> far_end) {
        serial_open(pty_.slave_path().c_str());
        thread_ = std::thread([this, far_end = std::move(far_end)] {
            while (!done_.load()) {
                far_end(pty_);
            }
        });
    }
    ~PortWithFarEnd() {
        done_ = true;
        thread_.join();
        serial_close();
    }
    PortWithFarEnd(const PortWithFarEnd&) = delete;
    PortWithFarEnd& operator=(const PortWithFarEnd&) = delete;

  private:
    test::Pty pty_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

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
    const PortWithFarEnd port([](test::Pty& pty) { pty.read_master(1 << 20, 20); });
    std::vector<char> block(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        put_block(block.data(), static_cast<int>(block.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PutBlock)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// One byte each way through put_char and get_char, bounced back by the far end.
void BM_ByteRoundTrip(benchmark::State& state) {
    const PortWithFarEnd port([](test::Pty& pty) {
        std::string got = pty.read_master(1, 20);
        if (!got.empty()) {
            pty.write_master(got);
        }
    });
    for (auto _ : state) {
        put_char(0x5a);
        benchmark::DoNotOptimize(get_char());
    }
}
BENCHMARK(BM_ByteRoundTrip)->UseRealTime();

}  // namespace
