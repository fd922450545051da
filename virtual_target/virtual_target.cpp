// SPDX-License-Identifier: MIT
// The virtual target: the pseudo-terminal, and the serving thread that paces both directions of
// the line and feeds the command decoder.
#include "virtual_target/virtual_target.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "virtual_target/decoder.hpp"
#include "virtual_target/line_model.hpp"

namespace virtual_target {

namespace {

using Clock = LineModel::Clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor that closes itself, so that a constructor failing half-way leaks nothing.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            // Never repeated: on Linux the descriptor is gone even when close reports EINTR.
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    if (pipe(ends) != 0) {
        fail("pipe");
    }
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    for (int end : ends) {
        // A program spawned by the owner must not keep the target's descriptors alive.
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

void poke(int fd) {
    const char byte = 0;
    // The pipe only has to become readable; a full pipe already is.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

std::optional<LineModel> line_at(std::uint32_t line_rate) {
    if (line_rate == 0) {
        return std::nullopt;
    }
    return LineModel(line_rate);
}

// Thrown inside the serving thread when the owner asks it to stop.
struct Stopped {};

// How much the serving thread takes from the line at once when unpaced.
constexpr std::size_t k_receive_buffer = 65536;

}  // namespace

class VirtualTarget::Impl {
  public:
    explicit Impl(Options options);
    ~Impl();

    // VirtualTarget's calls (see virtual_target.hpp), for the owner's threads.
    void start();
    void stop();
    // The current port, under port_mutex_.
    const std::string& port_path() const;
    int done_fd() const { return done_read_.get(); }
    bool wait_done(int timeout_ms) const;
    std::vector<std::string> log_lines() const;
    bool wait_for_log(const std::function<bool(const std::vector<std::string>&)>& accept,
                      int timeout_ms) const;
    std::uint64_t bytes_received() const;
    std::uint64_t bytes_sent() const;
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;
    void write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t length);
    void write_dumps() const;
    void close_inherited_descriptors() noexcept;

  private:
    void log(const std::string& line);

    Options options_;
    // Every port so far, the current one last. A deque, so that a reference port_path() gave out
    // stays valid when a replug adds a port.
    std::deque<std::string> port_paths_;
    // Guards port_paths_, the link and replugged_, which the serving thread changes at a replug
    // while the owner reads the path and makes or removes the link. Its own mutex, not
    // state_mutex_: a host process forked while the thread logs must still read the path.
    mutable std::mutex port_mutex_;
    // A replug has begun: the first link is then the thread's to make, not start()'s.
    bool replugged_ = false;
    Fd master_;
    Fd slave_;
    Fd stop_read_, stop_write_;
    Fd done_read_, done_write_;
    std::FILE* log_file_ = nullptr;
    bool link_made_ = false;
    bool started_ = false;
    std::thread thread_;
    // Set by stop() with the poke of the stop pipe: a thread that never has to wait for the
    // line (a host that keeps it busy) looks here instead.
    std::atomic<bool> stop_requested_ = false;

    mutable std::mutex state_mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> log_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    bool done_ = false;
    bool waiting_for_host_ = false;

    // The decoder holds the memory, which the owner reads and writes while the thread serves.
    mutable std::mutex memory_mutex_;
    Decoder decoder_;

    // Everything below belongs to the serving thread alone.
    void serve();
    void wait_for_host();
    void receive_loop();
    // Feeds received bytes to the decoder, logs its lines, then sends its reply; true if there
    // was one.
    bool answer(const std::uint8_t* data, std::size_t length);
    // Sends the decoder's reply, each answer to a command held back by the reply delay.
    void send_reply();
    void log_all(const std::vector<std::string>& lines);
    void hang_up();
    // Sends data, paced when there is a line rate. waiting: the data was queued behind what was
    // sent last (see LineModel::arrival).
    void send(const std::uint8_t* data, std::size_t length, bool waiting = false);
    void send_byte(std::uint8_t byte) { send(&byte, 1); }
    bool put(const std::uint8_t* data, std::size_t length);
    void wait_for_room();
    void pause_until(Clock::time_point when);
    void wait_for(int fd, short events);
    void check_stop() const;
    void add_received(std::size_t count);
    // Opens a new pseudo-terminal pair set up for serving into master and slave; returns the
    // slave's path.
    static std::string open_line(Fd& master, Fd& slave);
    // Takes the line down as the Nth byte on it arrives, and brings up a new one.
    void replug(std::uint64_t after);
    void clear_link_path();
    // Both with port_mutex_ held.
    void make_link();
    void remove_link();

    std::optional<LineModel> to_host_;
    std::optional<LineModel> from_host_;
    Output out_;
    std::vector<std::uint8_t> receive_buffer_;
    // The host's bytes taken off the line while a send waited for room, not yet received: the
    // receive loop takes them before it reads the line again.
    std::vector<std::uint8_t> held_;
};

VirtualTarget::Impl::Impl(Options options)
    : options_(std::move(options)),
      decoder_({options_.corrupt_ack, options_.stall_after, options_.read_only}),
      to_host_(line_at(options_.line_rate)),
      from_host_(line_at(options_.line_rate)) {
    if (options_.replug_after == std::uint64_t{0}) {
        throw std::runtime_error("replug_after must be at least 1");
    }
    port_paths_.push_back(open_line(master_, slave_));

    make_pipe(stop_read_, stop_write_);
    make_pipe(done_read_, done_write_);

    if (options_.log_path == "-") {
        log_file_ = stderr;
    } else if (!options_.log_path.empty()) {
        const int fd =
            open(options_.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (log_file_ = fdopen(fd, "w")) == nullptr) {
            fail(options_.log_path);
        }
    }

    for (const Load& load : options_.loads) {
        std::ifstream file(load.path, std::ios::binary);
        if (!file) {
            fail(load.path);
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                              std::istreambuf_iterator<char>()};
        decoder_.memory().write(load.address, bytes.data(), bytes.size());
    }

    // Last: nothing after it can fail, so a failed construction removes no stale link it would
    // not also have replaced. The new link waits for start().
    clear_link_path();
}
VirtualTarget::Impl::~Impl() {
    stop();
    {
        std::lock_guard lock(port_mutex_);
        remove_link();
    }
    if (log_file_ != nullptr && log_file_ != stderr) {
        std::fclose(log_file_);
    }
}

std::string VirtualTarget::Impl::open_line(Fd& master, Fd& slave) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0) {
        fail("posix_openpt");
    }
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) {
        fail("ptsname_r");
    }

    // Held for the line's whole life: while any slave descriptor is open, a host closing its
    // own does not hang the master up, so the host can come and go like on a real board.
    slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
        fail(name);
    }
    // The slave's default ECHO would send the target's own bytes straight back to it before any
    // host has set the line up; raw mode is also what a serial line carries.
    termios settings{};
    if (tcgetattr(slave.get(), &settings) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&settings);
    if (tcsetattr(slave.get(), TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
    // Non-blocking, so that a host that stops reading never keeps stop() waiting in write(), and
    // so that the thread reads and writes first and polls only when the line has nothing or no
    // room.
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    return name;
}

const std::string& VirtualTarget::Impl::port_path() const {
    std::lock_guard lock(port_mutex_);
    return port_paths_.back();
}

void VirtualTarget::Impl::clear_link_path() {
    if (options_.link.empty()) {
        return;
    }
    struct stat found {};
    if (lstat(options_.link.c_str(), &found) == 0) {
        // A stale link from an earlier run is ours to replace; a file or device is not.
        if (!S_ISLNK(found.st_mode)) {
            throw std::runtime_error(options_.link + ": exists and is not a symbolic link");
        }
        if (unlink(options_.link.c_str()) != 0) {
            fail(options_.link);
        }
    } else if (errno != ENOENT) {
        fail(options_.link);
    }
}

void VirtualTarget::Impl::make_link() {
    if (options_.link.empty()) {
        return;
    }
    if (symlink(port_paths_.back().c_str(), options_.link.c_str()) != 0) {
        fail(options_.link);
    }
    link_made_ = true;
}

void VirtualTarget::Impl::remove_link() {
    if (!link_made_) {
        return;
    }
    link_made_ = false;
    // Someone may have pointed it elsewhere meanwhile (a second target); leave theirs alone.
    char target[256];
    const ssize_t length = readlink(options_.link.c_str(), target, sizeof target);
    if (length >= 0 &&
        std::string_view(target, static_cast<std::size_t>(length)) == port_paths_.back()) {
        unlink(options_.link.c_str());
    }
}

void VirtualTarget::Impl::log(const std::string& line) {
    std::lock_guard lock(state_mutex_);
    if (options_.keep_log) {
        log_.push_back(line);
    }
    if (log_file_ != nullptr) {
        std::fprintf(log_file_, "%s\n", line.c_str());
        std::fflush(log_file_);
    }
    changed_.notify_all();
}

void VirtualTarget::Impl::start() {
    if (started_) {
        throw std::logic_error("VirtualTarget::start called twice");
    }
    started_ = true;
    // The thread inherits the signal mask: with every signal blocked there, a signal meant for
    // the owner (the program's SIGTERM) reaches the owner's thread and its handler.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    {
        std::unique_lock lock(state_mutex_);
        changed_.wait(lock, [this] { return sent_ >= 1 || done_ || waiting_for_host_; });
    }
    // Only now: a host that finds the link and opens the port (flushing its input, as
    // serial_open does) must not see the start 0xAC arrive after its flush, as the first
    // answer to its first command.
    std::lock_guard lock(port_mutex_);
    if (!replugged_) {
        make_link();
    }
}

