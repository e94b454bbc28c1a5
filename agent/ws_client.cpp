/*
 * Runs a WebSocket connection whose socket work happens on one dedicated thread while callers
 * block for the result. Connecting parses the URL, then takes name lookup, TCP, optional TLS and
 * the upgrade through the same post-and-wait helper, and raises `connected` last; writes are
 * refused until then. Reads work differently: one read may stay outstanding across several receive
 * calls, handed over through flags under `read_mutex`. Closing the socket is the common way to end
 * whatever is waiting. An interrupt is permanent, so an interrupted client cannot connect again.
 */
#include "agent/ws_client.h"

#include "utils/text.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace orvik::agent {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

WsUrl parse_ws_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw WsError("invalid bridge URL '" + url + "'");
    const std::string scheme = utils::ascii_lower(std::string(parsed->scheme()));
    WsUrl out;
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        throw WsError("unsupported URL scheme '" + scheme + "' in '" + url + "' (use wss:// or ws://)");
    }
    out.host = parsed->host_address();  // an IPv6 address without its brackets
    if (out.host.empty()) throw WsError("no host in bridge URL '" + url + "'");
    out.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                             : std::string(out.secure ? "443" : "80");
    out.target = std::string(parsed->encoded_path());
    if (out.target.empty()) out.target = "/";
    if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
    out.host_header = std::string(parsed->encoded_host_and_port());
    return out;
}

namespace {

// Uses the overload that reports through an error code, so a host name gives false instead of an
// exception. connect() uses the answer to choose which kind of certificate match to ask for.
bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// Words for the failures a user meets; anything else keeps the library's text.
std::string describe(const beast::error_code& ec) {
    // These all mean the peer went away without a WebSocket close frame; a truncated stream is a
    // TLS connection cut without its closing alert.
    if (ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated ||
        ec == net::error::connection_reset)
        return "connection closed by the server";
    if (ec == websocket::error::closed) return "server closed the connection";
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
        return "message from the server exceeds the size limit";
    return ec.message();
}

}  // namespace

struct WsClient::Impl {
    using Plain = websocket::stream<beast::tcp_stream>;
    using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    // The work guard keeps `ioc.run()` from returning while nothing is pending. The thread starts
    // in the body, when every member it may touch has been constructed.
    explicit Impl(std::size_t max) : max_payload(max), work(net::make_work_guard(ioc)) {
        io_thread = std::thread([this] { ioc.run(); });
    }

    // The order matters: the socket is closed while the I/O thread can still run the posted
    // closer, and the streams are destroyed after the join, when no handler can be using them.
    ~Impl() {
        drop_socket();
        // The WebSocket layer may leave its own timer running for a while; nothing
        // pending matters once the socket is gone.
        work.reset();
        ioc.stop();
        if (io_thread.joinable()) io_thread.join();
        plain.reset();
        secure.reset();
    }

    // Calls `f` with whichever stream connect() made, so `f` must compile for both types. With no
    // stream it does nothing, and an operation started through it would not complete; the
    // `connected` check in write_op() keeps writes from getting here too early.
    template <class F>
    void with_ws(F&& f) {
        if (secure) f(*secure);
        else if (plain) f(*plain);
    }

    // Runs one asynchronous operation on the I/O thread and waits for its handler.
    // `start` gets the completion callback. When `timeout` passes first, `on_timeout`
    // runs on the I/O thread (closing what the operation waits on) and the wait goes on
    // until the operation has ended, so nothing outlives this call but the connection.
    struct OpState {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        beast::error_code ec;
    };
    using Done = std::function<void(beast::error_code)>;
    // Must not be called on the I/O thread, which would then wait for a handler that it has to run
    // itself. `start` may capture the caller's locals by reference, since the call returns only
    // after the handler has fired.
    beast::error_code run_op(const std::function<void(Done)>& start, milliseconds timeout, bool& timed_out,
                             const std::function<void()>& on_timeout) {
        // Shared with the handler, which may still be releasing the mutex when the waiting caller
        // has already returned.
        auto state = std::make_shared<OpState>();
        net::post(ioc, [start, state] {
            start([state](beast::error_code ec) {
                std::lock_guard lock(state->mutex);
                state->ec = ec;
                state->done = true;
                state->cv.notify_all();
            });
        });
        std::unique_lock lock(state->mutex);
        // The `done` test covers spurious wake-ups and an operation that finished before the wait
        // began.
        timed_out = !state->cv.wait_for(lock, timeout, [&] { return state->done; });
        if (timed_out) {
            lock.unlock();
            net::post(ioc, on_timeout);
            lock.lock();
            // This wait has no limit, so `on_timeout` has to make the operation finish, by
            // cancelling it or closing its socket.
            state->cv.wait(lock, [&] { return state->done; });
        }
        // After a time-out this is usually the abort caused by `on_timeout`, so callers look at
        // `timed_out` first.
        return state->ec;
    }

