#pragma once
// The relay's URLs: the WebSocket URL and its API key, the quic:// URL and its resolution.
#include "quorvane/core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The URL without its query string (which may carry the API key), for log lines and errors.
std::string strip_query(std::string_view url);

// Percent-encodes a query value (RFC 3986 unreserved characters pass unchanged).
std::string percent_encode_query_value(std::string_view value);

// The relay URL with the API key added as the query parameter api_key.
std::string append_api_key(std::string url, std::string_view api_key);

// A ws:// or wss:// URL taken apart.
struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
    std::string host_header;
};
Result<WsUrl> parse_ws_url(std::string_view url);

// True for an IPv4 or IPv6 address literal (which is never sent as a TLS server name).
bool is_ip_literal(std::string_view host);

struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
};

// A blocking name lookup: the addresses of a host, or why there are none.
using Lookup = std::function<Result<std::vector<boost::asio::ip::udp::endpoint>>(
    const std::string& host, std::uint16_t port)>;
// The system resolver (getaddrinfo).
Lookup system_lookup();

// quic://host:port (a host name, an IPv4 address, or a bracketed IPv6 address). A host name is
// looked up on a thread kept for lookups, never on the caller's: a resolver that stalls holds up
// only this caller, which can still be cancelled meanwhile (the lookup's late answer is dropped).
boost::asio::awaitable<Result<QuicTarget>> resolve_quic_url(std::string url, Lookup lookup);
// The same with the system resolver.
boost::asio::awaitable<Result<QuicTarget>> resolve_quic_url(std::string url);

}  // namespace quorvane
