// SPDX-License-Identifier: MIT
// virtual-target's command line, read with getopt_long.
#include "virtual_target/arguments.hpp"

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/getopt_words.hpp"
#include "cli/numbers.hpp"

namespace virtual_target {

namespace {

// getopt_long's value for each option. No option has a short form, so the values start past
// every character, where they cannot be taken for one in optopt.
enum OptionValue : int {
    // Each later enumerator is one more than the one before, so k_corrupt_ack is 0x101 and
    // k_version is 0x110. A new option needs an enumerator here and a row in k_long_options with
    // the same value.
    k_line_rate = 0x100,
    k_corrupt_ack,
    k_hangup_after,
    k_replug_after,
    k_replug_pause,
    k_stall_after,
    k_flood,
    k_seed,
    k_wait_for_host,
    k_reply_delay,
    k_read_only,
    k_load,
    k_dump,
    k_link,
    k_log,
    k_help,
    k_version,
};

// With flag null, getopt_long returns each row's val. The all-zero last row ends the table for
// getopt_long; option_name and options_starting_with walk the whole array and skip that row by its
// null name.
const option k_long_options[] = {
    {"line-rate", required_argument, nullptr, k_line_rate},
    {"corrupt-ack", required_argument, nullptr, k_corrupt_ack},
    {"hangup-after", required_argument, nullptr, k_hangup_after},
    {"replug-after", required_argument, nullptr, k_replug_after},
    {"replug-pause", required_argument, nullptr, k_replug_pause},
    {"stall-after", required_argument, nullptr, k_stall_after},
    {"flood", required_argument, nullptr, k_flood},
    {"seed", required_argument, nullptr, k_seed},
    {"wait-for-host", no_argument, nullptr, k_wait_for_host},
    {"reply-delay", required_argument, nullptr, k_reply_delay},
    {"read-only", required_argument, nullptr, k_read_only},
    {"load", required_argument, nullptr, k_load},
    {"dump", required_argument, nullptr, k_dump},
    {"link", required_argument, nullptr, k_link},
    {"log", required_argument, nullptr, k_log},
    {"help", no_argument, nullptr, k_help},
    {"version", no_argument, nullptr, k_version},
    {nullptr, 0, nullptr, 0},
};

// No short options. The leading ':' makes a missing value come back as ':' rather than '?', and
// so tell apart from an unknown option.
constexpr const char* k_short_options = ":";

// The option's full name ("--line-rate"), whatever abbreviation was typed; empty for a value that
// is no option of ours.
std::string option_name(int value) {
    // Every val is 0x100 or more, so ':' and '?' never match here. Because the terminator is
    // skipped, option_name(0) is empty as well, which is how the default case tells an unknown
    // long word from one of ours.
    for (const option& entry : k_long_options) {
        if (entry.name != nullptr && entry.val == value) {
            return "--" + std::string(entry.name);
        }
    }
    return "";
}

// The options whose names start with what was typed for one ("--l=5" typed: "l").
std::vector<std::string> options_starting_with(std::string_view typed) {
    // An empty prefix, as in "--=5", matches every row, so all options come back as candidates.
    std::vector<std::string> names;
    for (const option& entry : k_long_options) {
        if (entry.name != nullptr && std::string_view(entry.name).starts_with(typed)) {
            names.push_back("--" + std::string(entry.name));
        }
    }
    return names;
}

// Used as the bound for addresses and 32-bit numbers. k_u32_max + 1, which is 0x100000000, is the
// bound for lengths, so lengths stay 64-bit.
constexpr std::uint64_t k_u32_max = 0xFFFFFFFF;

std::string quoted(std::string_view text) {
    // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an overlapping
    // copy and warns (-Wrestrict), which fails a build with -Werror.
    std::string result = "'";
    result += text;
    result += '\'';
    return result;
}

// FILE@ADDRESS, split at the last '@': a file name may contain one, an address never does.
std::optional<Load> parse_load(std::string_view text) {
    // rfind keeps any '@' in the file name: "a@b@0x10" gives file "a@b" at address 0x10. A leading
    // '@' (at == 0) would leave an empty file name, so it is refused.
    const auto at = text.rfind('@');
    if (at == 0 || at == std::string_view::npos) {
        return std::nullopt;
    }
    // Parsed into 64 bits with k_u32_max as its bound, so the cast to 32 bits below keeps the
    // value.
    const auto address = cli::parse_unsigned<std::uint64_t>(text.substr(at + 1), k_u32_max);
    if (!address) {
        return std::nullopt;
    }
    return Load{std::string(text.substr(0, at)), static_cast<std::uint32_t>(*address)};
}

// FILE@ADDRESS:LENGTH, the LENGTH up to 2^32 (the whole address space).
std::optional<Dump> parse_dump(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == 0 || at == std::string_view::npos) {
        return std::nullopt;
    }
    // The ':' is searched only after the '@', so a file name may hold a colon: "x:y@0x100:16"
    // gives file "x:y", address 0x100, length 16.
    const auto colon = text.find(':', at);
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto address =
        cli::parse_unsigned<std::uint64_t>(text.substr(at + 1, colon - at - 1), k_u32_max);
    // The length may be k_u32_max + 1 (the whole space), which is why Dump keeps it 64-bit. Unlike
    // --read-only, a zero length is not refused here.
    const auto length = cli::parse_unsigned<std::uint64_t>(text.substr(colon + 1), k_u32_max + 1);
    if (!address || !length) {
        return std::nullopt;
    }
    return Dump{std::string(text.substr(0, at)), static_cast<std::uint32_t>(*address), *length};
}

// ADDRESS:LENGTH, the LENGTH from 1 (an empty range protects nothing, so it is a mistake) to
// 2^32.
std::optional<ReadOnlyRange> parse_read_only(std::string_view text) {
    // "0x1000:0x10" splits into address 0x1000 and length 16. A text without a ':' is refused.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto address = cli::parse_unsigned<std::uint64_t>(text.substr(0, colon), k_u32_max);
    const auto length = cli::parse_unsigned<std::uint64_t>(text.substr(colon + 1), k_u32_max + 1);
    if (!address || !length || *length == 0) {
        return std::nullopt;
    }
    return ReadOnlyRange{static_cast<std::uint32_t>(*address), *length};
}

}  // namespace

