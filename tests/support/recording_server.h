#pragma once
// A local stand-in for Telegram's Bot API: the notification tests point the transport's
// API base at it instead of the internet.
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

// A blocking HTTP server on 127.0.0.1 that records each raw request and answers with a
// fixed status line and JSON body (or, when `answer` is false, reads the request and
// never answers): a stand-in for Telegram's Bot API.
// An answering server can be held: it then records each request at once but keeps its
// answer back until release(), as a slow Telegram does.
class RecordingServer {
public:
    explicit RecordingServer(std::string status_line = "HTTP/1.1 200 OK", bool answer = true,
                             std::string body = R"({"ok":true})")
        : status_line_(std::move(status_line)), body_(std::move(body)), answer_(answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        released_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool wait_for_requests(size_t n) const {
        return test::wait_until([&] { return requests().size() >= n; });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string raw = read_request(c);
            bool ending;
            {
                std::unique_lock lock(mutex_);
                requests_.push_back(raw);
                released_.wait(lock, [&] { return !held_ || ending_; });
                ending = ending_;
            }
            if (answer_ && !ending) {
                std::string reply = status_line_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
                // The client may have given up already: no SIGPIPE for that.
                (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else if (!answer_) {
                // Hold the connection silent until the client gives up.
                char buf[256];
                while (::read(c, buf, sizeof buf) > 0) {
                }
            }
            ::close(c);
        }
    }
    static std::string read_request(int c) {
        std::string raw;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || raw.size() < need) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
            size_t end = raw.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t length = 0;
                size_t p = raw.find("Content-Length: ");
                if (p != std::string::npos && p < end) length = std::stoul(raw.substr(p + 16));
                need = end + 4 + length;
            }
        }
        return raw;
    }

    std::string status_line_;
    std::string body_;
    bool answer_;
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool ending_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace orvik::test
