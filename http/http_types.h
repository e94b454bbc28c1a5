#pragma once
// The dashboard's view of HTTP: a request as the server read it, the response a
// route gives back, and the few helpers every route shares (JSON reply, plain
// error page, body reader, query parser). Routes are plain functions from a
// Request to a Response, so they can be exercised without any socket; only the
// server (http_server.cpp) knows about sockets and Boost.Beast.
// Names the JSON type only; the sources that build or read bodies include json.hpp.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::http {

using ordered_json = nlohmann::ordered_json;

// Header fields in the order they were received (or are to be sent). Lookup
// ignores case; a repeated name answers with its first value.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    std::optional<std::string_view> find(std::string_view name) const;
    // The first value of `name`, or `fallback` when the field is absent.
    std::string get(std::string_view name, std::string_view fallback = {}) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};


// One request as read by the server: the body is complete (the server enforces
// its size limit) unless the request is still being screened, see ServerOptions.
struct Request {
    std::string method;   // "GET", "POST", as sent
    std::string target;   // request target exactly as received
    std::string path;     // target without query string or fragment, not decoded
    std::string query;    // text after '?', without it, not decoded
    int version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string body;
    std::string peer_address;  // the client's IP address as text
    std::uint16_t peer_port = 0;

    std::string header(std::string_view name, std::string_view fallback = {}) const {
        return headers.get(name, fallback);
    }
};

// Splits a request target into path and query. Accepts the origin form
// ("/a/b?x=1") and the absolute form ("http://host/a/b?x=1"); anything else
// gives std::nullopt.
struct TargetParts {
    std::string path;
    std::string query;
};
std::optional<TargetParts> split_target(std::string_view target);

// The connection itself, for a route that takes it over after the request
// headers (the bridge's WebSocket endpoint). Reads first return whatever the
// server had already read past the headers. Reading is for the connection's own
// thread; writes may come from other threads as long as the caller serialises
// them; shutdown() is safe from any thread.
class RawConnection {
public:
    virtual ~RawConnection() = default;
    // Reads at least one byte and at most `size`; 0 means the peer closed its end.
    // Throws std::system_error on failure, std::errc::timed_out on a time-out.
    virtual std::size_t read_some(void* data, std::size_t size) = 0;
    // Writes all bytes or throws std::system_error.
    virtual void write_all(const void* data, std::size_t size) = 0;
    // Time-out for every later read and write (a single blocking wait, not a total).
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    // Shuts the socket down for reading and writing; errors are ignored.
    virtual void shutdown() noexcept = 0;
    // Bytes the server read past the headers that no read_some has returned yet.
    virtual std::size_t buffered() const = 0;
    virtual std::string peer_address() const = 0;
};

// Produces the next piece of a streamed body into `buffer` (at most `capacity`
// bytes); 0 ends the body. A throw ends the connection (the status line is
// already out by then).
using BodySource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
// Runs on the connection's thread with the connection; the server closes the
// socket when it returns.
using Takeover = std::function<void(RawConnection&)>;

struct Response {
    int status = 200;
    std::string reason;  // empty: the standard reason phrase of `status`
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    // When set, sent instead of `body`: bytes that several replies share (a cached
    // reply), sent as they are without a copy per request.
    std::shared_ptr<const std::string> shared_body;
    // When set, the body is pulled from here in pieces of `stream_chunk` bytes
    // instead of being taken from `body`; a client that leaves ends it quietly.
    BodySource stream;
    std::size_t stream_chunk = 262144;
    // When set, nothing of the above is sent: the route owns the connection.
    Takeover takeover;
    // The request log shows the path unless the route says it is secret (the
    // owner's hidden page lives under a path that must never reach the log).
    bool hide_path_in_log = false;

    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    std::optional<std::string_view> find_header(std::string_view name) const;
    // The body's bytes when it is not streamed: `shared_body` when set, else `body`.
    std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// A failure a route answers with a JSON object `ok` false, `error` the text.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The JSON reply: the payload as JSON text with every non-ASCII character
// escaped, headers Content-Type, Content-Length, Cache-Control "no-store", then
// `extra` in the order given.
Response send_json(const ordered_json& payload, int status = 200,
                   const std::vector<std::pair<std::string, std::string>>& extra = {});
// The same reply for a payload already written by json_text (a route that keeps the
// text of a large part between requests splices it in instead of writing it again).
Response send_json_text(std::string text, int status = 200,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});
// The same for text that several replies share: sent without a copy per request.
Response send_json_shared(std::shared_ptr<const std::string> text, int status = 200,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});
// The payload as the JSON reply writes it.
std::string json_text(const ordered_json& payload);
// Shorthand for `ok` false, `error` message.
Response json_error(int status, const std::string& message);

// The plain error reply: the status line with `reason`, Connection "close" and
// a short HTML page naming the code and the reason.
Response error_reply(int status, std::string_view reason);

// The standard reason phrase for a status code ("Not Found"); "Unknown" for
// codes it does not know.
std::string reason_phrase(int status);

// The request body as JSON. An empty body gives an empty object; text that is not
// UTF-8 JSON (cut short, a bare word, NaN) throws HttpError 400 BODY_NOT_JSON, and JSON
// that is not an object (an array, a number) HttpError 400, since every route reads
// members of an object.
ordered_json read_body(const Request& request);
inline constexpr const char* BODY_NOT_JSON = "Request body is not valid JSON";
inline constexpr std::size_t MAX_BODY_BYTES = 1048576;

// The query string as names and values: percent-decoding and '+' as blank, the
// first value of a repeated name, a name with an empty value counted as absent.
class QueryParams {
public:
    QueryParams() = default;
    explicit QueryParams(std::string_view query);
    std::optional<std::string> get(std::string_view name) const;
    std::string get_or(std::string_view name, std::string_view fallback) const;
    bool contains(std::string_view name) const { return values_.count(std::string(name)) != 0; }

private:
    std::map<std::string, std::string, std::less<>> values_;
};
std::string percent_decode(std::string_view text, bool plus_as_blank);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace orvik::http