void VirtualTarget::Impl::stop() {
    stop_requested_.store(true, std::memory_order_relaxed);
    poke(stop_write_.get());
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(state_mutex_);
    if (!done_) {
        // Never started: serving has ended all the same.
        done_ = true;
        poke(done_write_.get());
        changed_.notify_all();
    }
}

void VirtualTarget::Impl::serve() {
    try {
        // Everything the start needs is allocated, and its lines logged, before the start byte
        // goes out: start() returns on that byte, and a host process forked right then (tests
        // fork theirs) must not inherit an allocator lock that this thread happened to hold.
        std::vector<std::uint8_t> piece;
        piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(options_.flood, 65536)));
        receive_buffer_.resize(k_receive_buffer);
        out_.reply.reserve(k_receive_buffer);
        out_.log.reserve(64);
        if (to_host_) {
            // The pauses between paced batches are short: without this, the kernel may let each
            // one run 50 us longer to merge wake-ups, which the line's rhythm would show.
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        }
        if (options_.wait_for_host) {
            wait_for_host();
        }
        log("start (sent 0xac)");
        if (options_.flood != 0) {
            log("flood " + std::to_string(options_.flood) + " bytes seed " +
                std::to_string(options_.flood_seed));
        }
        // Stalled from the start on (stall_after 0) is said here: the start byte and the flood
        // are no answers, so they still go out.
        decoder_.start(out_);
        log_all(out_.log);
        out_.clear();
        send_byte(k_target_ready);
        FloodGenerator generator(options_.flood_seed);
        for (std::uint64_t left = options_.flood; left != 0; left -= piece.size()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
            std::generate(piece.begin(), piece.end(), [&] { return generator.next(); });
            // Queued behind the start byte and each other: the line carries them back to back.
            send(piece.data(), piece.size(), true);
        }
        receive_loop();
    } catch (const Stopped&) {
        // The owner is done with us.
    } catch (const std::exception& error) {
        log(std::string("error: ") + error.what());
    }
    std::lock_guard lock(state_mutex_);
    done_ = true;
    poke(done_write_.get());
    changed_.notify_all();
}

