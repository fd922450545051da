// SPDX-License-Identifier: MIT
// Small ELF executables built from the <elf.h> structures, written here from the format's rules
// rather than with the reader under test, so that a reader and its writer cannot share a mistake.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace test {

struct ElfSegment {
    std::uint32_t physical_address = 0;
    std::vector<std::uint8_t> bytes = {};
    std::uint32_t type = PT_LOAD;
    std::uint32_t extra_memory = 0;  // zero-filled by a loader beyond the file bytes
    // Overrides of what the file would say for a well-formed segment.
    std::optional<std::uint32_t> offset = std::nullopt;
    std::optional<std::uint32_t> file_size = std::nullopt;
};

struct ElfShape {
    unsigned char elf_class = ELFCLASS32;
    unsigned char byte_order = ELFDATA2LSB;
    std::optional<std::uint32_t> program_header_offset = std::nullopt;
    std::uint32_t table_padding = 0;  // bytes between the ELF header and the program headers
    std::uint32_t entry = 0;
};

// An executable: the ELF header, the program header table right after it (or after
// shape.table_padding bytes), then each segment's bytes in order. Virtual addresses differ from
// physical ones, so that a reader taking the wrong one is caught; the entry address is
// shape.entry as it stands.
inline std::vector<std::uint8_t> elf_file(const std::vector<ElfSegment>& segments,
                                          const ElfShape& shape = {}) {
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = shape.elf_class;
    header.e_ident[EI_DATA] = shape.byte_order;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_entry = shape.entry;
    header.e_phoff = shape.program_header_offset.value_or(
        segments.empty() ? 0 : sizeof(Elf32_Ehdr) + shape.table_padding);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = static_cast<Elf32_Half>(segments.size());

    const std::size_t table = sizeof header + shape.table_padding;
    std::vector<std::uint8_t> file(table + segments.size() * sizeof(Elf32_Phdr));
    std::memcpy(file.data(), &header, sizeof header);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& segment = segments[i];
        Elf32_Phdr entry{};
        entry.p_type = segment.type;
        entry.p_offset = segment.offset.value_or(static_cast<std::uint32_t>(file.size()));
        entry.p_vaddr = segment.physical_address + 0x40000000U;
        entry.p_paddr = segment.physical_address;
        entry.p_filesz =
            segment.file_size.value_or(static_cast<std::uint32_t>(segment.bytes.size()));
        entry.p_memsz = entry.p_filesz + segment.extra_memory;
        entry.p_flags = PF_R | PF_X;
        std::memcpy(file.data() + table + i * sizeof entry, &entry, sizeof entry);
        file.insert(file.end(), segment.bytes.begin(), segment.bytes.end());
    }
    return file;
}

}  // namespace test
