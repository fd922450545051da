// SPDX-License-Identifier: MIT
// The real 51-load against boards that let it down: one that stops answering (the deadline on
// every reply, and no deadline with --timeout 0), one that is slow but in time, one that answers
// wrongly (echoes, was reset, noise), one that announces itself as the port is taken, and a port
// that another program holds. Every failure exits 1 with one line that says what and where, puts
// the port's settings back and sends nothing more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/child.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using load_test::Block;
using load_test::Board;
using load_test::Expected;
using load_test::expected_for;
using load_test::k_chunk_frame_overhead;
using load_test::run_load;
using load_test::settled_count;
using load_test::start_load;
using load_test::starting_with;
using load_test::tokens;
using test::random_bytes;
using test::Scratch;

// Bytes of the first n chunk frames of a load.
std::uint64_t frame_bytes(const Expected& expected, std::size_t n) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bytes += k_chunk_frame_overhead + expected.chunks[i].count;
    }
    return bytes;
}

// ---- A board that stops answering -------------------------------------------------------------

struct SilentBoard {
    const char* name;
    std::uint64_t stall_after;  // commands answered before the board falls silent
    std::vector<std::string> options;
    std::string unanswered;    // what the message says got no reply
    std::string speed;         // as the message names it
    std::uint64_t read_bytes;  // sent after the chunks: the read that got no reply
};

void PrintTo(const SilentBoard& board, std::ostream* out) {
    *out << board.name;
}

class SilentBoardTest : public ::testing::TestWithParam<SilentBoard> {};

