// SPDX-License-Identifier: MIT
// The bench's report; see report.hpp.
#include "bench/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

// Only a row with a goal has its met column set here; the others keep what the caller gave. When
// judged_ is false, met is ignored, so a tiny run never shows "**no**".
void Report::add(Row row, bool has_goal, bool met) {
    if (has_goal) {
        row.met = !judged_ ? "not judged (tiny)" : met ? "yes" : "**no**";
    }
    // std::endl: a row is out at once, whatever happens to the run after it.
    std::cout << row.figure << " | " << row.condition << " | " << row.result << " | " << row.goal
              << " | " << row.met << std::endl;
    rows_.push_back(std::move(row));
}

void Report::note_command(const std::string& command) {
    // A linear search keeps each command once, in the order it first came; a repeat changes
    // nothing.
    if (std::find(commands_.begin(), commands_.end(), command) == commands_.end()) {
        commands_.push_back(command);
    }
}

void Report::add_plot_point(std::uint32_t rate, double share) {
    // operator[] inserts or overwrites, so the last share given for a rate is the one kept.
    plot_points_[rate] = share;
}

std::string Report::markdown_table() const {
    std::string table = "| figure | condition | result | goal | met |\n|---|---|---|---|---|\n";
    for (const Row& row : rows_) {
        table += "| " + row.figure + " | " + row.condition + " | " + row.result + " | " + row.goal +
                 " | " + row.met + " |\n";
    }
    return table;
}

std::string grouped(double value) {
    const std::string digits = std::to_string(std::llround(value));
    // Built afresh rather than with insert, which GCC 12 warns about wrongly (-Wrestrict).
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it, but never
        // first or right after the sign: -123456 gives "-123,456", not "-,123,456", and 1048576
        // gives "1,048,576".
        if (i != 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string size_text(std::uint64_t bytes) {
    // 4194304 gives "4 MiB", 12288 "12 KiB", 1536 "1536 B" (not a whole KiB), and 0 "0 B", since
    // neither test holds for it.
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

std::vector<double> scaled(const std::vector<double>& values, double factor) {
    std::vector<double> result;
    result.reserve(values.size());
    for (double value : values) {
        result.push_back(value * factor);
    }
    return result;
}

std::string runs_text(const std::vector<double>& values, int decimals, const char* unit) {
    if (values.size() < 2) {
        return "";
    }
    std::string text = " (runs:";
    for (double value : values) {
        text += " " + fixed(value, decimals) + unit;
    }
    return text + ")";
}
