// SPDX-License-Identifier: MIT
// Commands for the target monitor, the resident program at the far end of the serial link.
//
// Each command is a one-byte letter (monitor/protocol.hpp, which this header brings) followed by
// link words (four bytes, least significant first) and, for a block chunk, its data bytes; only
// the reads and the chunk have a reply. Everything goes through the link's byte transfers, so
// this layer never touches termios or descriptors, and every byte read shows as the link's trace
// line. No command has a time limit: a reply that never comes blocks the caller. Read and write
// failures end the process through the link (perror_exit); use with no open port fails the
// "portfd >= 0" check.
#pragma once

#include <cstdint>

#include "monitor/protocol.hpp"

// ---- The commands -------------------------------------------------------------------------

// Reads the byte at address: sends 'g' and the address, waits for one byte. Returns 0..255.
int target_read_byte(std::uint32_t address);

// Writes the low 8 bits of value at address: 's', the address, the byte. Returns once the frame
// is written; the monitor sends no reply.
void target_write_byte(std::uint32_t address, std::uint32_t value);

// Reads the word at address: sends 'r' and the address, waits for four bytes, least significant
// first.
std::uint32_t target_read_word(std::uint32_t address);

// Writes value at address: 'w', the address, the word. Returns once the frame is written.
void target_write_word(std::uint32_t address, std::uint32_t value);

// Makes the target call address: 'c' and the address. Returns once the frame is written; what
// the call does on the target, and whether control comes back to the monitor, is the target's.
void target_call(std::uint32_t address);

// Writes length bytes from data to the target from address on, in chunks of at most 4096 bytes:
// 'W', address, count, the data with one block write, then waits for the chunk's checksum. After
// each acknowledged chunk prints the progress line "0x%08x\r" (progress plus the bytes acknowledged
// so far, modulo 2^32) and flushes output. A wrong checksum prints "\nSerial checksum error\n"
// and ends the process with status 1; nothing more is sent. A length of 0 sends nothing.
// Requires an open port.
void target_write_block(std::uint32_t address, const void* data, std::uint32_t length,
                        std::uint32_t progress);

// ---- Watching a block write (for programs that show progress their own way) ---------------

// What target_write_block reports beyond its contract. The defaults are the contract: the
// progress line and nothing else. The calls it names run in the middle of the block write.
struct BlockWatch {
    // Whether target_write_block prints its progress line "0x%08x\r".
    bool progress_line = true;
    // After a chunk's bytes are sent, before its acknowledgement is awaited.
    void (*chunk_sent)(std::uint32_t address, std::uint32_t count) = nullptr;
    // After a chunk is acknowledged, with the progress value after it (as the line shows it).
    void (*chunk_acknowledged)(std::uint32_t address, std::uint32_t count,
                               std::uint32_t progress) = nullptr;
    // On a wrong acknowledgement, before the message and the exit: the chunk's address, the sum
    // it should have had and the byte that came.
    void (*checksum_mismatch)(std::uint32_t address, std::uint8_t expected,
                              std::uint8_t received) = nullptr;
};

// Sets what target_write_block reports from now on; BlockWatch{} puts the contract back.
void set_block_watch(const BlockWatch& watch);
