#pragma once
// The relay's URLs: the WebSocket URL and its API key, the quic:// URL and its resolution.
#include "quorvane/core/result.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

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

// quic://host:port (a host name, an IPv4 address, or a bracketed IPv6 address). A host name is
// looked up with the system resolver, which blocks the calling task while it runs.
Result<QuicTarget> resolve_quic_url(std::string_view url);

}  // namespace quorvane
