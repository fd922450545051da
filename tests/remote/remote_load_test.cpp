// SPDX-License-Identifier: MIT
// 51-load with a board on another machine, all on 127.0.0.1: ser2net serves the virtual target's
// port over TCP as a lab machine serves its serial port, and socat makes the local
// pseudo-terminal that 51-load is given with -d, as a user's machine does. A load arrives
// byte-exact; ser2net going away in the middle of a load, and a board that never answers, end
// 51-load with exit 1 and a message, never a hang. Skipped where ser2net or socat is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using load_test::Block;
using load_test::expected_for;
using load_test::run_load;
using load_test::start_load;
using load_test::starting_with;
using load_test::tokens;
using test::find_program;
using test::random_bytes;
using test::Scratch;

// How long the set-up may take to come up (ser2net listening, socat connected), and a stopped
// program to end: only a bound on a hang, never a measure.
constexpr int k_start_limit_ms = 20000;
constexpr int k_stop_limit_ms = 10000;
// The bytes of one full chunk on the line: the frame ('W', address, count), then 4096 of data.
constexpr std::uint64_t k_full_chunk_frame = load_test::k_chunk_frame_overhead + 4096;

// The command line of ser2net or socat, made before the fork so that the child only executes
// it. Not a test::Command: PROGRAM_WRAPPER is for checking our own programs, not these.
class ForeignCommand {
  public:
    explicit ForeignCommand(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) {
            argv_.push_back(word.data());
        }
        argv_.push_back(nullptr);
    }
    const char* path() const { return argv_.front(); }
    char* const* argv() const { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// The virtual target behind ser2net on 127.0.0.1, and socat's pseudo-terminal for it, with a
// second descriptor on that pseudo-terminal from which the test sees its settings. The
// constructor returns once a byte has come all the way through: the target's start 0xAC, read
// here, so that no 51-load run can find it.
class RemoteBoard {
  public:
    // socat_linger: socat's -t, how long socat keeps its side (and so the pseudo-terminal) once
    // the far end has closed; empty for socat's own default, half a second.
    explicit RemoteBoard(virtual_target::Options options = {}, const std::string& socat_linger = "")
        : target_(std::move(options)), port_(scratch_ / "board") {
        const int tcp_port = test::free_loopback_port();
        // The board's port speed is ser2net's, set in the connector; nodelay at both ends, or the
        // bulk of a chunk waits behind its first bytes for a delayed ACK (some 40 ms).
        scratch_.write("ser2net.yaml",
                       "connection: &board\n"
                       "  accepter: tcp(nodelay),127.0.0.1," +
                           std::to_string(tcp_port) +
                           "\n"
                           "  connector: serialdev," +
                           target_.port_path() + ",115200n81,local\n");
        // -d: in the foreground, its messages on standard output; -u: no UUCP lock file left
        // behind when the test kills it; its own pid file, never the system's.
        ser2net_command_ = std::make_unique<ForeignCommand>(
            std::vector<std::string>{find_program("ser2net"), "-d", "-u", "-P",
                                     scratch_ / "ser2net.pid", "-c", scratch_ / "ser2net.yaml"});
        std::vector<std::string> socat_words{find_program("socat")};
        if (!socat_linger.empty()) {
            socat_words.push_back("-t" + socat_linger);
        }
        socat_words.push_back("pty,link=" + port_ + ",rawer,echo=0");
        socat_words.push_back("tcp:127.0.0.1:" + std::to_string(tcp_port) + ",nodelay");
        socat_command_ = std::make_unique<ForeignCommand>(socat_words);

        target_.start();
        ser2net_ = start(*ser2net_command_);
        if (!test::eventually([&] { return test::listening_on_loopback(tcp_port); },
                              k_start_limit_ms)) {
            fail_to_start("ser2net is not listening on 127.0.0.1:" + std::to_string(tcp_port));
        }
        socat_ = start(*socat_command_);
        if (!test::eventually([&] { return std::filesystem::exists(port_); }, k_start_limit_ms)) {
            fail_to_start("socat made no pseudo-terminal at " + port_);
        }
        observer_ = open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (observer_ < 0 || !read_start_byte()) {
            fail_to_start("the target's start 0xAC did not come through ser2net and socat");
        }
        before_ = settings();
    }
    ~RemoteBoard() {
        if (observer_ >= 0) {
            close(observer_);
        }
        // socat first, so that it is not left writing into a connection that ser2net dropped.
        for (std::unique_ptr<test::Child>* program : {&socat_, &ser2net_}) {
            if (*program) {
                (*program)->kill(SIGTERM);
                (*program)->wait(k_stop_limit_ms);
            }
        }
        target_.stop();
    }
    RemoteBoard(const RemoteBoard&) = delete;
    RemoteBoard& operator=(const RemoteBoard&) = delete;

    virtual_target::VirtualTarget& target() { return target_; }
    // socat's link to its pseudo-terminal: what 51-load gets with -d.
    const std::string& port() const { return port_; }
    const Scratch& scratch() const { return scratch_; }

    // As a lab machine that crashes or loses power: no goodbye to socat beyond what the kernel
    // sends for a closed socket.
    void kill_ser2net() {
        ser2net_->kill(SIGKILL);
        ser2net_->wait(k_stop_limit_ms);
        ser2net_.reset();
    }

    // Empty when socat's pseudo-terminal has the settings it had before the program ran.
    std::string settings_change() const { return test::settings_difference(before_, settings()); }

  private:
    std::unique_ptr<test::Child> start(const ForeignCommand& command) {
        const virtual_target::VirtualTarget* target = &target_;
        return std::make_unique<test::Child>([&command, target] {
            // Only the target's thread may hold its master, or a hang-up never shows.
            target->close_inherited_descriptors();
            execv(command.path(), command.argv());
            _exit(127);
        });
    }

    // The observer does not block, so each look reads at most the one byte that is there.
    bool read_start_byte() const {
        return test::eventually(
            [this] {
                std::uint8_t byte = 0;
                return read(observer_, &byte, 1) == 1 && byte == virtual_target::k_target_ready;
            },
            k_start_limit_ms);
    }

    // Stops what was started, with what it said, and throws: the destructor does not run for an
    // object that was never made.
    [[noreturn]] void fail_to_start(const std::string& what) {
        if (observer_ >= 0) {
            close(observer_);
        }
        std::string account = what;
        const auto stop = [&account](const char* name, std::unique_ptr<test::Child>& program) {
            if (program) {
                program->kill(SIGTERM);
                account +=
                    "; " + std::string(name) + " " + program->wait(k_stop_limit_ms).describe();
                program.reset();
            }
        };
        stop("socat", socat_);
        stop("ser2net", ser2net_);
        throw std::runtime_error(account);
    }

    termios settings() const {
        termios now{};
        if (tcgetattr(observer_, &now) != 0) {
            throw std::runtime_error("tcgetattr on socat's pseudo-terminal");
        }
        return now;
    }

    Scratch scratch_;
    virtual_target::VirtualTarget target_;
    std::string port_;
    std::unique_ptr<ForeignCommand> ser2net_command_;
    std::unique_ptr<ForeignCommand> socat_command_;
    std::unique_ptr<test::Child> ser2net_;
    std::unique_ptr<test::Child> socat_;
    int observer_ = -1;
    termios before_{};
};

// Skips every test where ser2net or socat is not installed (scripts/install-dependencies
// installs both).
class RemoteLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* program : {"ser2net", "socat"}) {
            if (find_program(program).empty()) {
                GTEST_SKIP() << program << " is not installed (apt-get install ser2net socat)";
            }
        }
    }
};

