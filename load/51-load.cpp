// SPDX-License-Identifier: MIT
// 51-load: writes images into the target board through its resident monitor, optionally reads
// them back, then calls an address and stays on the port as a terminal. Every image is read and
// checked before the port is opened; once it is open (and locked), every way out puts its
// settings back, and every reply has a deadline, so that a board that does not answer ends the
// load with a message instead of a silent hang.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "link/internal.hpp"
#include "link/link.hpp"
#include "load/arguments.hpp"
#include "load/diagnosis.hpp"
#include "load/load.hpp"
#include "load/ports.hpp"
#include "load/progress.hpp"
#include "load/verify.hpp"
#include "monitor/monitor.hpp"
#include "terminal/terminal.hpp"

#ifndef LOAD_VERSION
#error "LOAD_VERSION must be the project's version"
#endif

namespace {

constexpr int k_exit_failure = 1;
constexpr int k_exit_usage = 2;
// For tests only: the folder that --list takes as "/", so that a test can lay out a machine's
// sysfs and /dev of its own. Not in --help: users have no need of it.
constexpr const char* k_list_root_variable = "FIFTYONE_LOAD_SYSROOT";

// What the link's and the monitor's plain function hooks need to say what went wrong. One load
// per process, so one of these.
struct Session {
    std::string port;
    std::uint32_t bits_per_second = 0;
    // The speed code, for a port that the terminal opens again.
    speed_t speed = B115200;
    load::Awaited awaited;
    // The status line, when standard output is a terminal and --verbose is not given.
    std::optional<load::ProgressDisplay> display;
    // Bytes acknowledged so far in this load (the monitor's count wraps at 2^32; this does not).
    std::uint64_t written = 0;
};

Session session;

// A failure message on standard error, on a line of its own below the status line.
void report(const std::string& message) {
    if (session.display) {
        session.display->interrupt();
    }
    std::fprintf(stderr, "51-load: %s\n", message.c_str());
}

void on_reply_timeout(std::chrono::nanoseconds waited) {
    report(load::no_reply(session.port, session.awaited, waited, session.bits_per_second));
    // The exit puts the port back (restore_port_at_exit); nothing more is sent.
    std::exit(k_exit_failure);
}

void on_chunk_sent(std::uint32_t address, std::uint32_t) {
    session.awaited = {load::Awaited::Kind::chunk_acknowledgement, address};
}

void on_chunk_acknowledged(std::uint32_t, std::uint32_t count, std::uint32_t) {
    session.written += count;
    if (session.display) {
        session.display->advance(session.written);
    }
}

void on_checksum_mismatch(std::uint32_t address, std::uint8_t expected, std::uint8_t received) {
    // The monitor's own message and exit follow.
    report(load::wrong_acknowledgement(session.port, address, expected, received));
}

std::size_t terminal_width() {
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

// A summary line: in place of the status line, or as a line of its own.
void summarize(const std::string& line) {
    if (session.display) {
        session.display->finish(line);
    } else {
        write_output((line + "\n").c_str());
    }
}

void write_images(const std::vector<image::Image>& images) {
    const load::LoadStats stats = load::write_images(
        images,
        [](std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
           std::uint32_t progress) { target_write_block(address, data, length, progress); },
        steady_now,
        [](const image::Image& one) {
            if (session.display) {
                session.display->begin(one.name);
            }
        });
    summarize(load::summary_line(stats));
}

// Reads every byte back; false when any differs (the message is out).
bool verify_images(const std::vector<image::Image>& images) {
    if (session.display) {
        session.display->begin("verifying");
    }
    const load::MemoryReader reader{
        [](std::uint32_t address) {
            session.awaited = {load::Awaited::Kind::byte_read, address};
            return static_cast<std::uint8_t>(target_read_byte(address));
        },
        [](std::uint32_t address) {
            session.awaited = {load::Awaited::Kind::word_read, address};
            return target_read_word(address);
        },
    };
    const load::VerifyStats stats =
        load::verify_images(images, reader, steady_now, [](std::uint64_t done) {
            if (session.display) {
                session.display->advance(done);
            }
        });
    if (stats.differing != 0) {
        report(load::verify_failure(stats));
        return false;
    }
    summarize(load::verified_line(stats));
    return true;
}

// ---- The terminal's hang-up hooks (plain function pointers: the port is the session's) ------

void end_on_port_gone() {
    std::fprintf(stderr, "51-load: %s: gone\n", session.port.c_str());
    // The exit puts the console back (the terminal's exit hook).
    std::exit(k_exit_failure);
}

void say_port_gone() {
    std::fprintf(stderr, "51-load: %s: gone; waiting for it to come back (interrupt to exit)\n",
                 session.port.c_str());
}

// Whether path opens now as a terminal, without waiting for a carrier. A node that has just
// appeared may not open yet (its permissions still being set), and serial_open_exclusive would
// end the process on that; such a node is simply tried again later.
bool port_opens(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

// The port at the same path, opened as the load opened it: locked, at the same speed, with low
// latency asked for. A port that another program holds locked is tried again later, quietly.
bool reopen_port() {
    const char* path = session.port.c_str();
    if (!port_opens(path) || !serial_open_exclusive(path)) {
        return false;
    }
    serial_baud(session.speed);
    serial_low_latency();
    std::fprintf(stderr, "51-load: %s: back\n", path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // First: a stop signal at any later moment, while the images are read included, exits with
    // status 1 (putting the port back once it is open) rather than killing the process.
    restore_port_on_stop_signals();
    make_stdout_line_buffered();
    keep_standard_descriptors_open();

    const load::Arguments arguments = load::parse_arguments(argc, argv);
    if (!arguments.error.empty()) {
        std::fprintf(stderr, "51-load: %s\n%s", arguments.error.c_str(),
                     load::usage_text().c_str());
        return k_exit_usage;
    }
    if (arguments.help) {
        std::fputs(load::usage_text().c_str(), stdout);
        return 0;
    }
    if (arguments.version) {
        std::printf("51-load %s\n", LOAD_VERSION);
        return 0;
    }
    if (arguments.list) {
        // Before anything else: a listing must never touch a port.
        const char* root = std::getenv(k_list_root_variable);
        std::fputs(load::format_port_list(load::list_ports(root != nullptr ? root : "/")).c_str(),
                   stdout);
        return 0;
    }

    std::vector<image::Image> images;
    std::optional<std::uint32_t> call = arguments.call;
    try {
        images = load::read_images(arguments.images);
        if (arguments.go) {
            call = image::load_start(images);
        }
    } catch (const std::exception& error) {
        // image::Error for what is wrong with a file; anything else (say, no memory for one) is
        // reported the same way, before the port is touched.
        std::fprintf(stderr, "51-load: %s\n", error.what());
        return k_exit_failure;
    }

    // Before the port is touched: a log that cannot be written is a failure like a bad image.
    int log_fd = -1;
    if (!arguments.log_path.empty()) {
        log_fd = open(arguments.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            std::fprintf(stderr, "51-load: %s: %s\n", arguments.log_path.c_str(),
                         std::strerror(errno));
            return k_exit_failure;
        }
    }

    session.port = arguments.device;
    session.bits_per_second = arguments.bps;
    session.speed = arguments.speed;
    if (!serial_open_exclusive(arguments.device.c_str())) {
        std::fprintf(stderr, "51-load: %s\n", load::port_in_use(arguments.device).c_str());
        return k_exit_failure;
    }
    restore_port_at_exit();
    serial_baud(arguments.speed);
    // A USB adapter would otherwise hold each acknowledgement up to its latency timer (often
    // 16 ms). Where the driver refuses (a pty, most built-in UARTs) nothing changed and there is
    // nothing to say.
    serial_low_latency();
    // A board that announced itself while the port was set up did so at the old speed: noise,
    // and no acknowledgement of anything. A terminal alone shows everything, as 51-terminal does.
    if (!images.empty() || call) {
        serial_discard_input();
    }

    const bool show_status = isatty(STDOUT_FILENO) == 1 && !arguments.verbose;
    if (show_status) {
        session.display.emplace(
            load::total_bytes(images), steady_now,
            [](std::string_view text) { write_output(std::string(text).c_str()); }, terminal_width);
    }
    const bool deadline = arguments.reply_margin.count() != 0;
    const ReplyWatch watch{!show_status, deadline ? arguments.bps : 0, arguments.reply_margin,
                           on_reply_timeout};
    set_reply_watch(watch);
    set_block_watch(
        BlockWatch{!show_status, on_chunk_sent, on_chunk_acknowledged, on_checksum_mismatch});

    if (!arguments.images.empty()) {
        write_images(images);
    }
    if (arguments.verify) {
        // The reads' trace lines only with --verbose: four lines for every word read back would
        // bury the result in a log.
        set_reply_watch(
            ReplyWatch{arguments.verbose, watch.bits_per_second, watch.margin, on_reply_timeout});
        if (!verify_images(images)) {
            return k_exit_failure;
        }
    }
    // The terminal is the plain one: what the board says is traced there as ever.
    set_reply_watch(ReplyWatch{});
    set_block_watch(BlockWatch{});
    // The timestamps count from the moment the call is on its way.
    std::optional<timespec> call_time;
    if (call) {
        target_call(*call);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        call_time = now;
    }
    if (arguments.terminal) {
        TerminalOptions terminal;
        terminal.view = arguments.text ? TerminalView::text : TerminalView::hex;
        terminal.timestamps = arguments.timestamps;
        terminal.start = call_time;
        terminal.log_fd = log_fd;
        if (arguments.reconnect) {
            terminal.on_hangup = say_port_gone;
            terminal.reopen_port = reopen_port;
        } else {
            terminal.on_hangup = end_on_port_gone;
        }
        serial_terminal_with(terminal);
    }
    serial_close();
    return 0;
}
