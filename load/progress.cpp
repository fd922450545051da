// SPDX-License-Identifier: MIT
#include "load/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace load {

namespace {

constexpr std::size_t k_default_width = 80;
constexpr std::string_view k_separator = "  ";
constexpr std::string_view k_ellipsis = "...";
// Erase from the cursor to the end of the line.
constexpr std::string_view k_erase_to_end = "\x1b[K";
constexpr std::chrono::milliseconds k_redraw_interval{100};
// Before this, the first chunk's latency dominates and the rate would be nonsense.
constexpr double k_least_seconds_for_rate = 0.5;
// A time left beyond this says only that the link is stuck: shown as unknown.
constexpr double k_most_seconds_left = 100.0 * 3600.0;
constexpr std::uint64_t k_kib = 1024;
constexpr std::uint64_t k_mib = 1024 * k_kib;

// Counting bytes as columns never overflows the line: a UTF-8 character takes at least as many
// bytes as columns. Non-ASCII names are merely shortened a little early.
std::string printable(std::string_view label) {
    std::string shown(label);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

// "..." and the tail of name in columns (at least k_ellipsis.size() + 1), name itself if it fits.
std::string shortened(const std::string& name, std::size_t columns) {
    if (name.size() <= columns) {
        return name;
    }
    std::size_t start = name.size() - (columns - k_ellipsis.size());
    // Cutting inside a UTF-8 character would show a stray byte.
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return std::string(k_ellipsis) + name.substr(start);
}

// name (if any) and the first count fields, two spaces apart.
std::string joined(const std::string& name, const std::vector<std::string>& fields,
                   std::size_t count) {
    std::string line = name;
    for (std::size_t i = 0; i < count; ++i) {
        if (!line.empty()) {
            line += k_separator;
        }
        line += fields[i];
    }
    return line;
}

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
    if (done >= total) {
        return 100;
    }
    if (done <= std::numeric_limits<std::uint64_t>::max() / 100) {
        return static_cast<unsigned>(done * 100 / total);
    }
    // Only past 2^57 bytes, where the floor of total / 100 may push the quotient up by one.
    return static_cast<unsigned>(std::min<std::uint64_t>(done / (total / 100), 99));
}

// bytes in unit, truncated to decimals places (1 or 2).
std::string in_unit(std::uint64_t bytes, std::uint64_t unit, int decimals) {
    const std::uint64_t scale = decimals == 1 ? 10 : 100;
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%0*llu", static_cast<unsigned long long>(bytes / unit),
                  decimals, static_cast<unsigned long long>(bytes % unit * scale / unit));
    return text;
}

std::string sizes(std::uint64_t done, std::uint64_t total) {
    if (total < k_kib) {
        return std::to_string(done) + "/" + std::to_string(total) + " B";
    }
    if (total < k_mib) {
        return in_unit(done, k_kib, 1) + "/" + in_unit(total, k_kib, 1) + " KiB";
    }
    return in_unit(done, k_mib, 2) + "/" + in_unit(total, k_mib, 2) + " MiB";
}

std::string clock_time(std::uint64_t seconds) {
    char text[32];
    if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text;
}

}  // namespace

std::string status_line(std::string_view label, std::uint64_t done, std::uint64_t total,
                        double seconds, std::size_t width) {
    done = std::min(done, total);
    const std::size_t room = (width == 0 ? k_default_width : width) - 1;
    const std::string name = printable(label);
    const std::string percent = std::to_string(percent_of(done, total)) + "%";
    const std::string size = sizes(done, total);

    const bool rate_known = done > 0 && seconds >= k_least_seconds_for_rate;
    std::string rate = "--.- kB/s";
    std::string left = "-:-- left";
    if (rate_known) {
        char text[48];
        std::snprintf(text, sizeof text, "%.1f kB/s", static_cast<double>(done) / 1000.0 / seconds);
        rate = text;
    }
    if (done == total) {
        left = clock_time(0) + " left";
    } else if (rate_known) {
        // Rounded up: "0:00 left" would be a lie while bytes remain.
        const double seconds_left =
            std::ceil(static_cast<double>(total - done) * seconds / static_cast<double>(done));
        if (seconds_left <= k_most_seconds_left) {
            left = clock_time(static_cast<std::uint64_t>(seconds_left)) + " left";
        }
    }

    // In order of importance: what a person can least do without comes first.
    const std::vector<std::string> fields = {percent, size, rate, left};
    for (std::size_t count = fields.size(); count >= 2; --count) {
        std::string line = joined(name, fields, count);
        if (line.size() <= room) {
            return line;
        }
    }
    for (std::size_t count = 2; count >= 1; --count) {
        std::string rest = joined("", fields, count);
        if (name.empty() && rest.size() <= room) {
            return rest;
        }
        const std::size_t label_room = room - std::min(room, rest.size() + k_separator.size());
        if (!name.empty() && label_room > k_ellipsis.size()) {
            return joined(shortened(name, label_room), fields, count);
        }
    }
    return percent.substr(0, room);
}

ProgressDisplay::ProgressDisplay(std::uint64_t total_bytes, Clock now, Writer write, Width width)
    : total_(total_bytes),
      now_(std::move(now)),
      write_(std::move(write)),
      width_(std::move(width)) {}

void ProgressDisplay::begin(std::string_view label) {
    label_ = label;
    start_phase_unless_in_one();
    redraw_if_due(false);
}

void ProgressDisplay::advance(std::uint64_t done_bytes) {
    start_phase_unless_in_one();
    done_ = done_bytes;
    redraw_if_due(done_ >= total_ && drawn_done_ != done_);
}

void ProgressDisplay::finish(std::string_view summary) {
    std::string text;
    if (line_shown_) {
        text = "\r";
        text += summary;
        text += k_erase_to_end;
    } else {
        text = summary;
    }
    text += "\n";
    write_(text);
    line_shown_ = false;
    in_phase_ = false;
}

void ProgressDisplay::interrupt() {
    if (!line_shown_) {
        return;
    }
    draw(now_(), "\n");
    line_shown_ = false;
}

void ProgressDisplay::start_phase_unless_in_one() {
    if (in_phase_) {
        return;
    }
    in_phase_ = true;
    phase_start_ = now_();
    done_ = 0;
    drawn_done_.reset();
}

void ProgressDisplay::redraw_if_due(bool forced) {
    const auto now = now_();
    if (forced || !drawn_done_ || !line_shown_ || now - last_draw_ >= k_redraw_interval) {
        draw(now, "");
    }
}

void ProgressDisplay::draw(std::chrono::steady_clock::time_point at, std::string_view after) {
    const double seconds = std::chrono::duration<double>(at - phase_start_).count();
    std::string text = "\r";
    text += status_line(label_, done_, total_, seconds, width_());
    text += k_erase_to_end;
    text += after;
    write_(text);
    last_draw_ = at;
    drawn_done_ = done_;
    line_shown_ = true;
}

}  // namespace load
