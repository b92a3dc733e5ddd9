// The gateway client against the gateway stand-in over loopback.
#include "quorvane/broker/tws/client.hpp"

#include "quorvane/devkit/gateway_sim.hpp"
#include "quorvane/devkit/test_support.hpp"

namespace quorvane::tws {
namespace {

using namespace quorvane::testing;

class TwsClientTest : public ::testing::Test {
  protected:
    // Declared before the gateway so that it outlives it.
    rt::Runtime rt{2};
    std::unique_ptr<gateway_sim::GatewaySim> gateway;

    void start(gateway_sim::Config cfg = {}) {
        // Replaces whatever rate the caller set, so a test in this file cannot choose its own.
        cfg.rate = 0;
        auto g = gateway_sim::GatewaySim::start(rt.executor(), cfg);
        ASSERT_TRUE(g) << g.error().text;
        gateway = std::move(*g);
    }
    // Needs a running gateway for the port. The Result is handed back unchecked so that tests can
    // also look at a failed connect.
    Result<Client> connect(std::int64_t client_id = 1) {
        return run_on(rt, Client::connect(rt.executor(), "127.0.0.1", gateway->port(), client_id));
    }
    void TearDown() override {
        if (gateway) gateway->stop();
    }
};

// The first `n` items of a subscription, or fewer if it ends.
std::vector<msg::Incoming> take_items(rt::Runtime& rt, Subscription& sub, std::size_t n) {
    // The subscription and the count are parameters, not captures: parameters are kept in the
    // coroutine's own frame, while captures would stay in the temporary lambda object. The
    // subscription goes by reference, so it must live until run_on returns.
    return run_on(
        rt, [](Subscription& s, std::size_t n) -> asio::awaitable<std::vector<msg::Incoming>> {
            std::vector<msg::Incoming> out;
            while (out.size() < n) {
                auto m = co_await s.next();
                // An empty result means the stream has ended. Callers tell this from a full read
                // by the size of the vector.
                if (!m) break;
                out.push_back(std::move(*m));
            }
            co_return out;
        }(sub, n));
}

TEST_F(TwsClientTest, HandshakeContractDetailsAndTheThreeStreams) {
    start();
    auto client = connect();
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ(client->server_version(), 187);

    auto details = run_on(rt, client->contract_details(Contract{"AAPL"}));
    ASSERT_TRUE(details) << details.error().text;
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].long_name, "APPLE INC");
    EXPECT_EQ((*details)[0].industry, "Technology");
    EXPECT_EQ((*details)[0].category, "Computers");

    // One connection carries every subscription: one that is not read holds the others back
    // (nothing is dropped), so the depth subscription goes before the others start.
    std::optional<Result<Subscription>> depth(client->market_depth(Contract{"AAPL"}, 5, true));
    ASSERT_TRUE(*depth) << (*depth).error().text;
    // Every row first, as inserts by market maker: 5 a side.
    const auto rows = take_items(rt, **depth, 10);
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& m : rows) {
        ASSERT_TRUE(std::holds_alternative<msg::DepthRow>(m));
        const auto& r = std::get<msg::DepthRow>(m);
        EXPECT_EQ(r.req_id, (*depth)->id());
        EXPECT_EQ(r.operation, 0);
        EXPECT_TRUE(r.market_maker && !r.market_maker->empty());
        EXPECT_GT(r.size, 0);
    }
    depth.reset();
    auto trades = client->tick_by_tick(Contract{"AAPL"});
    auto ticks = client->market_data(Contract{"AAPL"}, "233");
    ASSERT_TRUE(trades && ticks);
    const auto t = take_items(rt, *trades, 3);
    ASSERT_EQ(t.size(), 3u);
    for (const auto& m : t) EXPECT_TRUE(std::holds_alternative<msg::Trade>(m));
    // RT Volume strings at every trade, volume ticks (with a volume-only string) between them.
    const auto k = take_items(rt, *ticks, 12);
    ASSERT_EQ(k.size(), 12u);
    std::size_t sizes = 0, strings = 0;
    for (const auto& m : k) {
        if (const auto* size = std::get_if<msg::TickSize>(&m)) {
            EXPECT_EQ(size->tick_type, 8);
            ++sizes;
        } else {
            EXPECT_EQ(std::get<msg::TickString>(m).tick_type, 48);
            ++strings;
        }
    }
    EXPECT_GT(sizes, 0u);
    EXPECT_GT(strings, sizes);
}

