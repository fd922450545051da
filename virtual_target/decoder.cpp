// SPDX-License-Identifier: MIT
// The command decoder: frame parsing, the memory, chunks and the protocol's fault injections.
#include "virtual_target/decoder.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "monitor/protocol.hpp"
#include "virtual_target/virtual_target.hpp"

namespace virtual_target {

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, pattern);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above; a false alarm
    std::vsnprintf(line, sizeof line, pattern, arguments);
    va_end(arguments);
    return line;
}

// What a write's log line ends with when some of its bytes fell in a read-only range.
std::string not_stored(std::size_t dropped) {
    return dropped == 0 ? "" : format(" (read-only: %zu bytes not stored)", dropped);
}

std::uint32_t word_at(const std::uint8_t* bytes) {
    return link_word_value({bytes[0], bytes[1], bytes[2], bytes[3]});
}

// How many bytes follow each command letter before the command can be served (for a chunk: the
// header; its data comes after). 0: the byte starts no command.
std::size_t frame_length(std::uint8_t command) {
    using namespace monitor_protocol;
    switch (command) {
        case k_read_byte:
        case k_read_word:
        case k_call:
            return 4;
        case k_write_byte:
            return 5;
        case k_write_word:
        case k_write_chunk:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

// ---- Memory -----------------------------------------------------------------------------------

void Memory::read(std::uint32_t address, std::uint8_t* out, std::size_t length) const {
    while (length != 0) {
        const std::uint32_t offset = address % k_page;
        const std::size_t piece = std::min<std::size_t>(length, k_page - offset);
        const auto page = pages_.find(address / k_page);
        if (page == pages_.end()) {
            std::memset(out, 0, piece);
        } else {
            std::memcpy(out, page->second->data() + offset, piece);
        }
        // Unsigned arithmetic: the address wraps modulo 2^32, as on the target.
        address += static_cast<std::uint32_t>(piece);
        out += piece;
        length -= piece;
    }
}

void Memory::write(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    while (length != 0) {
        const std::uint32_t offset = address % k_page;
        const std::size_t piece = std::min<std::size_t>(length, k_page - offset);
        auto& page = pages_[address / k_page];
        if (!page) {
            page = std::make_unique<Page>();  // value-initialised: all zero
        }
        std::memcpy(page->data() + offset, data, piece);
        address += static_cast<std::uint32_t>(piece);
        data += piece;
        length -= piece;
    }
}

// ---- Decoder ----------------------------------------------------------------------------------

Decoder::Decoder(DecoderOptions options) : options_(std::move(options)) {}

void Decoder::start(Output& out) {
    if (options_.stall_after == std::uint64_t{0}) {
        stall(out);
    }
}

void Decoder::feed(const std::uint8_t* data, std::size_t length, Output& out) {
    std::size_t next = 0;
    while (next < length && !stalled_) {
        switch (stage_) {
            case Stage::idle:
                start_command(data[next++], out);
                break;
            case Stage::frame: {
                const std::size_t take = std::min(length - next, frame_need_ - frame_have_);
                std::memcpy(frame_.data() + frame_have_, data + next, take);
                frame_have_ += take;
                next += take;
                if (frame_have_ == frame_need_) {
                    serve_frame(out);
                }
                break;
            }
            case Stage::chunk_data: {
                // All that is here at once: the data is copied and summed in bulk, never byte by
                // byte.
                const std::size_t take =
                    std::min<std::size_t>(length - next, chunk_count_ - chunk_have_);
                std::memcpy(chunk_.data() + chunk_have_, data + next, take);
                chunk_have_ += static_cast<std::uint32_t>(take);
                next += take;
                if (chunk_have_ == chunk_count_) {
                    finish_chunk(out);
                }
                break;
            }
        }
    }
}

void Decoder::start_command(std::uint8_t byte, Output& out) {
    const std::size_t length = frame_length(byte);
    if (length != 0) {
        command_ = byte;
        frame_have_ = 0;
        frame_need_ = length;
        stage_ = Stage::frame;
    } else if (byte == k_host_present) {
        out.log.emplace_back("host present");
        out.reply.insert(out.reply.end(), k_greeting.begin(), k_greeting.end());
    } else {
        out.log.push_back(format("echo 0x%02x", byte));
        out.reply.push_back(byte);
    }
}

void Decoder::serve_frame(Output& out) {
    using namespace monitor_protocol;
    const std::uint32_t address = word_at(frame_.data());
    stage_ = Stage::idle;
    switch (command_) {
        case k_read_byte: {
            std::uint8_t value = 0;
            memory_.read(address, &value, 1);
            out.log.push_back(format("read-byte 0x%08x -> 0x%02x", address, value));
            out.answer_starts.push_back(out.reply.size());
            out.reply.push_back(value);
            break;
        }
        case k_write_byte: {
            const std::size_t dropped = store(address, &frame_[4], 1);
            out.log.push_back(format("write-byte 0x%08x = 0x%02x", address, frame_[4]) +
                              not_stored(dropped));
            break;
        }
        case k_read_word: {
            std::array<std::uint8_t, 4> value{};
            memory_.read(address, value.data(), value.size());
            out.log.push_back(
                format("read-word 0x%08x -> 0x%08x", address, link_word_value(value)));
            out.answer_starts.push_back(out.reply.size());
            out.reply.insert(out.reply.end(), value.begin(), value.end());
            break;
        }
        case k_write_word: {
            const std::size_t dropped = store(address, &frame_[4], 4);
            out.log.push_back(format("write-word 0x%08x = 0x%08x", address, word_at(&frame_[4])) +
                              not_stored(dropped));
            break;
        }
        case k_call:
            // Nothing runs at the address: the called code returns to the monitor at once.
            out.log.push_back(format("call 0x%08x (returned)", address));
            out.answer_starts.push_back(out.reply.size());
            out.reply.push_back(k_target_ready);
            break;
        case k_write_chunk: {
            const std::uint32_t count = word_at(&frame_[4]);
            if (count == 0 || count > k_chunk_limit) {
                // No answer: a host that sent this is out of step, and the monitor just looks
                // for the next command in what follows.
                out.log.push_back(
                    format("protocol error: chunk count %u at 0x%08x", count, address));
                return;
            }
            chunk_address_ = address;
            chunk_count_ = count;
            chunk_have_ = 0;
            stage_ = Stage::chunk_data;
            return;  // served once its data is in
        }
        default:
            return;
    }
    served(out);
}

void Decoder::finish_chunk(Output& out) {
    const std::size_t dropped = store(chunk_address_, chunk_.data(), chunk_count_);
    stage_ = Stage::idle;
    ++chunks_;
    // The sum of what came, stored or not: the monitor sums the bytes as it receives them.
    const std::uint8_t sum = monitor_protocol::chunk_checksum(chunk_.data(), chunk_count_);
    out.answer_starts.push_back(out.reply.size());
    if (chunks_ == options_.corrupt_ack) {
        const auto wrong = static_cast<std::uint8_t>(sum + 1);
        out.log.push_back(
            format("write-chunk 0x%08x count %u sum 0x%02x (answered 0x%02x: corrupted)",
                   chunk_address_, chunk_count_, sum, wrong) +
            not_stored(dropped));
        out.reply.push_back(wrong);
    } else {
        out.log.push_back(
            format("write-chunk 0x%08x count %u sum 0x%02x", chunk_address_, chunk_count_, sum) +
            not_stored(dropped));
        out.reply.push_back(sum);
    }
    served(out);
}

std::size_t Decoder::store(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    if (options_.read_only.empty()) {
        memory_.write(address, data, length);
        return 0;
    }
    const auto read_only = [this](std::uint32_t at) {
        return std::any_of(options_.read_only.begin(), options_.read_only.end(),
                           [at](const ReadOnlyRange& range) { return range.contains(at); });
    };
    std::size_t dropped = 0;
    std::size_t run = 0;  // where the bytes not yet stored start
    for (std::size_t i = 0; i < length; ++i) {
        // Truncated to 32 bits: the address wraps as the target's does.
        if (read_only(static_cast<std::uint32_t>(address + i))) {
            memory_.write(static_cast<std::uint32_t>(address + run), data + run, i - run);
            run = i + 1;
            ++dropped;
        }
    }
    memory_.write(static_cast<std::uint32_t>(address + run), data + run, length - run);
    return dropped;
}

void Decoder::served(Output& out) {
    ++commands_;
    if (commands_ == options_.stall_after) {
        stall(out);
    }
}

void Decoder::stall(Output& out) {
    stalled_ = true;
    out.log.push_back(
        format("stalled after %llu commands", static_cast<unsigned long long>(commands_)));
}

}  // namespace virtual_target