TEST_P(SilentBoardTest, TheDeadlineEndsTheLoadNamingWhatWasNotAnswered) {
    const SilentBoard& silent = GetParam();
    Scratch scratch;
    // Five chunks, at 0x9000, 0xa000, 0xb000, 0xc000 and 0xd000.
    const Block run{0x9000, random_bytes(4 * 4096 + 500, 40)};
    const Expected expected = expected_for({run});
    ASSERT_EQ(expected.chunks.size(), 5u);
    virtual_target::Options options;
    options.stall_after = silent.stall_after;
    Board board(options);

    std::vector<std::string> arguments{"-d", board.port(), "--timeout", "0.3", "-c", "0x9000"};
    arguments.insert(arguments.end(), silent.options.begin(), silent.options.end());
    arguments.push_back(scratch.write("app.bin", run.bytes) + "@0x9000");
    const test::ChildResult result = run_load(arguments, &board.target(), 20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();

    // One line: "51-load: PORT: WHAT in S.S s (is the board in its monitor, at BPS bps?)".
    const std::string head = "51-load: " + board.port() + ": " + silent.unanswered + " in ";
    const std::string tail = " s (is the board in its monitor, at " + silent.speed + " bps?)\n";
    ASSERT_TRUE(result.err.starts_with(head) && result.err.ends_with(tail)) << result.describe();
    const std::string seconds =
        result.err.substr(head.size(), result.err.size() - head.size() - tail.size());
    ASSERT_TRUE(seconds.size() >= 3 && seconds[seconds.size() - 2] == '.' &&
                seconds.find_first_not_of("0123456789.") == std::string::npos)
        << seconds;
    // It waited at least the margin: the deadline is line time plus that.
    EXPECT_GE(std::stod(seconds), 0.3) << result.err;

    // The acknowledged chunks' progress, and nothing after: no checksum error, no call.
    const std::size_t acknowledged = std::min<std::size_t>(silent.stall_after, 5);
    EXPECT_EQ(starting_with(tokens(result.out), {"0x"}),
              std::vector<std::string>(
                  expected.progress.begin(),
                  expected.progress.begin() + static_cast<std::ptrdiff_t>(acknowledged)));
    EXPECT_EQ(result.out.find("Serial checksum error"), std::string::npos) << result.out;
    const std::uint64_t sent =
        frame_bytes(expected, std::min<std::size_t>(acknowledged + 1, 5)) + silent.read_bytes;
    EXPECT_EQ(settled_count([&] { return board.target().bytes_received(); }, sent), sent);
    EXPECT_TRUE(starting_with(board.target().log(), {"call"}).empty());
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(
    LoadBoardFaults, SilentBoardTest,
    ::testing::Values(
        SilentBoard{"never_answers",
                    0,
                    {"-s", "57600"},
                    "no acknowledgement of the chunk at 0x00009000",
                    "57600",
                    0},
        SilentBoard{
            "stops_mid_load", 3, {}, "no acknowledgement of the chunk at 0x0000c000", "115200", 0},
        // The read back: one word read of 5 bytes, whose 4 bytes never come.
        SilentBoard{"stops_before_the_read_back",
                    5,
                    {"--verify"},
                    "no reply to the word read at 0x00009000",
                    "115200",
                    5}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LoadBoardFaults, WithNoDeadlineItWaitsForAStalledBoardUntilStopped) {
    Scratch scratch;
    const Block run{0x9000, random_bytes(5000, 41)};
    const Expected expected = expected_for({run});
    virtual_target::Options options;
    options.stall_after = 0;
    Board board(options);

    auto program = start_load({"-d", board.port(), "--timeout", "0", "-c", "0x9000",
                               scratch.write("app.bin", run.bytes) + "@0x9000"},
                              &board.target());
    const std::uint64_t first_frame = frame_bytes(expected, 1);
    ASSERT_TRUE(
        test::eventually([&] { return board.target().bytes_received() == first_frame; }, 20000));
    // Longer than the default deadline of 2 s and the line time: still waiting, and idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(test::cpu_seconds_over(program->pid(), std::chrono::milliseconds(1000)),
              test::k_idle_cpu_seconds);
    ASSERT_FALSE(test::has_ended(program->pid())) << program->wait(1000).describe();

    program->kill(SIGTERM);
    const test::ChildResult result = program->wait(20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err.find("no acknowledgement"), std::string::npos) << result.err;
    EXPECT_EQ(settled_count([&] { return board.target().bytes_received(); }, first_frame),
              first_frame);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

// ---- A board that is slow, but in time ----------------------------------------------------

struct SlowBoard {
    const char* name;
    std::chrono::milliseconds reply_delay;
    std::uint32_t line_rate;
    std::vector<std::string> options;
    std::size_t bytes;
};

void PrintTo(const SlowBoard& board, std::ostream* out) {
    *out << board.name;
}

class SlowBoardTest : public ::testing::TestWithParam<SlowBoard> {};

TEST_P(SlowBoardTest, LoadsByteExact) {
    const SlowBoard& slow = GetParam();
    Scratch scratch;
    const Block run{0x9000, random_bytes(slow.bytes, 42)};
    const Expected expected = expected_for({run});
    virtual_target::Options options;
    options.reply_delay = slow.reply_delay;
    options.line_rate = slow.line_rate;
    Board board(options);

    std::vector<std::string> arguments{"-d", board.port(), "-c", "0x9000"};
    arguments.insert(arguments.end(), slow.options.begin(), slow.options.end());
    arguments.push_back(scratch.write("app.bin", run.bytes) + "@0x9000");
    const test::ChildResult result = run_load(arguments, &board.target(), 30000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(starting_with(tokens(result.out), {"read "}), expected.traces);
    EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes);
    EXPECT_TRUE(board.target().wait_for_line("call 0x00009000 (returned)", 10000));
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(
    LoadBoardFaults, SlowBoardTest,
    ::testing::Values(
        // Three answers 200 ms late each, within the default margin of 2 s.
        SlowBoard{"slow_answers", std::chrono::milliseconds(200), 0, {}, 10000},
        // A chunk takes 1.07 s of line time at 38400 bps, more than the 0.5 s margin (and more
        // than the line time at the default speed plus the margin): the deadline must count it.
        SlowBoard{"slow_line",
                  std::chrono::milliseconds(0),
                  38400,
                  {"-s", "38400", "--timeout", "0.5"},
                  4096}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A board that answers wrongly ---------------------------------------------------------

// A board played by the test on a pty pair, for answers the virtual target never gives. Until
// the frame of the first chunk is in, it echoes (when echoing) or stays silent; then it sends
// one byte, the answer to that chunk. Every byte that arrives is counted.
class PlayedBoard {
  public:
    PlayedBoard(bool echoes, std::uint64_t frame_length, std::uint8_t answer)
        : echoes_(echoes), frame_length_(frame_length), answer_(answer) {
        pty_.make_slave_raw();
        before_ = pty_.slave_settings();
        server_ = std::thread([this] { serve(); });
    }
    ~PlayedBoard() {
        stop_ = true;
        server_.join();
    }
    PlayedBoard(const PlayedBoard&) = delete;
    PlayedBoard& operator=(const PlayedBoard&) = delete;

    const std::string& port() const { return pty_.slave_path(); }
    std::uint64_t received() const { return received_; }
    // Empty when the port's settings are what they were before the program ran.
    std::string settings_change() const {
        return test::settings_difference(before_, pty_.slave_settings());
    }

  private:
    void serve() {
        char buffer[4096];
        while (!stop_) {
            pollfd ready{pty_.master(), POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t got = read(pty_.master(), buffer, sizeof buffer);
            if (got <= 0) {
                continue;
            }
            const std::uint64_t before = received_;
            received_ += static_cast<std::uint64_t>(got);
            if (echoes_) {
                pty_.write_master(std::string_view(buffer, static_cast<std::size_t>(got)));
            } else if (before < frame_length_ && received_ >= frame_length_) {
                pty_.write_master(std::string(1, static_cast<char>(answer_)));
            }
        }
    }

    test::Pty pty_;
    termios before_{};
    const bool echoes_;
    const std::uint64_t frame_length_;
    const std::uint8_t answer_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> stop_{false};
    std::thread server_;
};

struct WrongAnswer {
    const char* name;
    bool echoes;
    // The byte that the program reads as the acknowledgement, given the chunk's sum.
    std::function<std::uint8_t(std::uint8_t sum)> answer;
    std::string hint;  // what the message makes of it
};

void PrintTo(const WrongAnswer& wrong, std::ostream* out) {
    *out << wrong.name;
}

class WrongAnswerTest : public ::testing::TestWithParam<WrongAnswer> {};

TEST_P(WrongAnswerTest, TheMessageSaysWhatTheBoardIsDoing) {
    const WrongAnswer& wrong = GetParam();
    Scratch scratch;
    // Two chunks: the second must never go out.
    const Block run{0x9000, random_bytes(5000, 43)};
    const Expected expected = expected_for({run});
    const std::uint8_t sum = monitor_protocol::chunk_checksum(run.bytes.data(), 4096);
    const std::uint8_t answer = wrong.answer(sum);
    ASSERT_NE(answer, sum);
    const std::uint64_t first_frame = frame_bytes(expected, 1);
    PlayedBoard board(wrong.echoes, first_frame, answer);

    const test::ChildResult result = run_load(
        {"-d", board.port(), "-c", "0x9000", scratch.write("app.bin", run.bytes) + "@0x9000"},
        nullptr, 20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(result.out.ends_with("\nSerial checksum error\n")) << result.describe();

    ASSERT_TRUE(result.err.starts_with("51-load: " + board.port() + ": ")) << result.describe();
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
    char received[16];
    std::snprintf(received, sizeof received, "with 0x%02x", answer);
    char expected_sum[16];
    std::snprintf(expected_sum, sizeof expected_sum, "sum 0x%02x", sum);
    for (const std::string& fragment : {std::string("0x00009000"), std::string(received),
                                        std::string(expected_sum), wrong.hint}) {
        EXPECT_NE(result.err.find(fragment), std::string::npos)
            << "no \"" << fragment << "\" in: " << result.err;
    }

    EXPECT_EQ(settled_count([&] { return board.received(); }, first_frame), first_frame)
        << "bytes sent after the wrong acknowledgement";
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

INSTANTIATE_TEST_SUITE_P(
    LoadBoardFaults, WrongAnswerTest,
    ::testing::Values(
        // Not in its monitor: what comes back first is the chunk command itself.
        WrongAnswer{"echoing_board", true,
                    [](std::uint8_t) { return monitor_protocol::k_write_chunk; }, "echoes"},
        WrongAnswer{"reset_board", false,
                    [](std::uint8_t) { return virtual_target::k_target_ready; }, "reset"},
        WrongAnswer{"noisy_line", false,
                    [](std::uint8_t sum) { return static_cast<std::uint8_t>(sum ^ 0x10); },
                    "wrong speed"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A board that announces itself as the port is taken -------------------------------------

TEST(LoadBoardFaults, AnAnnouncementBeforeTheFirstCommandIsNotTakenForAnAcknowledgement) {
    Scratch scratch;
    const Block run{0x9000, random_bytes(10000, 44)};
    const Expected expected = expected_for({run});
    virtual_target::Options options;
    // Its 0xAC goes out once the program has set the line up, after its input flush on opening.
    options.wait_for_host = true;
    Board board(options);

    const test::ChildResult result = run_load(
        {"-d", board.port(), "-c", "0x9000", scratch.write("app.bin", run.bytes) + "@0x9000"},
        &board.target(), 20000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(starting_with(tokens(result.out), {"read "}), expected.traces);
    EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes);
    ASSERT_TRUE(board.target().wait_for_line("call 0x00009000 (returned)", 10000));
    const std::vector<std::string> log = board.target().log();
    const auto announced = std::find(log.begin(), log.end(), "start (sent 0xac)");
    const auto first_chunk = std::find(log.begin(), log.end(), expected.chunk_log.front());
    EXPECT_TRUE(announced < first_chunk) << "the board did not announce itself before the load";
    EXPECT_EQ(board.target().bytes_received(), expected.line_bytes + 5);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

// ---- A port that another program holds ------------------------------------------------------

TEST(LoadBoardFaults, APortLockedByAnotherProgramIsLeftAlone) {
    Scratch scratch;
    Board board;
    const int holder = open(board.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    const test::ChildResult result =
        run_load({"-d", board.port(), "-c", "0x9000",
                  scratch.write("app.bin", random_bytes(5000, 45)) + "@0x9000"},
                 &board.target(), 20000);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "51-load: " + board.port() + ": in use by another program\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(settled_count([&] { return board.target().bytes_received(); }, 0), 0u);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were touched";
    // The board's start 0xAC is still there for the holder: no input was discarded either.
    pollfd ready{holder, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    std::uint8_t waiting = 0;
    EXPECT_EQ(read(holder, &waiting, 1), 1);
    EXPECT_EQ(waiting, virtual_target::k_target_ready);
    close(holder);
}

TEST(LoadBoardFaults, OfTwoLoadsOnOnePortOneRefusesAndTheOtherFinishes) {
    Scratch scratch;
    const Block run{0x9000, random_bytes(12000, 46)};
    const Expected expected = expected_for({run});
    virtual_target::Options options;
    // About a second of line time: the first load is still on the line when it is held.
    options.line_rate = 115200;
    Board board(options);
    const std::vector<std::string> arguments{"-d",
                                             board.port(),
                                             "--timeout",
                                             "0",
                                             "-c",
                                             "0x9000",
                                             scratch.write("app.bin", run.bytes) + "@0x9000"};

    auto first = start_load(arguments, &board.target());
    ASSERT_TRUE(test::eventually([&] { return board.target().bytes_received() > 0; }, 20000));
    // Held mid-load (without a deadline to miss meanwhile), it keeps the port while the second
    // tries it.
    first->kill(SIGSTOP);
    ASSERT_TRUE(test::eventually([&] { return test::process_state(first->pid()) == 'T'; }, 20000))
        << "the first load ended before it could be held: " << first->wait(1000).describe();

    const test::ChildResult second = run_load(arguments, &board.target(), 20000);
    EXPECT_EQ(second.exit_code(), 1) << second.describe();
    EXPECT_EQ(second.err, "51-load: " + board.port() + ": in use by another program\n");
    EXPECT_EQ(second.out, "");

    first->kill(SIGCONT);
    const test::ChildResult result = first->wait(30000);
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(starting_with(tokens(result.out), {"read "}), expected.traces);
    EXPECT_TRUE(board.target().read_memory(run.address, run.bytes.size()) == run.bytes);
    ASSERT_TRUE(board.target().wait_for_line("call 0x00009000 (returned)", 10000));
    EXPECT_EQ(starting_with(board.target().log(), {"write-chunk", "call", "protocol"}).size(),
              expected.chunks.size() + 1);
    EXPECT_EQ(
        settled_count([&] { return board.target().bytes_received(); }, expected.line_bytes + 5),
        expected.line_bytes + 5);
    EXPECT_EQ(board.settings_change(), "") << "the port's settings were not put back";
}

}  // namespace
