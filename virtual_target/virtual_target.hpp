// SPDX-License-Identifier: MIT
// The virtual target: a stand-in for the target board and its resident monitor, served on a
// pseudo-terminal, so that host code is developed and tested against it instead of hardware.
//
// This is a development tool, not part of the program: unlike the link and the monitor it uses
// the heap, a thread and the standard library freely.
//
// ---- What the target does ---------------------------------------------------------------------
//
// Memory: the whole 32-bit address space, zero wherever nothing was written. Every multi-byte
// access (word, chunk, load, dump) wraps modulo 2^32, so a word at 0xFFFFFFFE covers 0xFFFFFFFE,
// 0xFFFFFFFF, 0 and 1.
//
// The line, byte by byte, as received:
//   - A monitor command letter (monitor_protocol::k_read_byte ...) starts a frame; its bytes are
//     collected and the command is served once the frame is complete. Words are little-endian.
//     'g' replies with the byte, 'r' with the word, 'W' with chunk_checksum of its data; 's', 'w'
//     and 'c' reply nothing, but a call "returns" to the monitor at once, which then sends
//     k_target_ready (0xAC).
//   - With Options::reply_delay, each answer to a command goes out only that long after the
//     command is served (and after the answer before it); the host's bytes wait in the port.
//   - A write ('s', 'w', 'W') stores nothing inside the Options::read_only ranges, as in ROM or
//     write-protected flash, and is answered as usual: a chunk with the sum of all the data it
//     carried. Its bytes outside them are stored.
//   - A chunk count of 0 or above monitor_protocol::k_chunk_limit is a protocol error: nothing is
//     answered, the error is logged, and the bytes that follow are parsed as new commands: a
//     host that sent such a count is out of step, and where its frame ends is anyone's guess.
//   - k_host_present (0x90), the host's answer to 0xAC, is logged as "host present" and answered
//     with the greeting k_greeting ("ok\r\n").
//   - Any other byte is echoed back unchanged, so that keys typed in a terminal show. Typed
//     letters g s r w c W start commands, though, and swallow the bytes typed after them.
//   - When it starts serving, the target sends 0xAC (then the flood, if any).
//   - With Options::replug_after, the line goes down after every N bytes received on it and
//     comes back, after Options::replug_pause, as a new pseudo-terminal (a new port_path()),
//     announced with 0xAC as at the start; memory and options stay, an unfinished frame is
//     forgotten.
//   - While what it sends waits for room (a host that is not reading), the host's bytes are still
//     taken off the line, as a real line carries both ways at once, and served in order after.
//
// ---- The log ----------------------------------------------------------------------------------
//
// One line per event, addresses as 0x%08x, bytes as 0x%02x, words as 0x%08x, counts decimal:
//   waiting for a host         (with wait_for_host, until the line's settings change)
//   start (sent 0xac)          (logged with the next two just before the 0xAC goes out)
//   flood 1000 bytes seed 1
//   read-byte 0x00001000 -> 0x5a
//   write-byte 0x00001000 = 0x5a
//   read-word 0x00001000 -> 0x12345678
//   write-word 0x00001000 = 0x12345678
//   call 0x00008000 (returned)
//   write-chunk 0x00001000 count 4096 sum 0x3c
//   write-chunk 0x00001000 count 4096 sum 0x3c (answered 0x3d: corrupted)
//   write-word 0x00000ffe = 0x11223344 (read-only: 2 bytes not stored)
//   protocol error: chunk count 0 at 0x00001000
//   host present
//   echo 0x61
//   hangup after 11 bytes
//   replug after 11 bytes      (the line is down: the link is gone, the port closed)
//   replugged (sent 0xac)      (the new port is up, logged just before its 0xAC goes out)
//   stalled after 2 commands
//   error: <what failed>       (the line itself failed; serving ends)
// A write's line (byte, word or chunk) ends in " (read-only: N bytes not stored)" when N of its
// bytes fell in read-only ranges.
// A line is logged before the reply it describes is sent, so a host that has the reply can rely
// on the line being there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/protocol.hpp"