// An error text begins with the step that failed: "handshake" for the three cases in the table,
// "connect" when nothing listens on the port.
TEST_F(TwsClientTest, HandshakeFailuresSayWhichStep) {
    struct Case {
        const char* name;
        gateway_sim::Config cfg;
        std::string error;
    };
    gateway_sim::Config in_use;
    // Matches the id that connect(1) uses below.
    in_use.ids_in_use = {1};
    gateway_sim::Config closing;
    closing.close_in_handshake = true;
    gateway_sim::Config old;
    old.server_version = 170;
    const Case cases[] = {
        {"client id in use", in_use,
         "handshake: error 326: Unable to connect as the client id is already in use. Retry "
         "with a unique client id."},
        {"closed during the handshake", closing, "handshake: early eof"},
        {"server too old", old, "handshake: server version 170 is below 176"},
    };
    for (const auto& c : cases) {
        // Every case runs against a gateway of its own, stopped and released before the next one
        // starts. If an assertion leaves the loop early, TearDown stops the one still running.
        start(c.cfg);
        auto client = connect(1);
        ASSERT_FALSE(client) << c.name;
        EXPECT_EQ(client.error().text, c.error) << c.name;
        gateway->stop();
        gateway.reset();
    }
    // Nothing listening: the connect step's own error.
    start();
    // Saved before the gateway is released. The fixture's connect() cannot be used afterwards
    // because it reads the port through that pointer.
    const auto port = gateway->port();
    gateway->stop();
    gateway.reset();
    auto refused = run_on(rt, Client::connect(rt.executor(), "127.0.0.1", port, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "connect: Connection refused");
}

TEST_F(TwsClientTest, ReleasingSubscriptionsAndTheClient) {
    gateway_sim::Config cfg;
    cfg.unknown_symbol = true;
    start(cfg);
    auto connected = connect();
    ASSERT_TRUE(connected) << connected.error().text;
    // Held in an optional so that the test can destroy the client at a chosen moment with reset().
    std::optional<Client> client(std::move(*connected));
    // An unknown symbol is an answer with nothing in it.
    auto none = run_on(rt, client->contract_details(Contract{"ZZZZ"}));
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());

    {
        auto depth = client->market_depth(Contract{"AAPL"}, 5, true);
        ASSERT_TRUE(depth);
        EXPECT_EQ(take_items(rt, *depth, 1).size(), 1u);
    }  // released: cancelled on the wire
    // The cancel reaches the gateway some time after the scope ends, so the count is polled.
    // Exactly one also shows that the finished contract lookup sent none.
    EXPECT_TRUE(eventually([&] { return gateway->stats().cancels == 1; }));

    // The last copy of the client closes the connection: a subscription still held ends.
    auto trades = client->tick_by_tick(Contract{"AAPL"});
    ASSERT_TRUE(trades);
    EXPECT_EQ(take_items(rt, *trades, 1).size(), 1u);
    client.reset();
    // The huge count is only a ceiling. Messages already on their way may still arrive, so the
    // test asks for fewer than a million and not for none.
    const auto rest = take_items(rt, *trades, 1'000'000);
    EXPECT_LT(rest.size(), 1'000'000u);
}

TEST_F(TwsClientTest, AStreamThatTheGatewayEndsEnds) {
    gateway_sim::Config cfg;
    cfg.end_after = 50;
    start(cfg);
    auto client = connect();
    ASSERT_TRUE(client) << client.error().text;
    auto depth = client->market_depth(Contract{"AAPL"}, 10, true);
    ASSERT_TRUE(depth);
    // Asks for far more than the 70 expected, so the read can only stop there because the stream
    // ended.
    const auto all = take_items(rt, *depth, 1'000);
    EXPECT_EQ(all.size(), 20u + 50u);  // the rows, then the 50 changes, then the end
}

}  // namespace
}  // namespace quorvane::tws
