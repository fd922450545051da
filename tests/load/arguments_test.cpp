// SPDX-License-Identifier: MIT
// 51-load's command line, parsed without running the program: good lines and what they mean,
// bad lines and the one line that says what is wrong; the address and speed rules alone.
#include "load/arguments.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using load::Arguments;
using load::ImageSpec;

// Builds a real argv: the program name first, then a pointer to each word's characters, then the
// terminating null that main's argv[argc] would hold. argc leaves the null out, so {"-t"} gives
// argv {"51-load", "-t", nullptr} and argc 2. The pointers stay valid only while the caller's
// words live, which covers the call.
Arguments parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"51-load"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    // The null is pushed after every word, so no reallocation can move it; argv.size() - 1 is then
    // the count of real arguments.
    argv.push_back(nullptr);
    return load::parse_arguments(static_cast<int>(argv.size() - 1), argv.data());
}

// ---- Good command lines -------------------------------------------------------------------

struct GoodLine {
    // Printed by PrintTo and used as the test's name suffix, so it must be letters, digits and
    // underscores only.
    const char* name;
    // The words after the program name, exactly as a shell would pass them.
    std::vector<std::string> words;
    // What differs from the defaults (/dev/ttyS0, 115200, no call, no terminal).
    std::string device = "/dev/ttyS0";
    // speed and bps must agree: speed is the termios code and bps is the number it stands for, so
    // a row that changes one changes both.
    speed_t speed = B115200;
    std::uint32_t bps = 115200;
    // nullopt means no --call was given, which is different from a call at address 0.
    std::optional<std::uint32_t> call = std::nullopt;
    bool terminal = false;
    // The images in command-line order, each with its path and its address or nullopt.
    std::vector<ImageSpec> images = {};
    bool help = false;
    bool version = false;
    bool go = false;
    bool verify = false;
    bool verbose = false;
    // The default when no --timeout is given.
    std::chrono::nanoseconds reply_margin = std::chrono::seconds(2);
};

// GoogleTest finds this overload for the parameter, so a failing case is shown by its name instead
// of as raw struct bytes.
void PrintTo(const GoodLine& line, std::ostream* out) {
    *out << line.name;
}

class GoodLineTest : public ::testing::TestWithParam<GoodLine> {};

