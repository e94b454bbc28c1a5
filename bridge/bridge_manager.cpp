/*
 * Matches requests sent to one attached agent with the answers that arrive on another thread. A
 * call registers a waiting entry under a fresh id, sends the request and sleeps; on_message, or
 * detach when the agent leaves, removes the entry from the map and wakes the sleeper. Whoever
 * removes an entry decides its outcome, which settles the race between an answer, a disconnect and
 * a time-out. Telemetry takes a separate path, replacing a cached copy that bridge_status reads
 * and then going to the hook.
 */
#include "bridge/bridge_manager.h"

#include "config/secrets.h"
#include "utils/logging.h"
#include "utils/text.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace orvik::bridge {

namespace proto = terminal::protocol;

namespace {

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json time_or_null(const std::optional<double>& t) { return t ? Json(*t) : Json(nullptr); }

// The text form of an agent's error: a text as itself, anything else as JSON.
std::string error_text(const Json& error) { return error.is_string() ? error.get<std::string>() : error.dump(); }

}  // namespace

// An empty clock falls back to the system clock. The two auth members read time through this
// object, so a clock set by a test moves the lockout window and the log's interval together with
// the reported times.
BridgeManager::BridgeManager(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(&system_seconds)),
      auth_failures_({.threshold = AUTH_LOCKOUT_THRESHOLD, .window = AUTH_LOCKOUT_WINDOW}, [this] { return wall_time(); }),
      auth_log_("bridge.ws", "agent auth", std::chrono::seconds(60), [this] { return wall_time(); }) {}

std::chrono::system_clock::time_point BridgeManager::wall_time() const {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(now())));
}

bool BridgeManager::auth_locked(const std::string& address) {
    if (!auth_failures_.is_locked(address)) return false;
    auth_log_.refused(address);
    return true;
}

bool BridgeManager::begin_auth(const std::string& address) {
    if (auth_failures_.begin_attempt(address)) return true;
    auth_log_.refused(address);
    return false;
}

void BridgeManager::auth_failed(const std::string& address) { auth_log_.failed(address); }

void BridgeManager::auth_succeeded(const std::string& address) {
    auth_failures_.reset(address);
    auth_log_.flush();
}

BridgeManager::~BridgeManager() = default;

double BridgeManager::now() const { return clock_(); }

bool BridgeManager::attach(std::shared_ptr<Connection> conn) {
    {
        std::lock_guard lock(state_mutex_);
        // Only the presence of a connection counts here. One that a failed send marked closed
        // still holds the slot until detach is called with it.
        if (conn_) return false;
        conn_ = std::move(conn);
        attached_since_ = now();
    }
    utils::get_logger("bridge")->info("bridge agent attached");
    return true;
}

void BridgeManager::detach(const std::shared_ptr<Connection>& conn) {
    bool was_attached = false;
    {
        std::lock_guard lock(state_mutex_);
        if (conn && conn_ == conn) {
            conn_.reset();
            attached_since_.reset();
            telemetry_ = Json::object();
            last_telemetry_at_.reset();
            was_attached = true;
        }
    }
    if (was_attached) {
        std::unordered_map<std::int64_t, std::shared_ptr<Pending>> waiting;
        {
            std::lock_guard lock(pending_mutex_);
            // The swap takes the entries out under the lock and lets delivery run without it. A
            // call that registers after the swap is not stranded: conn_ was cleared earlier, so
            // its send either throws or reaches a newly attached agent.
            waiting.swap(pending_);
        }
        for (auto& [id, p] : waiting) deliver(*p, Reply{nullptr, Json("bridge disconnected")});
    }
    utils::get_logger("bridge")->info("bridge agent detached");
}

bool BridgeManager::connected() const {
    std::lock_guard lock(state_mutex_);
    return conn_ && !conn_->closed();
}