    // Closing the socket makes pending operations complete with an error, which releases run_op()
    // and receive(). Repeated calls are harmless because close errors are ignored. The caller must
    // not hold `streams_mutex`, which the closer locks.
    void drop_socket() {
        auto closer = [this] {
            std::lock_guard lock(streams_mutex);
            beast::error_code ignored;
            if (resolver) resolver->cancel();
            if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
            if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        };
        // As a time-out action this already runs on the I/O thread, where waiting for a posted
        // task would block for good; there it closes directly.
        if (io_thread.joinable() && io_thread.get_id() != std::this_thread::get_id()) {
            std::promise<void> done;
            net::post(ioc, [&] {
                closer();
                done.set_value();
            });
            // The wait also keeps `closer` and `done` alive, as the posted task refers to both.
            done.get_future().wait();
        } else {
            closer();
        }
    }

    void connect(const std::string& url, milliseconds timeout) {
        const WsUrl u = parse_ws_url(url);
        // One deadline covers all steps: with a 10 s timeout, a lookup that takes 3 s leaves 7 s
        // for the rest.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto remaining = [&] {
            return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
        };
        const std::string where = u.host + ":" + u.port;
        auto timed_out_text = [&](const std::string& step) {
            return "connection to " + where + " timed out after " + std::to_string(timeout.count() / 1000) +
                   " s (" + step + ")";
        };
        bool timed_out = false;
        // stop() may come while connecting: each step checks, and interrupt() closes
        // the socket under a step that is already waiting.
        auto check_interrupted = [this] {
            // `interrupted` is shared with receive() and interrupt() under this mutex.
            std::lock_guard lock(read_mutex);
            if (interrupted) throw WsError("stopped while connecting");
        };
        check_interrupted();