Arguments parse_arguments(int argc, const char* const* argv) {
    // Defaults are set before the loop, so a --log value overrides log_path.
    Arguments parsed;
    // A program is watched in a terminal and runs for long: log to the screen, keep nothing.
    parsed.options.log_path = "-";
    parsed.options.keep_log = false;
    Options& options = parsed.options;
    // The lambda returns a copy of parsed with its error set. Callers return it at once, so
    // parsing stops at the first bad option, and the options read before it stay in the copy.
    auto refuse = [&](std::string error) {
        parsed.error = std::move(error);
        return parsed;
    };

    // getopt_long reads from words, and the error paths read the offending word back from words at
    // optind, so both must use the same array.
    std::vector<char*> words = cli::start_getopt(argc, argv);

    for (;;) {
        // value is an option's val, ':' for a missing value, '?' for a word that is not accepted,
        // or -1 once the options are done.
        const int value = getopt_long(argc, words.data(), k_short_options, k_long_options, nullptr);
        if (value == -1) {
            break;
        }
        // optarg is null for options without a value (help, version, wait-for-host), so their text
        // is empty.
        const std::string_view text = optarg != nullptr ? optarg : "";
        // For ':' and '?' this name is empty; those cases name the option through optopt instead.
        const std::string name = option_name(value);
        auto bad = [&](std::string_view why) {
            std::string error = name;
            error.append(": ").append(why);
            return refuse(std::move(error));
        };
        switch (value) {
            case k_line_rate:
            case k_seed: {
                // line-rate and seed share both the 32-bit bound and the message; the conditional
                // below picks which field receives the value.
                const auto number = cli::parse_unsigned<std::uint64_t>(text, k_u32_max);
                if (!number) {
                    return bad(quoted(text) + " is no number from 0 to 4294967295");
                }
                (value == k_line_rate ? options.line_rate : options.flood_seed) =
                    static_cast<std::uint32_t>(*number);
                break;
            }
            case k_corrupt_ack: {
                // There is no upper bound here. Zero is refused because chunks are counted from 1.
                const auto number = cli::parse_unsigned<std::uint64_t>(text);
                if (!number || *number == 0) {
                    return bad(quoted(text) + " is no chunk number (from 1)");
                }
                options.corrupt_ack = number;
                break;
            }
            case k_replug_after: {
                // A replug after zero bytes is refused, so any given count is at least 1.
                const auto number = cli::parse_unsigned<std::uint64_t>(text);
                if (!number || *number == 0) {
                    return bad(quoted(text) + " is no count (from 1)");
                }
                options.replug_after = number;
                break;
            }
            case k_hangup_after:
            case k_stall_after:
            case k_flood: {
                // Zero is accepted for all three. For example, a stall after 0 commands answers
                // nothing at all.
                const auto number = cli::parse_unsigned<std::uint64_t>(text);
                if (!number) {
                    return bad(quoted(text) + " is no count");
                }
                if (value == k_hangup_after) {
                    options.hangup_after = number;
                } else if (value == k_stall_after) {
                    options.stall_after = number;
                } else {
                    options.flood = *number;
                }
                break;
            }
            case k_reply_delay:
            case k_replug_pause: {
                // Both values are taken as milliseconds under the 32-bit bound, so the longest is
                // about 49.7 days.
                const auto number = cli::parse_unsigned<std::uint64_t>(text, k_u32_max);
                if (!number) {
                    return bad(quoted(text) + " is no number of milliseconds (0 to 4294967295)");
                }
                (value == k_reply_delay ? options.reply_delay : options.replug_pause) =
                    std::chrono::milliseconds(*number);
                break;
            }
            case k_read_only: {
                const auto range = parse_read_only(text);
                if (!range) {
                    return bad(quoted(text) +
                               " is not ADDRESS:LENGTH (LENGTH from 1 to 0x100000000)");
                }
                // Repeatable: each range is appended in the order given, and none replaces an
                // earlier one.
                options.read_only.push_back(*range);
                break;
            }
            case k_load: {
                auto load = parse_load(text);
                if (!load) {
                    return bad(quoted(text) + " is not FILE@ADDRESS");
                }
                // Loads and dumps accumulate in command-line order, the same way as read-only
                // ranges.
                options.loads.push_back(std::move(*load));
                break;
            }
            case k_dump: {
                auto dump = parse_dump(text);
                if (!dump) {
                    return bad(quoted(text) + " is not FILE@ADDRESS:LENGTH");
                }
                options.dumps.push_back(std::move(*dump));
                break;
            }
            case k_link:
            case k_log:
                // An empty value, as in "--log=" or "--link ''", is refused rather than taken as a
                // path.
                if (text.empty()) {
                    return bad("needs a path");
                }
                (value == k_link ? options.link : options.log_path) = std::string(text);
                break;
            case k_wait_for_host:
                options.wait_for_host = true;
                break;
            // Help and version return at once, so the words after them are not checked: "--help
            // --bogus" still gives help with no error.
            case k_help:
                parsed.help = true;
                return parsed;
            case k_version:
                parsed.version = true;
                return parsed;
            // The leading ':' in k_short_options makes a missing value come back as ':'. optopt
            // then holds the option's val, so the message gives the full name, "--line-rate: needs
            // a value", even when "--line" was typed.
            case ':':
                return refuse(option_name(optopt) + ": needs a value");
            default: {
                // '?': a word that is no option of ours, one of ours given a value it does not
                // take ("--help=yes"), or an abbreviation of several; optind has moved past it.
                if (!option_name(optopt).empty()) {
                    // "--help=yes" leaves optopt at k_help and gives "--help: takes no value".
                    return refuse(option_name(optopt) + ": takes no value");
                }
                // A nonzero optopt with no matching row is a short option character: "-x" gives
                // "unknown option '-x'".
                if (optopt != 0) {
                    return refuse("unknown option '-" + std::string(1, static_cast<char>(optopt)) +
                                  "'");
                }
                // optind has moved past the offending word, so it is at optind - 1. The text after
                // '=' is cut off, and substr(2) drops the leading "--".
                const std::string_view word = words[static_cast<std::size_t>(optind) - 1];
                const std::string_view typed = word.substr(0, word.find('='));
                const std::vector<std::string> candidates = options_starting_with(typed.substr(2));
                // "--r=5" matches replug-after, replug-pause, reply-delay and read-only, so all
                // four are listed. A prefix with no match, such as "--x", falls through to
                // "unknown option '--x'".
                if (candidates.size() > 1) {
                    std::string list;
                    for (const std::string& candidate : candidates) {
                        list += (list.empty() ? "" : ", ") + candidate;
                    }
                    return refuse("ambiguous option " + quoted(typed) + ": " + list);
                }
                return refuse("unknown option " + quoted(typed));
            }
        }
    }
    // Any word left over after the options is an error; only the first such word is named.
    if (optind < argc) {
        return refuse("unexpected argument " + quoted(words[static_cast<std::size_t>(optind)]));
    }
    return parsed;
}

