// SPDX-License-Identifier: MIT
// The real 51-load under a stop signal at seeded moments of a whole session (start-up, the
// images being read, the chunks, the ends of the blocks, the summary and the call, the terminal
// after it), on a line as fast as the pty and on one paced like a real port: every time it exits
// with status 1 (or, hit while still being loaded, dies by the signal having touched nothing),
// the port and the console are as they were, and the target's memory holds only whole chunks of
// the right data, in load order. And a line that hangs up in the middle of a chunk: exit 1 with
// the failed step named, no hang and no busy loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using load_test::Block;
using load_test::Board;
using load_test::Expected;
using test::Scratch;
using test::TerminalOptions;
using test::TerminalProcess;

// ---- The load ---------------------------------------------------------------------------------

// A run of the load: where it goes, how long it is, the seed of its data.
struct RunShape {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t seed;
};

// In the order they go out: a raw image, Intel HEX (written high run first), S-records, ELF
// (segments written high first). 284097 bytes in 73 chunks; every run ends 16 bytes or more
// before the next begins, so that a stray byte around a run shows.
constexpr RunShape k_raw{0x20000000, 100000, 31};
constexpr RunShape k_hex_low{0x00008000, 20000, 32};
constexpr RunShape k_hex_high{0x00010000, 60000, 33};
constexpr RunShape k_srec{0x00300000, 70000, 34};
constexpr RunShape k_elf_low{0x00400000, 30000, 35};
constexpr RunShape k_elf_high{0x00500000, 4097, 36};
constexpr RunShape k_runs[] = {k_raw, k_hex_low, k_hex_high, k_srec, k_elf_low, k_elf_high};

constexpr std::uint32_t k_call = 0x00008000;
// Bytes around each run that the load must leave alone (the ELF segments' zero fill included).
constexpr std::uint32_t k_guard = 16;
// A paced line: about 3.1 s for the whole load, so that a moment falls inside it.
constexpr std::uint32_t k_paced_rate = 921600;
// The FIFO image of the moments while the images are read, after the load's first image.
constexpr std::uint32_t k_fifo_address = 0x30000000;

int chunks_in(const RunShape& run) {
    return static_cast<int>((run.size + monitor_protocol::k_chunk_limit - 1) /
                            monitor_protocol::k_chunk_limit);
}

int chunk_count() {
    int count = 0;
    for (const RunShape& run : k_runs) {
        count += chunks_in(run);
    }
    return count;
}

constexpr int k_run_count = static_cast<int>(std::size(k_runs));

Block block_of(const RunShape& run) {
    return {run.address, test::random_bytes(run.size, run.seed)};
}

// The load's image files, in a scratch folder, and what must go out.
struct SessionLoad {
    load_test::FormatLoad files{block_of(k_raw),
                                {block_of(k_hex_high), block_of(k_hex_low)},
                                {block_of(k_srec)},
                                {block_of(k_elf_high), block_of(k_elf_low)}};
    const std::vector<Block>& runs = files.runs();
    const std::vector<std::string>& images = files.images();
    const Scratch& scratch = files.scratch();
    Expected expected = load_test::expected_for(runs);
};

// What the target's memory shows of the load: how many chunks, from the first, hold the image's
// bytes; or what is wrong: a chunk neither the image's nor untouched (0), a chunk written after
// one that was not, a byte written around a run.
struct Landed {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;  // in those chunks
    std::string fault;
};