TEST_F(RemoteLoad, SeventyThousandBytesArriveByteExact) {
    RemoteBoard board;
    const Block image{0x8000, random_bytes(70000, 21)};
    const std::string file = board.scratch().write("image.bin", image.bytes);

    const test::ChildResult result =
        run_load({"-d", board.port(), file + "@0x8000"}, &board.target());
    ASSERT_EQ(result.exit_code(), 0) << result.describe();
    EXPECT_EQ(result.err, "");

    EXPECT_TRUE(board.target().read_memory(image.address, image.bytes.size()) == image.bytes);
    EXPECT_EQ(starting_with(board.target().log(), {"write-chunk", "protocol"}),
              expected_for({image}).chunk_log);
    const std::vector<std::string> out = tokens(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.back().starts_with("wrote 70000 bytes in 1 block in ")) << out.back();
    EXPECT_EQ(board.settings_change(), "") << "socat's pseudo-terminal was not put back";
}

TEST_F(RemoteLoad, ASilentBoardMeetsTheDeadline) {
    virtual_target::Options silent;
    silent.stall_after = 0;
    RemoteBoard board(silent);
    const std::string file = board.scratch().write("image.bin", random_bytes(5000, 22));

    const test::ChildResult result =
        run_load({"-d", board.port(), "--timeout", "0.5", file + "@0x8000"}, &board.target());
    ASSERT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(result.err.starts_with("51-load: " + board.port() +
                                       ": no acknowledgement of the chunk at 0x00008000 in "))
        << result.describe();
    EXPECT_EQ(board.settings_change(), "") << "socat's pseudo-terminal was not put back";
}

