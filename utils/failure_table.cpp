/*
 * Counts recent failures per address to decide when an address is locked out, and condenses floods
 * of failures into occasional log lines. In the table, each query or new failure takes the mutex,
 * reads the clock once, sweeps expired entries if a sweep is due, and then works on the entry for
 * the address's attempt_key. A caller starts with begin_attempt and calls reset after a success,
 * or uses is_locked and record_failure separately. The summary is independent of the table: it
 * keeps its own counters, mutex and clock, and its caller reports failures and refusals to it.
 */
#include "utils/failure_table.h"

#include "utils/ip_address.h"
#include "utils/logging.h"
#include "utils/text.h"

#include <algorithm>

namespace orvik::utils {

namespace {

FailureTable::TimePoint system_now() { return std::chrono::system_clock::now(); }

}  // namespace

FailureTable::FailureTable() : FailureTable(Limits{}) {}

FailureTable::FailureTable(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
    // A threshold of 0 would lock every address that has an entry or none, and the table needs
    // room for one address, so both limits are at least 1.
    limits_.threshold = std::max<std::size_t>(limits_.threshold, 1);
    limits_.max_addresses = std::max<std::size_t>(limits_.max_addresses, 1);
}

void FailureTable::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// Call with mutex_ held, since set_clock may replace clock_. An injected clock therefore runs
// under the lock and must not call back into the table.
FailureTable::TimePoint FailureTable::now() const { return clock_ ? clock_() : system_now(); }

std::size_t FailureTable::live_count_locked(Entry& entry, TimePoint t) const {
    // A failure exactly one window old no longer counts: with 900 seconds, one made at 0 is gone
    // at 900.
    std::erase_if(entry.times, [&](TimePoint f) { return t - f >= limits_.window; });
    return entry.times.size();
}

void FailureTable::expire_locked(TimePoint t) {
    // Once a minute at most (or once a window, when that is shorter): a sweep walks every
    // address, and failures in a flood come much faster than that.
    const auto every = std::min<std::chrono::seconds>(limits_.window, std::chrono::seconds(60));
    // The last test covers a clock that was set back: without it, sweeps would stop until the time
    // of the last one was reached again.
    if (last_sweep_ && t - *last_sweep_ < every && t >= *last_sweep_) return;
    last_sweep_ = t;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (live_count_locked(it->second, t) == 0) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void FailureTable::add_locked(const std::string& key, TimePoint t) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Room is made before the insertion, so the table does not exceed its limit even briefly.
        if (entries_.size() >= limits_.max_addresses) evict_locked();
        it = entries_.emplace(key, Entry{}).first;
    }
    // With a threshold of 10, an eleventh failure pushes out the oldest. Recording a failure for a
    // locked address thus prolongs its lock.
    auto& times = it->second.times;
    times.push_back(t);
    // Only the newest failures can ever count.
    if (times.size() > limits_.threshold) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(limits_.threshold));
}

void FailureTable::evict_locked() {
    // The addresses with the fewest failures go first (the stalest of those): a flood of
    // one-off addresses pushes out its own kind, not a locked address. An eighth of the
    // table goes at once, so a flood pays for the choice once every few hundred addresses.
    using Item = decltype(entries_)::iterator;
    std::vector<Item> items;
    items.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) items.push_back(it);
    // A full table of 4096 loses 512 entries; one with fewer than eight still loses one. The table
    // is never empty here, because max_addresses is at least 1.
    const std::size_t drop = std::max<std::size_t>(items.size() / 8, 1);
    // A full sort is not needed: afterwards the first `drop` items are the ones to remove, in no
    // particular order.
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop - 1), items.end(),
                     [](const Item& a, const Item& b) {
                         const auto& x = a->second.times;
                         const auto& y = b->second.times;
                         if (x.size() != y.size()) return x.size() < y.size();
                         // The emptiness test guards back(); two empty lists compare as equal,
                         // which keeps the ordering valid.
                         return !x.empty() && x.back() < y.back();
                     });
    // Erasing from an unordered_map leaves iterators to other elements valid, so the collected
    // ones can be used in turn.
    for (std::size_t i = 0; i < drop; ++i) entries_.erase(items[i]);
}

bool FailureTable::is_locked(std::string_view address) {
    std::lock_guard lock(mutex_);
    const TimePoint t = now();
    expire_locked(t);
    auto it = entries_.find(attempt_key(address));
    if (it == entries_.end()) return false;
    // Prunes this entry again because the sweep above may have been skipped as too recent.
    return live_count_locked(it->second, t) >= limits_.threshold;
}

bool FailureTable::begin_attempt(std::string_view address) {
    std::lock_guard lock(mutex_);
    const TimePoint t = now();
    expire_locked(t);
    const std::string key = attempt_key(address);
    // With a threshold of 10 and no reset, ten attempts within the window return true and the
    // eleventh false. A refusal adds no time, so it does not prolong the lock.
    if (auto it = entries_.find(key); it != entries_.end() && live_count_locked(it->second, t) >= limits_.threshold)
        return false;
    add_locked(key, t);
    return true;
}

void FailureTable::record_failure(std::string_view address) {
    std::lock_guard lock(mutex_);
    const TimePoint t = now();
    expire_locked(t);
    add_locked(attempt_key(address), t);
}

void FailureTable::reset(std::string_view address) {
    std::lock_guard lock(mutex_);
    entries_.erase(attempt_key(address));
}

std::size_t FailureTable::size() {
    std::lock_guard lock(mutex_);
    // The sweep may be skipped, so the result can include addresses whose failures expired since
    // the last one.
    expire_locked(now());
    return entries_.size();
}

// ---------------------------------------------------------------------------------------------

FailureSummary::FailureSummary(std::string channel, std::string what, std::chrono::seconds interval, Clock clock)
    : channel_(std::move(channel)), what_(std::move(what)), interval_(interval), clock_(std::move(clock)) {}

void FailureSummary::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void FailureSummary::failed(std::string_view address) { note(address, false); }
void FailureSummary::refused(std::string_view address) { note(address, true); }

// Counts first, then writes if the interval has passed. With 60 seconds and a line written at 0,
// failures at 10 and 20 are only counted, and one at 60 writes a line reporting three.
void FailureSummary::note(std::string_view address, bool refused) {
    std::lock_guard lock(mutex_);
    ++(refused ? refused_ : failed_);
    latest_ = loggable(address.substr(0, 64));
    const TimePoint t = clock_ ? clock_() : system_now();
    if (written_at_ && t - *written_at_ < interval_ && t >= *written_at_) return;
    write_locked(t);
}

void FailureSummary::flush() {
    std::lock_guard lock(mutex_);
    // Nothing pending means no line, so calling this after every success does not fill the log.
    if (failed_ == 0 && refused_ == 0) return;
    write_locked(clock_ ? clock_() : system_now());
}

void FailureSummary::write_locked(TimePoint t) {
    get_logger(channel_)->warn("{}: {} failed and {} refused while locked out since the last such line; the latest "
                               "from {}",
                               what_, failed_, refused_, latest_);
    // Cleared only after the line has used them. Setting written_at_ also makes a flush start a
    // new interval.
    failed_ = 0;
    refused_ = 0;
    written_at_ = t;
}

}  // namespace orvik::utils