// Checks every field parse_arguments fills, not only those the row changes, so an option cannot
// quietly change anything else.
TEST_P(GoodLineTest, MeansWhatItSays) {
    const GoodLine& line = GetParam();
    const Arguments got = parse(line.words);
    // A nonempty error makes every other field meaningless, so the test stops here instead of
    // reporting a dozen misleading mismatches.
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.device, line.device);
    EXPECT_EQ(got.speed, line.speed);
    EXPECT_EQ(got.bps, line.bps);
    EXPECT_EQ(got.call, line.call);
    EXPECT_EQ(got.terminal, line.terminal);
    EXPECT_EQ(got.help, line.help);
    EXPECT_EQ(got.version, line.version);
    EXPECT_EQ(got.go, line.go);
    EXPECT_EQ(got.verify, line.verify);
    EXPECT_EQ(got.verbose, line.verbose);
    // Compares tick counts as plain integers, so a mismatch prints two numbers of nanoseconds.
    EXPECT_EQ(got.reply_margin.count(), line.reply_margin.count());
    // ASSERT, not EXPECT: the loop below indexes got.images with line.images' indices, which is
    // only in range when the sizes match.
    ASSERT_EQ(got.images.size(), line.images.size());
    for (std::size_t i = 0; i < line.images.size(); ++i) {
        EXPECT_EQ(got.images[i].path, line.images[i].path) << "image " << i;
        EXPECT_EQ(got.images[i].address, line.images[i].address) << "image " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GoodLineTest,
    ::testing::Values(
        GoodLine{.name = "raw_image_defaults",
                 .words = {"app.bin@0x8000"},
                 .images = {{"app.bin", 0x8000}}},
        GoodLine{
            .name = "self_addressed_images_in_order",
            .words = {"b.hex", "a.srec", "c.elf"},
            .images = {{"b.hex", std::nullopt}, {"a.srec", std::nullopt}, {"c.elf", std::nullopt}}},
        GoodLine{.name = "split_at_last_at",
                 .words = {"mail@host.bin@4096"},
                 .images = {{"mail@host.bin", 4096}}},
        GoodLine{.name = "address_limits",
                 .words = {"a@0", "b@0xFFFFFFFF", "c@4294967295", "d@0XaBc"},
                 .images = {{"a", 0}, {"b", 0xFFFFFFFF}, {"c", 0xFFFFFFFF}, {"d", 0xABC}}},
        GoodLine{.name = "short_options",
                 .words = {"-d", "/dev/ttyUSB0", "-s", "9600", "-c", "0x8000", "-t", "x.hex"},
                 .device = "/dev/ttyUSB0",
                 .speed = B9600,
                 .bps = 9600,
                 .call = 0x8000,
                 .terminal = true,
                 .images = {{"x.hex", std::nullopt}}},
        GoodLine{.name = "attached_short_values",
                 .words = {"-d/dev/ttyUSB1", "-s460800", "-c32768"},
                 .device = "/dev/ttyUSB1",
                 .speed = B460800,
                 .bps = 460800,
                 .call = 32768},
        GoodLine{.name = "long_options_both_forms",
                 .words = {"--device=/dev/ttyACM0", "--speed", "4000000", "--call=0", "--terminal"},
                 .device = "/dev/ttyACM0",
                 .speed = B4000000,
                 .bps = 4000000,
                 .call = 0,
                 .terminal = true},
        GoodLine{.name = "abbreviated_long_options",
                 .words = {"--dev", "/dev/ttyUSB0", "--term"},
                 .device = "/dev/ttyUSB0",
                 .terminal = true},
        GoodLine{.name = "options_after_images",
                 .words = {"a.bin@1", "-t", "b.hex", "-s", "50"},
                 .speed = B50,
                 .bps = 50,
                 .terminal = true,
                 .images = {{"a.bin", 1}, {"b.hex", std::nullopt}}},
        GoodLine{.name = "double_dash_ends_options",
                 .words = {"-t", "--", "-weird.hex", "--call@0x10"},
                 .terminal = true,
                 .images = {{"-weird.hex", std::nullopt}, {"--call", 0x10}}},
        GoodLine{.name = "later_value_wins",
                 .words = {"-d", "/dev/a", "-d", "/dev/b", "-c", "1", "-c", "2"},
                 .device = "/dev/b",
                 .call = 2},
        GoodLine{.name = "terminal_alone",
                 .words = {"-d", "/dev/ttyUSB0", "-t"},
                 .device = "/dev/ttyUSB0",
                 .terminal = true},
        GoodLine{.name = "go_verify_verbose_long",
                 .words = {"--go", "--verify", "--verbose", "app.elf"},
                 .images = {{"app.elf", std::nullopt}},
                 .go = true,
                 .verify = true,
                 .verbose = true},
        GoodLine{.name = "go_and_verbose_grouped_short",
                 .words = {"-gvt", "app.hex"},
                 .terminal = true,
                 .images = {{"app.hex", std::nullopt}},
                 .go = true,
                 .verbose = true},
        GoodLine{.name = "timeout_fraction",
                 .words = {"--timeout", "0.25", "a.bin@0x8000"},
                 .images = {{"a.bin", 0x8000}},
                 .reply_margin = std::chrono::milliseconds(250)},
        GoodLine{.name = "timeout_zero_waits_without_end",
                 .words = {"--timeout=0", "-t"},
                 .terminal = true,
                 .reply_margin = std::chrono::seconds(0)},
        GoodLine{.name = "timeout_a_day",
                 .words = {"--timeout=86400", "-c", "0x8000"},
                 .call = 0x8000,
                 .reply_margin = std::chrono::hours(24)},
        // "--ver" alone is ambiguous (--verify, --verbose, --version); longer ones are not.
        GoodLine{.name = "new_options_abbreviated",
                 .words = {"--veri", "--verb", "--time", "5", "a.hex"},
                 .images = {{"a.hex", std::nullopt}},
                 .verify = true,
                 .verbose = true,
                 .reply_margin = std::chrono::seconds(5)},
        GoodLine{.name = "verify_with_call",
                 .words = {"--verify", "-c", "0x8000", "a.bin@0x8000"},
                 .call = 0x8000,
                 .images = {{"a.bin", 0x8000}},
                 .verify = true},
        GoodLine{.name = "help_stops_parsing", .words = {"--help", "--frob"}, .help = true},
        GoodLine{.name = "short_help", .words = {"-h"}, .help = true},
        GoodLine{.name = "version", .words = {"--version"}, .version = true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Bad command lines ----------------------------------------------------------------------

struct BadLine {
    // Used as the test's name suffix, so it is limited to letters, digits and underscores.
    const char* name;
    // The words after the program name.
    std::vector<std::string> words;
    // The exact message expected; parse_arguments reports only the first problem it meets.
    std::string error;
};

void PrintTo(const BadLine& line, std::ostream* out) {
    *out << line.name;
}

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

// Only the error is checked here: a bad line promises nothing about the other fields.
TEST_P(BadLineTest, SaysWhatIsWrong) {
    const BadLine& line = GetParam();
    const std::string error = parse(line.words).error;
    EXPECT_EQ(error, line.error);
    // For docs/reliability.md (scripts/reliability): each bad command line and its message.
    std::string words;
    // The separator depends on whether the text so far is empty, so an empty word adds nothing.
    // For {""} this prints words=[].
    for (const std::string& word : line.words) {
        words += (words.empty() ? "" : " ") + word;
    }
    // Writes one line per case to standard output, whatever the result of the EXPECT above, so the
    // list of bad command lines and messages is complete even when a case fails.
    std::printf("RELIABILITY: test=bad_command_line case=%s words=[%s] message=\"%s\"\n", line.name,
                words.c_str(), error.c_str());
}

// Appended to both the call and the image messages, so the two always state the same rule.
const std::string k_address_rule = "(decimal or 0x-hex, 0 to 0xFFFFFFFF)";

// Messages are compared exactly, word for word. unknown_short_option_in_group shows that the
// letters of "-tx" are checked one at a time and only the bad one is named.
// go_with_call_and_no_image shows that the go-and-call conflict is reported before the missing
// image. verify_with_call_but_no_image shows that a call does not count as an image for --verify.
// speed_in_hex shows that speeds, unlike addresses, take no 0x form.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadLineTest,
    ::testing::Values(
        BadLine{"nothing_at_all", {}, "nothing to do: give an image, --call or --terminal"},
        BadLine{"only_a_device",
                {"-d", "/dev/ttyUSB0", "-s", "9600"},
                "nothing to do: give an image, --call or --terminal"},
        BadLine{"unknown_long_option", {"--frob", "a.hex"}, "unknown option --frob"},
        BadLine{"unknown_long_option_with_value", {"--frob=1"}, "unknown option --frob=1"},
        BadLine{"unknown_short_option", {"-x", "a.hex"}, "unknown option -x"},
        BadLine{"unknown_short_option_in_group", {"-tx"}, "unknown option -x"},
        BadLine{"short_option_without_value", {"a.hex", "-d"}, "option -d/--device needs a value"},
        BadLine{"long_option_without_value", {"a.hex", "--call"}, "option -c/--call needs a value"},
        BadLine{"flag_given_a_value", {"--terminal=yes"}, "option -t/--terminal takes no value"},
        BadLine{"version_given_a_value", {"--version=2"}, "option --version takes no value"},
        BadLine{"empty_device", {"--device=", "-t"}, "empty device name"},
        BadLine{"speed_not_a_number",
                {"-s", "fast", "-t"},
                "bad speed 'fast': give bits per second, such as 115200"},
        BadLine{"speed_in_hex",
                {"-s", "0x1c200", "-t"},
                "bad speed '0x1c200': give bits per second, such as 115200"},
        BadLine{"speed_with_no_code",
                {"-s", "12345", "-t"},
                "unsupported speed 12345: the port has no such rate"},
        BadLine{"speed_zero", {"-s", "0", "-t"}, "unsupported speed 0: the port has no such rate"},
        BadLine{"call_bare_prefix", {"-c", "0x"}, "bad call address '0x' " + k_address_rule},
        BadLine{"call_suffix", {"-c", "12x"}, "bad call address '12x' " + k_address_rule},
        BadLine{"call_negative", {"-c", "-1"}, "bad call address '-1' " + k_address_rule},
        BadLine{"call_past_32_bits",
                {"-c", "4294967296"},
                "bad call address '4294967296' " + k_address_rule},
        BadLine{"call_hex_past_32_bits",
                {"-c", "0x100000000"},
                "bad call address '0x100000000' " + k_address_rule},
        BadLine{"image_bad_address",
                {"a.bin@12x"},
                "bad image 'a.bin@12x': give FILE or FILE@ADDRESS " + k_address_rule},
        BadLine{"image_empty_address",
                {"a.bin@"},
                "bad image 'a.bin@': give FILE or FILE@ADDRESS " + k_address_rule},
        BadLine{"image_without_file",
                {"@0x100"},
                "bad image '@0x100': give FILE or FILE@ADDRESS " + k_address_rule},
        BadLine{
            "image_empty_word", {""}, "bad image '': give FILE or FILE@ADDRESS " + k_address_rule},
        BadLine{"error_before_help", {"--frob", "--help"}, "unknown option --frob"},
        BadLine{"go_with_call",
                {"-g", "-c", "0x8000", "a.hex"},
                "-g/--go and -c/--call both say what to call: give one"},
        BadLine{"go_with_call_and_no_image",
                {"--call=1", "--go"},
                "-g/--go and -c/--call both say what to call: give one"},
        BadLine{"go_without_image", {"-g"}, "-g/--go needs an image"},
        BadLine{"go_with_terminal_but_no_image", {"-g", "-t"}, "-g/--go needs an image"},
        BadLine{"verify_without_image", {"--verify", "-t"}, "--verify needs an image"},
        BadLine{"verify_with_call_but_no_image",
                {"--verify", "-c", "0x8000"},
                "--verify needs an image"},
        BadLine{"go_given_a_value", {"--go=1", "a.hex"}, "option -g/--go takes no value"},
        BadLine{
            "verify_given_a_value", {"--verify=yes", "a.hex"}, "option --verify takes no value"},
        BadLine{"timeout_without_value", {"a.hex", "--timeout"}, "option --timeout needs a value"},
        BadLine{"timeout_not_seconds",
                {"--timeout", "2s", "a.hex"},
                "bad timeout '2s': give seconds, such as 2 or 0.5 (0: wait for ever)"},
        BadLine{"timeout_negative",
                {"--timeout=-1", "a.hex"},
                "bad timeout '-1': give seconds, such as 2 or 0.5 (0: wait for ever)"},
        BadLine{"timeout_over_a_day",
                {"--timeout=86400.1", "a.hex"},
                "bad timeout '86400.1': give seconds, such as 2 or 0.5 (0: wait for ever)"}),
    [](const auto& row) { return std::string(row.param.name); });

// A parser that reordered argv, or kept state from one call to the next, would fail here. The
// second parse of the same argv must give the same result and no error.
TEST(ArgumentsTest, LeavesArgvAsItWasAndParsesAgainTheSame) {
    // Options come between images on purpose: a parser that moves options ahead of operands would
    // have to reorder these entries.
    const char* argv[] = {"51-load", "a.bin@1", "-t", "b.hex", "-c", "5", nullptr};
    // Copies the six strings, the program name plus five words, so the comparison is by content
    // and catches reordered pointers.
    const std::vector<std::string> before(argv, argv + 6);
    // Six is argc; the seventh entry is the terminating null.
    const Arguments first = load::parse_arguments(6, argv);
    EXPECT_EQ(std::vector<std::string>(argv, argv + 6), before) << "argv was permuted";
    const Arguments second = load::parse_arguments(6, argv);
    // Compares whole ImageSpec values, each path and address, in order.
    EXPECT_EQ(first.images, second.images);
    EXPECT_EQ(first.call, second.call);
    EXPECT_EQ(second.error, "");
}

// ---- The pieces ------------------------------------------------------------------------------

// The rates in bits per second that termios has a code for, as its B* constants name them (B50
// ... B4000000), rising.
constexpr std::uint32_t k_termios_rates[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Checked against termios itself rather than a copy of the table: every code that cfsetospeed
// takes and cfgetospeed gives back is a rate's, the codes rise with the rates they stand for, and
// any other rate has none.
TEST(ArgumentsTest, SpeedCodesAreTermiosOwnOneForEachRateAndNoneElse) {
    // Codes termios itself accepts and returns unchanged, gathered in increasing code order.
    std::vector<speed_t> codes;
    // Tries every value up to CBAUD, the mask of the speed bits. Starting at 1 leaves out B0.
    for (speed_t code = 1; code <= CBAUD; ++code) {
        // A fresh, zeroed termios on each round, so no earlier code lingers in it.
        termios settings{};
        // B0 hangs the line up; CBAUDEX alone (BOTHER) means a rate given elsewhere.
        if (code != CBAUDEX && cfsetospeed(&settings, code) == 0 &&
            cfgetospeed(&settings) == code) {
            // Because codes rise here, pairing codes[i] with k_termios_rates[i] below also checks
            // that the codes rise with their rates.
            codes.push_back(code);
        }
    }
    // ASSERT, because the loop below indexes both arrays with the same i.
    ASSERT_EQ(codes.size(), std::size(k_termios_rates));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(load::speed_code(k_termios_rates[i]), std::optional<speed_t>(codes[i]))
            << k_termios_rates[i];
        // Each rate's neighbours, such as 49 and 51 around 50, must have no code. Rates in the
        // table are at least 25 apart, so a neighbour is never another rate.
        for (std::uint32_t near : {k_termios_rates[i] - 1, k_termios_rates[i] + 1}) {
            EXPECT_EQ(load::speed_code(near), std::nullopt) << near;
        }
    }
    // Anchors the test to a named constant, in case both the table and the loop were off in the
    // same way.
    EXPECT_EQ(load::speed_code(115200), std::optional<speed_t>(B115200));
    // The numeric value of B115200 is a code, not a rate, so speed_code must not accept it. 14400
    // and 28800 are common rates that termios has no code for, and 0xFFFFFFFF is the largest
    // input.
    for (std::uint32_t bps :
         {0U, 1U, 14400U, 28800U, static_cast<std::uint32_t>(B115200), 0xFFFFFFFFU}) {
        EXPECT_EQ(load::speed_code(bps), std::nullopt) << bps;
    }
}

// parse_address on its own: decimal or 0x/0X hex, with no sign, no whitespace, no other prefix and
// no exponent, and nothing above 0xFFFFFFFF.
TEST(ArgumentsTest, AddressesAreDecimalOrHexWithin32Bits) {
    // Each pair is the text and the expected value; nullopt means the text must be rejected.
    const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases{
        {"0", 0},
        {"010", 10},  // decimal, not octal
        {"4294967295", 0xFFFFFFFF},
        {"0x0", 0},
        {"0xffffffff", 0xFFFFFFFF},
        {"0X00000000000010", 0x10},  // leading zeros never overflow
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x-1", std::nullopt},
        {"0x+1", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0x100000000", std::nullopt},
        {"0b101", std::nullopt},
        {"1e3", std::nullopt},
    };
    // The text is quoted in the failure message so that a leading or trailing space is visible.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(load::parse_address(text), expected) << "'" << text << "'";
    }
}

// parse_seconds on its own: digits with an optional point and fraction, from 0 up to 86400
// seconds.
TEST(ArgumentsTest, SecondsAreDecimalWithAFractionUpToADay) {
    using namespace std::chrono_literals;
    // "0.0000000019" gives 1 ns, not 2, so digits past the ninth are dropped, not rounded. "10.25"
    // gives 10250 ms. "86400.000" passes while "86400.1" fails, so the limit applies to the value,
    // not to the digits written.
    const std::vector<std::pair<const char*, std::optional<std::chrono::nanoseconds>>> cases{
        {"2", 2s},
        {"0.5", 500ms},
        {".5", 500ms},
        {"5.", 5s},
        {"0", 0s},
        {"10.25", 10250ms},
        {"0.000000001", 1ns},
        {"0.0000000019", 1ns},  // past nanoseconds, digits are dropped
        {"0002", 2s},
        {"86400", 24h},
        {"86400.000", 24h},
        {"86400.1", std::nullopt},
        {"86401", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"abc", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1s", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<std::chrono::nanoseconds> got = load::parse_seconds(text);
        // Checks presence first; the counts are compared only when both sides have a value, so a
        // nullopt is never dereferenced.
        EXPECT_EQ(got.has_value(), expected.has_value()) << "'" << text << "'";
        if (got && expected) {
            EXPECT_EQ(got->count(), expected->count()) << "'" << text << "'";
        }
    }
}

// These are substring checks: they show that each name appears somewhere in the text, not where it
// appears or how it is laid out.
TEST(ArgumentsTest, UsageNamesEveryOption) {
    const std::string usage = load::usage_text();
    // Also rules out any text before the usage line.
    EXPECT_TRUE(usage.starts_with("usage: 51-load ")) << usage;
    EXPECT_TRUE(usage.ends_with("\n"));
    for (const char* option : {"--device", "--speed", "--call", "--go", "--terminal", "--verify",
                               "--timeout", "--verbose", "--help", "--version", "FILE@ADDRESS"}) {
        // "--verify", "--verbose" and "--version" are each looked for separately, since none is a
        // substring of another.
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

}  // namespace
