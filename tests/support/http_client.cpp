/*
 * Sends request text over a loopback socket and splits the bytes that come back into status line,
 * headers and body. The one-shot helpers build a request, open a Client, send, read until the peer
 * closes and parse the result, so a server that keeps the connection open makes them end in the
 * receive time-out. ServingServer runs the server under test on a thread beside the test, and
 * failed socket calls surface as exceptions carrying errno.
 */
#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvik::test {

namespace {

bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, so each char goes through unsigned char
        // first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        // The first match wins; later headers of the same name are reachable only through the
        // headers list.
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RawResponse::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    r.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("incomplete response: [" + raw + "]");
    std::string head = raw.substr(0, head_end);
    // Skips the four bytes of the blank line. The rest is kept as received: Content-Length is not
    // compared and chunk framing stays in.
    r.body = raw.substr(head_end + 4);
    std::size_t pos = 0;
    auto next_line = [&] {
        auto e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        // The last header line has no CRLF, because head was cut before it; moving pos to the end
        // then stops the header loop.
        pos = e == std::string::npos ? head.size() : e + 2;
        return line;
    };
    r.status_line = next_line();
    auto sp1 = r.status_line.find(' ');
    // For "HTTP/1.1 404 Not Found" sp1 is 8 and sp2 is 12: version takes 8 characters, status the
    // 3 from index 9, and reason starts at 13. With no second space, substr clamps the count and
    // reason stays empty.
    auto sp2 = r.status_line.find(' ', sp1 + 1);
    r.version = r.status_line.substr(0, sp1);
    r.status = std::stoi(r.status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.reason = sp2 == std::string::npos ? "" : r.status_line.substr(sp2 + 1);
    while (pos < head.size()) {
        std::string line = next_line();
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

Client::Client(std::uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    // A stalled read or write then fails with EAGAIN, which the methods below throw as a
    // system_error.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
        sockaddr_in from{};
        // The port stays 0, so the system picks one and only the source address is fixed.
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            // errno is saved because close may overwrite it. The descriptor is closed here since a
            // constructor that throws gets no destructor call.
            int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::system_category(), "bind " + source);
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::system_category(), "connect");
    }
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    // Lets the destructor run after an explicit close without closing a descriptor number that may
    // have been reused.
    fd_ = -1;
}

void Client::reset() {
    // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void Client::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error rather than a signal that would
        // end the test process. A send may take only part of the data, so off tracks what is left.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "send");
        }
        off += static_cast<std::size_t>(n);
    }
}

std::string Client::read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        // A reset counts as the end here and the bytes already received are kept; read_n and
        // read_until throw on it.
        if (errno == ECONNRESET) return out;
        throw std::system_error(errno, std::system_category(), "recv (after " + std::to_string(out.size()) + " bytes)");
    }
}

std::string Client::read_n(std::size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        // The cap leaves bytes past the wanted count in the socket for the next read.
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "recv");
    }
    return out;
}

std::string Client::read_until(const std::string& marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
        // Reading single bytes stops exactly at the marker, so a read_n after
        // read_until("\r\n\r\n") starts at the first body byte.
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 1) {
            out += c;
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "recv");
    }
    return out;
}

bool Client::closed_by_server() {
    char c;
    for (;;) {
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return true;
        // This byte is consumed and lost, so read any expected data before asking.
        if (n > 0) return false;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return true;
        throw std::system_error(errno, std::system_category(), "recv");
    }
}

RawResponse http_exchange(std::uint16_t port, const std::string& request) {
    Client c(port);
    c.send(request);
    return c.response();
}

std::string make_request(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::vector<std::string>& headers, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : headers) {
        // The colon is part of the comparison, so "HOST: a" matches but "Hostname: a" does not.
        if (h.size() >= 5 && iequal(h.substr(0, 5), "host:")) has_host = true;
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return req;
}

RawResponse http_get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
    return http_exchange(port, make_request("GET", target, port, headers));
}

RawResponse http_post(std::uint16_t port, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers) {
    return http_exchange(port, make_request("POST", target, port, headers, body));
}

// server_ is declared before thread_, so it is fully built when the thread starts using it.
ServingServer::ServingServer(http::Handler handler, http::ServerOptions options)
    : server_(std::move(options), std::move(handler)), thread_([this] { server_.serve_forever(); }) {}

ServingServer::~ServingServer() { stop(); }

void ServingServer::stop() {
    // Must precede the join, which waits for serve_forever to return. The joinable check covers
    // the destructor's call after an explicit stop.
    server_.shutdown();
    if (thread_.joinable()) thread_.join();
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 15 selects the largest window, 32 KB; adding 16 makes zlib accept a gzip wrapper only.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Only the filled part of buf is appended: with 1000 bytes still available, 3096 are
        // taken.
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    // Truncated input leaves the loop with Z_BUF_ERROR and corrupt input with Z_DATA_ERROR; the
    // test is then marked failed, but what was unpacked is still returned.
    EXPECT_EQ(rc, Z_STREAM_END) << "not one complete gzip member";
    return out;
}

}  // namespace orvik::test
