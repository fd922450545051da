// SPDX-License-Identifier: MIT
// libFuzzer target: the Intel HEX reader over arbitrary bytes. A refusal (image::Error) is the
// expected end of a bad input; anything else (a crash, a sanitizer report, another exception, a
// leak) is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        image::read_intel_hex(std::span<const std::uint8_t>(data, size), "fuzz");
    } catch (const image::Error&) {
    }
    return 0;
}