Landed landed(const virtual_target::VirtualTarget& target, const SessionLoad& load) {
    Landed result;
    bool gap = false;
    const std::vector<load_test::Chunk>& chunks = load.expected.chunks;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<std::uint8_t> memory =
            target.read_memory(chunks[i].address, chunks[i].count);
        const bool image = std::equal(memory.begin(), memory.end(), chunks[i].data);
        const bool untouched =
            std::all_of(memory.begin(), memory.end(), [](std::uint8_t byte) { return byte == 0; });
        if (!image && !untouched) {
            return {result.chunks, result.bytes,
                    "chunk " + std::to_string(i + 1) + " at " + test::hex_word(chunks[i].address) +
                        " holds neither the image's bytes nor zeros"};
        }
        if (image && gap) {
            return {result.chunks, result.bytes,
                    "chunk " + std::to_string(i + 1) + " was written after an earlier one was not"};
        }
        gap = gap || !image;
        if (image) {
            ++result.chunks;
            result.bytes += chunks[i].count;
        }
    }
    for (const Block& run : load.runs) {
        const auto size = static_cast<std::uint32_t>(run.bytes.size());
        for (std::uint32_t at : {run.address - k_guard, run.address + size}) {
            const std::vector<std::uint8_t> around = target.read_memory(at, k_guard);
            if (std::any_of(around.begin(), around.end(), [](std::uint8_t b) { return b != 0; })) {
                result.fault = "a byte written at " + test::hex_word(at) + " beside a run";
            }
        }
    }
    return result;
}

// Waits until the target has taken nothing off the line for 200 ms: what the program wrote
// before it ended may still be on its way, a chunk frame's line time on the paced line. Not a
// check: the relations checked hold at any moment, this only makes the figures final.
void settle(const virtual_target::VirtualTarget& target) {
    std::uint64_t before = target.bytes_received();
    for (int quiet_ms = 0, waited_ms = 0; quiet_ms < 200 && waited_ms < 10000; waited_ms += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint64_t now = target.bytes_received();
        quiet_ms = now == before ? quiet_ms + 10 : 0;
        before = now;
    }
}

// ---- A stop signal at a seeded moment ---------------------------------------------------------

enum class Line { unpaced, paced };

// What the delay of a moment counts from.
enum class After {
    launch,         // the exec: the dynamic loader, main, the images read, the port set up
    image_bytes,    // count bytes of a FIFO image given to a program reading it
    chunks_served,  // the target served count chunks: the load is mid-way
    run_written,    // the target served the last chunk of run count: between two blocks
    summary,        // the summary line is out: the call comes next
    call_returned,  // the target served the call: the terminal is starting or running
};

struct Moment {
    int signo;
    Line line;
    After after;
    int count;     // bytes or chunks or the run, as after says
    int delay_us;  // then this long
};

std::string moment_name(const Moment& m) {
    std::string name = std::string(test::signal_name(m.signo)) + "_";
    if (m.after != After::image_bytes) {
        name += m.line == Line::paced ? "paced_" : "unpaced_";
    }
    switch (m.after) {
        case After::launch:
            name += "launch";
            break;
        case After::image_bytes:
            name += "reading_images_" + std::to_string(m.count) + "_bytes_in";
            break;
        case After::chunks_served:
            name += "chunk_" + std::to_string(m.count) + "_served";
            break;
        case After::run_written:
            name += "run_" + std::to_string(m.count) + "_written";
            break;
        case After::summary:
            name += "summary";
            break;
        case After::call_returned:
            name += "call_returned";
            break;
    }
    return name + "_plus_" + std::to_string(m.delay_us) + "us";
}

void PrintTo(const Moment& moment, std::ostream* out) {
    *out << moment_name(moment);
}

// Seeded, so that a failing moment comes back on the next run. For each signal: the start-up
// (the launch itself, the loader and main, the images read, the open and the speed change's
// 50 ms pause), a FIFO image half given, chunks mid-way and the ends of blocks on both lines, the
// summary, and the call with the terminal after it. Chunk delays reach over one chunk's time.
std::vector<Moment> moments() {
    std::mt19937 generator(9);
    auto pick = [&generator](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(generator);
    };
    const int chunks = chunk_count();
    std::vector<Moment> all;
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
        all.push_back({signo, Line::unpaced, After::launch, 0, 0});
        all.push_back({signo, Line::unpaced, After::launch, 0, pick(1, 3000)});
        all.push_back({signo, Line::unpaced, After::launch, 0, pick(3000, 60000)});
        all.push_back({signo, Line::unpaced, After::image_bytes, pick(1, 60000), pick(0, 2000)});
        all.push_back(
            {signo, Line::unpaced, After::chunks_served, pick(1, chunks - 1), pick(0, 1000)});
        all.push_back(
            {signo, Line::unpaced, After::run_written, pick(1, k_run_count - 1), pick(0, 500)});
        all.push_back({signo, Line::unpaced, After::summary, 0, pick(0, 2000)});
        all.push_back({signo, Line::paced, After::launch, 0, pick(0, 3000)});
        for (int i = 0; i < 2; ++i) {
            all.push_back(
                {signo, Line::paced, After::chunks_served, pick(1, chunks - 1), pick(0, 45000)});
        }
        all.push_back(
            {signo, Line::paced, After::run_written, pick(1, k_run_count - 1), pick(0, 500)});
        all.push_back({signo, Line::paced, After::call_returned, 0, pick(0, 5000)});
    }
    return all;
}

