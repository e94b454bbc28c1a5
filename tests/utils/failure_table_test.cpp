// The per-address failure table and its log summary, on a clock the test moves: the
// window, the memory bound, the IPv6 /64 rule and one summary line a minute.
#include "utils/failure_table.h"
#include "utils/ip_address.h"
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace orvik::utils {
namespace {

using namespace std::chrono_literals;
using TimePoint = FailureTable::TimePoint;

// The returned lambda holds a pointer to this object, so a Clocked has to outlive the table or
// summary that uses its clock and must not move meanwhile. That is why the tests declare it first.
struct Clocked {
    TimePoint now = TimePoint(1'700'000'000s);
    FailureTable::Clock clock() {
        return [this] { return now; };
    }
};

TEST(IpAddress, SpellingsOfOneAddressMeetAndIpv6CountsByItsNetwork) {
    EXPECT_EQ(parse_ip("127.0.0.1"), parse_ip("::ffff:127.0.0.1"));
    EXPECT_EQ(parse_ip(" [::1] "), parse_ip("0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(parse_ip("localhost"));
    EXPECT_FALSE(parse_ip("1.2.3"));
    EXPECT_EQ(canonical_ip("::FFFF:10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(canonical_ip("2001:DB8:0::1"), "2001:db8::1");
    // A comma-separated list is not one address, so neither part of it is picked.
    EXPECT_FALSE(canonical_ip("10.0.0.1, 10.0.0.2"));
    const std::pair<const char*, bool> loopback[] = {
        {"127.0.0.1", true}, {"127.255.10.3", true}, {"::1", true},      {"::ffff:127.0.0.1", true},
        {"[::1]", true},     {" 127.0.0.1 ", true},  {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false}, {"fe80::1", false},    {"", false},         {"localhost", false},
    };
    for (auto [address, want] : loopback) EXPECT_EQ(is_loopback_address(address), want) << address;
    EXPECT_EQ(attempt_key("203.0.113.7"), "203.0.113.7");
    EXPECT_EQ(attempt_key("::ffff:203.0.113.7"), "203.0.113.7");
    // The first four groups are the 64 network bits. The differing host parts aaaa::1 and bbbb::2
    // fall away, so both addresses share one key.
    EXPECT_EQ(attempt_key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(attempt_key("2001:db8:1:2:bbbb::2"), "2001:db8:1:2::/64");
    // Text that is no address still yields a key, cut to 64 characters so that its length stays
    // bounded.
    EXPECT_EQ(attempt_key(std::string(100, 'x')), std::string(64, 'x'));
}

TEST(FailureTable, BeginAttemptCountsFirstAndRefusesALockedAddressWithoutCounting) {
    Clocked c;
    FailureTable table({.threshold = 3, .window = 60s}, c.clock());
    EXPECT_TRUE(table.begin_attempt("198.51.100.1"));
    EXPECT_TRUE(table.begin_attempt("198.51.100.1"));
    table.reset("198.51.100.1");  // a success takes the count back
    // All three succeed only because the reset cleared the first two: with those still counted,
    // the first pass would reach 3 and the second would be refused.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.begin_attempt("198.51.100.1")) << i;
    EXPECT_TRUE(table.is_locked("198.51.100.1"));
    EXPECT_FALSE(table.begin_attempt("198.51.100.1"));
    EXPECT_FALSE(table.is_locked("198.51.100.2"));
    // Refusals did not extend the lock: it ends a window after the third failure.
    c.now += 60s;
    // The clock stood still until now, so exactly 60 s have passed since the third failure. The
    // window's last instant already counts as over.
    EXPECT_FALSE(table.is_locked("198.51.100.1"));
    EXPECT_EQ(table.size(), 0u);
}

TEST(FailureTable, AFullTablePushesOutOneOffAddressesAndKeepsLockedOnes) {
    Clocked c;
    FailureTable table({.threshold = 3, .window = 600s, .max_addresses = 100}, c.clock());
    for (int i = 0; i < 3; ++i) table.record_failure("198.51.100.1");
    for (int i = 0; i < 5000; ++i) {
        table.record_failure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        // The whole flood takes 50 s of a 600 s window, so nothing expires and only eviction can
        // hold the size at 100.
        c.now += 10ms;
        ASSERT_LE(table.size(), 100u);
    }
    EXPECT_TRUE(table.is_locked("198.51.100.1"));
    c.now += 600s;
    EXPECT_EQ(table.size(), 0u);
}

// Messages of one channel, as written.
class Captured final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    // The payload is the message without the log layout. It is a view valid only during this call,
    // hence the copy.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

TEST(FailureSummary, AFloodIsOneLineAMinuteWithItsCounts) {
    auto logger = get_logger("summary-test");
    auto sink = std::make_shared<Captured>();
    logger->sinks().push_back(sink);
    Clocked c;
    FailureSummary summary("summary-test", "agent auth", 60s, c.clock());
    summary.failed("203.0.113.1");  // the first after a quiet minute: written at once
    for (int i = 0; i < 500; ++i) {
        summary.failed("203.0.113.2");
        summary.refused("203.0.113.3");
        c.now += 100ms;  // 50 s in all
    }
    // The clock stands at 50 s, so only the first failure has been written; the 1000 later calls
    // are merely counted.
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0],
              "agent auth: 1 failed and 0 refused while locked out since the last such line; the latest from 203.0.113.1");
    c.now += 10s;
    summary.refused("203.0.113.4");
    ASSERT_EQ(sink->lines.size(), 2u);
    // The failure already reported is not counted again. The 501 refusals are the loop's 500 plus
    // the call that triggers this line, which is counted before the line is written.
    EXPECT_EQ(sink->lines[1], "agent auth: 500 failed and 501 refused while locked out since the last such line; the "
                              "latest from 203.0.113.4");
    summary.failed("203.0.113.5");
    // No time has passed since the last line, so the new failure is held back until flush writes
    // it without waiting out the minute.
    summary.flush();
    ASSERT_EQ(sink->lines.size(), 3u);
    EXPECT_NE(sink->lines[2].find("1 failed and 0 refused"), std::string::npos);
    summary.flush();  // nothing new: nothing written
    EXPECT_EQ(sink->lines.size(), 3u);
    // Loggers are shared by name, so the sink added last is taken off again.
    logger->sinks().pop_back();
}

}  // namespace
}  // namespace orvik::utils
