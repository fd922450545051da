// SPDX-License-Identifier: MIT
// A board behind the network: ser2net and socat started, watched and stopped; see lab.hpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "bench/lab.hpp"
#include "tests/support/loopback.hpp"

namespace lab {

namespace {

constexpr int k_relay_wait_ms = 5000;

// Stops pid if it runs: SIGTERM, then SIGKILL after the wait. Never throws.
void stop_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    try {
        wait_for(pid, k_relay_wait_ms);
    } catch (const Failure&) {
        // wait_for has killed and reaped it.
    }
}

// A log's lines joined by "; ", for a failure message: each once (ser2net says its errors twice,
// once behind "ser2net[PID]: " to its log and once to standard error), and without ser2net's
// notice that it has no mDNS, which it never needs here.
std::string log_words(const std::string& path) {
    std::istringstream log(test::read_text(path));
    std::set<std::string> seen;
    std::string words;
    for (std::string line; std::getline(log, line);) {
        const auto prefix = line.find("]: ");
        if (line.starts_with("ser2net[") && prefix != std::string::npos) {
            line.erase(0, prefix + 3);
        }
        if (!line.empty() && line.find("mdns") == std::string::npos && seen.insert(line).second) {
            words += (words.empty() ? "" : "; ") + line;
        }
    }
    return words.empty() ? "nothing in its log" : words.substr(0, 300);
}

std::string accepter_text(const RelaySettings& settings, const std::string& port) {
    return std::string(settings.nodelay ? "tcp(nodelay)" : "tcp") + ",127.0.0.1," + port;
}

std::string socat_target_text(const RelaySettings& settings, const std::string& port) {
    return "tcp:127.0.0.1:" + port + (settings.nodelay ? ",nodelay" : "");
}

std::string chardelay_text(const RelaySettings& settings) {
    return settings.chardelay ? "true" : "false";
}

// Polls every 10 ms until ready() holds. When the program pid ends first (reaped; pid then -1) or
// deadline passes, throws Error: "NAME ended (STATUS): LOG" or "LATE: LOG", with the words of the
// program's log at log_path.
template <typename Error>
void wait_until_ready(pid_t& pid, const std::string& name, const std::string& log_path,
                      Clock::time_point deadline, const std::string& late,
                      const std::function<bool()>& ready) {
    while (!ready()) {
        if (test::has_ended(pid)) {
            const int status = wait_for(pid, k_relay_wait_ms);
            pid = -1;
            throw Error(name + " ended (" + describe_status(status) + "): " + log_words(log_path));
        }
        if (Clock::now() > deadline) {
            throw Error(late + ": " + log_words(log_path));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Relay::Relay(const std::string& device, const std::string& folder, RelaySettings settings)
    : settings_(settings), path_(folder + "/board") {
    const std::string ser2net = test::find_program("ser2net");
    if (ser2net.empty()) {
        throw RelayUnavailable("ser2net is not installed");
    }
    const std::string socat = test::find_program("socat");
    if (socat.empty()) {
        throw RelayUnavailable("socat is not installed");
    }
    const int tcp_port = test::free_loopback_port();
    const std::string port = std::to_string(tcp_port);
    const std::string config = folder + "/ser2net.yaml";
    {
        std::ofstream file(config, std::ios::trunc);
        file << "%YAML 1.1\n---\n"
             << "connection: &board\n"
             << "    accepter: " << accepter_text(settings_, port)
             << "\n"
             // local: the pty has no modem lines to watch.
             << "    connector: serialdev," << device << ",115200n81,local\n"
             << "    options:\n"
             << "      chardelay: " << chardelay_text(settings_) << "\n";
        if (!file) {
            throw Failure("cannot write " + config);
        }
    }
    const std::string ser2net_log = folder + "/ser2net.log";
    const std::string socat_log = folder + "/socat.log";
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int ser2net_out =
        open(ser2net_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int socat_out = open(socat_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The children have their own copies once started.
    const auto close_ours = [&] {
        for (int fd : {null, ser2net_out, socat_out}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    try {
        if (null < 0 || ser2net_out < 0 || socat_out < 0) {
            fail_errno("open of the relay's logs");
        }
        // -d: in the foreground, its log on standard output; -u: no UUCP lock files in the
        // machine's lock folder for the bench's ptys.
        ser2net_ = test::spawn({ser2net, "-d", "-u", "-c", config}, null, ser2net_out, ser2net_out);
        const auto deadline = Clock::now() + std::chrono::milliseconds(k_relay_wait_ms);
        wait_until_ready<RelayUnavailable>(ser2net_, "ser2net", ser2net_log, deadline,
                                           "ser2net did not listen on 127.0.0.1:" + port,
                                           [&] { return test::listening_on_loopback(tcp_port); });
        // socat makes its pty (and the link) first, then connects; -d -d has it say when both
        // are open and the copying begins.
        socat_ = test::spawn({socat, "-d", "-d", "pty,link=" + path_ + ",rawer,echo=0",
                              socat_target_text(settings_, port)},
                             null, null, socat_out);
        wait_until_ready<Failure>(
            socat_, "socat", socat_log, deadline, "socat did not connect to ser2net", [&] {
                return test::read_text(socat_log).find("starting data transfer loop") !=
                       std::string::npos;
            });
    } catch (...) {
        close_ours();
        stop();
        throw;
    }
    close_ours();
}

Relay::~Relay() {
    stop();
}

void Relay::stop() {
    // socat first, so that ser2net sees its client leave rather than its device.
    stop_process(socat_);
    socat_ = -1;
    stop_process(ser2net_);
    ser2net_ = -1;
}

std::vector<std::string> Relay::commands() const {
    return {"ser2net -d -u -c DIR/ser2net.yaml   (accepter: " + accepter_text(settings_, "PORT") +
                "; connector: serialdev,PTY,115200n81,local; chardelay: " +
                chardelay_text(settings_) + ")",
            "socat -d -d pty,link=DIR/board,rawer,echo=0 " + socat_target_text(settings_, "PORT")};
}

}  // namespace lab
