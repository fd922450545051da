// SPDX-License-Identifier: MIT
// 32-bit little-endian ELF through libelf: the file bytes of each PT_LOAD segment at its physical
// address, and the entry address. Where a segment lies in the file is checked here with 64-bit
// arithmetic before any byte is copied, rather than left to the library.
#include <elf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "image/internal.hpp"

namespace image {

namespace {

using internal::fail;
using internal::hex;

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};

std::string library_error() {
    const char* text = elf_errmsg(-1);
    return text != nullptr ? text : "unknown libelf error";
}

// The library refuses to work until told the ELF version its caller knows; once per process.
bool library_ready() {
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    return ready;
}

}  // namespace

Contents read_elf32(std::span<const std::uint8_t> content, std::string_view name) {
    // The identification is checked by hand first: it is what the messages name, and the library
    // then only ever sees files of the host's byte order, which it reads in place.
    if (content.size() < EI_NIDENT || content[EI_MAG0] != ELFMAG0 || content[EI_MAG1] != ELFMAG1 ||
        content[EI_MAG2] != ELFMAG2 || content[EI_MAG3] != ELFMAG3) {
        fail(name, "not an ELF file");
    }
    if (content[EI_CLASS] != ELFCLASS32) {
        fail(name, (content[EI_CLASS] == ELFCLASS64
                        ? std::string("a 64-bit ELF file")
                        : "ELF class " + std::to_string(content[EI_CLASS]) + " is unknown") +
                       ": only 32-bit ELF files are loaded");
    }
    if (content[EI_DATA] != ELFDATA2LSB) {
        fail(name, (content[EI_DATA] == ELFDATA2MSB
                        ? std::string("a big-endian ELF file")
                        : "ELF byte order " + std::to_string(content[EI_DATA]) + " is unknown") +
                       ": only little-endian ELF files are loaded");
    }
    if (!library_ready()) {
        fail(name, "libelf: " + library_error());
    }
    // elf_memory takes a mutable pointer, but reading a file of the host's byte order
    // (checked above) never writes to it.
    const std::unique_ptr<Elf, ElfEnd> elf(elf_memory(
        const_cast<char*>(reinterpret_cast<const char*>(content.data())), content.size()));
    if (!elf) {
        fail(name, "bad ELF file: " + library_error());
    }
    // The library hands out pointers into the file as it lies in memory, which need not be
    // aligned for the structures (it is not, for a table at an odd offset): every structure is
    // copied out before it is read.
    const Elf32_Ehdr* library_header = elf32_getehdr(elf.get());
    if (library_header == nullptr) {
        fail(name, "bad ELF header: " + library_error());
    }
    Elf32_Ehdr header{};
    // fail() does not return; cppcheck misses it through the using-declaration.
    // cppcheck-suppress nullPointerRedundantCheck
    std::memcpy(&header, library_header, sizeof header);
    // Refuses a program header table of count entries that does not fit in the file.
    const auto check_table = [&](std::uint64_t count) {
        if (std::uint64_t{header.e_phoff} + count * sizeof(Elf32_Phdr) > content.size()) {
            fail(name, "the program header table at offset " + hex(header.e_phoff, 1) +
                           " runs past the end of the " + std::to_string(content.size()) +
                           "-byte file");
        }
    };
    // Checked before the library looks, for a message with the numbers; with PN_XNUM the count
    // lies in section 0, which only the library reads.
    if (header.e_phnum != PN_XNUM) {
        check_table(header.e_phnum);
    }
    std::size_t segments = 0;
    if (elf_getphdrnum(elf.get(), &segments) != 0) {
        fail(name, "bad program header count: " + library_error());
    }
    if (segments == 0) {
        return internal::contents_with_start({}, header.e_entry);
    }
    if (header.e_phentsize != sizeof(Elf32_Phdr)) {
        fail(name, "program header entries of " + std::to_string(header.e_phentsize) +
                       " bytes, not " + std::to_string(sizeof(Elf32_Phdr)));
    }
    check_table(segments);
    const Elf32_Phdr* const table = elf32_getphdr(elf.get());
    if (table == nullptr) {
        fail(name, "bad program header table: " + library_error());
    }
    internal::RunCollector runs;
    for (std::size_t i = 0; i < segments; ++i) {
        Elf32_Phdr segment{};
        std::memcpy(&segment, reinterpret_cast<const char*>(table) + i * sizeof segment,
                    sizeof segment);
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
            continue;
        }
        const std::uint64_t offset = segment.p_offset;
        const std::uint64_t size = segment.p_filesz;
        if (offset + size > content.size()) {
            fail(name, "segment " + std::to_string(i) + " lies outside the file: bytes " +
                           hex(offset, 1) + " to " + hex(offset + size, 1) + " of a " +
                           std::to_string(content.size()) + "-byte file");
        }
        if (!internal::fits(segment.p_paddr, size)) {
            fail(name, "segment " + std::to_string(i) + " runs past 0xffffffff: " +
                           internal::quantity(size, "byte") + " at " + hex(segment.p_paddr, 8));
        }
        const auto bytes =
            content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        runs.add(Run{segment.p_paddr, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    return internal::contents_with_start(runs.finish(name), header.e_entry);
}

}  // namespace image
