#include "http/http_server.h"

#include "http/public_hosts.h"
#include "http/request_guard.h"
#include "utils/logging.h"
#include "utils/text.h"

// GCC 12 with the sanitizers sees Beast's optional content length as possibly
// uninitialised (it is not); the note stays inside Beast's own headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace orvik::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::uint32_t HEADER_LIMIT = 65536;
// After a refusal the client may still be sending a body we never wanted; it is
// read and dropped for a moment so that closing does not reset the connection
// before the client has read the answer.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::size_t LINGER_BYTES = 4 * 1048576;

error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

bool is_gone(const error_code& ec) {
    return ec == net::error::eof || ec == net::error::broken_pipe || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted || ec == net::error::not_connected;
}

// A socket with time-outs: Asio's blocking calls would wait forever, so the
// descriptor is non-blocking and every wait is a poll() bounded by the per-call
// time-out and, while a request is being read, by the request's deadline.
// Reads and writes touch no shared state, so one thread may read while another
// writes (the bridge sends from other threads while its connection reads).
class TimedSocket {
public:
    explicit TimedSocket(int fd) : fd_(fd) {}

    int fd() const { return fd_; }
    void set_timeout(std::chrono::milliseconds t) { timeout_ms_.store(t.count()); }
    void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

    // SyncReadStream
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        iovec iov[16];
        int n = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n < 16; ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = b.data();
            iov[n].iov_len = b.size();
            ++n;
        }
        ec = {};
        if (n == 0) return 0;
        for (;;) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(n);
            ssize_t got = ::recvmsg(fd_, &msg, 0);
            if (got > 0) return static_cast<std::size_t>(got);
            if (got == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = errno_code(errno);
                return 0;
            }
            if (!wait(POLLIN, ec)) return 0;
        }
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // SyncWriteStream
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        iovec iov[16];
        int n = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n < 16; ++it) {
            net::const_buffer b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(b.data());
            iov[n].iov_len = b.size();
            ++n;
        }
        ec = {};
        if (n == 0) return 0;
        for (;;) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(n);
            // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE.
            ssize_t put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (put >= 0) return static_cast<std::size_t>(put);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = errno_code(errno);
                return 0;
            }
            if (!wait(POLLOUT, ec)) return 0;
        }
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    void write_all(const void* data, std::size_t size, error_code& ec) { write_all({net::const_buffer(data, size)}, ec); }
    // The pieces in order, as few writes as the socket takes them in.
    void write_all(std::initializer_list<net::const_buffer> pieces, error_code& ec) {
        std::vector<net::const_buffer> left(pieces);
        auto first = left.begin();
        while (first != left.end()) {
            std::size_t n = write_some(std::vector<net::const_buffer>(first, left.end()), ec);
            if (ec) return;
            while (first != left.end() && n >= first->size()) {
                n -= first->size();
                ++first;
            }
            if (first != left.end()) *first += n;
        }
    }

private:
    bool wait(short events, error_code& ec) {
        for (;;) {
            auto timeout = std::chrono::milliseconds(timeout_ms_.load());
            if (deadline_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
                timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
            }
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 0x7fffffff)));
            if (r > 0) return true;  // ready, or an error/hang-up the next call reports
            if (r == 0) {
                ec = net::error::timed_out;
                return false;
            }
            if (errno == EINTR) continue;
            ec = errno_code(errno);
            return false;
        }
    }

    int fd_;
    std::atomic<long long> timeout_ms_{30000};
    std::optional<Clock::time_point> deadline_;  // only the connection's own thread reads requests
};

// The connection as handed to a route that takes it over.
class TakenConnection final : public RawConnection {
public:
    TakenConnection(TimedSocket& socket, std::string leftover, std::string peer)
        : socket_(socket), leftover_(std::move(leftover)), peer_(std::move(peer)) {}

