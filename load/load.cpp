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

std::vector<image::Image> read_images(const std::vector<ImageSpec>& specs) {
    std::vector<image::Image> images;
    images.reserve(specs.size());
    for (const ImageSpec& spec : specs) {
        std::vector<std::uint8_t> content = image::read_file(spec.path);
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
        if (starting && !one.runs.empty()) {
            starting(one);
        }
        for (const image::Run& run : one.runs) {
            std::uint64_t offset = 0;
            while (offset < run.bytes.size()) {
                const std::uint64_t length =
                    std::min<std::uint64_t>(run.bytes.size() - offset, k_longest_block);
                if (stats.blocks == 0) {
                    start = now();
                }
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

std::string duration_and_rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / 1000.0 / seconds : 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "in %.1f s (%.2f kB/s)", seconds, rate);
    return text;
}

std::string summary_line(const LoadStats& stats) {
    char line[96];
    std::snprintf(line, sizeof line, "wrote %llu bytes in %llu %s ",
                  static_cast<unsigned long long>(stats.bytes),
                  static_cast<unsigned long long>(stats.blocks),
                  stats.blocks == 1 ? "block" : "blocks");
    return line + duration_and_rate(stats.bytes, stats.elapsed);
}

}  // namespace load
