// SPDX-License-Identifier: MIT
// 51-load under load: a quarter of a gigabyte in several raw images, at addresses spread over the
// whole 32-bit space (one ending at 0xFFFFFFFF, one across 2 GiB), into the virtual-target
// program; what the program dumps on its way out must be what was loaded, compared by digest.
// Then the same at smaller sizes on lines paced at two real serial speeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "tests/load/image_files.hpp"
#include "tests/load/load_run.hpp"
#include "tests/load_soak/soak.hpp"
#include "tests/support/child.hpp"

namespace {

using test::Scratch;

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;
constexpr std::uint64_t k_kib = 1024;
// Only stops a hang (below ctest's limit, so that the test reports it): the largest load takes
// seconds.
constexpr int k_load_time_limit_ms = 600000;

struct LoadCase {
    const char* name;
    std::uint64_t bytes;      // of all the images together
    std::uint32_t line_rate;  // 0: as fast as the pseudo-terminal goes
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

struct Image {
    std::uint32_t address = 0;
    std::uint64_t size = 0;
    std::string path;
    std::string dump;
    std::string digest;
};

// Four images that share out total bytes unevenly (no two of the same length, none a whole number
// of chunks), given to 51-load out of address order: one ends at the very top of memory, one
// crosses 2 GiB.
std::vector<Image> layout(std::uint64_t total) {
    const std::uint64_t a = total / 4 + 1;
    const std::uint64_t b = total / 4 - 1;
    const std::uint64_t c = total / 8 + 4095;
    const std::uint64_t d = total - a - b - c;
    return {
        {static_cast<std::uint32_t>((std::uint64_t{1} << 32) - d), d, "", "", ""},
        {0x00000100, a, "", "", ""},
        {static_cast<std::uint32_t>(0x80000000 - c / 2), c, "", "", ""},
        {0x10000003, b, "", "", ""},
    };
}

// Writes size bytes of seeded data to path in pieces; returns their digest.
std::string write_data(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    soak::Bytes bytes(seed);
    soak::Digest digest;
    std::ofstream file(path, std::ios::binary);
    std::vector<std::uint8_t> piece(k_mib);
    for (std::uint64_t left = size; left != 0;) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_mib));
        bytes.fill(piece.data(), length);
        digest.add(piece.data(), length);
        file.write(reinterpret_cast<const char*>(piece.data()),
                   static_cast<std::streamsize>(length));
        left -= length;
    }
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return digest.hex();
}

// A dump compared with the data it should hold: its digest and the bytes that differ from the
// data's (a byte missing from a short dump counts as different).
struct Comparison {
    std::string digest;
    std::uint64_t different = 0;
};

Comparison compare_files(const std::string& data_path, const std::string& dump_path) {
    std::ifstream data(data_path, std::ios::binary);
    std::ifstream dump(dump_path, std::ios::binary);
    std::vector<char> want(k_mib);
    std::vector<char> got(k_mib);
    soak::Digest digest;
    Comparison result;
    for (;;) {
        data.read(want.data(), static_cast<std::streamsize>(want.size()));
        dump.read(got.data(), static_cast<std::streamsize>(got.size()));
        const auto wanted = static_cast<std::size_t>(data.gcount());
        const auto came = static_cast<std::size_t>(dump.gcount());
        digest.add(reinterpret_cast<const std::uint8_t*>(got.data()), came);
        for (std::size_t i = 0; i < wanted; ++i) {
            if (i >= came || want[i] != got[i]) {
                ++result.different;
            }
        }
        if (wanted == 0 && came == 0) {
            break;
        }
    }
    result.digest = digest.hex();
    return result;
}

std::uint64_t chunks_of(std::uint64_t size) {
    std::uint64_t chunks = 0;
    for (std::uint64_t left = size; left != 0; ++chunks) {
        left -= monitor_protocol::next_chunk_length(static_cast<std::uint32_t>(left));
    }
    return chunks;
}