    std::size_t read_some(void* data, std::size_t size) override {
        if (size == 0) return 0;
        if (leftover_pos_ < leftover_.size()) {
            std::size_t n = std::min(size, leftover_.size() - leftover_pos_);
            std::memcpy(data, leftover_.data() + leftover_pos_, n);
            leftover_pos_ += n;
            return n;
        }
        error_code ec;
        std::size_t n = socket_.read_some(net::mutable_buffer(data, size), ec);
        if (ec == net::error::eof) return 0;
        if (ec == net::error::timed_out) throw std::system_error(std::make_error_code(std::errc::timed_out));
        if (ec) throw std::system_error(ec.value(), std::system_category(), ec.message());
        return n;
    }

    void write_all(const void* data, std::size_t size) override {
        error_code ec;
        socket_.write_all(data, size, ec);
        if (ec == net::error::timed_out) throw std::system_error(std::make_error_code(std::errc::timed_out));
        if (ec) throw std::system_error(ec.value(), std::system_category(), ec.message());
    }

    void set_timeout(std::chrono::milliseconds timeout) override { socket_.set_timeout(timeout); }
    void shutdown() noexcept override { ::shutdown(socket_.fd(), SHUT_RDWR); }
    std::size_t buffered() const override { return leftover_.size() - leftover_pos_; }
    std::string peer_address() const override { return peer_; }

private:
    TimedSocket& socket_;
    std::string leftover_;
    std::size_t leftover_pos_ = 0;
    std::string peer_;
};

// Header names and values come from routes; a line break in one would let a
// value start a header of its own.
std::string header_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

std::string response_head(const Response& res) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.0 ";
    head += std::to_string(res.status);
    head += ' ';
    head += header_safe(res.reason.empty() ? reason_phrase(res.status) : res.reason);
    head += "\r\nServer: ";
    head += SERVER_BANNER;
    head += "\r\nDate: ";
    head += http_date(std::chrono::system_clock::now());
    head += "\r\n";
    for (const auto& [name, value] : res.headers) {
        head += header_safe(name);
        head += ": ";
        head += header_safe(value);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

// The peer's address in text and its port, from the address accept() filled in.
std::pair<std::string, std::uint16_t> peer_of(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return {buf, ntohs(a->sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return {buf, ntohs(a->sin6_port)};
    }
    return {"", 0};
}

bool is_parse_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

// A connection's thread, with a small stack of its own. Threads come and go with every
// request; with the default 8 MiB stack glibc cannot keep enough stacks cached, and
// mapping and unmapping a fresh one per connection was the server's bottleneck.
class ConnectionThread {
public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t STACK_BYTES = 8u << 20;  // sanitizer redzones need room
#else
    static constexpr std::size_t STACK_BYTES = 512u << 10;
#endif

    ConnectionThread() = default;
    explicit ConnectionThread(std::function<void()> body) : body_(std::move(body)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, STACK_BYTES);
        int rc = pthread_create(&tid_, &attr, &ConnectionThread::entry, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a connection thread");
        started_ = true;
    }
    ~ConnectionThread() { join(); }
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    bool is_current() const { return started_ && pthread_equal(tid_, pthread_self()); }
    void join() {
        if (started_ && !is_current()) {
            pthread_join(tid_, nullptr);
            started_ = false;
        }
    }

private:
    static void* entry(void* self) {
        static_cast<ConnectionThread*>(self)->body_();
        return nullptr;
    }

    std::function<void()> body_;
    pthread_t tid_{};
    bool started_ = false;
};

struct HttpServer::Impl {
    // A connection thread. Each connection has a thread of its own for as long as it
    // lasts; afterwards the thread waits a while for the next accepted connection instead
    // of ending, because creating a thread per request was the server's bottleneck.
    struct Slot {
        std::unique_ptr<ConnectionThread> thread;
        std::atomic<bool> done{false};
        int fd = -1;       // the connection being served, -1 when idle; guarded by `mutex`
        int pending = -1;  // a connection handed over, not yet picked up; guarded by `mutex`
        std::string peer;  // address of the connection being served or pending; guarded by `mutex`
        std::uint16_t peer_port = 0;  // its port; guarded by `mutex`
        std::condition_variable wake;
    };
    static constexpr std::chrono::seconds IDLE_WORKER_WAIT{30};

    ServerOptions options;
    Handler handler;
    utils::Logger log = utils::get_logger("web");

    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::string host;
    std::uint16_t port = 0;
    int wake[2] = {-1, -1};

    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool serving = false;
    // shutdown() calls still joining the connection threads they cut; guarded by `mutex`.
    // A later call waits for them, so no caller returns before every thread has ended.
    std::size_t joining = 0;
    std::list<std::unique_ptr<Slot>> slots;
    // Refusals since the last time they were logged; guarded by `mutex`.
    std::size_t refusals_unlogged = 0;
    std::optional<Clock::time_point> refusal_logged_at;

    // Moves the slots of finished connections into `finished`; the caller lets them go
    // (joining their threads) after it has released the lock.
    void worker(Slot* s);
    static bool busy(const Slot& slot) { return !slot.done.load() && (slot.fd >= 0 || slot.pending >= 0); }
    std::size_t busy_locked() const {
        return static_cast<std::size_t>(
            std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return busy(*slot); }));
    }
    // Why a new connection from `peer` may not have a thread, or nullptr when it may.
    const char* refusal_locked(const std::string& peer) const;
    void note_refusal(const std::string& peer, const char* why);
    // Checks a connection just accepted against the limits: closes it when refused
    // (noting why), else readies the socket and returns true.
    bool admit_locked(int fd, const std::string& peer);
    void reap_locked(std::list<std::unique_ptr<Slot>>& finished) {
        for (auto it = slots.begin(); it != slots.end();) {
            auto next = std::next(it);
            if ((*it)->done.load()) finished.splice(finished.end(), slots, it);
            it = next;
        }
    }

    void listen();
    void run_connection(int fd, const std::string& peer, std::uint16_t peer_port);
    void serve_request(TimedSocket& socket, const std::string& peer, std::uint16_t peer_port);
    bool send(TimedSocket& socket, const Response& res, const Request* req, const std::string& peer);
    void linger(TimedSocket& socket);
    void log_line(const std::string& peer, const Request* req, const Response& res, const char* note = nullptr);
};

