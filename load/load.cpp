// SPDX-License-Identifier: MIT
#include "load/load.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace load {

namespace {

// The longest block one call takes: the largest whole number of 4096-byte chunks below 2^32, so
// that a run split in two is chunked exactly as it would be in one piece.
constexpr std::uint64_t k_longest_block = 0xFFFFF000;

}  // namespace

// Reads each file in full and turns it into runs, keeping the command line's order; a failure in
// any file ends the call before the overlap check, which needs every image at once.
std::vector<image::Image> read_images(const std::vector<ImageSpec>& specs) {
    std::vector<image::Image> images;
    images.reserve(specs.size());
    for (const ImageSpec& spec : specs) {
        std::vector<std::uint8_t> content = image::read_file(spec.path);
        // Only a file read by its content can give a start address; a raw binary's start stays
        // empty.
        image::Contents contents =
            spec.address
                ? image::Contents{image::raw_image(std::move(content), *spec.address, spec.path),
                                  std::nullopt}
                : image::read_image(content, spec.path);
        images.push_back(image::Image{spec.path, std::move(contents.runs), contents.start});
    }
    image::check_overlaps(images);
    return images;
}

LoadStats write_images(const std::vector<image::Image>& images, const BlockWriter& write,
                       const Clock& now, const std::function<void(const image::Image&)>& starting) {
    LoadStats stats;
    std::chrono::steady_clock::time_point start{};
    for (const image::Image& one : images) {
        // An image with no runs is not announced, so a display never names an image that writes
        // nothing.
        if (starting && !one.runs.empty()) {
            starting(one);
        }
        for (const image::Run& run : one.runs) {
            std::uint64_t offset = 0;
            // Cuts each run into blocks of at most k_longest_block bytes: a run of 2^32 bytes goes
            // as 0xFFFFF000 bytes, then 0x1000 bytes at its address plus 0xFFFFF000.
            while (offset < run.bytes.size()) {
                const std::uint64_t length =
                    std::min<std::uint64_t>(run.bytes.size() - offset, k_longest_block);
                // The clock is read before the first block of the whole load only, so elapsed
                // spans every image; with no block, start is never set or used.
                if (stats.blocks == 0) {
                    start = now();
                }
                // progress is the byte count before this block, cut to 32 bits by the cast: after
                // blocks of 4096 and 66048 bytes, the third gets 70144.
                write(static_cast<std::uint32_t>(run.address + offset), run.bytes.data() + offset,
                      static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(stats.bytes));
                stats.bytes += length;
                ++stats.blocks;
                offset += length;
            }
        }
    }
    if (stats.blocks != 0) {
        stats.elapsed = now() - start;
    }
    return stats;
}

std::string transfer_line(const char* verb, std::uint64_t bytes, std::uint64_t blocks,
                          std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // With kB as 1000 bytes, 70000 bytes in 7 s gives 10.00; a zero duration gives 0.0 instead of
    // a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / 1000.0 / seconds : 0.0;
    char line[128];
    std::snprintf(line, sizeof line, "%s %llu bytes in %llu %s in %.1f s (%.2f kB/s)", verb,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(blocks),
                  blocks == 1 ? "block" : "blocks", seconds, rate);
    return line;
}

std::string summary_line(const LoadStats& stats) {
    return transfer_line("wrote", stats.bytes, stats.blocks, stats.elapsed);
}

}  // namespace load