// ---- ser2net goes away in the middle of a load -----------------------------------------------

struct ConnectionLoss {
    const char* name;
    std::string socat_linger;  // socat's -t; empty for its default
    std::string timeout;       // 51-load's --timeout
    // Whether socat's pseudo-terminal outlives the connection (else it goes with socat).
    bool port_outlives = false;
    // What standard error must hold, beyond a first line from 51-load or its link.
    std::string message;
};

void PrintTo(const ConnectionLoss& loss, std::ostream* out) {
    *out << loss.name;
}

class ConnectionLossTest : public RemoteLoad,
                           public ::testing::WithParamInterface<ConnectionLoss> {};

TEST_P(ConnectionLossTest, EndsTheLoadWithExitOneAndAMessage) {
    const ConnectionLoss& loss = GetParam();
    virtual_target::Options paced;
    // 0.7 s a chunk, so that the test finds the load in the middle of one.
    paced.line_rate = 57600;
    RemoteBoard board(paced, loss.socat_linger);
    const std::string file =
        board.scratch().write("image.bin", random_bytes(std::size_t{8} * 4096, 23));
    const std::unique_ptr<test::Child> load = start_load(
        {"-d", board.port(), "--timeout", loss.timeout, file + "@0x8000"}, &board.target());

    // Half-way through the fourth chunk: 51-load has sent all of it and waits for its
    // acknowledgement, so nothing more goes into the dead connection (which would end socat at
    // once), and the chunk's bytes are out of ser2net's socket and in the board's port.
    const std::uint64_t mid_chunk = 3 * k_full_chunk_frame + k_full_chunk_frame / 2;
    ASSERT_TRUE(
        test::eventually([&] { return board.target().bytes_received() >= mid_chunk; }, 30000))
        << load->wait(1000).describe();
    board.kill_ser2net();

    const test::ChildResult result = load->wait(30000);
    ASSERT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_TRUE(result.err.starts_with("51-load: ")) << result.describe();
    EXPECT_NE(result.err.find(loss.message), std::string::npos) << result.describe();
    EXPECT_EQ(result.out.find("wrote "), std::string::npos) << result.describe();
    if (loss.port_outlives) {
        EXPECT_EQ(board.settings_change(), "") << "socat's pseudo-terminal was not put back";
    } else {
        // socat has ended and taken its link along: a second try says there is no such file.
        EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(board.port()); },
                                     k_stop_limit_ms));
    }
}

INSTANTIATE_TEST_SUITE_P(RemoteLoad, ConnectionLossTest,
                         ::testing::Values(
                             // socat's default: half a second after the far end closed, socat ends
                             // and its pseudo-terminal hangs up, well before 51-load's deadline;
                             // there are no settings left to put back.
                             ConnectionLoss{"socat_ends_and_the_port_hangs_up", "", "2", false, ""},
                             // socat kept waiting (-t 60): the pseudo-terminal stays, nothing more
                             // comes, and 51-load's deadline ends the load and puts the port back.
                             ConnectionLoss{"the_port_stays_and_the_deadline_ends_the_load", "60",
                                            "0.5", true,
                                            "no acknowledgement of the chunk at 0x0000b000"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