HttpServer::HttpServer(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.options = std::move(options);
    m.handler = std::move(handler);
    m.host = m.options.host;
    try {
        m.listen();
    } catch (const boost::system::system_error& e) {
        std::string where = "cannot listen on " + m.host + ":" + std::to_string(m.options.port);
        if (e.code().category() == boost::system::system_category())
            throw std::system_error(e.code().value(), std::system_category(), where);
        throw std::runtime_error(where + ": " + e.code().message());  // e.g. a host name that does not resolve
    }
    if (::pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::system_category(), "pipe");
}

void HttpServer::Impl::listen() {
    Impl& m = *this;
    tcp::resolver resolver(m.ioc);
    auto results = resolver.resolve(m.options.host, std::to_string(m.options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    // Prefer an IPv4 address: "localhost" must mean 127.0.0.1, where the
    // dashboard's own address points.
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            endpoint = r.endpoint();
            break;
        }
    }
    m.acceptor.open(endpoint.protocol());
    m.acceptor.set_option(tcp::acceptor::reuse_address(true));
    m.acceptor.bind(endpoint);
    m.acceptor.listen(net::socket_base::max_listen_connections);
    m.acceptor.non_blocking(true);
    ::fcntl(m.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    m.port = m.acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() {
    shutdown();
    for (int fd : impl_->wake) {
        if (fd >= 0) ::close(fd);
    }
}

const std::string& HttpServer::host() const { return impl_->host; }
std::uint16_t HttpServer::port() const { return impl_->port; }

const char* HttpServer::Impl::refusal_locked(const std::string& peer) const {
    std::size_t total = 0;
    std::size_t from_peer = 0;
    for (const auto& slot : slots) {
        if (!busy(*slot)) continue;
        ++total;
        if (slot->peer == peer) ++from_peer;
    }
    if (total >= options.max_connections) return "the server is full";
    const bool reserved =
        options.is_reserved_peer ? options.is_reserved_peer(peer) : is_loopback_address(peer);
    if (reserved) return nullptr;
    if (total + std::min(options.reserved_connections, options.max_connections) >= options.max_connections)
        return "the rest is kept for this machine";
    if (from_peer >= options.max_connections_per_peer) return "too many connections from this address";
    return nullptr;
}

void HttpServer::Impl::note_refusal(const std::string& peer, const char* why) {
    // A flood of refusals must not flood the log (and rotate the owner's history out).
    ++refusals_unlogged;
    const auto now = Clock::now();
    if (refusal_logged_at && now - *refusal_logged_at < options.refusal_log_interval) return;
    log->warn("refused {} connection(s) since the last note; the latest from {}: {}", refusals_unlogged, peer, why);
    refusals_unlogged = 0;
    refusal_logged_at = now;
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->busy_locked();
}

// The server whose connection the calling thread serves, if any.
thread_local const void* serving_connection_of = nullptr;

void HttpServer::Impl::worker(Slot* s) {
    serving_connection_of = this;
    std::unique_lock lock(mutex);
    for (;;) {
        if (!s->wake.wait_for(lock, IDLE_WORKER_WAIT, [&] { return s->pending >= 0 || stopping; })) break;
        if (stopping) {
            if (s->pending >= 0) ::close(s->pending);  // handed over but never served
            s->pending = -1;
            break;
        }
        int fd = s->pending;
        s->pending = -1;
        s->fd = fd;
        std::string peer = s->peer;
        std::uint16_t peer_port = s->peer_port;
        for (;;) {
            lock.unlock();
            run_connection(fd, peer, peer_port);
            lock.lock();
            s->fd = -1;
            // Closed outside the lock the accept loop needs; nothing reuses the number
            // before the close, and shutdown() no longer looks at it.
            lock.unlock();
            ::close(fd);
            lock.lock();
            // Under load the next connection is already waiting: this thread takes it
            // from the backlog itself instead of going to sleep and having the accept
            // loop wake a thread for it. Done under the lock: shutdown() closes the
            // listening socket under it once `stopping` is set.
            if (stopping || s->pending >= 0) break;
            sockaddr_storage address{};
            socklen_t address_length = sizeof address;
            fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &address_length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;  // none waiting (or a failure the accept loop meets and reports)
            std::tie(peer, peer_port) = peer_of(address);
            if (!admit_locked(fd, peer)) break;
            s->fd = fd;
            s->peer = peer;
            s->peer_port = peer_port;
        }
        // A connection handed over meanwhile is picked up (or, when stopping, closed) at
        // the top of the loop.
    }
    s->done.store(true);
}

bool HttpServer::Impl::admit_locked(int fd, const std::string& peer) {
    if (const char* why = refusal_locked(peer)) {
        note_refusal(peer, why);
        ::close(fd);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void HttpServer::serve_forever() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        if (m.stopping || m.serving) return;
        m.serving = true;
    }
    // Read once: shutdown() closes the acceptor only after this loop has ended.
    const int listen_fd = m.acceptor.native_handle();
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {m.wake[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) {
            m.log->error("accept loop failed: {}", std::strerror(errno));
            break;
        }
        {
            std::lock_guard lock(m.mutex);
            if (m.stopping) break;
        }
        if (r <= 0 || !(fds[0].revents & POLLIN)) continue;

        sockaddr_storage address{};
        socklen_t address_length = sizeof address;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &address_length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
            m.log->warn("accept failed: {}", std::strerror(e));
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors: wait a little (or for shutdown) instead of spinning.
                pollfd w{m.wake[0], POLLIN, 0};
                ::poll(&w, 1, 100);
            }
            continue;
        }
        auto [peer, peer_port] = peer_of(address);

        std::list<std::unique_ptr<Impl::Slot>> finished;  // joined after the lock is released
        std::lock_guard lock(m.mutex);
        m.reap_locked(finished);
        if (!m.admit_locked(fd, peer)) continue;
        auto idle = std::find_if(m.slots.begin(), m.slots.end(), [](const auto& slot) {
            return !slot->done.load() && slot->fd < 0 && slot->pending < 0;
        });
        if (idle != m.slots.end()) {
            (*idle)->pending = fd;
            (*idle)->peer = std::move(peer);
            (*idle)->peer_port = peer_port;
            (*idle)->wake.notify_one();
            continue;
        }
        auto slot = std::make_unique<Impl::Slot>();
        Impl::Slot* s = slot.get();
        s->pending = fd;
        s->peer = std::move(peer);
        s->peer_port = peer_port;
        m.slots.push_back(std::move(slot));
        // Started under the lock, so shutdown() never sees a slot without its thread.
        s->thread = std::make_unique<ConnectionThread>([&m, s] { m.worker(s); });
    }
    std::lock_guard lock(m.mutex);
    m.serving = false;
    m.cv.notify_all();
}