namespace virtual_target {

// The target's "monitor ready" byte (sent when it starts serving and when a call returns) and the
// host's answer to it: the protocol's own, named here too for the target's users.
using monitor_protocol::k_host_present;
using monitor_protocol::k_target_ready;
// What the target says to a host that announced itself.
inline constexpr std::string_view k_greeting = "ok\r\n";

// The flood generator: xorshift32 (shifts 13, 17, 5) from state = seed (a seed of 0, which
// xorshift can never leave, counts as 1); each byte is the low 8 bits of the state after one more
// step. Deterministic, so a host can tell every flood byte that should arrive.
class FloodGenerator {
  public:
    explicit FloodGenerator(std::uint32_t seed) : state_(seed == 0 ? 1 : seed) {}
    std::uint8_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_);
    }

  private:
    std::uint32_t state_;
};

// The first count flood bytes for seed.
inline std::vector<std::uint8_t> flood_bytes(std::uint32_t seed, std::size_t count) {
    FloodGenerator generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes) {
        byte = generator.next();
    }
    return bytes;
}

// A file to put into memory before serving starts.
struct Load {
    std::string path;
    std::uint32_t address = 0;
};

// A stretch of memory to write to a file when asked (the program: on its way out).
struct Dump {
    std::string path;
    std::uint32_t address = 0;
    std::uint64_t length = 0;  // at most 2^32
};

// A stretch of memory that the host's writes leave alone. Like every access it wraps modulo
// 2^32: from 0xFFFFFFF0, a length of 0x20 covers 0xFFFFFFF0 to 0xFFFFFFFF and 0 to 0xF.
struct ReadOnlyRange {
    std::uint32_t address = 0;
    std::uint64_t length = 0;  // 1 to 2^32

    bool contains(std::uint32_t at) const {
        // The distance from the start, wrapped as the address space is.
        return static_cast<std::uint32_t>(at - address) < length;
    }
};

struct Options {
    // Bits per second of an 8N1 line (see line_model.hpp): each direction carries a byte in 10 /
    // line_rate seconds, queued bytes back to back, so a long transfer takes its line time
    // however late the thread wakes; a byte on an idle line takes one byte time; no byte
    // reaches either end sooner than the line could have carried it. 0: as fast as the
    // pseudo-terminal goes.
    std::uint32_t line_rate = 0;
    // The Nth chunk (1-based) is answered with its sum plus 1, modulo 256.
    std::optional<std::uint64_t> corrupt_ack;
    // The line drops as the Nth received byte arrives: that byte is counted but not acted on,
    // then the target closes the master and its own slave descriptor, so that the host's reads
    // see the end of the line, and serving ends. 0: right after the start 0xAC (and flood).
    std::optional<std::uint64_t> hangup_after;
    // The line drops as the Nth byte received on it arrives, as with hangup_after (that byte is
    // counted but not acted on; the link is removed, the master and our slave closed, so the
    // host's reads see the end of the line). Serving goes on, though: after replug_pause a new
    // pseudo-terminal pair is made and set up as by the constructor, the start 0xAC goes into
    // it, then the link is made to point to it (with wait_for_host: the link first, then the
    // wait, then the 0xAC, as at the start). Again after the next N bytes on the new line, and so
    // on. Memory and every other option carry over; the flood is not sent again; hangup_after
    // still counts every byte since the start. At least 1: the constructor refuses 0.
    std::optional<std::uint64_t> replug_after;
    // How long the line stays down at a replug; stop() cuts the wait short.
    std::chrono::milliseconds replug_pause{500};
    // Once N commands (the six monitor commands; not echoes, greetings or refused chunks) are
    // served, nothing more is answered: bytes are read and dropped. 0: from the start on.
    std::optional<std::uint64_t> stall_after;
    // Bytes of flood_bytes(flood_seed, flood) sent right after the start 0xAC. They go into the
    // port whether or not a host holds it; a host that flushes its input on opening (serial_open
    // does) loses those already waiting, so a host that wants them all opens before start().
    std::uint64_t flood = 0;
    std::uint32_t flood_seed = 1;
    // Holds the start 0xAC (and the flood) back until a host has taken the line, seen as a change
    // of the line's settings, so that the host's input flush on opening cannot discard them, as a
    // board reset by the opening of its port would. start() then returns at once.
    bool wait_for_host = false;
    // Each answer to a monitor command (the byte of 'g', the word of 'r', the sum of 'W', the
    // 0xAC of a call's return) goes out this long after the command is served, as from a board
    // that writes slow memory; echoes and greetings do not wait. The host's bytes wait in the
    // port meanwhile and are served after. stop() cuts the wait short. 0: no wait.
    std::chrono::milliseconds reply_delay{0};
    // Writes from the host ('s', 'w', 'W') store nothing inside these ranges, as in ROM or
    // write-protected flash, and are answered all the same (a chunk with the sum of the data it
    // carried); the bytes outside them are stored. Loads and write_memory() store anywhere.
    std::vector<ReadOnlyRange> read_only;
    // Loaded in order by the constructor; a later load overwrites an earlier one where they meet.
    std::vector<Load> loads;
    // Written by write_dumps().
    std::vector<Dump> dumps;
    // When not empty: a symbolic link to the port. The constructor removes a stale symbolic link
    // there (never anything else); start() makes the link once the start 0xAC is in the port, so
    // that a host that finds it starts clean; the destructor removes it if it still points to
    // the port. At a replug it goes with the line and comes back pointing to the new port.
    std::string link;
    // Where log lines go besides memory: "" nowhere, "-" standard error, else this file
    // (truncated). Each line is flushed at once.
    std::string log_path;
    // Whether log() keeps every line; a long-running program turns it off to bound its memory.
    bool keep_log = true;
};

