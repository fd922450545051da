// SPDX-License-Identifier: MIT
// Running the real 51-load in a child, and what a load must show: the target's log line, the
// traced acknowledgement and the progress line of every chunk, in order.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "tests/load/image_files.hpp"
#include "tests/support/child.hpp"
#include "tests/support/hex_word.hpp"
#include "tests/support/output_tokens.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

#ifndef LOAD_BINARY
#error "LOAD_BINARY must name the 51-load executable"
#endif

namespace load_test {

// What the target is given in one chunk frame besides the data: 'W', address, count.
inline constexpr std::uint64_t k_chunk_frame_overhead = 9;

using test::tokens;

inline std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        for (const std::string& prefix : prefixes) {
            if (line.starts_with(prefix)) {
                kept.push_back(line);
                break;
            }
        }
    }
    return kept;
}

// One chunk of a load: where it goes and what it holds.
struct Chunk {
    std::uint32_t address = 0;
    const std::uint8_t* data = nullptr;  // into the run's bytes
    std::uint32_t count = 0;
};

// What a load of these runs must do, chunk by chunk: the chunks, the target's log lines, the
// acknowledgement bytes traced, the progress lines.
struct Expected {
    std::vector<Chunk> chunks;
    std::vector<std::string> chunk_log;
    std::vector<std::string> traces;
    std::vector<std::string> progress;
    std::uint64_t bytes = 0;
    std::uint64_t line_bytes = 0;  // everything sent to the target
};

// runs in the order the load sends them: command-line order, and address order within a file.
inline Expected expected_for(const std::vector<Block>& runs) {
    Expected expected;
    for (const Block& run : runs) {
        std::uint32_t done = 0;
        const auto size = static_cast<std::uint32_t>(run.bytes.size());
        while (done < size) {
            const std::uint32_t count = monitor_protocol::next_chunk_length(size - done);
            const std::uint8_t sum =
                monitor_protocol::chunk_checksum(run.bytes.data() + done, count);
            expected.chunks.push_back({run.address + done, run.bytes.data() + done, count});
            char line[96];
            std::snprintf(line, sizeof line, "write-chunk 0x%08x count %u sum 0x%02x",
                          run.address + done, count, sum);
            expected.chunk_log.emplace_back(line);
            std::snprintf(line, sizeof line, "read %2x", sum);
            expected.traces.emplace_back(line);
            done += count;
            expected.bytes += count;
            expected.line_bytes += k_chunk_frame_overhead + count;
            expected.progress.push_back(test::hex_word(static_cast<std::uint32_t>(expected.bytes)));
        }
    }
    return expected;
}

// 51-load with arguments, in a child with its output captured. The argument vector is made
// before the fork: the target's thread may hold the allocator's lock at the fork.
inline std::unique_ptr<test::Child> start_load(
    const std::vector<std::string>& arguments,
    const virtual_target::VirtualTarget* target = nullptr) {
    auto command = std::make_shared<test::Command>(LOAD_BINARY, arguments);
    return std::make_unique<test::Child>([command, target] {
        if (target != nullptr) {
            target->close_inherited_descriptors();
        }
        execv(command->path(), command->argv());
        _exit(127);
    });
}

// How long a count of bytes received must stay put, once it has reached all that an ended program
// should have sent, before it counts as final: the kernel hands a pty's bytes on within moments, so
// a byte sent beyond those expected shows by then.
inline constexpr std::chrono::milliseconds k_settle_time{200};

// What count() says once a program has ended and its bytes are all in: waits (up to 10 s) until it
// reaches at_least, then k_settle_time more, so that whatever the program sent beyond at_least is
// counted too. For "nothing was sent after the failure".
inline std::uint64_t settled_count(const std::function<std::uint64_t()>& count,
                                   std::uint64_t at_least) {
    test::eventually([&] { return count() >= at_least; }, 10000);
    std::this_thread::sleep_for(k_settle_time);
    return count();
}

inline test::ChildResult run_load(const std::vector<std::string>& arguments,
                                  const virtual_target::VirtualTarget* target = nullptr,
                                  int timeout_ms = 60000) {
    return start_load(arguments, target)->wait(timeout_ms);
}

}  // namespace load_test