void HttpServer::shutdown() {
    Impl& m = *impl_;
    // A handler that shuts its own server down may be among the threads another caller
    // is joining: it must not wait for that caller in turn.
    const bool from_connection = serving_connection_of == &m;
    std::list<std::unique_ptr<Impl::Slot>> cut;
    {
        std::unique_lock lock(m.mutex);
        if (!m.stopping) {
            m.stopping = true;
            char b = 1;
            [[maybe_unused]] auto w = ::write(m.wake[1], &b, 1);
        }
        m.cv.wait(lock, [&] { return !m.serving; });
        // Nothing is accepted any more: the address stops answering at once.
        error_code ignored;
        m.acceptor.close(ignored);
        for (auto it = m.slots.begin(); it != m.slots.end();) {
            Impl::Slot& s = **it;
            if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
            s.wake.notify_all();  // idle threads end instead of waiting for work
            if (s.thread && s.thread->is_current()) {
                ++it;  // the caller's own connection: it ends when the caller returns
                continue;
            }
            auto next = std::next(it);
            cut.splice(cut.end(), m.slots, it);
            it = next;
        }
        ++m.joining;
    }
    cut.clear();  // joins, outside the lock the threads take on their way out
    std::unique_lock lock(m.mutex);
    --m.joining;
    m.cv.notify_all();
    if (!from_connection) m.cv.wait(lock, [&] { return m.joining == 0; });
}