class LoadSoak : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSoak, EveryImageLandsWholeInTheTargetsMemory) {
    const LoadCase& c = GetParam();
    const std::uint64_t total = c.line_rate == 0 ? c.bytes / soak::k_scale_down : c.bytes;
    Scratch scratch;
    std::vector<Image> images = layout(total);
    const std::string log = scratch / "target.log";
    std::vector<std::string> target_arguments{"--log", log, "--line-rate",
                                              std::to_string(c.line_rate)};
    std::vector<std::string> load_arguments{
        "-s", std::to_string(c.line_rate == 0 ? 115200 : c.line_rate)};
    std::uint64_t chunks = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        Image& one = images[i];
        one.path = scratch / ("image" + std::to_string(i) + ".bin");
        one.dump = scratch / ("dump" + std::to_string(i) + ".bin");
        one.digest = write_data(one.path, one.size, 1000 + i);
        target_arguments.insert(target_arguments.end(),
                                {"--dump", one.dump + "@" + std::to_string(one.address) + ":" +
                                               std::to_string(one.size)});
        load_arguments.push_back(one.path + "@" + std::to_string(one.address));
        chunks += chunks_of(one.size);
    }

    soak::TargetProgram target(target_arguments);
    load_arguments.insert(load_arguments.begin(), {"-d", target.port()});
    const double cpu_before = soak::waited_children_cpu_seconds();
    const test::ChildResult result =
        load_test::run_load(load_arguments, nullptr, k_load_time_limit_ms);
    const double load_cpu = soak::waited_children_cpu_seconds() - cpu_before;
    const test::ChildResult ended = target.stop();
    ASSERT_EQ(ended.exit_code(), 0) << ended.describe();

    EXPECT_EQ(result.exit_code(), 0) << result.describe().substr(0, 2000);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> out = load_test::tokens(result.out);
    ASSERT_FALSE(out.empty());
    const std::string& summary = out.back();
    EXPECT_TRUE(summary.starts_with("wrote " + std::to_string(total) + " bytes in 4 blocks in "))
        << summary;
    char last_progress[16];
    std::snprintf(last_progress, sizeof last_progress, "0x%08x",
                  static_cast<unsigned>(total & 0xFFFFFFFF));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], last_progress);

    std::uint64_t lost = 0;
    for (const Image& one : images) {
        const Comparison dumped = compare_files(one.path, one.dump);
        EXPECT_EQ(dumped.digest, one.digest)
            << dumped.different << " of the " << one.size << " bytes at 0x" << std::hex
            << one.address << " differ";
        lost += dumped.different;
    }

    // The target served one chunk frame per chunk, and nothing else went wrong on the line.
    std::ifstream log_file(log);
    std::uint64_t served = 0;
    std::vector<std::string> trouble;
    for (std::string line; std::getline(log_file, line);) {
        if (line.starts_with("write-chunk ")) {
            ++served;
        }
        if (line.starts_with("protocol") || line.starts_with("error") ||
            line.find("corrupted") != std::string::npos) {
            trouble.push_back(line);
        }
    }
    EXPECT_EQ(served, chunks);
    EXPECT_TRUE(trouble.empty()) << trouble.front();

    // The rate, as the summary gives it: "(11.49 kB/s)".
    const std::size_t rate_at = summary.rfind('(');
    const std::string rate = rate_at == std::string::npos
                                 ? ""
                                 : summary.substr(rate_at + 1, summary.size() - rate_at - 2);
    std::printf(
        "RELIABILITY: test=load_%s bytes=%llu lost=%llu images=%zu chunks=%llu chunks_served=%llu "
        "line_rate=%u exit=%d load_cpu_seconds=%.2f rate=\"%s\"\n",
        c.name, static_cast<unsigned long long>(total), static_cast<unsigned long long>(lost),
        images.size(), static_cast<unsigned long long>(chunks),
        static_cast<unsigned long long>(served), c.line_rate, result.exit_code(), load_cpu,
        rate.c_str());
}

INSTANTIATE_TEST_SUITE_P(Load, LoadSoak,
                         ::testing::Values(LoadCase{"256MiB_at_pty_speed", 256 * k_mib, 0},
                                           LoadCase{"64KiB_at_115200", 64 * k_kib, 115200},
                                           LoadCase{"512KiB_at_921600", 512 * k_kib, 921600}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
