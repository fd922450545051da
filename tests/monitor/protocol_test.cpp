// SPDX-License-Identifier: MIT
// The pure protocol pieces: what a chunk is acknowledged with and how a block is cut into chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"

namespace {

using monitor_protocol::chunk_checksum;
using monitor_protocol::next_chunk_length;

// One checksum case: a name that becomes the test's name, the bytes, and the expected sum.
struct ChecksumCase {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint8_t sum;
};

void PrintTo(const ChecksumCase& c, std::ostream* os) {
    *os << c.name;
}

// 256 bytes holding 0 through 255 once each; their sum is 32640, which is 0x7F80, so the expected
// checksum is 0x80.
std::vector<std::uint8_t> every_byte_value() {
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), std::uint8_t{0});
    return all;
}

class ChunkChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChunkChecksum, IsTheByteSumModulo256) {
    const ChecksumCase& c = GetParam();
    EXPECT_EQ(chunk_checksum(c.data.data(), c.data.size()), c.sum);
}

// Worked sums: 0xFF+0xFF+0x01 is 0x1FF, leaving 0xFF; 4096 bytes of 0xFF add to 4096*255, a
// multiple of 256, so 0x00.
INSTANTIATE_TEST_SUITE_P(
    Monitor, ChunkChecksum,
    ::testing::Values(ChecksumCase{"empty", {}, 0x00},
                      ChecksumCase{"sum_0x1ff", {0xFF, 0xFF, 0x01}, 0xFF},
                      ChecksumCase{"every_value_once", every_byte_value(), 0x80},
                      ChecksumCase{"full_chunk_of_0xff", std::vector<std::uint8_t>(4096, 0xFF),
                                   0x00}),
    [](const ::testing::TestParamInfo<ChecksumCase>& tp) { return tp.param.name; });

struct LengthCase {
    std::uint32_t remaining;
    std::uint32_t next;
};

// Printed as "4097 -> 4096", so a failure shows the case without a byte dump.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.remaining << " -> " << c.next;
}

class NextChunkLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(NextChunkLength, TakesWhatRemainsUpToTheLimit) {
    EXPECT_EQ(next_chunk_length(GetParam().remaining), GetParam().next);
}

// Up to 4096 the length is what remains; above it, up to the largest uint32, it stays 4096.
INSTANTIATE_TEST_SUITE_P(Monitor, NextChunkLength,
                         ::testing::Values(LengthCase{0, 0}, LengthCase{1, 1},
                                           LengthCase{4095, 4095}, LengthCase{4096, 4096},
                                           LengthCase{4097, 4096}, LengthCase{0xFFFFFFFF, 4096}),
                         [](const ::testing::TestParamInfo<LengthCase>& tp) {
                             // Each remaining value differs, so it alone makes a unique test name.
                             return "remaining_" + std::to_string(tp.param.remaining);
                         });

}  // namespace
