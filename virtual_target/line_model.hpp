// SPDX-License-Identifier: MIT
// The line model: one direction of an 8N1 serial line at a fixed baud rate, as bookkeeping of
// when bytes put on it are through. Each byte takes ten bit times (start, eight data, stop).
//
// A pure unit: it reads no clock and sleeps nowhere. The caller passes the time in and pauses
// until the times it gets back, so that tests drive it with made-up time points.
//
// Invariants: bytes leave in order, back to back while they are queued; a line never delivers a
// byte sooner than the line could have carried it; time the line spent idle is never saved up
// for a later burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace virtual_target {

class LineModel {
  public:
    using Clock = std::chrono::steady_clock;

    // A line at baud bits per second; baud must not be 0 (an unpaced line has no model).
    explicit LineModel(std::uint32_t baud);

    std::uint32_t baud() const { return baud_; }

    // How long count bytes take on the line: count x 10 / baud seconds, rounded up to the next
    // nanosecond.
    Clock::duration duration(std::uint64_t count) const;

    // How many bytes to move between two pauses: about 2 ms of line time, at least one. Short
    // enough that the flow looks even, long enough that the pauses stay few.
    std::size_t batch() const;

    // When the bytes put on the line so far are all through; from then on the line is idle. The
    // epoch (long past) before any byte.
    Clock::time_point free_at() const;

    // Puts count bytes on the line at now and returns when the last of them is through.
    //   - A line still busy at now queues them right behind the bytes it carries.
    //   - waiting: they were already queued when the line freed up at free_at(), so they follow
    //     the earlier bytes back to back even though the caller only comes round at now (a late
    //     wake-up costs the line nothing, as on a real UART). The caller's word: pass it only
    //     when the bytes were there at free_at(), or idle time is credited to them. On a line
    //     that has carried nothing yet it changes nothing.
    //   - Otherwise a line idle at now starts again from now: they were not there to be sent.
    // count 0 changes nothing and returns free_at().
    Clock::time_point arrival(Clock::time_point now, std::uint64_t count, bool waiting);

  private:
    std::uint32_t baud_;
    // The line has been busy without a break since run_start_, carrying run_bytes_ bytes; kept
    // as a count rather than a sum of durations so that no rounding accumulates in a long run.
    Clock::time_point run_start_{};
    std::uint64_t run_bytes_ = 0;
};

}  // namespace virtual_target
