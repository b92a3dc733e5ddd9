// The relay's URLs: query strings never shown, keys encoded, quic:// URLs resolved or refused with
// their texts.
#include "quorvane/net/url.hpp"

#include "quorvane/devkit/test_support.hpp"
#include "quorvane/rt/deadline.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvane {
namespace {

// In the key "a b&c=d/é" the separators would otherwise split the query or change its meaning: the
// space becomes %20, & %26, = %3D and / %2F. The é is escaped byte by byte from its UTF-8 form,
// giving %C3%A9.
TEST(RelayUrl, QueryIsNeverShownAndKeysAreEncoded) {
    EXPECT_EQ(strip_query("wss://relay.example/api/ws/l2?api_key=s3cret"),
              "wss://relay.example/api/ws/l2");
    EXPECT_EQ(append_api_key("wss://h/api/ws/l2", "a b&c=d/é"),
              "wss://h/api/ws/l2?api_key=a%20b%26c%3Dd%2F%C3%A9");
    // A URL that already has a query gets the key joined with & instead of a second question mark.
    EXPECT_EQ(append_api_key("wss://h/p?x=1", "k"), "wss://h/p?x=1&api_key=k");
}

TEST(ResolveQuicUrl, FormsAndErrors) {
    struct Case {
        const char* url;
        const char* address;  // ip:port when it resolves
        const char* server_name;
        const char* error;
    };
    const Case cases[] = {
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1", nullptr},
        {"quic://[::1]:4433", "::1:4433", "::1", nullptr},
        {"quic://localhost:+4433", nullptr, "localhost", nullptr},
        {"wss://relay:4433", nullptr, nullptr, "QUIC URL must start with quic://"},
        {"quic://relayhost", nullptr, nullptr, "QUIC URL must include port: relayhost"},
        {"quic://relayhost:70000", nullptr, nullptr,
         "Invalid port '70000': number too large to fit in target type"},
        {"quic://relayhost:44x", nullptr, nullptr,
         "Invalid port '44x': invalid digit found in string"},
        {"quic://no-such-host.invalid:4433", nullptr, nullptr,
         "DNS resolution failed for 'no-such-host.invalid': "},
    };
    rt::Runtime rt(1);
    for (const auto& c : cases) {
        auto r = testing::run_on(rt, resolve_quic_url(c.url));
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.url << ": " << r.error().text;
            continue;
        }
        ASSERT_TRUE(r) << c.url << ": " << r.error().text;
        EXPECT_EQ(r->server_name, c.server_name) << c.url;
        EXPECT_EQ(r->address.port(), 4433) << c.url;
        if (c.address) {
            EXPECT_EQ(r->address.address().to_string() + ":" + std::to_string(r->address.port()),
                      c.address);
        }
    }
}

// A resolver that stalls holds up only the connection that waits for it: the thread it was asked
// from goes on serving everything else, and the waiting connection can still be stopped.
TEST(ResolveQuicUrl, AStalledResolverBlocksNoThreadOfTheCaller) {
    rt::Runtime rt(1);  // one thread: a lookup run on it would stall everything
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Held by the lookups as well: the second one may still be returning when the test ends.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    const Lookup stalled = [released, lookups](const std::string& host, std::uint16_t port)
        -> Result<std::vector<boost::asio::ip::udp::endpoint>> {
        ++*lookups;
        released.wait();
        if (host != "relay.example") return make_error("asked for " + host);
        return std::vector{
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.7"), port)};
    };
    // (A future needs a default-constructible value: the result travels in an optional.)
    auto pending = boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        [](Lookup lookup) -> boost::asio::awaitable<std::optional<Result<QuicTarget>>> {
            const std::string url = "quic://relay.example:4433";
            co_return co_await resolve_quic_url(url, lookup);
        }(stalled),
        boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return *lookups == 1; }));

    // Meanwhile the same thread runs other work, and a second caller gives up when told to.
    testing::run_on(rt, []() -> boost::asio::awaitable<void> {
        co_await rt::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }());
    auto [stop_tx, stop] = rt::stop_signal(rt.executor());
    auto given_up = boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        [](rt::StopSignal stop, Lookup lookup) -> boost::asio::awaitable<bool> {
            const std::string url = "quic://relay.example:1";
            auto r = co_await stop.race(resolve_quic_url(url, lookup));
            co_return !r.has_value();
        }(std::move(stop), stalled),
        boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return *lookups == 2; }));
    stop_tx.send(true);
    ASSERT_EQ(given_up.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(given_up.get());
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto target = *pending.get();
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_EQ(target->address.address().to_string(), "192.0.2.7");
    EXPECT_EQ(target->address.port(), 4433);
    EXPECT_EQ(target->server_name, "relay.example");
}

TEST(RelayUrl, AddressLiteralsAreToldFromNames) {
    for (const char* ip : {"127.0.0.1", "::1", "fe80::1"}) EXPECT_TRUE(is_ip_literal(ip)) << ip;
    // An address with a further label is a name, and so is the empty string.
    for (const char* name : {"localhost", "relay.example", "127.0.0.1.example", ""})
        EXPECT_FALSE(is_ip_literal(name)) << name;
}

}  // namespace
}  // namespace quorvane
