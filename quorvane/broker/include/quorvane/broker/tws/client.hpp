#pragma once
// A client of the broker gateway over one TCP connection: the handshake, one reader task that
// hands every reply to the request it answers, requests from any number of tasks at once (they
// leave one after another, in order), subscriptions cancelled on the wire when their handle goes,
// and the connection closed when the last copy of the client goes.
#include "quorvane/broker/tws/messages.hpp"
#include "quorvane/rt/channel.hpp"
#include "quorvane/rt/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::tws {

namespace detail {
struct Session;
}

// One subscription's items in the order they came: rows, trades or ticks, and the errors the
// gateway addressed to it.
class Subscription {
  public:
    Subscription(std::shared_ptr<detail::Session> s, std::int64_t id,
                 rt::Receiver<msg::Incoming> items, Bytes cancel);
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

    // The next item; nothing once the stream has ended (the connection closed).
    boost::asio::awaitable<std::optional<msg::Incoming>> next();
    // An item that has already come, without waiting (nothing when none has).
    std::optional<msg::Incoming> try_next() { return items_.try_recv(); }
    std::int64_t id() const { return id_; }

  private:
    std::shared_ptr<detail::Session> s_;
    std::int64_t id_ = 0;
    rt::Receiver<msg::Incoming> items_;
    Bytes cancel_;
};

// A gateway that accepts the socket and then says nothing (the real one does so while its "accept
// incoming connection?" dialog waits for the user) must not hold a session for good: the
// connection and handshake, and a contract-details request, each end after this long.
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kContractDetailsLimit{10};
// A gateway that stops in the middle of a frame (its length said, its bytes not all sent) is
// stuck, not quiet: the connection is dropped once a frame has been under way this long. Between
// frames a gateway may be quiet for as long as it likes.
inline constexpr std::chrono::milliseconds kFrameLimit{30'000};

// Why the client ended a connection itself (a frame never finished), readable after the
// connection has gone; empty when the gateway or the network ended it.
class EndNote {
  public:
    std::string text() const;
    void set(std::string text);

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

class Client {
  public:
    // Connects to host:port and shakes hands as `client_id`. The error says which step failed:
    // "connect: <cause>"; "handshake: early eof" when the gateway closes the socket first;
    // "handshake: error 326: <text>" when it refuses the client id; "handshake: server version
    // N is below 176"; "connect: ..." or "handshake: no reply within 10 s" past kHandshakeLimit.
    // A frame under way for longer than `frame_limit` drops the connection (end_note says so).
    static boost::asio::awaitable<Result<Client>> connect(
        rt::Executor ex, std::string host, std::uint16_t port, std::int64_t client_id,
        std::chrono::milliseconds frame_limit = kFrameLimit);

    // Every contract-details entry for the contract (none when the gateway knows no such
    // security); an error when the request fails, the connection ends first, or no end arrives
    // within kContractDetailsLimit ("contract details: no reply within 10 s").
    boost::asio::awaitable<Result<std::vector<msg::ContractDetails>>> contract_details(Contract c);
    Result<Subscription> market_depth(const Contract& c, int rows, bool smart_depth);
    Result<Subscription> tick_by_tick(const Contract& c);
    Result<Subscription> market_data(const Contract& c, std::string_view generic_ticks);

    int server_version() const;
    // Holds no part of the connection: it stays readable once the connection has gone.
    std::shared_ptr<const EndNote> end_note() const;

  private:
    explicit Client(std::shared_ptr<detail::Session> s);
    std::shared_ptr<detail::Session> s_;
    std::shared_ptr<void> owner_;  // the last copy closes the connection
};

}  // namespace quorvane::tws
