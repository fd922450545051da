// SPDX-License-Identifier: MIT
// The benchmarks' entry point.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

// The trace lines of get_char go to standard output, so the report goes to a copy of it made
// before standard output is sent to /dev/null.
int main(int argc, char** argv) {
    int report_fd = dup(STDOUT_FILENO);
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Colours only for a terminal: a report kept in a file stays readable.
    benchmark::ConsoleReporter reporter(isatty(report_fd) != 0
                                            ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
