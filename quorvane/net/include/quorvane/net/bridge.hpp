#pragma once
// Joining a TCP connection to a QUIC stream: raw bytes both ways, each direction ending on its
// own (a half-close is passed on as a half-close), until both have ended.
#include "quorvane/core/result.hpp"
#include "quorvane/net/quic.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace quorvane::net {

struct BridgeOutcome {
    Result<std::uint64_t> tcp_to_quic;  // bytes copied, or what ended the direction
    Result<std::uint64_t> quic_to_tcp;
};

// "1234" for bytes copied, the error's text otherwise.
std::string outcome_text(const Result<std::uint64_t>& direction);

// Runs both directions on the calling task's strand. A direction ends at the end of its source
// or on an error, and then ends its sink (the stream's FIN, the socket's send shutdown); a stream
// whose data was not read to its end is told to stop sending, so nothing waits for a reader that
// has gone.
boost::asio::awaitable<BridgeOutcome> bridge(boost::asio::ip::tcp::socket& socket,
                                             quic::Stream stream);

}  // namespace quorvane::net
