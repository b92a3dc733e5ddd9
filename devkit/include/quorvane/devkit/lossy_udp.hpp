#pragma once
// A UDP forwarder on loopback that loses packets on purpose: between a QUIC client and a QUIC
// server, each datagram either way is dropped with the loss share set (at random, seeded), as a
// lossy network drops them. QUIC mends its streams; what its datagrams carried is gone. For tests
// and soaks of a feed over a lossy link, without root or network namespaces.
#include "quorvane/core/result.hpp"
#include "quorvane/rt/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvane::devkit {

class LossyUdp {
  public:
    // Forwards what the first client to send from one address sends to 127.0.0.1:server_port,
    // and the server's answers back to it.
    static Result<std::unique_ptr<LossyUdp>> start(rt::Executor ex, std::uint16_t server_port,
                                                   std::uint64_t seed = 1);
    ~LossyUdp();
    LossyUdp(const LossyUdp&) = delete;
    LossyUdp& operator=(const LossyUdp&) = delete;

    std::uint16_t port() const;
    // The share of packets lost, both ways, from now on (0 to 1).
    void set_loss(double share);
    std::uint64_t forwarded() const;
    std::uint64_t dropped() const;
    // Stops forwarding and waits (up to 5 s) for it. Not from a thread of its runtime.
    void stop();

    struct Impl;

  private:
    explicit LossyUdp(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::devkit