void HttpServer::Impl::run_connection(int fd, const std::string& peer, std::uint16_t peer_port) {
    TimedSocket socket(fd);
    try {
        serve_request(socket, peer, peer_port);
    } catch (const std::exception& e) {
        log->error("{} connection failed: {}", peer, e.what());
    } catch (...) {
        log->error("{} connection failed", peer);
    }
}

void HttpServer::Impl::log_line(const std::string& peer, const Request* req, const Response& res, const char* note) {
    if (!log->should_log(spdlog::level::debug)) return;
    std::string line = "-";
    if (req) {
        std::string target = res.hide_path_in_log ? std::string("[hidden]") : utils::clip_outside(req->target, 256);
        line = req->method + " " + target + " HTTP/" + (req->version == 10 ? "1.0" : "1.1");
    }
    if (note) {
        log->debug("{} \"{}\" {}", peer, line, note);
        return;
    }
    std::string size = res.stream ? std::string(res.find_header("Content-Length").value_or("-"))
                                   : std::to_string(res.body_bytes().size());
    log->debug("{} \"{}\" {} {}", peer, line, res.status, size);
}

bool HttpServer::Impl::send(TimedSocket& socket, const Response& res, const Request* req, const std::string& peer) {
    log_line(peer, req, res);
    socket.set_deadline(std::nullopt);
    socket.set_timeout(options.write_timeout);
    std::string head = response_head(res);
    error_code ec;
    if (!res.stream) {
        // Head and body leave in one gathered write: no copy of the body, and no small
        // segment of its own for the head.
        socket.write_all({net::const_buffer(head.data(), head.size()),
                          net::const_buffer(res.body_bytes().data(), res.body_bytes().size())},
                         ec);
    } else {
        socket.write_all(head.data(), head.size(), ec);
        std::vector<char> chunk(std::max<std::size_t>(res.stream_chunk, 1));
        while (!ec) {
            std::size_t n = 0;
            try {
                n = res.stream(chunk.data(), chunk.size());
            } catch (const std::exception& e) {
                log->warn("{} response body failed: {}", peer, e.what());
                return false;
            }
            if (n == 0) break;
            socket.write_all(chunk.data(), n, ec);
        }
    }
    if (ec) {
        // A client that leaves in the middle is its own business.
        if (!is_gone(ec)) log->debug("{} reply not sent: {}", peer, ec.message());
        return false;
    }
    return true;
}