class VirtualTarget {
  public:
    // Creates the pseudo-terminal pair, opens the slave once in raw mode and keeps it open for
    // the target's whole life (so a host that opens and closes the port again and again never
    // makes the master see a hang-up, and the slave never echoes the target's own bytes back),
    // loads the files, clears the link's path. Serves nothing yet. Failures (and a replug_after
    // of 0) throw std::runtime_error.
    explicit VirtualTarget(Options options = {});
    // Stops serving and removes the link.
    ~VirtualTarget();
    VirtualTarget(const VirtualTarget&) = delete;
    VirtualTarget& operator=(const VirtualTarget&) = delete;

    // The slave path: the "port" that the host opens. After a replug, the new one; a reference
    // returned before stays valid (to the old path) for the target's life. Safe while serving.
    const std::string& port_path() const;

    // Starts serving on a background thread (with every signal blocked, so that signals go to
    // the owner's threads). Returns once the start 0xAC is in the port (or serving has ended)
    // and the link is made, so that a host opening the port afterwards and flushing its input
    // starts clean. By then
    // the thread has made all its start-up allocations, so a process forked right after start()
    // (a test's host) inherits no allocator lock from it; a host forked later should wait for
    // the log line of what was sent last, for the same reason. Once only.
    void start();
    // Ends serving and joins the thread. Safe to call more than once, or before start().
    void stop();

    // A descriptor that becomes readable, and stays so, once serving has ended (hangup, stop or
    // error): for the owner's poll loop.
    int done_fd() const;
    // Waits up to timeout_ms for serving to end; true if it has.
    bool wait_done(int timeout_ms) const;

    // The log lines so far (empty when keep_log is off).
    std::vector<std::string> log() const;
    // Waits up to timeout_ms until accept(log()) holds; true if it does.
    bool wait_for_log(const std::function<bool(const std::vector<std::string>&)>& accept,
                      int timeout_ms) const;
    // Waits up to timeout_ms until line is one of the log lines.
    bool wait_for_line(std::string_view line, int timeout_ms) const;

    std::uint64_t bytes_received() const;
    std::uint64_t bytes_sent() const;

    // Memory access for the owner, safe while serving.
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;
    void write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t length);

    // Writes every Options::dumps entry. Failures throw std::runtime_error.
    void write_dumps() const;

    // For a forked child that plays the host: closes this process's copies of the target's
    // descriptors, so that only the target's own thread (in the parent) holds the master and a
    // hang-up reaches the child. Touches nothing else; the object is unusable in that child.
    void close_inherited_descriptors() const noexcept;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace virtual_target
