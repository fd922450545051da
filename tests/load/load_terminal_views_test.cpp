// SPDX-License-Identifier: MIT
// 51-load -t's views and its port that comes back: --text, --timestamps, --log and --no-reconnect
// on the command line; then the real program with a test pty as its controlling console and as
// its port (played by the test, or a virtual target's that goes away and comes back).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load/arguments.hpp"
#include "tests/load/board.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/terminal_output.hpp"
#include "tests/support/terminal_process.hpp"
#include "virtual_target/virtual_target.hpp"

namespace {

using test::k_terminal_banner;
using test::TerminalOptions;
using test::TerminalProcess;

// A target's 0xAC and the greeting with which it meets the host's answer.
constexpr std::string_view k_announced = "\xacok\r\n";
// The time limits only stop a hang.
constexpr int k_limit_ms = 20000;

// ---- The command line ------------------------------------------------------------------------

load::Arguments parse(std::vector<const char*> words) {
    words.insert(words.begin(), "51-load");
    return load::parse_arguments(static_cast<int>(words.size()), words.data());
}

TEST(TerminalViewArguments, ShapeTheTerminal) {
    const load::Arguments plain = parse({"-t"});
    EXPECT_EQ(plain.error, "");
    EXPECT_FALSE(plain.text);
    EXPECT_FALSE(plain.timestamps);
    EXPECT_EQ(plain.log_path, "");
    EXPECT_TRUE(plain.reconnect);

    for (const auto& words : std::vector<std::vector<const char*>>{
             {"-t", "--text", "--timestamps", "--log", "board.log", "--no-reconnect"},
             {"--tex", "--times", "--lo=board.log", "--no", "--ter"},
         }) {
        const load::Arguments all = parse(words);
        EXPECT_EQ(all.error, "") << words[0];
        EXPECT_TRUE(all.terminal) << words[0];
        EXPECT_TRUE(all.text) << words[0];
        EXPECT_TRUE(all.timestamps) << words[0];
        EXPECT_EQ(all.log_path, "board.log") << words[0];
        EXPECT_FALSE(all.reconnect) << words[0];
    }
}

// Abbreviations that the newer options begin with too keep meaning what they meant before.
TEST(TerminalViewArguments, OlderAbbreviationsKeepTheirMeaning) {
    const load::Arguments timeout = parse({"--ti", "5", "--te", "a.hex", "--time=7"});
    EXPECT_EQ(timeout.error, "");
    EXPECT_EQ(timeout.reply_margin, std::chrono::seconds(7));
    EXPECT_TRUE(timeout.terminal);
    ASSERT_EQ(timeout.images.size(), 1u);
    EXPECT_EQ(timeout.images[0].path, "a.hex");
    EXPECT_TRUE(parse({"--l"}).list);
    EXPECT_EQ(parse({"--te=yes"}).error, "option -t/--terminal takes no value");
    EXPECT_EQ(parse({"-t", "--time"}).error, "option --timeout needs a value");
    EXPECT_EQ(parse({"-t", "--t"}).error, "unknown option --t");
}

TEST(TerminalViewArguments, WithoutTheTerminalTheyAreMistakes) {
    struct Case {
        std::vector<const char*> words;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{"--text", "-c", "0"}, "--text needs -t/--terminal"},
             {{"a.bin@0", "--timestamps"}, "--timestamps needs -t/--terminal"},
             {{"-c", "0", "--log", "x.log"}, "--log needs -t/--terminal"},
             {{"--no-reconnect", "-c", "0"}, "--no-reconnect needs -t/--terminal"},
             {{"-t", "--log="}, "empty log file name"},
             {{"-t", "--log"}, "option --log needs a value"},
         }) {
        EXPECT_EQ(parse(c.words).error, c.error) << c.words[0];
    }
    const test::ChildResult result = load_test::run_load({"--text", "-c", "0"});
    EXPECT_EQ(result.exit_code(), 2) << result.describe();
    EXPECT_TRUE(result.err.starts_with("51-load: --text needs -t/--terminal\nusage: "))
        << result.describe();
}

