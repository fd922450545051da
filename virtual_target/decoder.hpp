// SPDX-License-Identifier: MIT
// The command decoder: the resident monitor's side of the protocol as a pure unit. Bytes in,
// replies and log lines out, with the target's memory in between; no descriptor, thread or
// clock, so that unit tests and a fuzzer drive it directly. The serving thread feeds it what it
// reads from the line and sends and logs what it answers.
//
// It does what virtual_target/virtual_target.hpp says the target does with the bytes it
// receives, and logs the lines listed there for them. Bytes may come in any split: a frame or a
// chunk cut across two feeds is served the same as in one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/protocol.hpp"
#include "virtual_target/virtual_target.hpp"

namespace virtual_target {

// The whole 32-bit address space, stored as the 4 KiB pages that were ever written; every other
// byte reads 0. Accesses wrap modulo 2^32.
class Memory {
  public:
    static constexpr std::uint32_t k_page = 4096;

    // Copies length bytes from address on into out.
    void read(std::uint32_t address, std::uint8_t* out, std::size_t length) const;
    // Copies length bytes from data to address on, one memcpy per page touched.
    void write(std::uint32_t address, const std::uint8_t* data, std::size_t length);
    // How many pages have been written to so far.
    std::size_t pages() const { return pages_.size(); }

  private:
    using Page = std::array<std::uint8_t, k_page>;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

// The fault injections and the memory's protection, which belong to the protocol (see Options in
// virtual_target.hpp).
struct DecoderOptions {
    // The Nth chunk (1-based) is answered with its sum plus 1, modulo 256.
    std::optional<std::uint64_t> corrupt_ack = {};
    // Once N commands are served, every byte after is dropped unanswered.
    std::optional<std::uint64_t> stall_after = {};
    // The host's writes store nothing here; they are answered and logged all the same, the log
    // line saying how many bytes were not stored. memory() itself writes anywhere.
    std::vector<ReadOnlyRange> read_only = {};
};

// What the decoder has to say: decoder calls append to it; the caller logs the lines, sends the
// reply and clears it all. Logging all the lines before sending keeps the target's rule that a
// line is logged before the reply it describes is sent.
struct Output {
    std::vector<std::uint8_t> reply;
    std::vector<std::string> log;
    // Where in reply each answer to a monitor command starts (the byte of 'g', the word of 'r',
    // the sum of 'W', the 0xAC of a call's return), in order; echoes and greetings have none. The
    // caller holds each answer back by the reply delay.
    std::vector<std::size_t> answer_starts;

    void clear() {
        reply.clear();
        log.clear();
        answer_starts.clear();
    }
};

class Decoder {
  public:
    explicit Decoder(DecoderOptions options = {});

    // Serving starts. With stall_after 0 the target is stalled from here on, and says so.
    void start(Output& out);

    // Acts on bytes received from the host, in order: serves every frame they complete,
    // greets 0x90, echoes what starts no command; keeps an unfinished frame or chunk for the
    // next feed. Does nothing once stalled.
    void feed(const std::uint8_t* data, std::size_t length, Output& out);
    // The line went down (a replug): an unfinished frame or chunk is forgotten, so the next host
    // starts on a fresh command and a cut chunk leaves no trace. Memory, counts and a stall stay.
    void line_dropped() { stage_ = Stage::idle; }

    bool stalled() const { return stalled_; }
    // The monitor commands served so far (not echoes, greetings or refused chunks).
    std::uint64_t commands() const { return commands_; }

    Memory& memory() { return memory_; }
    const Memory& memory() const { return memory_; }

  private:
    enum class Stage { idle, frame, chunk_data };

    void start_command(std::uint8_t byte, Output& out);
    void serve_frame(Output& out);
    void finish_chunk(Output& out);
    // Stores length bytes from address on, except those in a read-only range; returns how many
    // it left out.
    std::size_t store(std::uint32_t address, const std::uint8_t* data, std::size_t length);
    void served(Output& out);
    void stall(Output& out);

    DecoderOptions options_;
    Memory memory_;
    Stage stage_ = Stage::idle;
    std::uint8_t command_ = 0;
    std::array<std::uint8_t, 8> frame_{};
    std::size_t frame_have_ = 0;
    std::size_t frame_need_ = 0;
    std::uint32_t chunk_address_ = 0;
    std::uint32_t chunk_count_ = 0;
    std::uint32_t chunk_have_ = 0;
    // A chunk's data is gathered here and goes into memory whole once its last byte is in, so
    // that memory never shows half a chunk and a chunk cut short by a hang-up leaves no trace.
    std::array<std::uint8_t, monitor_protocol::k_chunk_limit> chunk_{};
    std::uint64_t commands_ = 0;
    std::uint64_t chunks_ = 0;
    bool stalled_ = false;
};

}  // namespace virtual_target
