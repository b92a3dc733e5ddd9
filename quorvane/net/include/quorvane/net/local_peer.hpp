#pragma once
// Whether a loopback TCP connection comes from this very process: the peer's socket is looked up
// in the system's table of TCP sockets and then among this process's open files. Linux only.
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::net {

// True when the other end of `accepted` (a connection to one of our listeners) is a socket that
// this process holds. False when it is another process's, or when it cannot be told (the peer
// has already closed, the tables cannot be read): refusing is the safe answer then.
bool peer_is_own_process(const boost::asio::ip::tcp::socket& accepted);

}  // namespace quorvane::net
