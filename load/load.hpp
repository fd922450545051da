// SPDX-License-Identifier: MIT
// The steps of a load, apart from the port: read and check every image, write them run by run
// through a block writer, and account for it in one summary line. The writer and the clock are
// the caller's (the program passes target_write_block and the steady clock), so that the order of
// the writes, the progress count and the summary are tested without a port or a real clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "load/arguments.hpp"

namespace load {

// Reads every image of the command line, in order: a raw binary for FILE@ADDRESS (which carries
// no start address), else by its content (image::read_image, with the start address the file
// carries). Then refuses data that overlaps other data of the same load.
// Failure: the image::Error of the first problem; nothing has been written anywhere.
std::vector<image::Image> read_images(const std::vector<ImageSpec>& specs);

// Writes one run of a load, as target_write_block does: address, data, length and the progress
// count before it (bytes of the whole load written so far, modulo 2^32).
using BlockWriter = std::function<void(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length, std::uint32_t progress)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct LoadStats {
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;                       // calls of the block writer
    std::chrono::steady_clock::duration elapsed{};  // from the first block to the last's return
};

// Calls write once per run, images in their order, runs in address order (as the readers give
// them). A run of 2^32 bytes, the only one too long for one call, goes as two. Reads the clock
// just before the first block and just after the last: a load with no data takes no time.
// starting, when given, is told of each image before its first block (for a display that names
// it).
LoadStats write_images(const std::vector<image::Image>& images, const BlockWriter& write,
                       const Clock& now,
                       const std::function<void(const image::Image&)>& starting = {});

// "wrote 70144 bytes in 3 blocks in 6.1 s (11.49 kB/s)": kB are 1000 bytes; the rate of a load
// that took no measurable time is given as 0.00.
std::string summary_line(const LoadStats& stats);

// "VERB 70144 bytes in 3 blocks in 6.1 s (11.49 kB/s)": the line that the summaries of the write
// ("wrote") and the read-back ("verified") share.
std::string transfer_line(const char* verb, std::uint64_t bytes, std::uint64_t blocks,
                          std::chrono::steady_clock::duration elapsed);

}  // namespace load
