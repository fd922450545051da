// SPDX-License-Identifier: MIT
#include "load/arguments.hpp"

#include <getopt.h>

#include <array>
#include <utility>

#include "cli/getopt_words.hpp"
#include "cli/numbers.hpp"

namespace load {

namespace {

// getopt_long's values for the options that have no short form.
constexpr int k_version_option = 0x100;
constexpr int k_verify_option = 0x101;
constexpr int k_timeout_option = 0x102;
constexpr int k_text_option = 0x103;
constexpr int k_timestamps_option = 0x104;
constexpr int k_log_option = 0x105;
constexpr int k_no_reconnect_option = 0x106;

// Every option, once: getopt_long's tables and the messages that name an option are made from
// it. Each long option returns its short letter, so that the two forms are one case.
struct OptionName {
    int value;
    const char* long_name;
    bool takes_value;
    // Abbreviations at least this long mean this option even where a newer option begins with
    // them too, as they did before it came, so that command lines written then still work; 0:
    // none kept.
    std::size_t kept_abbreviation = 0;
};
constexpr std::array<OptionName, 15> k_option_names{{
    {'d', "device", true},
    {'s', "speed", true},
    {'c', "call", true},
    {'g', "go", false},
    {'t', "terminal", false, 2},
    {k_text_option, "text", false},
    {k_timestamps_option, "timestamps", false},
    {k_log_option, "log", true},
    {k_no_reconnect_option, "no-reconnect", false},
    {k_verify_option, "verify", false},
    {k_timeout_option, "timeout", true, 2},
    {'v', "verbose", false},
    {'l', "list", false, 1},
    {'h', "help", false},
    {k_version_option, "version", false},
}};

// Every long-only value starts at 0x100, above any letter getopt can return, so a value below
// k_version_option is always a short letter; a new long-only constant must stay at or above it.
bool has_short_form(int value) {
    return value < k_version_option;
}

// The leading ':' makes a missing value come back as ':' rather than '?', and so tell apart from
// an unknown option.
std::string short_options() {
    // For the table as it stands this builds ":d:s:c:gtvlh": each letter, followed by ':' when it
    // takes a value, in table order.
    std::string letters = ":";
    for (const OptionName& name : k_option_names) {
        if (has_short_form(name.value)) {
            letters += static_cast<char>(name.value);
            if (name.takes_value) {
                letters += ':';
            }
        }
    }
    return letters;
}

std::vector<option> long_options() {
    std::vector<option> options;
    // One slot more than the table, for the all-zero entry getopt_long needs to find the end.
    options.reserve(k_option_names.size() + 1);
    for (const OptionName& name : k_option_names) {
        options.push_back({name.long_name, name.takes_value ? required_argument : no_argument,
                           nullptr, name.value});
    }
    // The all-zero terminator: without it getopt_long would read past the vector.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// "-d/--device", or "--version" for an option with no short form.
std::string option_label(int value) {
    // For 'd' this gives "-d/--device", for k_timeout_option just "--timeout"; a value not in the
    // table, such as an optopt of a letter that is no option of ours, gives "?".
    for (const OptionName& name : k_option_names) {
        if (name.value == value) {
            // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an
            // overlapping copy and warns (-Wrestrict), which fails a build with -Werror.
            std::string label;
            if (has_short_form(value)) {
                label += '-';
                label += static_cast<char>(value);
                label += '/';
            }
            label += "--";
            label += name.long_name;
            return label;
        }
    }
    return "?";
}

// word ("--NAME" or "--NAME=VALUE") with NAME spelled out in full, when NAME is an abbreviation
// kept for an older option; else empty.
std::string spelled_out(std::string_view word) {
    // Only long words are spelled out; a short option word returns empty.
    if (!word.starts_with("--")) {
        return {};
    }
    const std::size_t equals = word.find('=');
    // NAME starts after the two dashes, so its length up to '=' is equals - 2. For "--ti=3",
    // equals is 4, NAME is "ti", which matches timeout (kept from 2 letters), giving
    // "--timeout=3". "--te" gives "--terminal" and "--l" gives "--list"; "--tim" matches no kept
    // abbreviation, so getopt_long's own ambiguity error stands.
    const std::string_view name =
        word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    for (const OptionName& option : k_option_names) {
        if (option.kept_abbreviation != 0 && name.size() >= option.kept_abbreviation &&
            std::string_view(option.long_name).starts_with(name)) {
            // The value keeps its '=' so it can be appended as it is.
            const std::string_view value =
                equals == std::string_view::npos ? std::string_view{} : word.substr(equals);
            return "--" + std::string(option.long_name) + std::string(value);
        }
    }
    return {};
}

// Used with optopt after a '?', to tell a value given to one of our options from a letter that is
// no option at all.
bool is_known_option(int value) {
    for (const OptionName& name : k_option_names) {
        if (name.value == value) {
            return true;
        }
    }
    return false;
}

// Speed codes by rate: every code <termios.h> has on Linux, B0 excepted.
struct SpeedCode {
    std::uint32_t bps;
    speed_t code;
};
// Exact rates only: speed_code searches this list, so a rate missing here is refused at parsing
// rather than rounded to a near code.
constexpr std::array<SpeedCode, 30> k_speed_codes{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

constexpr const char* k_address_rule = "decimal or 0x-hex, 0 to 0xFFFFFFFF";

// The longest timeout accepted, one day in seconds; it also bounds the digit loop below.
constexpr std::uint64_t k_longest_timeout_seconds = 86400;
constexpr std::uint64_t k_nanoseconds_per_second = 1000000000;

}  // namespace

// Seconds in decimal, with an optional fraction, to nanoseconds. For "0.25" the fraction digits
// give 2 × 100000000 + 5 × 10000000, so 250 ms; "" and "." are refused, as is any sign or other
// character.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // "5." and ".5" are fine, "." is not; so are more than nine decimals (they are dropped).
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    const auto all_digits = [](std::string_view digits) {
        return digits.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!all_digits(whole) || !all_digits(fraction)) {
        return std::nullopt;
    }
    std::uint64_t seconds = 0;
    for (char digit : whole) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(digit - '0');
        // Checked after every digit, so a long run of digits is refused before seconds can
        // overflow.
        if (seconds > k_longest_timeout_seconds) {
            return std::nullopt;
        }
    }
    std::uint64_t nanoseconds = 0;
    std::uint64_t scale = k_nanoseconds_per_second;
    for (char digit : fraction) {
        // After nine fraction digits scale has fallen to 0, so every later digit adds nothing:
        // they are dropped, not refused.
        scale /= 10;
        nanoseconds += static_cast<std::uint64_t>(digit - '0') * scale;
    }
    // 86400 itself passes the loop above; only a non-zero fraction on top of it goes over the
    // limit.
    if (seconds == k_longest_timeout_seconds && nanoseconds != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

std::optional<std::uint32_t> parse_address(std::string_view text) {
    return cli::parse_unsigned<std::uint32_t>(text);
}

std::optional<speed_t> speed_code(std::uint32_t bps) {
    for (const SpeedCode& entry : k_speed_codes) {
        if (entry.bps == bps) {
            return entry.code;
        }
    }
    return std::nullopt;
}

std::optional<ImageSpec> parse_image_spec(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        if (text.empty()) {
            return std::nullopt;
        }
        return ImageSpec{std::string(text), std::nullopt};
    }
    const std::optional<std::uint32_t> address = parse_address(text.substr(at + 1));
    // "@0x100" has no file name and is refused, as is an address parse_address rejects.
    if (at == 0 || !address) {
        return std::nullopt;
    }
    return ImageSpec{std::string(text.substr(0, at)), address};
}

// Reads the options first, then the images, then checks how they combine. Any failure returns the
// arguments with error set, which the caller tests before any other field.
Arguments parse_arguments(int argc, const char* const* argv) {
    Arguments arguments;
    // Records the message and returns a copy of what was parsed so far; every early return goes
    // through it.
    auto refuse = [&](std::string error) {
        arguments.error = std::move(error);
        return arguments;
    };

    std::vector<char*> words = cli::start_getopt(argc, argv);
    // The words that kept abbreviations are spelled out into; never more than argc, and
    // reserved, so that the pointers into them stay valid.
    std::vector<std::string> spelled;
    spelled.reserve(static_cast<std::size_t>(argc));
    const std::string letters = short_options();
    const std::vector<option> long_forms = long_options();

    for (;;) {
        const int value =
            getopt_long(argc, words.data(), letters.c_str(), long_forms.data(), nullptr);
        if (value == -1) {
            break;
        }
        // An unknown or ambiguous long option. getopt_long takes an exact name over any
        // abbreviation, so a kept abbreviation is spelled out and its word parsed again.
        if (value == '?' && optopt == 0) {
            // optind already points past the word getopt_long just rejected, so optind - 1 is that
            // word.
            std::string full = spelled_out(words[static_cast<std::size_t>(optind) - 1]);
            if (!full.empty()) {
                spelled.push_back(std::move(full));
                words[static_cast<std::size_t>(optind) - 1] = spelled.back().data();
                // Stepping optind back makes the next getopt_long call read the replaced word,
                // whose full name now matches exactly.
                --optind;
                continue;
            }
        }
        // Empty for options that take no value; for those that do, getopt_long has given a value,
        // so an empty text here means an empty word such as "-d ''".
        const std::string text = optarg != nullptr ? optarg : "";
        switch (value) {
            case 'd':
                if (text.empty()) {
                    return refuse("empty device name");
                }
                arguments.device = text;
                break;
            case 's': {
                // Two checks: "abc" is refused as not a number, "115201" as a rate with no speed
                // code.
                const std::optional<std::uint32_t> bps = cli::parse_decimal<std::uint32_t>(text);
                if (!bps) {
                    return refuse("bad speed '" + text + "': give bits per second, such as 115200");
                }
                const std::optional<speed_t> code = speed_code(*bps);
                if (!code) {
                    return refuse("unsupported speed " + text + ": the port has no such rate");
                }
                arguments.bps = *bps;
                arguments.speed = *code;
                break;
            }
            case 'c': {
                const std::optional<std::uint32_t> address = parse_address(text);
                if (!address) {
                    return refuse("bad call address '" + text + "' (" + k_address_rule + ")");
                }
                arguments.call = address;
                break;
            }
            case 'g':
                arguments.go = true;
                break;
            case 't':
                arguments.terminal = true;
                break;
            case k_text_option:
                arguments.text = true;
                break;
            case k_timestamps_option:
                arguments.timestamps = true;
                break;
            case k_log_option:
                if (text.empty()) {
                    return refuse("empty log file name");
                }
                arguments.log_path = text;
                break;
            case k_no_reconnect_option:
                arguments.reconnect = false;
                break;
            case k_verify_option:
                arguments.verify = true;
                break;
            case k_timeout_option: {
                const std::optional<std::chrono::nanoseconds> margin = parse_seconds(text);
                if (!margin) {
                    return refuse("bad timeout '" + text +
                                  "': give seconds, such as 2 or 0.5 (0: wait for ever)");
                }
                arguments.reply_margin = *margin;
                break;
            }
            case 'v':
                arguments.verbose = true;
                break;
            case 'l':
                arguments.list = true;
                break;
            case 'h':
                arguments.help = true;
                // Returns at once: the words after --help are not parsed and the checks below are
                // skipped, so help is shown even beside a mistake later on the line.
                return arguments;
            case k_version_option:
                arguments.version = true;
                return arguments;
            // Only comes back thanks to the leading ':' in the short options; the missing value
            // belongs to optopt.
            case ':':
                return refuse("option " + option_label(optopt) + " needs a value");
            default:
                // '?': an option that is no option of ours, or one of ours given a value it does
                // not take ("--help=yes"); optind has moved past the word in both cases.
                if (optopt != 0 && is_known_option(optopt)) {
                    return refuse("option " + option_label(optopt) + " takes no value");
                }
                if (optopt != 0) {
                    // A short letter that is no option of ours.
                    return refuse(std::string("unknown option -") + static_cast<char>(optopt));
                }
                // A long word: optopt is 0, so the word itself is quoted.
                return refuse("unknown option " +
                              std::string(words[static_cast<std::size_t>(optind) - 1]));
        }
    }

    // Whatever getopt_long left from optind on is taken as image words.
    for (int i = optind; i < argc; ++i) {
        const std::string_view word = words[static_cast<std::size_t>(i)];
        std::optional<ImageSpec> image = parse_image_spec(word);
        if (!image) {
            return refuse("bad image '" + std::string(word) + "': give FILE or FILE@ADDRESS (" +
                          k_address_rule + ")");
        }
        arguments.images.push_back(std::move(*image));
    }
    // The checks run in this order and the first one that fails gives the message.
    if (arguments.go && arguments.call) {
        return refuse("-g/--go and -c/--call both say what to call: give one");
    }
    if (arguments.images.empty() && (arguments.go || arguments.verify)) {
        return refuse(std::string(arguments.go ? "-g/--go" : "--verify") + " needs an image");
    }
    if (!arguments.terminal) {
        // They shape the terminal; without one they would silently do nothing.
        const char* terminal_only = arguments.text                ? "--text"
                                    : arguments.timestamps        ? "--timestamps"
                                    : !arguments.log_path.empty() ? "--log"
                                    : !arguments.reconnect        ? "--no-reconnect"
                                                                  : nullptr;
        if (terminal_only != nullptr) {
            return refuse(std::string(terminal_only) + " needs -t/--terminal");
        }
    }
    // Runs after the terminal-only check, so "-l --text" is refused as "--text needs
    // -t/--terminal" rather than as a listing with a load.
    if (arguments.list) {
        // A listing opens no port, so a load on the same line would silently not happen.
        if (!arguments.images.empty() || arguments.call || arguments.go || arguments.terminal ||
            arguments.verify) {
            return refuse("-l/--list only lists the serial ports: give it without a load");
        }
        return arguments;
    }
    // A bare --verify or --go has already been refused above, so reaching here with no image, no
    // call and no terminal means no option asked for work.
    if (arguments.images.empty() && !arguments.call && !arguments.terminal) {
        return refuse("nothing to do: give an image, --call or --terminal");
    }
    return arguments;
}

std::string usage_text() {
    // Written by hand, not made from k_option_names: an option added to the table must be added
    // here too.
    return "usage: 51-load [-d PATH] [-s BPS] [-c ADDRESS | -g] [--verify] [--timeout SECONDS]\n"
           "               [-v] [-t [--text] [--timestamps] [--log FILE] [--no-reconnect]]\n"
           "               [IMAGE ...]\n"
           "       51-load -l\n"
           "Writes images into the target board through its monitor, then calls and watches.\n"
           "\n"
           "  IMAGE                 FILE@ADDRESS: a raw binary written from ADDRESS on;\n"
           "                        FILE: Intel HEX, S-records or a 32-bit ELF file, which\n"
           "                        carry their own addresses\n"
           "  -d, --device PATH     the serial port (default /dev/ttyS0)\n"
           "  -s, --speed BPS       the line speed in bits per second (default 115200)\n"
           "  -c, --call ADDRESS    call ADDRESS once every image is written\n"
           "  -g, --go              call the start address that the images carry\n"
           "  -t, --terminal        then stay on the port as a terminal (interrupt to exit);\n"
           "                        a port that goes away is waited for and opened again\n"
           "      --text            show the board's bytes as they are, not as \"read\" lines\n"
           "      --timestamps      start each line shown with the seconds since the call\n"
           "                        (or since the terminal started)\n"
           "      --log FILE        also append every byte from the board to FILE\n"
           "      --no-reconnect    end when the port goes away instead of waiting for it\n"
           "      --verify          read back every byte written before the call\n"
           "      --timeout SECONDS how long the board may take to answer, beyond the line\n"
           "                        time (default 2; 0 waits for ever)\n"
           "  -v, --verbose         the monitor's trace and progress lines, even on a terminal\n"
           "  -l, --list            list this machine's serial ports (none is opened) and exit\n"
           "  -h, --help            show this text\n"
           "      --version         show the version\n"
           "Addresses are decimal or 0x-hex. Every image is read and checked before the port\n"
           "is opened, and the port is locked while 51-load holds it. On a terminal a status\n"
           "line shows the progress. Exit status: 0 done, 1 failure, 2 command-line mistake.\n";
}

}  // namespace load