void HttpServer::Impl::linger(TimedSocket& socket) {
    ::shutdown(socket.fd(), SHUT_WR);
    socket.set_deadline(Clock::now() + LINGER_TIME);
    char sink[16384];
    std::size_t total = 0;
    while (total < LINGER_BYTES) {
        error_code ec;
        std::size_t n = socket.read_some(net::mutable_buffer(sink, sizeof sink), ec);
        if (ec || n == 0) break;
        total += n;
    }
}

void HttpServer::Impl::serve_request(TimedSocket& socket, const std::string& peer, std::uint16_t peer_port) {
    const auto started = Clock::now();
    socket.set_timeout(options.read_timeout);
    socket.set_deadline(started + std::min(options.head_timeout, options.read_timeout));

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // the declared length is checked below, before any body byte is read

    error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
        if (ec == http::error::header_limit) {
            if (send(socket, error_reply(431, "Request Header Fields Too Large"), nullptr, peer)) linger(socket);
        } else if (is_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
            if (send(socket, error_reply(400, "Bad Request"), nullptr, peer)) linger(socket);
        } else {
            log->debug("{} request not read: {}", peer, ec.message());
        }
        return;
    }

    socket.set_deadline(started + options.read_timeout);

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? 10 : 11;
    req.peer_address = peer;
    req.peer_port = peer_port;
    for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (req.method != "GET" && req.method != "POST") {
        if (send(socket, error_reply(501, "Not Implemented"), &req, peer)) linger(socket);
        return;
    }
    auto parts = split_target(req.target);
    if (!parts) {
        if (send(socket, error_reply(400, "Bad Request"), &req, peer)) linger(socket);
        return;
    }
    req.path = std::move(parts->path);
    req.query = std::move(parts->query);

    if (options.screen) {
        std::optional<Response> refusal;
        try {
            refusal = options.screen(req);
        } catch (const std::exception& e) {
            log->error("{} request screen failed: {}", peer, e.what());
            refusal = error_reply(500, "Internal Server Error");
        }
        if (refusal) {
            if (send(socket, *refusal, &req, peer)) linger(socket);
            return;
        }
    }
    if (auto length = parser.content_length(); length && *length > options.max_body) {
        if (send(socket, json_error(413, "Request body too large"), &req, peer)) linger(socket);
        return;
    }

    if (!parser.is_done()) {
        parser.body_limit(options.max_body);  // a chunked body has no declared length
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            if (send(socket, json_error(413, "Request body too large"), &req, peer)) linger(socket);
            return;
        }
        if (ec) {
            if (is_parse_error(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream) {
                if (send(socket, error_reply(400, "Bad Request"), &req, peer)) linger(socket);
            } else {
                log->debug("{} request body not read: {}", peer, ec.message());
            }
            return;
        }
        req.body = std::move(parser.get().body());
    }

    Response res;
    try {
        res = handler(req);
    } catch (const HttpError& e) {
        res = json_error(e.status(), e.what());
    } catch (const std::exception& e) {
        log->error("{} {} {} failed: {}", peer, req.method, utils::clip_outside(req.path, 256), e.what());
        res = error_reply(500, "Internal Server Error");
    }

    if (res.takeover) {
        log_line(peer, &req, res, "taken over");
        socket.set_deadline(std::nullopt);
        auto data = buffer.data();
        std::string leftover(static_cast<const char*>(data.data()), data.size());
        TakenConnection conn(socket, std::move(leftover), peer);
        try {
            res.takeover(conn);
        } catch (const std::exception& e) {
            log->error("{} {} {} failed: {}", peer, req.method, utils::clip_outside(req.path, 256), e.what());
        }
        return;
    }
    send(socket, res, &req, peer);
}

std::unique_ptr<HttpServer> create_server(const std::string& host, std::uint16_t port, Handler handler,
                                          Screen access) {
    ServerOptions options;
    options.host = host;
    options.port = port;
    options.screen = [hosts = configured_public_hosts(), access = std::move(access)](const Request& req) {
        if (auto refused = guard_request(req, hosts)) return refused;
        return access ? access(req) : std::nullopt;
    };
    return std::make_unique<HttpServer>(std::move(options), std::move(handler));
}

}  // namespace orvik::http