class LoadStopSignal : public ::testing::TestWithParam<Moment> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(console_.set_unusual_vmin_vtime());
        console_before_ = console_.slave_settings();
    }

    test::Pty console_;
    termios console_before_{};
};

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&prefix](const std::string& line) { return line.starts_with(prefix); }));
}

// With -t, the program stays on the line after the call: every moment finds it running.
TEST_P(LoadStopSignal, ExitsOneWithPortAndConsoleBackAndOnlyWholeChunksLoaded) {
    const Moment& m = GetParam();
    virtual_target::Options options;
    if (m.line == Line::paced) {
        options.line_rate = k_paced_rate;
    }
    Board board(options);
    SessionLoad load;
    const std::size_t total = load.expected.chunks.size();

    TerminalOptions run = TerminalOptions::captured();
    run.arguments = {"-d", board.port(),
                     "-s", m.line == Line::paced ? std::to_string(k_paced_rate) : "115200",
                     "-c", test::hex_word(k_call),
                     "-t"};
    std::string fifo;
    if (m.after == After::image_bytes) {
        fifo = load.scratch / "slow.bin";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        run.arguments.push_back(load.images[0]);
        run.arguments.push_back(fifo + "@" + test::hex_word(k_fifo_address));
    } else {
        run.arguments.insert(run.arguments.end(), load.images.begin(), load.images.end());
    }
    TerminalProcess program(LOAD_BINARY, console_, run);
    ASSERT_TRUE(program.launch() == TerminalProcess::Launch::running) << program.launch_message();

    // The time limits only stop a hang.
    constexpr int k_limit_ms = 30000;
    int writer = -1;
    const auto served = [&](std::size_t chunks) {
        return board.target().wait_for_log(
            [chunks](const std::vector<std::string>& log) {
                return count_starting(log, "write-chunk") >= chunks;
            },
            k_limit_ms);
    };
    switch (m.after) {
        case After::launch:
            break;
        case After::image_bytes: {
            // Opening the FIFO to write without waiting works only once the program has it open
            // to read. At most a pipe's capacity, without blocking: nothing is written to it
            // after the signal, when no one reads it any more.
            ASSERT_TRUE(test::eventually(
                [&] {
                    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return writer >= 0;
                },
                k_limit_ms));
            const std::vector<std::uint8_t> part =
                test::random_bytes(static_cast<std::size_t>(m.count), 37);
            ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
            break;
        }
        case After::chunks_served:
            ASSERT_TRUE(served(static_cast<std::size_t>(m.count)));
            break;
        case After::run_written: {
            std::size_t last = 0;
            for (int r = 0; r < m.count; ++r) {
                last += static_cast<std::size_t>(chunks_in(k_runs[r]));
            }
            ASSERT_TRUE(
                board.target().wait_for_line(load.expected.chunk_log[last - 1], k_limit_ms));
            break;
        }
        case After::summary:
            ASSERT_TRUE(test::eventually(
                [&] { return program.output().find("wrote ") != std::string::npos; }, k_limit_ms));
            break;
        case After::call_returned:
            ASSERT_TRUE(board.target().wait_for_line(
                "call " + test::hex_word(k_call) + " (returned)", k_limit_ms));
            break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(m.delay_us));
    const bool caught = test::catches_signal(program.pid(), m.signo);
    program.kill(m.signo);
    const test::ChildResult result = program.wait(k_limit_ms);
    if (writer >= 0) {
        close(writer);
    }

    if (caught) {
        EXPECT_EQ(result.exit_code(), 1) << result.describe().substr(0, 500);
    } else {
        // Not caught yet: the program was still being loaded (its main takes the stop signals
        // first thing), which only the launch moments can find. The signal's default action
        // ends it before anything of it has run.
        EXPECT_EQ(m.after, After::launch) << "a moment after main found no handler";
        EXPECT_TRUE(result.exit_code() == 1 || result.signal() == m.signo)
            << result.describe().substr(0, 500);
    }
    EXPECT_EQ(result.err, "");
    const std::string port_change = board.settings_change();
    const std::string console_change =
        test::settings_difference(console_before_, console_.slave_settings());
    EXPECT_EQ(port_change, "") << "the port's settings were not put back";
    EXPECT_EQ(console_change, "") << "the console's settings were not put back";

    // What the program printed of the load, what the target served, what its memory holds.
    settle(board.target());
    const std::string& out = result.out;
    const std::size_t summary_at = out.find("wrote ");
    const std::vector<std::string> load_lines = load_test::tokens(out.substr(0, summary_at));
    const std::vector<std::string> progress = load_test::starting_with(load_lines, {"0x"});
    const std::vector<std::string> traces = load_test::starting_with(load_lines, {"read "});
    const std::vector<std::string> commands =
        load_test::starting_with(board.target().log(), {"write-", "read-", "protocol"});
    const Landed memory = landed(board.target(), load);

    EXPECT_EQ(memory.fault, "");
    ASSERT_LE(progress.size(), total);
    ASSERT_LE(traces.size(), total);
    ASSERT_LE(commands.size(), total) << "more than the load's chunks were served";
    EXPECT_TRUE(std::equal(progress.begin(), progress.end(), load.expected.progress.begin()));
    EXPECT_TRUE(std::equal(traces.begin(), traces.end(), load.expected.traces.begin()));
    EXPECT_TRUE(std::equal(commands.begin(), commands.end(), load.expected.chunk_log.begin()))
        << "the target served something other than the load's chunks in order";
    // The program sends a chunk only once the one before is acknowledged and counted, and the
    // target logs a chunk once its data is in memory, before it acknowledges it.
    EXPECT_LE(progress.size(), commands.size());
    EXPECT_LE(commands.size(), memory.chunks);
    EXPECT_LE(memory.chunks, progress.size() + 1);
    EXPECT_TRUE(traces.size() == progress.size() || traces.size() == progress.size() + 1);
    if (summary_at != std::string::npos) {
        EXPECT_EQ(progress.size(), total);
        EXPECT_EQ(out.find("wrote " + std::to_string(load.expected.bytes) + " bytes in " +
                           std::to_string(k_run_count) + " blocks in "),
                  summary_at);
    }
    if (m.after == After::image_bytes) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(board.target().bytes_received(), 0u) << "the port was used before the images";
    }
    if (m.after == After::summary || m.after == After::call_returned) {
        EXPECT_EQ(memory.chunks, total);
    }

    std::printf(
        "RELIABILITY: test=load_stop_signal_%s runs=1 exit1=%d killed_before_main=%d "
        "restored=%d caught_when_sent=%d chunks=%zu chunks_served=%zu chunks_in_memory=%zu "
        "progress_lines=%zu bytes_in_memory=%llu corrupted=%d\n",
        moment_name(m).c_str(), result.exit_code() == 1 ? 1 : 0, result.signal() == m.signo ? 1 : 0,
        port_change.empty() && console_change.empty() ? 1 : 0, caught ? 1 : 0, total,
        commands.size(), memory.chunks, progress.size(),
        static_cast<unsigned long long>(memory.bytes), memory.fault.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Seeded, LoadStopSignal, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& named) {
                             return moment_name(named.param);
                         });

