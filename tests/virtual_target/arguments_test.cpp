// SPDX-License-Identifier: MIT
// virtual-target's command line, parsed without running the program: good lines and the options
// they make, bad lines and the one line that says what is wrong.
#include "virtual_target/arguments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace vt = virtual_target;

// Builds a main-style argv for the parser: the program name first, each word as a pointer into the
// caller's strings, then a trailing null that argc leaves out. For {"--flood", "3"} that is four
// entries and argc 3. The pointers stay valid only while `words` lives, which covers the whole
// call.
vt::Arguments parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"virtual-target"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);
    return vt::parse_arguments(static_cast<int>(argv.size() - 1), argv.data());
}

// Lower-case hex with a 0x prefix, so 4294967280 prints as "0xfffffff0" and zero as "0x0". The
// 24-byte buffer fits "0x", sixteen hex digits of a 64-bit value and the terminating NUL.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Only ever reached here for an optional that holds a value, so "none" does not show up in
// differences().
std::string count(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "none";
}

// What the arguments say that the program's defaults do not, one "name=value" per field in a
// fixed order, so that a case names only what its line changes and a failure shows all of it.
std::string differences(const vt::Arguments& arguments) {
    // Each field is compared with a default-constructed Options, so a value given explicitly but
    // equal to the default counts as not said, as with "--log=-" or "--reply-delay 0".
    const vt::Options& options = arguments.options;
    const vt::Options defaults;
    std::string said;
    // Joins entries with single spaces and no leading space. The first add gives
    // "line_rate=115200" and the second makes it "line_rate=115200 seed=4294967295".
    const auto add = [&](const std::string& field) { said += (said.empty() ? "" : " ") + field; };
    if (options.line_rate != defaults.line_rate) {
        add("line_rate=" + std::to_string(options.line_rate));
    }
    // These optional counts are tested for presence, not for a non-zero value. That is why
    // "--hangup-after 0" shows as "hangup_after=0" rather than vanishing.
    if (options.corrupt_ack) {
        add("corrupt_ack=" + count(options.corrupt_ack));
    }
    if (options.hangup_after) {
        add("hangup_after=" + count(options.hangup_after));
    }
    if (options.replug_after) {
        add("replug_after=" + count(options.replug_after));
    }
    if (options.replug_pause != defaults.replug_pause) {
        add("replug_pause=" + std::to_string(options.replug_pause.count()) + "ms");
    }
    if (options.stall_after) {
        add("stall_after=" + count(options.stall_after));
    }
    if (options.flood != defaults.flood) {
        add("flood=" + std::to_string(options.flood));
    }
    if (options.flood_seed != defaults.flood_seed) {
        add("seed=" + std::to_string(options.flood_seed));
    }
    if (options.wait_for_host) {
        add("wait_for_host");
    }
    if (options.reply_delay != defaults.reply_delay) {
        add("reply_delay=" + std::to_string(options.reply_delay.count()) + "ms");
    }
    // Repeatable options are kept in the order given, and each one prints on its own, so a
    // reordering or a lost entry shows up as a different string.
    for (const vt::ReadOnlyRange& range : options.read_only) {
        add("read_only=" + hex(range.address) + ":" + hex(range.length));
    }
    for (const vt::Load& load : options.loads) {
        add("load=" + load.path + "@" + hex(load.address));
    }
    for (const vt::Dump& dump : options.dumps) {
        add("dump=" + dump.path + "@" + hex(dump.address) + ":" + hex(dump.length));
    }
    // An empty link means the option was not given, since the parser rejects "--link=" outright.
    if (!options.link.empty()) {
        add("link=" + options.link);
    }
    // The program's own defaults: log to standard error, keep nothing in memory.
    if (options.log_path != "-") {
        add("log=" + options.log_path);
    }
    if (options.keep_log) {
        add("keep_log");
    }
    // help and version are fields of Arguments itself, not of Options, so they are read from
    // `arguments`.
    if (arguments.help) {
        add("help");
    }
    if (arguments.version) {
        add("version");
    }
    return said;
}

// ---- Good command lines -------------------------------------------------------------------

struct GoodLine {
    const char* name;
    std::vector<std::string> words;
    // An empty string expects a parse that leaves every default alone.
    const char* means;  // differences() of what it parses to
};

void PrintTo(const GoodLine& line, std::ostream* out) {
    *out << line.name;
}

class GoodLineTest : public ::testing::TestWithParam<GoodLine> {};