Json BridgeManager::call(const std::string& method, const Json& params, double timeout_seconds) {
    if (!connected()) {
        throttled_warning("bridge down — call {} failed fast", method);
        throw BridgeError("bridge not connected");
    }
    auto pending = std::make_shared<Pending>();
    std::int64_t id = 0;
    {
        std::lock_guard lock(pending_mutex_);
        id = ++next_id_;
        // Registered before the send, because the answer can arrive on the connection's thread
        // before send returns; on_message would drop an answer whose id it cannot find.
        pending_.emplace(id, pending);
    }
    // True when this call removed its own entry; false means on_message or detach took it first
    // and is delivering.
    auto forget = [&] {
        std::lock_guard lock(pending_mutex_);
        return pending_.erase(id) != 0;
    };

    try {
        send(proto::encode_request(id, method, params));
    } catch (...) {
        forget();
        throw;
    }

    // At most thirty years, so the deadline stays within the steady clock's range.
    const double seconds = std::clamp(timeout_seconds, 0.0, 1.0e9);
    // The time-out counts from here, after the send has returned, so time spent waiting for the
    // send lock or the socket comes on top of it. A negative time-out is clamped to zero.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    const auto done = [&] { return pending->done; };
    std::unique_lock lock(pending->mutex);
    if (!pending->answered.wait_until(lock, deadline, done)) {
        // Released before forget takes the pending lock, so the two mutexes are not nested.
        lock.unlock();
        // When the registration is already gone, the answer (or the disconnect) was
        // taken just now and is being delivered: it wins over the time-out.
        if (forget()) {
            throttled_warning("bridge call {} timed out", method);
            throw BridgeError("bridge call '" + method + "' timed out");
        }
        lock.lock();
        // No deadline is needed: whoever removed the entry goes straight on to deliver it.
        pending->answered.wait(lock, done);
    }
    Reply r = std::move(pending->reply);
    lock.unlock();
    if (r.error && proto::truthy(*r.error))
        throw BridgeError("bridge '" + method + "' error: " + error_text(*r.error));
    // The explicit move matters because a member of a local is not moved implicitly on return;
    // without it the whole result would be copied.
    return std::move(r.result);
}

// Setting done under the mutex keeps the waiter from missing it between testing the predicate and
// going to sleep. The caller must hold its own shared pointer to the entry, since the waiting call
// can return and drop its share before notify_one runs.
void BridgeManager::deliver(Pending& pending, Reply reply) {
    {
        std::lock_guard lock(pending.mutex);
        pending.reply = std::move(reply);
        pending.done = true;
    }
    pending.answered.notify_one();
}

void BridgeManager::send(const std::string& text) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(state_mutex_);
        // Copying the pointer lets the socket write run without the state lock, so a slow write
        // does not block detach or the status, and the connection outlives a detach that happens
        // meanwhile.
        conn = conn_;
    }
    if (!conn || conn->closed()) throw BridgeError("bridge not connected");
    std::lock_guard lock(send_mutex_);
    try {
        conn->send_text(text);
    } catch (const std::exception&) {
        // Later calls now fail at the connected() check without touching the socket. The
        // connection stays attached; detach does the clearing.
        conn->mark_closed();
        throw BridgeError("bridge socket closed");
    }
}

void BridgeManager::on_message(Json value) {
    if (!value.is_object()) throw BridgeError("bridge message is not a JSON object");
    if (auto it = value.find(proto::KEY_ID); it != value.end()) {
        // Only an integer id can match; a text, a fraction or a boolean is dropped.
        if (!it->is_number_integer()) return;
        std::int64_t id = 0;
        // Unsigned values are range-checked before the cast, because 9223372036854775808 would
        // otherwise turn into a negative id.
        if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
            id = static_cast<std::int64_t>(it->get<std::uint64_t>());
        } else {
            id = it->get<std::int64_t>();
        }
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(pending_mutex_);
            auto found = pending_.find(id);
            if (found == pending_.end()) return;  // timed out already, or never asked
            pending = std::move(found->second);
            // Erased before delivery, so a second answer with the same id finds nothing, and a
            // call timing out at this moment learns from forget that its answer is on the way.
            pending_.erase(found);
        }
        Reply reply;
        if (auto err = value.find(proto::KEY_ERROR); err != value.end()) {
            reply.error = std::move(*err);
        } else if (auto res = value.find(proto::KEY_RESULT); res != value.end()) {
            reply.result = std::move(*res);
        }
        deliver(*pending, std::move(reply));
        return;
    }
    if (auto type = value.find(proto::KEY_TYPE); type != value.end() && *type == proto::TYPE_TELEMETRY) {
        auto data = value.find(proto::KEY_DATA);
        // Malformed telemetry leaves the earlier data and its time in place.
        if (data == value.end() || !data->is_object()) return;
        {
            std::lock_guard lock(state_mutex_);
            telemetry_ = *data;
            last_telemetry_at_ = now();
        }
        TelemetryHook hook;
        {
            std::lock_guard lock(hook_mutex_);
            // The hook runs from a copy, so it may itself call on_telemetry without a deadlock. In
            // return, a hook that has just been replaced can still be running after on_telemetry
            // returns.
            hook = hook_;
        }
        if (hook) {
            // An exception let through here would leave on_message and reach the connection's
            // thread.
            try {
                hook(*data);
            } catch (const std::exception& e) {
                utils::get_logger("bridge")->error("bridge on_telemetry hook failed: {}", e.what());
            } catch (...) {
                utils::get_logger("bridge")->error("bridge on_telemetry hook failed");
            }
        }
        return;
    }
    utils::get_logger("bridge")->debug("bridge: unhandled message {}", proto::encode(value));
}

