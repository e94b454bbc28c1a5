#pragma once
// The Python worker backend wired to the stand-in MetaTrader5 module of the tests
// (tests/terminal/python), and a loopback line server through which that module can
// reach a simulated terminal of the test process instead of its own small account.
#include "terminal/python_terminal.h"
#include "terminal/wire_dispatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

// Debian's interpreter, where python3-numpy is installed (a PATH python may lack it).
inline const char* STANDIN_PYTHON = "/usr/bin/python3";

// Options for a worker with the stand-in module on its path; `env` adds entries
// (ORVIK_STANDIN_*, ORVIK_MT5_MODULE, ...).
inline terminal::PythonTerminal::Options standin_options(const std::filesystem::path& source_dir,
                                                         std::vector<std::string> env = {}) {
    terminal::PythonTerminal::Options o;
    o.command = {STANDIN_PYTHON};
    o.script = source_dir / "terminal" / "mt5_worker.py";
    o.env = std::move(env);
    o.env.push_back("PYTHONPATH=" + (source_dir / "tests" / "terminal" / "python").string());
    o.env.push_back("PYTHONDONTWRITEBYTECODE=1");
    return o;
}

// Serves `backend` on 127.0.0.1 to the stand-in module: one request line in, one answer
// line out (the answering dispatch of terminal/wire_dispatch.h), a thread per connection.
class SimLineServer {
public:
    explicit SimLineServer(std::shared_ptr<terminal::TerminalBackend> backend) : backend_(std::move(backend)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }
    ~SimLineServer() {
        acceptor_.request_stop();
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : connections_) t.request_stop();
        connections_.clear();  // joins
        ::close(listener_);
    }
    SimLineServer(const SimLineServer&) = delete;
    SimLineServer& operator=(const SimLineServer&) = delete;

    // The value of ORVIK_STANDIN_SIM that reaches this server.
    std::string env() const { return "ORVIK_STANDIN_SIM=127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd](std::stop_token s) { serve(fd, s); });
        }
    }
    void serve(int fd, std::stop_token stop) {
        std::string buffer;
        char chunk[65536];
        while (!stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                const auto request = terminal::Json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                const auto answer = terminal::answer_request(*backend_, request);
                const std::string line = terminal::protocol::encode(answer) + "\n";
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
            }
        }
        ::close(fd);
    }

    std::shared_ptr<terminal::TerminalBackend> backend_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::list<std::jthread> connections_;
    std::jthread acceptor_;
};

}  // namespace orvik::test