// ---- The real program ------------------------------------------------------------------------

TEST(LoadTerminalLog, AnUnopenableLogEndsItBeforeThePortIsTouched) {
    test::Pty port;
    const termios before = port.slave_settings();
    test::Scratch scratch;
    const std::string log = scratch / "no-such-folder/board.log";
    const test::ChildResult result =
        load_test::run_load({"-d", port.slave_path(), "-c", "0x8000", "-t", "--log", log});
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "51-load: " + log + ": No such file or directory\n");
    EXPECT_EQ(test::settings_difference(before, port.slave_settings()), "");
    EXPECT_EQ(port.drain_master(), "") << "the call was sent";
}

// A port that the test plays at a path that can go away and come back, as a USB adapter's does:
// a symbolic link to a test pty. The link goes before the pty, so that no program finds a port
// that is going.
class PluggedPort {
  public:
    explicit PluggedPort(std::string link) : link_(std::move(link)) { plug(); }
    ~PluggedPort() {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    PluggedPort(const PluggedPort&) = delete;
    PluggedPort& operator=(const PluggedPort&) = delete;

    const std::string& path() const { return link_; }
    test::Pty& pty() { return *pty_; }

    // A new pty behind the link.
    void plug() {
        pty_ = std::make_unique<test::Pty>();
        before_ = pty_->slave_settings();
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(pty_->slave_path(), link_);
    }
    // The link goes, then the pty: whoever holds it sees a hang-up.
    void unplug() {
        std::filesystem::remove(link_);
        pty_.reset();
    }
    // The link to something that is there but no port (yet).
    void point_at(const std::string& target) {
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(target, link_);
    }
    // Empty when the pty's settings are what they were when it was plugged.
    std::string settings_change() const {
        return test::settings_difference(before_, pty_->slave_settings());
    }

  private:
    std::string link_;
    std::unique_ptr<test::Pty> pty_;
    termios before_{};
};

class LoadTerminalViews : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(console_.set_unusual_vmin_vtime());
        console_before_ = console_.slave_settings();
    }

    // 51-load with arguments, the console as standard input and controlling terminal, standard
    // output and standard error captured; returns once it serves (its banner is out and the
    // console switched).
    void start(const std::vector<std::string>& arguments) {
        TerminalOptions run = TerminalOptions::captured();
        run.arguments = arguments;
        program_ = std::make_unique<TerminalProcess>(LOAD_BINARY, console_, run);
        ASSERT_TRUE(program_->launch() == TerminalProcess::Launch::running)
            << program_->launch_message();
        ASSERT_TRUE(test::eventually(
            [&] { return program_->output().find(k_terminal_banner) != std::string::npos; },
            k_limit_ms))
            << program_->output() << program_->error_output();
        ASSERT_TRUE(test::eventually(
            [&] {
                return !test::settings_difference(console_before_, console_.slave_settings())
                            .empty();
            },
            k_limit_ms))
            << "the console was never switched";
    }

    // What the program showed after its banner.
    std::string shown() const {
        const std::string out = program_->output();
        const std::size_t banner = out.find(k_terminal_banner);
        return banner == std::string::npos ? "" : out.substr(banner + k_terminal_banner.size());
    }
    bool await_shown(const std::string& expected) {
        return test::eventually([&] { return shown() == expected; }, k_limit_ms);
    }
    bool await_errors(const std::string& expected) {
        return test::eventually([&] { return program_->error_output() == expected; }, k_limit_ms);
    }

    // The interrupt key ends it with status 1 and the console as it was.
    void interrupt_and_expect_console_back() {
        program_->type("\x03");
        const test::ChildResult result = program_->wait(k_limit_ms);
        EXPECT_EQ(result.exit_code(), 1) << result.describe();
        EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
            << "the console's settings were not put back";
    }

    test::Scratch scratch_;
    test::Pty console_;
    termios console_before_{};
    std::unique_ptr<TerminalProcess> program_;
};