        // interrupt() may run the closer on the I/O thread while the streams are being made here.
        // The lock is released before the first run_op(), so a closer can get through during the
        // steps.
        std::unique_lock streams_lock(streams_mutex);
        if (u.secure) {
            tls = std::make_unique<ssl::context>(ssl::context::tls_client);
            tls->set_default_verify_paths();
            // Makes the handshake fail on an untrusted chain. The chain alone does not tie the
            // certificate to this server, so the name or address is set below as well.
            tls->set_verify_mode(ssl::verify_peer);
            secure = std::make_unique<Secure>(ioc, *tls);
            SSL* native = secure->next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            // A wildcard must fill a whole label: `*.example.com` can match, `w*.example.com`
            // cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (is_ip_address(u.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size());
                // Tells the server which name is wanted, so one that hosts several can pick the
                // right certificate. Server name indication does not cover IP addresses, so that
                // branch leaves it out.
                SSL_set_tlsext_host_name(native, u.host.c_str());
            }
        } else {
            plain = std::make_unique<Plain>(ioc);
        }
        resolver = std::make_unique<tcp::resolver>(ioc);
        streams_lock.unlock();

        tcp::resolver::results_type endpoints;
        auto ec = run_op(
            [&](Done done) {
                resolver->async_resolve(u.host, u.port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
                    endpoints = std::move(r);
                    done(e);
                });
            },
            remaining(), timed_out, [this] { resolver->cancel(); });
        if (timed_out) throw WsError(timed_out_text("resolving the host"));
        if (ec) throw WsError("cannot resolve " + u.host + ": " + ec.message());
        check_interrupted();

        ec = run_op(
            [&](Done done) {
                with_ws([&](auto& ws) {
                    beast::get_lowest_layer(ws).async_connect(
                        endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
                });
            },
            remaining(), timed_out, [this] { drop_socket(); });
        if (timed_out) throw WsError(timed_out_text("connecting"));
        // Checked before `ec`, because an interrupt closes the socket and would otherwise be
        // reported as a connection failure.
        check_interrupted();
        if (ec) throw WsError("cannot connect to " + where + ": " + ec.message());

        if (secure) {
            check_interrupted();
            ec = run_op([&](Done done) { secure->next_layer().async_handshake(ssl::stream_base::client, done); },
                        remaining(), timed_out, [this] { drop_socket(); });
            if (timed_out) throw WsError(timed_out_text("TLS handshake"));
            if (ec) {
                // Separates a refused certificate, which has a specific reason, from other TLS
                // failures.
                const long verify = SSL_get_verify_result(secure->next_layer().native_handle());
                if (verify != X509_V_OK)
                    throw WsError("TLS certificate of " + u.host + " refused: " +
                                  X509_verify_cert_error_string(verify));
                throw WsError("TLS handshake with " + where + " failed: " + ec.message());
            }
        }

        check_interrupted();
        websocket::response_type response;
        ec = run_op(
            [&](Done done) {
                with_ws([&](auto& ws) {
                    // A longer message fails the read, and describe() turns that error into the
                    // size limit text.
                    ws.read_message_max(max_payload);
                    // Each message goes out as a single frame.
                    ws.auto_fragment(false);
                    websocket::stream_base::timeout opt{};
                    opt.handshake_timeout = remaining();
                    // With no idle limit or automatic pings, a silent server is not dropped;
                    // checking that it is alive is left to the caller through ping().
                    opt.idle_timeout = websocket::stream_base::none();
                    opt.keep_alive_pings = false;
                    ws.set_option(opt);
                    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                        req.set(beast::http::field::user_agent, "Orvik-Bridge-Agent");
                    }));
                    ws.async_handshake(response, u.host_header, u.target, done);
                });
            },
            remaining(), timed_out, [this] { drop_socket(); });
        if (timed_out) throw WsError(timed_out_text("WebSocket handshake"));
        check_interrupted();
        if (ec == websocket::error::upgrade_declined)
            throw WsError("server refused the WebSocket upgrade (HTTP " + std::to_string(response.result_int()) + ")");
        if (ec) throw WsError("WebSocket handshake with " + where + " failed: " + describe(ec));
        // Set last, so sends are refused until the upgrade is complete and interrupt() drops the
        // socket of an unfinished attempt.
        connected = true;
    }

    // Starts a read unless one is still outstanding, since the stream allows one at a time. If
    // receive(1 s) ends with nothing and a message arrives 300 ms later, the handler stores it and
    // the next call returns it at once. Meant for one receiving thread.
    std::optional<Message> receive(milliseconds timeout) {
        std::unique_lock lock(read_mutex);
        if (interrupted) return std::nullopt;
        if (!read_pending) {
            read_pending = true;
            read_done = false;
            lock.unlock();
            net::post(ioc, [this] {
                with_ws([this](auto& ws) {
                    ws.async_read(buffer, [this, &ws](beast::error_code ec, std::size_t) {
                        std::lock_guard l(read_mutex);
                        read_ec = ec;
                        read_close_text.clear();
                        read_binary = ws.got_binary();
                        // A close frame may carry no code, and then no suffix is added. With code
                        // 1001 and reason `bye` the error ends in ` (close code 1001: bye)`.
                        if (ec == websocket::error::closed && ws.reason().code != websocket::close_code::none) {
                            read_close_text = " (close code " + std::to_string(ws.reason().code) +
                                              (ws.reason().reason.empty() ? std::string() : ": " + std::string(ws.reason().reason.data(), ws.reason().reason.size())) + ")";
                        }
                        read_done = true;
                        read_cv.notify_all();
                    });
                });
            });
            lock.lock();
        }
        read_cv.wait_for(lock, timeout, [this] { return read_done || interrupted; });
        // A read that finished wins over an interrupt arriving during the same wait, so its
        // message is still delivered.
        if (!read_done) return std::nullopt;
        read_pending = false;
        read_done = false;
        if (read_ec) {
            // Makes later sends fail at once with "not connected".
            connected = false;
            throw WsError(describe(read_ec) + read_close_text);
        }
        Message m{beast::buffers_to_string(buffer.data()), read_binary};
        // The next read appends to the buffer, so the old message has to be removed. No read is
        // outstanding here, so the I/O thread is not using it.
        buffer.consume(buffer.size());
        return m;
    }

    // Sends and pings take turns on `send_mutex`, and `timeout` starts once the turn has come.
    // `connected` is tested under the lock, so a sender queued behind a failed one is refused. A
    // time-out drops the whole connection, because a frame may be half written.
    void write_op(const std::function<void(Done)>& start, milliseconds timeout, const char* what) {
        std::lock_guard send_lock(send_mutex);
        if (!connected) throw WsError("not connected");
        bool timed_out = false;
        auto ec = run_op(start, timeout, timed_out, [this] { drop_socket(); });
        if (timed_out) {
            connected = false;
            throw WsError(std::string(what) + " timed out");
        }
        if (ec) {
            connected = false;
            throw WsError(std::string(what) + " failed: " + describe(ec));
        }
    }

    void close() {
        // The exchange lets one caller send the close frame; later calls just drop the socket.
        bool was_connected = connected.exchange(false);
        if (was_connected) {
            std::lock_guard send_lock(send_mutex);
            bool timed_out = false;
            // The result is ignored, as the socket is dropped next whether or not the server
            // answered within 2 s.
            run_op([&](Done done) { with_ws([&](auto& ws) { ws.async_close(websocket::close_code::normal, done); }); },
                   milliseconds(2000), timed_out, [this] { drop_socket(); });
        }
        drop_socket();
    }

    const std::size_t max_payload;
    // Declared before the resolver and streams that use it, so it is destroyed after them.
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work;
    std::thread io_thread;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<tcp::resolver> resolver;
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Secure> secure;
    // Atomic because receiving, sending and interrupting threads use it without a common lock.
    std::atomic<bool> connected{false};
    std::mutex send_mutex;
    std::mutex streams_mutex;  // the stream objects while connect() makes them

    std::mutex read_mutex;
    std::condition_variable read_cv;
    // True from the start of a read until receive() takes its result, even across calls that timed
    // out.
    bool read_pending = false;
    bool read_done = false;
    bool read_binary = false;
    bool interrupted = false;
    beast::error_code read_ec;
    std::string read_close_text;
    // Belongs to the I/O thread while a read is outstanding, and to receive() once `read_done` is
    // seen.
    beast::flat_buffer buffer;
};