std::string usage_text() {
    // Only returns the text; printing it is left to the caller.
    return "usage: virtual-target [OPTION]...\n"
           "Serves a virtual target board with its resident monitor on a pseudo-terminal.\n"
           "Prints the port's path as the first line, then serves until SIGINT, SIGTERM or\n"
           "SIGHUP (or a --hangup-after hang-up), writes the dumps and exits 0.\n"
           "A --replug-after replug's new port is not printed: --link follows it.\n"
           "\n"
           "  --line-rate BAUD        pace both directions at BAUD/10 bytes per second (0: off)\n"
           "  --reply-delay MS        send each command's answer MS milliseconds late (0: off)\n"
           "  --read-only ADDRESS:LENGTH  store none of the host's writes there (repeatable)\n"
           "  --corrupt-ack N         answer the Nth chunk (from 1) with a wrong sum\n"
           "  --hangup-after N        hang up as the Nth byte from the host arrives\n"
           "  --replug-after N        hang up as the Nth byte on the line arrives, then come\n"
           "                          back on a new port with the same memory (each N bytes)\n"
           "  --replug-pause MS       how long the line stays down at a replug (default 500)\n"
           "  --stall-after N         answer nothing more once N commands are served\n"
           "  --flood N               send N pseudo-random bytes right after the start 0xAC\n"
           "  --wait-for-host         start (send 0xAC) only once a host has set the line up\n"
           "  --seed S                the flood's seed (default 1; xorshift32)\n"
           "  --load FILE@ADDRESS     preload memory with FILE (repeatable)\n"
           "  --dump FILE@ADDRESS:LENGTH  write memory to FILE on exit (repeatable)\n"
           "  --link PATH             make PATH a symbolic link to the port while serving\n"
           "  --log FILE              log to FILE instead of standard error\n"
           "  --help                  show this text\n"
           "  --version               show the version\n"
           "Numbers are decimal or 0x-prefixed hex. Options take their value next or after '=',\n"
           "and may be abbreviated while that is unambiguous (--line for --line-rate).\n"
           "Typed letters g s r w c W start monitor commands; 0x90 is greeted with \"ok\";\n"
           "any other byte is echoed.\n";
}

}  // namespace virtual_target