TEST_F(LoadTerminalViews, TextViewShowsEveryByteAsSentAtOnceAndLogsItFirst) {
    PluggedPort port(scratch_ / "port");
    const std::string log = scratch_ / "board.log";
    // An earlier session's lines stay: the log is appended to.
    std::ofstream(log) << "before\n";
    ASSERT_NO_FATAL_FAILURE(start({"-d", port.path(), "-t", "--text", "--log", log}));

    std::string every_byte;
    for (int value = 0; value < 256; ++value) {
        every_byte += static_cast<char>(value);
    }
    port.pty().write_master(every_byte);
    ASSERT_TRUE(await_shown(every_byte)) << shown().size();
    // The 0xAC among them is shown like any other byte, and answered once.
    EXPECT_EQ(port.pty().read_master(1), "\x90");

    // No line end: it shows only if nothing holds it. The log has it by then.
    port.pty().write_master("prompt> ");
    ASSERT_TRUE(await_shown(every_byte + "prompt> ")) << shown().size();
    EXPECT_EQ(test::read_text(log), "before\n" + every_byte + "prompt> ");

    program_->type("ls");
    EXPECT_EQ(port.pty().read_master(2), "ls");
    EXPECT_EQ(port.pty().drain_master(), "") << "more than one answer, or keys echoed";
    interrupt_and_expect_console_back();
    EXPECT_EQ(port.settings_change(), "") << "the port's settings were not put back";
    EXPECT_EQ(program_->error_output(), "");
}

std::string gone_waiting(const std::string& port) {
    return "51-load: " + port + ": gone; waiting for it to come back (interrupt to exit)\n";
}
std::string back(const std::string& port) {
    return "51-load: " + port + ": back\n";
}