void VirtualTarget::Impl::wait_for_host() {
    // A host takes the line by setting it up (serial_open applies its own settings after it has
    // flushed its input), much as opening a real port resets many boards. The settings are the
    // only trace a pseudo-terminal keeps of that, so they are looked at every 20 ms.
    termios own{};
    if (tcgetattr(slave_.get(), &own) != 0) {
        fail("tcgetattr");
    }
    log("waiting for a host");
    {
        std::lock_guard lock(state_mutex_);
        waiting_for_host_ = true;
        changed_.notify_all();
    }
    for (;;) {
        pause_until(Clock::now() + std::chrono::milliseconds(20));
        termios now{};
        if (tcgetattr(slave_.get(), &now) != 0) {
            fail("tcgetattr");
        }
        if (now.c_iflag != own.c_iflag || now.c_oflag != own.c_oflag ||
            now.c_cflag != own.c_cflag || now.c_lflag != own.c_lflag) {
            return;
        }
    }
}

void VirtualTarget::Impl::receive_loop() {
    std::vector<std::uint8_t>& buffer = receive_buffer_;
    // Since serving started, for hangup_after; and on the current line, for replug_after.
    std::uint64_t received = 0;
    std::uint64_t on_this_line = 0;
    // Whether bytes that the next read finds at once were queued on the line while the last ones
    // came in, and so follow them back to back. Not after a wait for the line (it was idle), nor
    // after an answer (the thread was away, so they may have come only since).
    bool waiting = false;
    for (;;) {
        check_stop();
        std::size_t want = from_host_ ? from_host_->batch() : buffer.size();
        if (options_.hangup_after) {
            const std::uint64_t left = *options_.hangup_after - received;
            if (left == 0) {
                hang_up();
                return;
            }
            // Bytes past the Nth are never taken from the line: they go down with it.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        }
        if (options_.replug_after) {
            // Never 0: the line is replugged as its Nth byte arrives.
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>(want, *options_.replug_after - on_this_line));
        }
        ssize_t got = 0;
        if (!held_.empty()) {
            got = static_cast<ssize_t>(std::min(want, held_.size()));
            std::copy_n(held_.begin(), got, buffer.begin());
            held_.erase(held_.begin(), held_.begin() + got);
        } else {
            got = read(master_.get(), buffer.data(), want);
        }
        if (got < 0) {
            if (errno == EAGAIN) {
                wait_for(master_.get(), POLLIN);
                waiting = false;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            fail("read");
        }
        if (got == 0) {
            throw std::runtime_error("read: end of file on the master");
        }
        const auto count = static_cast<std::size_t>(got);
        received += count;
        on_this_line += count;
        add_received(count);
        if (from_host_) {
            // The bytes are only all in once the line has carried them.
            pause_until(from_host_->arrival(Clock::now(), count, waiting));
        }
        if (received == options_.hangup_after) {
            // The Nth byte arrives as the line drops: counted, not acted on.
            answer(buffer.data(), count - 1);
            hang_up();
            return;
        }
        if (on_this_line == options_.replug_after) {
            // Like a hang-up, the Nth byte is counted and not acted on.
            answer(buffer.data(), count - 1);
            replug(on_this_line);
            on_this_line = 0;
            waiting = false;
            continue;
        }
        waiting = !answer(buffer.data(), count);
    }
}

bool VirtualTarget::Impl::answer(const std::uint8_t* data, std::size_t length) {
    {
        std::lock_guard lock(memory_mutex_);
        decoder_.feed(data, length, out_);
    }
    log_all(out_.log);
    const bool answered = !out_.reply.empty();
    send_reply();
    out_.clear();
    return answered;
}

void VirtualTarget::Impl::send_reply() {
    std::size_t sent = 0;
    if (options_.reply_delay.count() > 0) {
        for (const std::size_t next_answer : out_.answer_starts) {
            // Echoes and greetings before the answer go at once; the answer waits for the delay
            // from here, after any answer before it, as a board serves one command at a time.
            send(out_.reply.data() + sent, next_answer - sent);
            pause_until(Clock::now() + options_.reply_delay);
            sent = next_answer;
        }
    }
    send(out_.reply.data() + sent, out_.reply.size() - sent);
}

void VirtualTarget::Impl::log_all(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return;
    }
    std::lock_guard lock(state_mutex_);
    for (const std::string& line : lines) {
        if (options_.keep_log) {
            log_.push_back(line);
        }
        if (log_file_ != nullptr) {
            std::fprintf(log_file_, "%s\n", line.c_str());
        }
    }
    if (log_file_ != nullptr) {
        std::fflush(log_file_);
    }
    changed_.notify_all();
}

