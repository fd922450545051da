// SPDX-License-Identifier: MIT
// libFuzzer target: the virtual target's command decoder over arbitrary bytes in arbitrary
// splits. The first byte of an input picks the options (top two bits) and how the rest is cut
// into feeds (low four bits); the rest is what a host sends. Fed whole and fed in pieces, the
// decoder must answer and log exactly the same. A crash, a sanitizer report, a leak or a
// difference is a fault.
//
// Memory stays bounded: only the first 8 KiB after the first byte are fed, and no frame writes to
// more than two pages, so a run creates at most a few thousand pages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "virtual_target/decoder.hpp"

namespace {

namespace vt = virtual_target;

// Room for a whole chunk frame (9 + 4096 bytes) with commands around it.
constexpr std::size_t k_max_fed = 8192;

vt::DecoderOptions options_for(std::uint8_t mode) {
    switch (mode >> 6) {
        case 1:
            return {std::uint64_t{1}, std::nullopt};
        case 2:
            return {std::nullopt, std::uint64_t{3}};
        case 3:
            return {std::uint64_t{2}, std::uint64_t{0}};
        default:
            return {};
    }
}

// Pieces of 0 to 2^k bytes, k from the mode, in an order fixed by the mode (xorshift32).
class Splitter {
  public:
    explicit Splitter(std::uint8_t mode)
        : state_(0x100u | mode), most_(std::size_t{1} << ((mode & 0x0fu) % 13)) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % (most_ + 1);
    }

  private:
    std::uint32_t state_;
    std::size_t most_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t* line = data + 1;
    const std::size_t length = std::min(size - 1, k_max_fed);
    const vt::DecoderOptions options = options_for(mode);

    vt::Decoder whole(options);
    vt::Output whole_out;
    whole.start(whole_out);
    whole.feed(line, length, whole_out);

    vt::Decoder split(options);
    vt::Output split_out;
    split.start(split_out);
    Splitter splitter(mode);
    for (std::size_t at = 0; at < length;) {
        const std::size_t piece = std::min(length - at, splitter.next());
        split.feed(line + at, piece, split_out);
        at += piece;
    }

    if (split_out.reply != whole_out.reply || split_out.log != whole_out.log) {
        std::abort();  // the split changed what the target said
    }
    // A write-word frame (9 bytes) touches at most two pages, the densest any frame gets.
    if (whole.memory().pages() > length / 4 + 1) {
        std::abort();
    }
    return 0;
}
