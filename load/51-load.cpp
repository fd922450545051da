// 51-load: writes images into the target board through its resident monitor, then optionally
// calls an address and stays on the port as a terminal. Every image is read and checked before
// the port is opened; once it is open, every way out puts its settings back.
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "link/link.hpp"
#include "load/arguments.hpp"
#include "load/load.hpp"
#include "monitor/monitor.hpp"
#include "terminal/terminal.hpp"

#ifndef LOAD_VERSION
#error "LOAD_VERSION must be the project's version"
#endif

namespace {

constexpr int k_exit_failure = 1;
constexpr int k_exit_usage = 2;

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

    std::vector<image::Image> images;
    try {
        images = load::read_images(arguments.images);
    } catch (const std::exception& error) {
        // image::Error for what is wrong with a file; anything else (say, no memory for one) is
        // reported the same way, before the port is touched.
        std::fprintf(stderr, "51-load: %s\n", error.what());
        return k_exit_failure;
    }

    serial_open(arguments.device.c_str());
    restore_port_at_exit();
    serial_baud(arguments.speed);

    if (!arguments.images.empty()) {
        const load::LoadStats stats = load::write_images(
            images,
            [](std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
               std::uint32_t progress) { target_write_block(address, data, length, progress); },
            [] { return std::chrono::steady_clock::now(); });
        std::printf("%s\n", load::summary_line(stats).c_str());
    }
    if (arguments.call) {
        target_call(*arguments.call);
    }
    if (arguments.terminal) {
        serial_terminal();
    }
    serial_close();
    return 0;
}