WsClient::WsClient(std::size_t max_payload) : impl_(std::make_unique<Impl>(max_payload)) {}

// Defined here because destroying `impl_` needs the complete `Impl`.
WsClient::~WsClient() = default;

void WsClient::connect(const std::string& url, milliseconds timeout) { impl_->connect(url, timeout); }

std::optional<WsClient::Message> WsClient::receive(milliseconds timeout) { return impl_->receive(timeout); }

void WsClient::send_text(const std::string& text, milliseconds timeout) {
    auto* impl = impl_.get();
    impl->write_op(
        [impl, &text](Impl::Done done) {
            // `text` is not copied; the reference stays valid because write_op() returns after the
            // write has ended.
            impl->with_ws([&](auto& ws) {
                ws.text(true);
                ws.async_write(net::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
            });
        },
        timeout, "send");
}

// The payload must fit in 125 bytes, WebSocket's limit for control frames.
void WsClient::ping(const std::string& payload, milliseconds timeout) {
    auto* impl = impl_.get();
    impl->write_op(
        [impl, &payload](Impl::Done done) {
            impl->with_ws([&](auto& ws) { ws.async_ping(websocket::ping_data(payload.c_str()), done); });
        },
        timeout, "ping");
}

void WsClient::interrupt() {
    {
        // Setting the flag under the mutex means a receiver about to sleep cannot miss the
        // wake-up. An established connection stays open, so close() can still say goodbye
        // properly.
        std::lock_guard lock(impl_->read_mutex);
        impl_->interrupted = true;
        impl_->read_cv.notify_all();
    }
    // A connection attempt in progress ends now instead of after its time-out.
    if (!impl_->connected) impl_->drop_socket();
}

void WsClient::close() { impl_->close(); }

}  // namespace orvik::agent