// A parse error fails here first, so a bad parse is not also reported as a mismatch of options.
TEST_P(GoodLineTest, MeansWhatItSays) {
    const GoodLine& line = GetParam();
    const vt::Arguments got = parse(line.words);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(differences(got), line.means);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GoodLineTest,
    ::testing::Values(
        GoodLine{"nothing_serves_with_the_defaults", {}, ""},
        GoodLine{"value_next_or_after_equals",
                 {"--line-rate", "115200", "--seed=0xFFFFFFFF"},
                 "line_rate=115200 seed=4294967295"},
        GoodLine{"abbreviations",
                 {"--line=9600", "--wait", "--reply", "20"},
                 "line_rate=9600 wait_for_host reply_delay=20ms"},
        GoodLine{"faults",
                 {"--corrupt-ack", "1", "--hangup-after", "0", "--stall-after", "0x10", "--flood",
                  "18446744073709551615"},
                 "corrupt_ack=1 hangup_after=0 stall_after=16 flood=18446744073709551615"},
        GoodLine{"replug",
                 {"--replug-after", "1", "--replug-pause=0"},
                 "replug_after=1 replug_pause=0ms"},
        GoodLine{"replug_bounds_abbreviated",
                 {"--replug-a=18446744073709551615", "--replug-p", "0xFFFFFFFF"},
                 "replug_after=18446744073709551615 replug_pause=4294967295ms"},
        GoodLine{"reply_delay_bounds",
                 {"--reply-delay", "0", "--reply-delay=4294967295"},
                 "reply_delay=4294967295ms"},
        GoodLine{"read_only_ranges_in_order",
                 {"--read-only", "0x1000:0x100", "--read-only=4294967280:32", "--read-only",
                  "0:0x100000000"},
                 "read_only=0x1000:0x100 read_only=0xfffffff0:0x20 read_only=0x0:0x100000000"},
        GoodLine{"loads_split_at_the_last_at",
                 {"--load", "mail@host.bin@0x8000", "--load=a.bin@0"},
                 "load=mail@host.bin@0x8000 load=a.bin@0x0"},
        GoodLine{"dumps_up_to_the_whole_space",
                 {"--dump", "all.bin@0:0x100000000", "--dump=none.bin@0xfffffff0:0"},
                 "dump=all.bin@0x0:0x100000000 dump=none.bin@0xfffffff0:0x0"},
        GoodLine{"link_and_log", {"--link", "/tmp/board", "--log=-"}, "link=/tmp/board"},
        // A value is whatever word comes next, even one that looks like an option.
        GoodLine{"value_that_looks_like_an_option", {"--link", "--log"}, "link=--log"},
        GoodLine{"help_stops_the_parse",
                 {"--line-rate", "300", "--help", "--frob"},
                 "line_rate=300 help"},
        GoodLine{"version_stops_the_parse", {"--vers", "serve"}, "version"},
        GoodLine{"double_dash_ends_the_options", {"--flood", "3", "--"}, "flood=3"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Bad command lines --------------------------------------------------------------------

struct BadLine {
    const char* name;
    std::vector<std::string> words;
    // The whole message is compared exactly, including the option's full name when an abbreviation
    // was typed.
    const char* error;
};

void PrintTo(const BadLine& line, std::ostream* out) {
    *out << line.name;
}

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

// Only the error is checked; what the Options hold after a failed parse is not part of the
// contract tested here.
TEST_P(BadLineTest, SaysWhatIsWrongInOneLine) {
    const BadLine& line = GetParam();
    const vt::Arguments got = parse(line.words);
    EXPECT_EQ(got.error, line.error);
}

// Bounds fall just past the edges: 18446744073709551616 is one more than the largest 64-bit count,
// and 0x100000000 is one more than the largest 32-bit number. Zero is accepted for --hangup-after
// but refused for --replug-after and --corrupt-ack. An ambiguous prefix lists its candidates in
// the exact order shown. When several words are wrong, only the first mistake is reported.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadLineTest,
    ::testing::Values(
        BadLine{"unknown_option", {"--frob=1"}, "unknown option '--frob'"},
        BadLine{"short_option", {"-x"}, "unknown option '-x'"},
        BadLine{"stray_word", {"--flood", "1", "serve"}, "unexpected argument 'serve'"},
        BadLine{"option_after_double_dash", {"--", "--help"}, "unexpected argument '--help'"},
        BadLine{"ambiguous_abbreviation",
                {"--l", "x"},
                "ambiguous option '--l': --line-rate, --load, --link, --log"},
        BadLine{"ambiguous_between_two", {"--lo", "x"}, "ambiguous option '--lo': --load, --log"},
        BadLine{"ambiguous_abbreviation_with_value",
                {"--re=5"},
                "ambiguous option '--re': --replug-after, --replug-pause, --reply-delay, "
                "--read-only"},
        BadLine{"ambiguous_replug",
                {"--repl", "5"},
                "ambiguous option '--repl': --replug-after, --replug-pause, --reply-delay"},
        BadLine{"missing_value", {"--line-rate"}, "--line-rate: needs a value"},
        BadLine{"missing_value_named_in_full", {"--reply"}, "--reply-delay: needs a value"},
        BadLine{"value_not_taken", {"--help=yes"}, "--help: takes no value"},
        BadLine{"value_not_taken_abbreviated", {"--wait=1"}, "--wait-for-host: takes no value"},
        BadLine{"not_a_number",
                {"--line-rate", "fast"},
                "--line-rate: 'fast' is no number from 0 to 4294967295"},
        BadLine{"seed_too_big",
                {"--seed=0x100000000"},
                "--seed: '0x100000000' is no number from 0 to 4294967295"},
        BadLine{"signed_count", {"--flood", "-5"}, "--flood: '-5' is no count"},
        BadLine{"count_too_big",
                {"--stall-after", "18446744073709551616"},
                "--stall-after: '18446744073709551616' is no count"},
        BadLine{
            "chunk_zero", {"--corrupt-ack", "0"}, "--corrupt-ack: '0' is no chunk number (from 1)"},
        BadLine{"replug_after_zero",
                {"--replug-after", "0"},
                "--replug-after: '0' is no count (from 1)"},
        BadLine{"replug_after_missing", {"--replug-after"}, "--replug-after: needs a value"},
        BadLine{"replug_pause_too_long",
                {"--replug-pause=4294967296"},
                "--replug-pause: '4294967296' is no number of milliseconds (0 to 4294967295)"},
        BadLine{"reply_delay_fraction",
                {"--reply-delay", "1.5"},
                "--reply-delay: '1.5' is no number of milliseconds (0 to 4294967295)"},
        BadLine{"reply_delay_too_long",
                {"--reply-delay=4294967296"},
                "--reply-delay: '4294967296' is no number of milliseconds (0 to 4294967295)"},
        BadLine{"read_only_without_length",
                {"--read-only", "0x1000"},
                "--read-only: '0x1000' is not ADDRESS:LENGTH (LENGTH from 1 to 0x100000000)"},
        BadLine{"read_only_empty",
                {"--read-only", "0x1000:0"},
                "--read-only: '0x1000:0' is not ADDRESS:LENGTH (LENGTH from 1 to 0x100000000)"},
        BadLine{"read_only_too_long",
                {"--read-only", "0:0x100000001"},
                "--read-only: '0:0x100000001' is not ADDRESS:LENGTH (LENGTH from 1 to "
                "0x100000000)"},
        BadLine{"read_only_address_too_big",
                {"--read-only", "0x100000000:1"},
                "--read-only: '0x100000000:1' is not ADDRESS:LENGTH (LENGTH from 1 to "
                "0x100000000)"},
        BadLine{"read_only_without_address",
                {"--read-only", ":4"},
                "--read-only: ':4' is not ADDRESS:LENGTH (LENGTH from 1 to 0x100000000)"},
        BadLine{"load_without_address",
                {"--load", "image.bin"},
                "--load: 'image.bin' is not FILE@ADDRESS"},
        BadLine{"load_without_file", {"--load", "@0x10"}, "--load: '@0x10' is not FILE@ADDRESS"},
        BadLine{"load_address_too_big",
                {"--load", "a@0x100000000"},
                "--load: 'a@0x100000000' is not FILE@ADDRESS"},
        BadLine{"dump_without_length",
                {"--dump", "out.bin@0x10"},
                "--dump: 'out.bin@0x10' is not FILE@ADDRESS:LENGTH"},
        BadLine{"dump_too_long",
                {"--dump", "o@0:0x100000001"},
                "--dump: 'o@0:0x100000001' is not FILE@ADDRESS:LENGTH"},
        BadLine{"empty_link", {"--link="}, "--link: needs a path"},
        BadLine{"empty_log", {"--log", ""}, "--log: needs a path"},
        BadLine{
            "first_mistake_wins", {"--frob", "--line-rate", "fast"}, "unknown option '--frob'"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The parse itself ---------------------------------------------------------------------

// getopt_long keeps its place in globals and permutes what it is given: a second parse must
// start afresh and find the caller's argv as it was.
TEST(ArgumentParse, LeavesArgvAloneAndGivesTheSameTwice) {
    // "serve" comes before the options, which is what a permuting getopt_long would move to the
    // end. argc is 5, so the trailing null is not counted.
    const char* argv[] = {"virtual-target", "serve", "--flood", "2", "--wait", nullptr};
    // The pointers themselves are copied, so any reordering of argv by the parse makes the vectors
    // differ.
    const std::vector<const char*> before(std::begin(argv), std::end(argv));
    const vt::Arguments first = vt::parse_arguments(5, argv);
    EXPECT_EQ(std::vector<const char*>(std::begin(argv), std::end(argv)), before);
    // If the parser's position were left over from the first run, the second parse could skip
    // "serve" and return no error.
    const vt::Arguments second = vt::parse_arguments(5, argv);
    EXPECT_EQ(first.error, "unexpected argument 'serve'");
    EXPECT_EQ(second.error, first.error);
}

// Each option only has to appear somewhere in the text, as a plain substring search.
TEST(ArgumentParse, UsageNamesEveryOption) {
    const std::string usage = vt::usage_text();
    for (const char* option :
         {"--line-rate", "--reply-delay", "--read-only", "--corrupt-ack", "--hangup-after",
          "--replug-after", "--replug-pause", "--stall-after", "--flood", "--wait-for-host",
          "--seed", "--load", "--dump", "--link", "--log", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // The usage text must end with its own newline, so it can be printed as it is.
    EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
