// SPDX-License-Identifier: MIT
// bench-figures: takes the performance figures (figures.hpp) and prints them as the rows of a
// Markdown table (figure, condition, result, goal, met). scripts/bench builds it in Release, runs
// it and writes docs/performance.md from its output and the files it is asked for.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/figures.hpp"
#include "cli/getopt_words.hpp"
#include "cli/numbers.hpp"

namespace {

// The figures by their names on the command line, in the order they are taken.
const std::vector<std::pair<std::string, void (*)(const Config&, Report&)>> k_figures{
    {"paced", figure_paced},       {"sweep", figure_sweep},
    {"unpaced", figure_unpaced},   {"display", figure_display},
    {"verify", figure_verify},     {"latency-timer", figure_latency_timer},
    {"remote", figure_remote},     {"capacity", figure_capacity},
    {"syscalls", figure_syscalls}, {"latency", figure_latency},
    {"heap", figure_heap},         {"memory", figure_memory}};

constexpr const char* k_usage =
    "usage: bench-figures [--tiny] [--runs N] [--only FIGURE,...] [--work DIR] [--table FILE]\n"
    "                     [--plot FILE] [--commands FILE] [--load PATH] [--paced-size BYTES]\n"
    "                     [--paced-rate BAUD]\n"
    "Takes the performance figures and prints them as Markdown table rows.\n"
    "figures: paced sweep unpaced display verify latency-timer remote capacity syscalls latency\n"
    "         heap memory\n";

struct Arguments {
    Config config;
    std::set<std::string> only;  // empty: every figure
    std::string table_path;
    std::string commands_path;
};

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "bench-figures: %s\n%s", problem.c_str(), k_usage);
    return 2;
}

// The decimal value of the option's text, up to max; throws std::invalid_argument naming the
// option otherwise.
template <typename Number>
Number number_of(const std::string& option, const char* text,
                 Number max = std::numeric_limits<Number>::max()) {
    const std::optional<Number> value = cli::parse_decimal<Number>(text, max);
    if (!value) {
        throw std::invalid_argument(option + " takes a whole number up to " + std::to_string(max) +
                                    ", not \"" + text + "\"");
    }
    return *value;
}

// Fills arguments from the command line. Returns -1 to go on, or the exit status: 0 after
// --help, 2 after a usage error (said on standard error).
int parse_arguments(int argc, char** argv, Arguments& arguments) {
    enum Option {
        tiny = 256,
        runs,
        only,
        work,
        table,
        plot,
        commands,
        paced_size,
        paced_rate,
        load
    };
    static const option k_options[] = {{"help", no_argument, nullptr, 'h'},
                                       {"tiny", no_argument, nullptr, tiny},
                                       {"runs", required_argument, nullptr, runs},
                                       {"only", required_argument, nullptr, only},
                                       {"work", required_argument, nullptr, work},
                                       {"table", required_argument, nullptr, table},
                                       {"plot", required_argument, nullptr, plot},
                                       {"commands", required_argument, nullptr, commands},
                                       {"paced-size", required_argument, nullptr, paced_size},
                                       {"paced-rate", required_argument, nullptr, paced_rate},
                                       {"load", required_argument, nullptr, load},
                                       {nullptr, 0, nullptr, 0}};
    Config& config = arguments.config;
    // The messages are ours (start_getopt turns getopt's own off): they come with the usage.
    std::vector<char*> words = cli::start_getopt(argc, argv);
    // "-": a stray word comes back as an option of its own (1), in its place, so that it is
    // refused like an unknown option rather than moved to the end; ":" tells a missing value
    // apart from an unknown option.
    int index = 0;
    for (int code; (code = getopt_long(argc, words.data(), "-:", k_options, &index)) != -1;) {
        // The word at fault, for a stray word, an unknown option or one without its value.
        const std::string given = words[static_cast<std::size_t>(optind - 1)];
        const std::string option = std::string("--") + k_options[index].name;
        try {
            switch (code) {
                case 'h':
                    std::fputs(k_usage, stdout);
                    return 0;
                case tiny:
                    config.tiny = true;
                    break;
                case runs:
                    config.runs = static_cast<int>(
                        number_of<unsigned>(option, optarg, std::numeric_limits<int>::max()));
                    break;
                case only: {
                    std::istringstream list(optarg);
                    for (std::string name; std::getline(list, name, ',');) {
                        arguments.only.insert(name);
                    }
                    break;
                }
                case work:
                    config.bench.work = optarg;
                    break;
                case table:
                    arguments.table_path = optarg;
                    break;
                case plot:
                    config.plot_path = optarg;
                    break;
                case commands:
                    arguments.commands_path = optarg;
                    break;
                case paced_size:
                    config.paced_size = number_of<std::uint64_t>(option, optarg);
                    break;
                case paced_rate:
                    config.paced_rate = number_of<std::uint32_t>(option, optarg);
                    break;
                case load:
                    config.bench.load = optarg;
                    break;
                case ':':
                    return usage_error(given + " needs a value");
                default:
                    return usage_error("unknown argument " + given);
            }
        } catch (const std::exception& error) {
            return usage_error(error.what());
        }
    }
    return -1;
}

// Takes the figures asked for, each in turn; a figure that fails becomes a row that says why.
// Returns how many failed.
int take_figures(const Config& config, const std::set<std::string>& only, Report& report) {
    int failures = 0;
    for (const auto& [name, take] : k_figures) {
        if (!only.empty() && !only.contains(name)) {
            continue;
        }
        try {
            take(config, report);
        } catch (const std::exception& error) {
            ++failures;
            report.add({name, "not measured", std::string("error: ") + error.what(), "", ""}, false,
                       false);
        }
    }
    return failures;
}

void write_outputs(const Arguments& arguments, const Report& report) {
    if (!arguments.table_path.empty()) {
        std::ofstream(arguments.table_path) << report.markdown_table();
    }
    if (!arguments.commands_path.empty()) {
        std::ofstream list(arguments.commands_path);
        for (const std::string& command : report.commands()) {
            list << command << "\n";
        }
    }
}

int run(int argc, char** argv) {
    Arguments arguments;
    arguments.config.bench = {TERMINAL_BINARY, MINIMAL_BINARY,  LOAD_BINARY,
                              TARGET_BINARY,   PRELOAD_LIBRARY, ""};
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }
    Config& config = arguments.config;
    // A work folder of our own (images of up to 256 MiB) goes when we are done.
    bool own_work = false;
    if (config.bench.work.empty()) {
        char pattern[] = "/tmp/bench-figures-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        config.bench.work = pattern;
        own_work = true;
    }
    signal(SIGPIPE, SIG_IGN);
    // Keeps the processors out of deep idle states while the figures are taken (a latency request
    // of 0 us, held as long as the descriptor is open): on a virtual machine whose idle processors
    // halt, every wake-up otherwise waits for the host to run the processor again, which swamps
    // what is measured. Where it cannot be had, the figures are taken all the same.
    const int idle_limit = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const std::int32_t no_idle_latency = 0;
    const bool held = idle_limit >= 0 && write(idle_limit, &no_idle_latency,
                                               sizeof no_idle_latency) == sizeof no_idle_latency;
    std::cout << "processors kept out of deep idle states: " << (held ? "yes" : "no") << std::endl;
    Report report(!config.tiny);
    const int failures = take_figures(config, arguments.only, report);
    write_outputs(arguments, report);
    if (own_work) {
        std::filesystem::remove_all(config.bench.work);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-figures: %s\n", error.what());
        return 1;
    }
}