TEST_F(LoadTerminalViews, APortThatComesBackIsOpenedAgainAndKeysTypedMeanwhileAreDropped) {
    PluggedPort port(scratch_ / "port");
    ASSERT_NO_FATAL_FAILURE(start({"-d", port.path(), "-t", "--text"}));
    port.pty().write_master("one\n");
    ASSERT_TRUE(await_shown("one\n")) << shown();

    port.unplug();
    const std::string gone = gone_waiting(port.path());
    ASSERT_TRUE(await_errors(gone)) << program_->error_output();
    EXPECT_LT(test::cpu_seconds_over(program_->pid(), std::chrono::milliseconds(1000)),
              test::k_idle_cpu_seconds)
        << "the program spins while the port is gone";
    program_->type("lost");

    // Something at the path that is no port, then a port that another program holds locked:
    // each is tried again, quietly, and the locked one is left as it is.
    port.point_at(scratch_.write("not-a-port", std::string("x")));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    port.plug();
    const int holder = open(port.pty().slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(program_->error_output(), gone);
    EXPECT_EQ(port.settings_change(), "") << "a port locked by another program was changed";
    close(holder);

    ASSERT_TRUE(await_errors(gone + back(port.path()))) << program_->error_output();
    port.pty().write_master("two\n");
    ASSERT_TRUE(await_shown("one\ntwo\n")) << shown();
    program_->type("k");
    EXPECT_EQ(port.pty().read_master(1), "k");
    EXPECT_EQ(port.pty().drain_master(), "") << "keys typed while the port was gone were sent";
    interrupt_and_expect_console_back();
    EXPECT_EQ(port.settings_change(), "") << "the port's settings were not put back";
}

TEST_F(LoadTerminalViews, TheInterruptKeyWhileThePortIsGoneEndsIt) {
    PluggedPort port(scratch_ / "port");
    ASSERT_NO_FATAL_FAILURE(start({"-d", port.path(), "-t"}));
    port.unplug();
    ASSERT_TRUE(await_errors(gone_waiting(port.path()))) << program_->error_output();
    interrupt_and_expect_console_back();
    EXPECT_EQ(program_->error_output(), gone_waiting(port.path()));
}

TEST_F(LoadTerminalViews, WithoutReconnectAHangUpEndsIt) {
    PluggedPort port(scratch_ / "port");
    ASSERT_NO_FATAL_FAILURE(start({"-d", port.path(), "-t", "--no-reconnect"}));
    port.pty().write_master("A");
    ASSERT_TRUE(await_shown("read 41\n")) << shown();
    port.unplug();
    const test::ChildResult result = program_->wait(k_limit_ms);
    EXPECT_EQ(result.exit_code(), 1) << result.describe();
    EXPECT_EQ(result.err, "51-load: " + port.path() + ": gone\n");
    EXPECT_EQ(result.out, std::string(k_terminal_banner) + "read 41\n");
    EXPECT_EQ(test::settings_difference(console_before_, console_.slave_settings()), "")
        << "the console's settings were not put back";
}

// A board whose line goes down after every third byte that the host sends and comes back as a
// new port at the same path, announcing itself with 0xAC, which the host answers (one byte);
// the target echoes the keys. So a line carries the answer and two keys, the second of which
// brings it down unanswered.
TEST_F(LoadTerminalViews, ABoardThatGoesAwayAndComesBackTwiceIsFollowedInTheViewAndTheLog) {
    virtual_target::Options options;
    options.replug_after = 3;
    options.replug_pause = std::chrono::milliseconds(300);
    options.wait_for_host = true;
    options.link = scratch_ / "board";
    virtual_target::VirtualTarget target(options);
    target.start();
    const std::string log = scratch_ / "board.log";
    ASSERT_NO_FATAL_FAILURE(start({"-d", options.link, "-t", "--text", "--log", log}));

    std::string expected;
    std::string errors;
    for (const std::string keys : {"ab", "xy", "z"}) {
        expected += k_announced;
        ASSERT_TRUE(await_shown(expected)) << shown();
        program_->type(keys.substr(0, 1));
        expected += keys.front();
        ASSERT_TRUE(await_shown(expected)) << shown();
        if (keys.size() == 2) {
            program_->type(keys.substr(1));
            errors += gone_waiting(options.link) + back(options.link);
            ASSERT_TRUE(await_errors(errors)) << program_->error_output();
        }
    }
    // The last key went to the port that came back.
    EXPECT_TRUE(target.wait_for_line("echo 0x7a", k_limit_ms));
    EXPECT_EQ(test::read_text(log), expected);
    interrupt_and_expect_console_back();
    const std::vector<std::string> lines = target.log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "replugged (sent 0xac)"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "host present"), 3);
}

// Each case's view and the lines it shows, timestamps taken off.
struct StampedView {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> before_keys;  // the call's return (0xAC) and the greeting
    std::vector<std::string> all;          // then the echo of the keys "hi"
};

void PrintTo(const StampedView& view, std::ostream* out) {
    *out << view.name;
}

// The lines of text, each with its '\n' (the last one may have none), split into timestamp and
// rest; a line without a timestamp has seconds -1.
struct StampedLines {
    std::vector<std::string> rest;
    std::vector<double> seconds;
    std::vector<std::string> columns;  // the seconds as written
};

