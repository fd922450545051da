// SPDX-License-Identifier: MIT
// The line model: one direction of an 8N1 line as bookkeeping of a continuous busy run.
#include "virtual_target/line_model.hpp"

#include <algorithm>
#include <stdexcept>

namespace virtual_target {

namespace {

// Start bit, eight data bits, stop bit.
constexpr std::uint64_t k_bits_per_byte = 10;
constexpr std::uint64_t k_ns_per_second = 1'000'000'000;
// The line time that batch() aims at.
constexpr std::uint64_t k_batch_ns = 2'000'000;

}  // namespace

LineModel::LineModel(std::uint32_t baud) : baud_(baud) {
    if (baud == 0) {
        throw std::invalid_argument("LineModel: a line needs a baud rate above 0");
    }
}

LineModel::Clock::duration LineModel::duration(std::uint64_t count) const {
    // Whole seconds and the rest apart, so that no product overflows 64 bits: the rest is below
    // baud (< 2^32), times 10^9 stays below 2^62.
    const std::uint64_t bits = count * k_bits_per_byte;
    const std::uint64_t whole = bits / baud_;
    const std::uint64_t rest = bits % baud_;
    const std::uint64_t ns = whole * k_ns_per_second + (rest * k_ns_per_second + baud_ - 1) / baud_;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::size_t LineModel::batch() const {
    const std::uint64_t bytes =
        std::uint64_t{baud_} * k_batch_ns / k_ns_per_second / k_bits_per_byte;
    return static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1));
}

LineModel::Clock::time_point LineModel::free_at() const {
    return run_start_ + duration(run_bytes_);
}

LineModel::Clock::time_point LineModel::arrival(Clock::time_point now, std::uint64_t count,
                                                bool waiting) {
    if (count == 0) {
        return free_at();
    }
    // Bytes that were waiting follow a run that exists; anything else on a line idle at now
    // starts a new run there, so that the idle time is not carried into it.
    if ((!waiting || run_bytes_ == 0) && free_at() < now) {
        run_start_ = now;
        run_bytes_ = 0;
    }
    run_bytes_ += count;
    return free_at();
}

}  // namespace virtual_target