void VirtualTarget::Impl::add_received(std::size_t count) {
    std::lock_guard lock(state_mutex_);
    received_ += count;
    changed_.notify_all();
}

void VirtualTarget::Impl::hang_up() {
    std::uint64_t received = 0;
    {
        std::lock_guard lock(state_mutex_);
        received = received_;
    }
    log("hangup after " + std::to_string(received) + " bytes");
    // Closing the master is what the host sees: its reads end. Our slave goes too, so that
    // nothing of the dropped line stays held in this process.
    master_.reset();
    slave_.reset();
}

void VirtualTarget::Impl::replug(std::uint64_t after) {
    {
        // The link goes first, so that no host that looks for the port finds one going away.
        std::lock_guard lock(port_mutex_);
        replugged_ = true;
        remove_link();
    }
    // The new pair is made while the old one is still held, so that it cannot get the old one's
    // number: a host that watches for the port to change sees it change.
    Fd master;
    Fd slave;
    std::string path = open_line(master, slave);
    // Closing the old master is the hang-up.
    master_.reset(master.release());
    slave_.reset(slave.release());
    // Only now, so that whoever sees the line knows the line is down.
    log("replug after " + std::to_string(after) + " bytes");
    // What the old line carried past its Nth byte went down with it.
    held_.clear();
    {
        std::lock_guard lock(memory_mutex_);
        decoder_.line_dropped();
    }
    to_host_ = line_at(options_.line_rate);
    from_host_ = line_at(options_.line_rate);
    pause_until(Clock::now() + options_.replug_pause);

    {
        std::lock_guard lock(port_mutex_);
        port_paths_.push_back(std::move(path));
        if (options_.wait_for_host) {
            // As at the start: the host needs the link to take the line.
            make_link();
        }
    }
    if (options_.wait_for_host) {
        wait_for_host();
    }
    log("replugged (sent 0xac)");
    send_byte(k_target_ready);
    if (!options_.wait_for_host) {
        // As at the start: only once the 0xAC is in the port, so that a host that finds the
        // link and flushes its input on opening starts clean, and one that does not sees it.
        std::lock_guard lock(port_mutex_);
        make_link();
    }
}

