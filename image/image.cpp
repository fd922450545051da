// SPDX-License-Identifier: MIT
// What all formats share: messages, sorting and merging runs, format detection, raw binaries,
// the overlap check across the files of a load, and reading a file whole.
#include "image/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/internal.hpp"

namespace image {

namespace internal {

// Pads to at least digits hex digits but never truncates a longer value: hex(0x8000, 8) is
// "0x00008000" and hex(0x123, 2) is "0x123". The 24-byte buffer holds "0x", up to 16 digits of a
// 64-bit value and the terminator.
std::string hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string describe_char(char c) {
    const auto code = static_cast<unsigned char>(c);
    // Only printable ASCII from space to '~' is quoted; a tab comes back as "0x09" and a byte
    // above 0x7E as its two-digit code.
    if (code >= 0x20 && code < 0x7F) {
        return std::string{'\''} + c + '\'';
    }
    return hex(code, 2);
}

std::string quantity(std::uint64_t count, std::string_view noun) {
    // Only a count of exactly 1 stays singular, so 0 gives "0 bytes".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

void fail_at(std::string_view name, std::size_t line, const std::string& what) {
    throw Error(std::string(name) + ":" + std::to_string(line) + ": " + what);
}

void fail(std::string_view name, const std::string& what) {
    throw Error(std::string(name) + ": " + what);
}

std::string overlap_message(std::string_view first_name, std::uint32_t address,
                            std::string_view other_name) {
    // RunCollector::finish passes the same name twice, which selects "other data of" for a file
    // that overlaps itself.
    return std::string(first_name) + ": data at " + hex(address, 8) + " overlaps " +
           (first_name == other_name ? "other data of " : "data of ") + std::string(other_name);
}

Contents contents_with_start(std::vector<Run> runs, std::optional<std::uint32_t> given) {
    const bool data_at_0 = !runs.empty() && runs.front().address == 0;
    // The runs are sorted, so only the front run can hold address 0. Runs starting at 0x100 with a
    // given 0 yield no start; a run at 0 keeps start 0. An empty optional never compares equal to
    // 0U, so no start stays no start.
    if (given == 0U && !data_at_0) {
        given.reset();
    }
    return Contents{std::move(runs), given};
}

void RunCollector::add(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // A piece continues the last run only when it starts exactly at that run's end: 16 bytes at
    // 0x100, then 16 at 0x110, make one 32-byte run. Data out of order opens a new run, which
    // finish sorts and merges.
    if (runs_.empty() || runs_.back().end() != address) {
        runs_.push_back(Run{address, {}});
    }
    runs_.back().bytes.insert(runs_.back().bytes.end(), bytes.begin(), bytes.end());
}

void RunCollector::add(Run run) {
    // The moved run is never joined to the previous one here; finish does any merging.
    if (!run.bytes.empty()) {
        runs_.push_back(std::move(run));
    }
}

std::vector<Run> RunCollector::finish(std::string_view name) {
    // stable_sort keeps file order for equal addresses. Two stored runs at the same address always
    // overlap, because empty runs are never stored.
    std::stable_sort(runs_.begin(), runs_.end(),
                     [](const Run& a, const Run& b) { return a.address < b.address; });
    // Sorted by address, the first run that starts before the end of the merged data ahead of
    // it is where the lowest shared address lies: its own start.
    std::vector<Run> merged;
    for (Run& run : runs_) {
        // With merged data covering 0x100 to 0x120, a run at 0x110 is refused at 0x110.
        if (!merged.empty() && run.address < merged.back().end()) {
            throw Error(overlap_message(name, run.address, name));
        }
        // Runs that only touch are concatenated into the earlier run's bytes.
        if (!merged.empty() && run.address == merged.back().end()) {
            std::vector<std::uint8_t>& bytes = merged.back().bytes;
            bytes.insert(bytes.end(), run.bytes.begin(), run.bytes.end());
        } else {
            merged.push_back(std::move(run));
        }
    }
    // The runs were moved from, so clearing leaves the collector empty and usable again.
    runs_.clear();
    return merged;
}

}  // namespace internal

namespace {

constexpr std::string_view k_white_space = " \t\r\n\v\f";
constexpr std::string_view k_elf_magic =
    "\x7f"
    "ELF";

}  // namespace

Format detect_format(std::span<const std::uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // The ELF magic counts only at offset 0, while the text formats may be preceded by white
    // space.
    if (text.starts_with(k_elf_magic)) {
        return Format::elf32;
    }
    const std::size_t first = text.find_first_not_of(k_white_space);
    if (first == std::string_view::npos) {
        return Format::unknown;
    }
    if (text[first] == ':') {
        return Format::intel_hex;
    }
    // An 'S' as the last character, or one followed by a non-digit, falls through to unknown.
    if (text[first] == 'S' && first + 1 < text.size() && text[first + 1] >= '0' &&
        text[first + 1] <= '9') {
        return Format::srecord;
    }
    return Format::unknown;
}

Contents read_image(std::span<const std::uint8_t> content, std::string_view name) {
    switch (detect_format(content)) {
        case Format::intel_hex:
            return read_intel_hex(content, name);
        case Format::srecord:
            return read_srecords(content, name);
        case Format::elf32:
            return read_elf32(content, name);
        case Format::unknown:
            break;
    }
    // fail throws, so nothing follows the switch for an unknown format.
    internal::fail(name,
                   "not an Intel HEX, S-record or ELF file; to load a raw binary, give it as " +
                       std::string(name) + "@ADDRESS");
}

std::vector<Run> raw_image(std::vector<std::uint8_t> content, std::uint32_t address,
                           std::string_view name) {
    if (content.empty()) {
        return {};
    }
    // 16 bytes at 0xFFFFFFF8 would end at 0x100000008, past 2^32, and are refused.
    if (!internal::fits(address, content.size())) {
        internal::fail(name, internal::quantity(content.size(), "byte") + " at " +
                                 internal::hex(address, 8) + " run past 0xffffffff");
    }
    std::vector<Run> runs;
    runs.push_back(Run{address, std::move(content)});
    return runs;
}

void check_overlaps(const std::vector<Image>& images) {
    struct Extent {
        std::uint32_t address;
        // The end is 64-bit because a run may end exactly at 2^32.
        std::uint64_t end;
        std::size_t image;
    };
    std::vector<Extent> extents;
    for (std::size_t i = 0; i < images.size(); ++i) {
        for (const Run& run : images[i].runs) {
            if (!run.bytes.empty()) {
                extents.push_back(Extent{run.address, run.end(), i});
            }
        }
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        // Ties on address sort the lower image index first, so the messages name files in
        // command-line order.
        return a.address != b.address ? a.address < b.address : a.image < b.image;
    });
    // Sorted by address, the first extent that starts before the furthest end seen so far
    // overlaps the extent with that end, and its start is the lowest shared address of all.
    const Extent* furthest = nullptr;
    for (const Extent& extent : extents) {
        // A at 0x0 to 0x100 and B at 0x80 to 0x90 fail at 0x80 with A named first. furthest points
        // into extents, which does not change during the loop.
        if (furthest != nullptr && extent.address < furthest->end) {
            const std::size_t first = std::min(furthest->image, extent.image);
            const std::size_t other = std::max(furthest->image, extent.image);
            throw Error(
                internal::overlap_message(images[first].name, extent.address, images[other].name));
        }
        if (furthest == nullptr || extent.end > furthest->end) {
            furthest = &extent;
        }
    }
}

std::uint32_t load_start(const std::vector<Image>& images) {
    const Image* first = nullptr;
    for (const Image& one : images) {
        if (!one.start) {
            continue;
        }
        if (first == nullptr) {
            first = &one;
        } else if (*one.start != *first->start) {
            throw Error(first->name + ": start address " + internal::hex(*first->start, 8) +
                        " differs from " + one.name + "'s " + internal::hex(*one.start, 8));
        }
    }
    if (first == nullptr) {
        throw Error("no image carries a start address: give one with -c ADDRESS");
    }
    return *first->start;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    const auto failure = [&path](int error) { internal::fail(path, std::strerror(error)); };
    // O_CLOEXEC keeps the descriptor out of any program this process later runs. failure throws
    // through fail, so the descriptor is closed before each call made after open succeeds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure(errno);
    }
    std::vector<std::uint8_t> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // One byte more than the size, so that the read that finds the end needs no growth
        // (which would copy a large image).
        content.reserve(static_cast<std::size_t>(status.st_size) + 1);
    }
    // Reads until end of file rather than trusting the size, so that a pipe or a file that
    // grows meanwhile is read whole too.
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            // The buffer grows only when full. For a large regular file the reserved size+1 is
            // already above used+64 KiB, so the first resize takes the whole reservation and the
            // final zero-length read fits without regrowth. A small file or a pipe grows in 64 KiB
            // steps.
            content.resize(std::max(content.capacity(), used + 65536));
        }
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            failure(error);
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Trims the spare bytes that grown reads did not fill.
    content.resize(used);
    return content;
}

}  // namespace image