void BridgeManager::on_telemetry(TelemetryHook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
}

Json BridgeManager::telemetry() const {
    std::lock_guard lock(state_mutex_);
    return telemetry_;
}

Json BridgeManager::bridge_status() const {
    bool live = false;
    Json data;
    std::optional<double> since;
    std::optional<double> last_at;
    {
        // One lock covers the four reads, so they describe the same moment. After a failed send,
        // connected is false while since and the account fields remain until detach.
        std::lock_guard lock(state_mutex_);
        live = conn_ && !conn_->closed();
        data = telemetry_;
        since = attached_since_;
        last_at = last_telemetry_at_;
    }
    const Json account = extract_account(data);
    auto field = [&](const char* key) {
        auto it = account.find(key);
        return it == account.end() ? Json(nullptr) : *it;
    };
    Json status = Json::object();
    status["connected"] = live;
    status["since"] = time_or_null(since);
    status["last_telemetry_at"] = time_or_null(last_at);
    for (const char* key : {"login", "server", "name", "balance", "currency"}) status[key] = field(key);
    return status;
}

void BridgeManager::throttled_warning(const char* format, const std::string& method) {
    // One limit for both warnings: a dead bridge on a 500 ms tick would otherwise
    // write several lines a second.
    const double t = now();
    double last = last_log_.load();
    if (t - last <= LOG_INTERVAL) return;
    // Of several threads that read the same last time, one wins the exchange and logs; the others
    // return. With a warning logged at 1000 s, one at 1020 s is dropped and one at 1031 s is
    // written.
    if (!last_log_.compare_exchange_strong(last, t)) return;
    utils::get_logger("bridge")->warn(fmt::runtime(format), method);
}

std::string resolve_bridge_token() {
    const char* value = std::getenv(config::ENV_BRIDGE_TOKEN);
    return value ? std::string(utils::trim(value)) : std::string();
}

Json extract_account(const Json& telemetry) {
    if (!telemetry.is_object()) return Json::object();
    auto it = telemetry.find(proto::TELEMETRY_ACCOUNT);
    if (it == telemetry.end()) return Json::object();
    const Json& account = *it;
    if (account.is_object()) return account;
    if (!account.is_array()) return Json::object();
    for (const Json& element : account) {
        if (element.is_object()) return element;
    }
    const std::size_t n = account.size();
    // The highest fixed position read below is 15, so 16 elements are the least that can be
    // decoded.
    if (n < 16) return Json::object();
    for (const Json& element : account) {
        // A nested array means this is not a flat record, so nothing is decoded by position.
        if (element.is_array()) return Json::object();
    }
    // The terminal's account record, field by field: login first; balance, equity,
    // margin and free margin at 10, 13, 14, 15; name, server, currency and company last.
    Json out = Json::object();
    out["login"] = account[0];
    out["balance"] = account[10];
    out["equity"] = account[13];
    out["margin"] = account[14];
    out["margin_free"] = account[15];
    // The last four fields are counted from the end, so the length may vary: with 28 elements,
    // name is at 24, server at 25, currency at 26 and company at 27.
    out["name"] = account[n - 4];
    out["server"] = account[n - 3];
    out["currency"] = account[n - 2];
    out["company"] = account[n - 1];
    return out;
}

}  // namespace orvik::bridge