// ---- The line hangs up in the middle of a chunk -----------------------------------------------

struct HangupCase {
    const char* name;
    std::size_t chunk;      // 0-based, of the load's chunks
    std::uint32_t data_in;  // the chunk's data bytes that arrive before the one that drops the line
};

void PrintTo(const HangupCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadHangup : public ::testing::TestWithParam<HangupCase> {};

// On the paced line the chunk has long been written into the port when the line drops, so the
// program is waiting for its acknowledgement: the read is the step that fails.
TEST_P(LoadHangup, ExitsOneNamingTheReadWithoutHangingOrSpinning) {
    const HangupCase& c = GetParam();
    SessionLoad load;
    const std::vector<load_test::Chunk>& chunks = load.expected.chunks;
    std::uint64_t before = 0;  // line bytes of the chunks before
    for (std::size_t i = 0; i < c.chunk; ++i) {
        before += load_test::k_chunk_frame_overhead + chunks[i].count;
    }
    virtual_target::Options options;
    options.line_rate = k_paced_rate;
    options.hangup_after = before + load_test::k_chunk_frame_overhead + c.data_in + 1;
    Board board(options);

    std::vector<std::string> arguments{
        "-d", board.port(), "-s", std::to_string(k_paced_rate), "-c", test::hex_word(k_call)};
    arguments.insert(arguments.end(), load.images.begin(), load.images.end());
    auto program = load_test::start_load(arguments, &board.target());
    ASSERT_TRUE(board.target().wait_done(60000)) << "the line never hung up";
    // Whatever the program does now, it must not take a CPU for it, and it must end.
    const double cpu = test::cpu_seconds_over(program->pid(), std::chrono::milliseconds(500));
    const bool ended = test::eventually([&] { return test::has_ended(program->pid()); }, 10000);
    const test::ChildResult result = program->wait(10000);

    EXPECT_TRUE(ended) << "the program still runs 10 s after the hang-up";
    EXPECT_LT(cpu, test::k_idle_cpu_seconds) << "the program spins after the hang-up";
    EXPECT_EQ(result.exit_code(), 1) << result.describe().substr(0, 500);
    EXPECT_TRUE(result.err.starts_with("51-load: read: ")) << result.describe().substr(0, 500);
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    EXPECT_EQ(result.out.find("wrote "), std::string::npos) << "a summary after the hang-up";

    // Every chunk before is acknowledged, counted and in memory; the one cut off is not.
    const std::vector<std::string> progress =
        load_test::starting_with(load_test::tokens(result.out), {"0x"});
    EXPECT_EQ(progress, std::vector<std::string>(
                            load.expected.progress.begin(),
                            load.expected.progress.begin() + static_cast<std::ptrdiff_t>(c.chunk)));
    const Landed memory = landed(board.target(), load);
    EXPECT_EQ(memory.fault, "");
    EXPECT_EQ(memory.chunks, c.chunk);
    EXPECT_TRUE(board.target().wait_for_line(
        "hangup after " + std::to_string(*options.hangup_after) + " bytes", 0));
    std::printf(
        "RELIABILITY: test=load_hangup_%s runs=1 exit1=%d restored=n/a_port_gone ended=%d "
        "cpu_seconds_after_hangup=%.2f chunks=%zu chunks_in_memory=%zu progress_lines=%zu "
        "bytes_in_memory=%llu stderr=\"%s\"\n",
        c.name, result.exit_code() == 1 ? 1 : 0, ended ? 1 : 0, cpu, chunks.size(), memory.chunks,
        progress.size(), static_cast<unsigned long long>(memory.bytes),
        result.err.substr(0, result.err.find('\n')).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Paced, LoadHangup,
    ::testing::Values(HangupCase{"mid_first_chunk", 0, 2000},
                      // The S-record image's first chunk: three images in, a new block.
                      HangupCase{"mid_chunk_of_the_third_image", 45, 3000},
                      // The last chunk has one byte: the line drops as the load's last byte comes.
                      HangupCase{"with_the_one_byte_of_the_last_chunk", 72, 0}),
    [](const ::testing::TestParamInfo<HangupCase>& named) {
        return std::string(named.param.name);
    });

}  // namespace