// "[   0.012345] rest": the seconds as written (spaces and digits), their value and the rest.
// False for a line that does not start so. (No std::regex: GCC 12 warns inside it under the
// sanitizers, and the build treats warnings as errors.)
bool parse_stamp(const std::string& line, std::string& column, double& seconds, std::string& rest) {
    const std::size_t close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos) {
        return false;
    }
    const std::string inside = line.substr(1, close - 1);
    const std::size_t point = inside.find('.');
    if (point == std::string::npos || inside.size() - point - 1 != 6 ||
        inside.find_first_not_of("0123456789", point + 1) != std::string::npos) {
        return false;
    }
    const std::string whole = inside.substr(0, point);
    const std::size_t first_digit = whole.find_first_not_of(' ');
    if (first_digit == std::string::npos ||
        whole.find_first_not_of("0123456789", first_digit) != std::string::npos) {
        return false;
    }
    column = whole;
    seconds = std::stod(whole.substr(first_digit) + inside.substr(point));
    rest = line.substr(close + 2);
    return true;
}

StampedLines split_stamped(const std::string& text) {
    StampedLines lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
        const std::string line = text.substr(at, end + 1 - at);
        std::string column;
        double seconds = -1;
        std::string rest;
        if (parse_stamp(line, column, seconds, rest)) {
            lines.columns.push_back(column);
            lines.seconds.push_back(seconds);
            lines.rest.push_back(rest);
        } else {
            lines.columns.emplace_back();
            lines.seconds.push_back(-1);
            lines.rest.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

class LoadTerminalTimestamps : public LoadTerminalViews,
                               public ::testing::WithParamInterface<StampedView> {};

// The load crosses a paced line that takes longer than the limit below: timestamps that counted
// from the program's start instead of the call would all be above it.
TEST_P(LoadTerminalTimestamps, EachLineStartsWithTheTimeSinceTheCallAndTheyRise) {
    const StampedView& view = GetParam();
    constexpr std::size_t k_image_bytes = 3000;  // over 3.1 s of line time at 9600 bits/s
    constexpr double k_well_within_the_load_seconds = 2.5;
    virtual_target::Options options;
    options.line_rate = 9600;
    load_test::Board board(options);
    std::vector<std::string> arguments = {"-d", board.port(), "-s",           "9600",
                                          "-c", "0x8000",     "--timestamps", "-t"};
    arguments.insert(arguments.end(), view.options.begin(), view.options.end());
    arguments.push_back(scratch_.write("app.bin", test::random_bytes(k_image_bytes, 5)) +
                        "@0x8000");
    ASSERT_NO_FATAL_FAILURE(start(arguments));

    ASSERT_TRUE(test::eventually([&] { return split_stamped(shown()).rest == view.before_keys; },
                                 k_limit_ms))
        << shown();
    program_->type("hi");
    ASSERT_TRUE(
        test::eventually([&] { return split_stamped(shown()).rest == view.all; }, k_limit_ms))
        << shown();

    const StampedLines lines = split_stamped(shown());
    for (const std::string& columns : lines.columns) {
        EXPECT_EQ(columns.size(), 4u) << "[" << columns << "]";
    }
    EXPECT_GE(lines.seconds.front(), 0) << shown();
    EXPECT_LT(lines.seconds.front(), k_well_within_the_load_seconds) << "not counted from the call";
    EXPECT_TRUE(std::is_sorted(lines.seconds.begin(), lines.seconds.end())) << shown();
    // The keys were typed once the lines before them were seen.
    EXPECT_GT(lines.seconds.back(), lines.seconds[view.before_keys.size() - 1]) << shown();
    interrupt_and_expect_console_back();
}

INSTANTIATE_TEST_SUITE_P(
    Views, LoadTerminalTimestamps,
    ::testing::Values(StampedView{"text",
                                  {"--text"},
                                  {std::string(k_announced)},
                                  {std::string(k_announced), "hi"}},
                      StampedView{"hex",
                                  {},
                                  {"read ac\n", "read 6f\n", "read 6b\n", "read d\n", "read a\n"},
                                  {"read ac\n", "read 6f\n", "read 6b\n", "read d\n", "read a\n",
                                   "read 68\n", "read 69\n"}}),
    [](const ::testing::TestParamInfo<StampedView>& one) { return std::string(one.param.name); });

}  // namespace
