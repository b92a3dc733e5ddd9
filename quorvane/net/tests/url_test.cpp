// The relay's URLs: query strings never shown, keys encoded, quic:// URLs resolved or refused with
// their texts.
#include "quorvane/net/url.hpp"

#include <gtest/gtest.h>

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
        // Null means the URL must resolve; otherwise it is the start of the expected error text.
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
    for (const auto& c : cases) {
        auto r = resolve_quic_url(c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            // Only the beginning is compared, since the DNS text goes on with a reason that
            // depends on the system's resolver.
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

TEST(RelayUrl, AddressLiteralsAreToldFromNames) {
    for (const char* ip : {"127.0.0.1", "::1", "fe80::1"}) EXPECT_TRUE(is_ip_literal(ip)) << ip;
    // An address with a further label is a name, and so is the empty string.
    for (const char* name : {"localhost", "relay.example", "127.0.0.1.example", ""})
        EXPECT_FALSE(is_ip_literal(name)) << name;
}

}  // namespace
}  // namespace quorvane
