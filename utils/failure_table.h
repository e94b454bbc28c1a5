#pragma once
// Failed attempts at a secret (owner logins, dashboard keys, the agents' bridge token),
// counted per client address in a sliding window, and the log's summary of them.
//
// An address with `threshold` failures inside the window is locked until the oldest of
// them leaves it. The table forgets an address once its newest failure has left the
// window, and never holds more than `max_addresses`: past that the address with the
// fewest failures (the stalest of those) goes first, so a flood of one-off addresses
// costs a bounded amount of memory and frees no locked address. Addresses are counted under utils::attempt_key (an IPv6 client by its /64).
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::utils {

class FailureTable {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct Limits {
        std::size_t threshold = 10;
        std::chrono::seconds window{900};
        std::size_t max_addresses = 4096;
    };

    FailureTable();
    explicit FailureTable(Limits limits, Clock clock = nullptr);
    FailureTable(const FailureTable&) = delete;
    FailureTable& operator=(const FailureTable&) = delete;

    void set_clock(Clock clock);
    const Limits& limits() const { return limits_; }

    bool is_locked(std::string_view address);
    // Counts a failure for `address` before its attempt is checked, so that attempts made
    // at the same moment cannot all pass a lock none of them has set yet; a success then
    // clears it with reset(). False, counting nothing, when the address is locked.
    bool begin_attempt(std::string_view address);
    void record_failure(std::string_view address);
    void reset(std::string_view address);
    // Addresses remembered now.
    std::size_t size();

private:
    struct Entry {
        std::vector<TimePoint> times;  // the newest failures, at most `threshold`, oldest first
    };

    TimePoint now() const;
    // Drops failures that left the window; the entry's address is forgotten when none is left.
    void expire_locked(TimePoint t);
    std::size_t live_count_locked(Entry& entry, TimePoint t) const;
    void add_locked(const std::string& key, TimePoint t);
    void evict_locked();

    Limits limits_;
    mutable std::mutex mutex_;
    Clock clock_;
    std::unordered_map<std::string, Entry> entries_;
    std::optional<TimePoint> last_sweep_;
};

// At most one log line per interval for failures that can come in floods: how many
// failed (and how many were refused unheard while their address was locked) since the
// last line, and the latest address. The first failure after a quiet interval is
// written at once.
class FailureSummary {
public:
    using TimePoint = FailureTable::TimePoint;
    using Clock = FailureTable::Clock;

    // Lines go to `channel` as "{what}: ..." at warning level.
    FailureSummary(std::string channel, std::string what, std::chrono::seconds interval = std::chrono::seconds(60),
                   Clock clock = nullptr);

    void set_clock(Clock clock);
    void failed(std::string_view address);
    void refused(std::string_view address);
    // Writes what is counted but not yet written (a success or the end of a flood).
    void flush();

private:
    void note(std::string_view address, bool refused);
    void write_locked(TimePoint t);

    std::string channel_;
    std::string what_;
    std::chrono::seconds interval_;
    std::mutex mutex_;
    Clock clock_;
    std::size_t failed_ = 0;
    std::size_t refused_ = 0;
    std::string latest_;
    std::optional<TimePoint> written_at_;
};

}  // namespace orvik::utils