void VirtualTarget::Impl::send(const std::uint8_t* data, std::size_t length, bool waiting) {
    while (length != 0) {
        std::size_t piece = length;
        if (to_host_) {
            // The pause comes before the write: the host gets no byte sooner than the line
            // would have carried it, and a lone byte takes one byte time.
            piece = std::min(length, to_host_->batch());
            pause_until(to_host_->arrival(Clock::now(), piece, waiting));
        }
        waiting = put(data, piece);
        data += piece;
        length -= piece;
    }
}

// Writes all length bytes into the port. False if it had to wait for room (a host that does not
// read): the line stood idle meanwhile, so what follows starts again from then.
bool VirtualTarget::Impl::put(const std::uint8_t* data, std::size_t length) {
    bool at_once = true;
    while (length != 0) {
        check_stop();
        const ssize_t written = write(master_.get(), data, length);
        if (written < 0) {
            if (errno == EAGAIN) {
                wait_for_room();
                at_once = false;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            fail("write");
        }
        const auto count = static_cast<std::size_t>(written);
        data += count;
        length -= count;
        std::lock_guard lock(state_mutex_);
        sent_ += count;
        changed_.notify_all();
    }
    return at_once;
}

// Waits until the port has room for more of what we send. Meanwhile the host's bytes are taken
// off the line and held for the receive loop, as a real line carries both ways at once: a host
// that answers what we send (a terminal answering each 0xAC of a flood) would otherwise block
// writing to us, stop reading, and hold both ends still for good.
void VirtualTarget::Impl::wait_for_room() {
    std::array<std::uint8_t, 4096> taken{};
    for (;;) {
        wait_for(master_.get(), POLLOUT | POLLIN);
        const ssize_t got = read(master_.get(), taken.data(), taken.size());
        if (got <= 0) {
            // Nothing waiting, so there is room; or the line failed, which the write reports.
            return;
        }
        held_.insert(held_.end(), taken.begin(), taken.begin() + got);
    }
}

void VirtualTarget::Impl::pause_until(Clock::time_point when) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        // To the nanosecond (poll's milliseconds would make every short pause up to 1 ms long),
        // and cut short by the stop pipe.
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        pollfd stopping{stop_read_.get(), POLLIN, 0};
        const int ready = ppoll(&stopping, 1, &timeout, nullptr);
        if (ready > 0) {
            throw Stopped{};
        }
        if (ready < 0 && errno != EINTR) {
            fail("ppoll");
        }
    }
}

