// The trusted proxy setting: which peers' forwarding headers count, and TLS as they say.
#include "http/client_address.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

Request from(const std::string& peer, std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.peer_address = peer;
    for (auto& [n, v] : headers) r.headers.add(n, v);
    return r;
}

TEST(TrustedProxies, TheListHoldsAddressesAndLeavesOutTheRest) {
    std::vector<std::string> ignored;
    // Spaces around an entry are trimmed and blank entries are dropped without a report. A host
    // name or an address range is not an address, so it lands in ignored, in list order.
    const TrustedProxies proxies = TrustedProxies::parse(" 127.0.0.1 , , nginx.local, ::1,10.0.0.0/8", &ignored);
    EXPECT_TRUE(proxies.contains("127.0.0.1"));
    // The IPv4-mapped IPv6 form of a listed address counts as that address.
    EXPECT_TRUE(proxies.contains("::ffff:127.0.0.1"));
    EXPECT_TRUE(proxies.contains("::1"));
    EXPECT_FALSE(proxies.contains("127.0.0.2"));
    // The range was left out as a whole, so no address inside it is trusted.
    EXPECT_FALSE(proxies.contains("10.0.0.1"));
    EXPECT_EQ(ignored, (std::vector<std::string>{"nginx.local", "10.0.0.0/8"}));
    EXPECT_TRUE(TrustedProxies::parse("").empty());

    test::ScopedEnv unset(TRUSTED_PROXY_ENV, nullptr);
    EXPECT_TRUE(configured_trusted_proxies().empty());
    // The setting is read again on each call: the same process sees the new value right after the
    // variable changes.
    test::ScopedEnv set(TRUSTED_PROXY_ENV, "127.0.0.1");
    EXPECT_TRUE(configured_trusted_proxies().contains("127.0.0.1"));
}

TEST(TrustedProxies, OnlyTheTrustedProxySaysTheClientCameOverTls) {
    const TrustedProxies proxies = TrustedProxies::parse("127.0.0.1");
    struct Case {
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool tls;
    };
    // Two things must both hold for true: the peer is on the list, and its header says https,
    // whatever the case or the spaces around it. With no header at all, a listed peer counts as
    // plain.
    const std::vector<Case> cases = {
        {"127.0.0.1", {{"X-Forwarded-Proto", "https"}}, true},
        {"127.0.0.1", {{"X-Forwarded-Proto", " HTTPS "}}, true},
        {"127.0.0.1", {{"X-Forwarded-Proto", "http"}}, false},
        {"127.0.0.1", {{"Forwarded", "for=198.51.100.9;Proto=https"}}, true},
        {"127.0.0.1", {}, false},
        {"127.0.0.2", {{"X-Forwarded-Proto", "https"}}, false},  // loopback, but not the proxy
        {"203.0.113.5", {{"X-Forwarded-Proto", "https"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(came_over_tls(from(c.peer, c.headers), proxies), c.tls) << c.peer;
    // With an empty list nobody's header counts, not even that of the peer accepted above.
    EXPECT_FALSE(came_over_tls(from("127.0.0.1", {{"X-Forwarded-Proto", "https"}}), TrustedProxies{}));
}

}  // namespace
}  // namespace orvik::http
