// SPDX-License-Identifier: MIT
// What a run of the bench produces: the rows of the figures' table, the commands that ran (for the
// page's list), and the block write's steady state by line rate (for the plot). The figures fill
// it; bench-figures' main writes it out. Each row is printed on standard output as it comes, so
// that a long run shows its progress and a run that dies keeps what it took.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One row of the table.
struct Row {
    std::string figure;
    std::string condition;
    std::string result;
    std::string goal;
    std::string met;  // filled in by Report::add
};

class Report {
  public:
    // judged false (a tiny run): a row with a goal says "not judged (tiny)" whether met or not.
    explicit Report(bool judged) : judged_(judged) {}

    // Adds row, with met "yes", "**no**" or "not judged (tiny)" when it has a goal, empty when it
    // has none, and prints it on standard output as "figure | condition | result | goal | met".
    void add(Row row, bool has_goal, bool met);
    // Keeps command for the page's list, once however often it ran, in the order first run.
    void note_command(const std::string& command);
    // The paced block write's steady state at line rate (baud): the share of the line's byte rate
    // that carried data, in percent. A later point for the same rate replaces the earlier one.
    void add_plot_point(std::uint32_t rate, double share);

    const std::vector<std::string>& commands() const { return commands_; }
    // By rate, lowest first.
    const std::map<std::uint32_t, double>& plot_points() const { return plot_points_; }

    // The rows as a Markdown table with its header: "| figure | condition | result | goal | met |".
    std::string markdown_table() const;

  private:
    bool judged_;
    std::vector<Row> rows_;
    std::vector<std::string> commands_;
    std::map<std::uint32_t, double> plot_points_;
};

// ---- The numbers in the rows -----------------------------------------------------------------

// value rounded to a whole number, thousands separated by commas: "1,048,576".
std::string grouped(double value);
// value with decimals digits after the point.
std::string fixed(double value, int decimals);
// "4 MiB", "12 KiB", or "1000 B": the largest unit that divides bytes.
std::string size_text(std::uint64_t bytes);
// Every value times factor.
std::vector<double> scaled(const std::vector<double>& values, double factor);
// " (runs: 1.2us 1.3us ...)" with each value and unit; empty for fewer than two values, where the
// figure itself is the one run.
std::string runs_text(const std::vector<double>& values, int decimals, const char* unit = "");