void VirtualTarget::Impl::wait_for(int fd, short events) {
    for (;;) {
        std::array<pollfd, 2> watch{{{stop_read_.get(), POLLIN, 0}, {fd, events, 0}}};
        const int ready = poll(watch.data(), watch.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        if (watch[0].revents != 0) {
            throw Stopped{};
        }
        // An error or hang-up condition is left for the read or write to report.
        if (watch[1].revents != 0) {
            return;
        }
    }
}

void VirtualTarget::Impl::check_stop() const {
    if (stop_requested_.load(std::memory_order_relaxed)) {
        throw Stopped{};
    }
}

// ---- The owner's calls ------------------------------------------------------------------------

bool VirtualTarget::Impl::wait_done(int timeout_ms) const {
    std::unique_lock lock(state_mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

std::vector<std::string> VirtualTarget::Impl::log_lines() const {
    std::lock_guard lock(state_mutex_);
    return log_;
}

bool VirtualTarget::Impl::wait_for_log(
    const std::function<bool(const std::vector<std::string>&)>& accept, int timeout_ms) const {
    std::unique_lock lock(state_mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return accept(log_); });
}

std::uint64_t VirtualTarget::Impl::bytes_received() const {
    std::lock_guard lock(state_mutex_);
    return received_;
}

std::uint64_t VirtualTarget::Impl::bytes_sent() const {
    std::lock_guard lock(state_mutex_);
    return sent_;
}

std::vector<std::uint8_t> VirtualTarget::Impl::read_memory(std::uint32_t address,
                                                           std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    std::lock_guard lock(memory_mutex_);
    decoder_.memory().read(address, bytes.data(), length);
    return bytes;
}

void VirtualTarget::Impl::write_memory(std::uint32_t address, const std::uint8_t* data,
                                       std::size_t length) {
    std::lock_guard lock(memory_mutex_);
    decoder_.memory().write(address, data, length);
}

void VirtualTarget::Impl::write_dumps() const {
    for (const Dump& dump : options_.dumps) {
        std::ofstream file(dump.path, std::ios::binary | std::ios::trunc);
        if (!file) {
            fail(dump.path);
        }
        // In pieces: a dump may span the whole address space.
        std::vector<std::uint8_t> piece;
        std::uint32_t address = dump.address;
        for (std::uint64_t left = dump.length; left != 0; left -= piece.size()) {
            piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            {
                std::lock_guard lock(memory_mutex_);
                decoder_.memory().read(address, piece.data(), piece.size());
            }
            file.write(reinterpret_cast<const char*>(piece.data()),
                       static_cast<std::streamsize>(piece.size()));
            address += static_cast<std::uint32_t>(piece.size());
        }
        file.close();
        if (!file) {
            fail(dump.path);
        }
    }
}

void VirtualTarget::Impl::close_inherited_descriptors() noexcept {
    for (Fd* fd : {&master_, &slave_, &stop_read_, &stop_write_, &done_read_, &done_write_}) {
        fd->reset();
    }
}

// ---- The public face ------------------------------------------------------------------------

VirtualTarget::VirtualTarget(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualTarget::~VirtualTarget() = default;

const std::string& VirtualTarget::port_path() const {
    return impl_->port_path();
}

void VirtualTarget::start() {
    impl_->start();
}

void VirtualTarget::stop() {
    impl_->stop();
}

int VirtualTarget::done_fd() const {
    return impl_->done_fd();
}

bool VirtualTarget::wait_done(int timeout_ms) const {
    return impl_->wait_done(timeout_ms);
}

std::vector<std::string> VirtualTarget::log() const {
    return impl_->log_lines();
}

bool VirtualTarget::wait_for_log(const std::function<bool(const std::vector<std::string>&)>& accept,
                                 int timeout_ms) const {
    return impl_->wait_for_log(accept, timeout_ms);
}

bool VirtualTarget::wait_for_line(std::string_view line, int timeout_ms) const {
    return wait_for_log(
        [line](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeout_ms);
}

std::uint64_t VirtualTarget::bytes_received() const {
    return impl_->bytes_received();
}

std::uint64_t VirtualTarget::bytes_sent() const {
    return impl_->bytes_sent();
}

std::vector<std::uint8_t> VirtualTarget::read_memory(std::uint32_t address,
                                                     std::size_t length) const {
    return impl_->read_memory(address, length);
}

void VirtualTarget::write_memory(std::uint32_t address, const std::uint8_t* data,
                                 std::size_t length) {
    impl_->write_memory(address, data, length);
}

void VirtualTarget::write_dumps() const {
    impl_->write_dumps();
}

void VirtualTarget::close_inherited_descriptors() const noexcept {
    impl_->close_inherited_descriptors();
}

}  // namespace virtual_target
