#include "quorvane/net/url.hpp"

#include "quorvane/rt/channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>

namespace quorvane {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// With no '?' the find gives npos, which substr takes as "to the end", so the URL comes back
// whole.
std::string strip_query(std::string_view url) {
    return std::string(url.substr(0, url.find('?')));
}

std::string percent_encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The byte must be unsigned: 0xC3 gives the digits C and 3, while a negative char would index
    // before the start of kHex. A space becomes %20 and '/' becomes %2F.
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string append_api_key(std::string url, std::string_view api_key) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "api_key=";
    url += percent_encode_query_value(api_key);
    return url;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return make_error("URL scheme must be ws or wss");
    }
    // The authority ends at the first of these marks, so a query or fragment may follow the host
    // with no path between.
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
    // Only the authority is searched, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) return make_error("user info in URL");
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return make_error("unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        // After the bracket comes either nothing, which leaves the port empty, or a colon and the
        // port.
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return make_error("invalid authority");
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return make_error("URL has no host");
    out.host = std::string(host);
    // An absent port and an empty one ("host:") both take the scheme's default.
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    // The fragment is cut after the slash is added, so "#f" alone ends up as "/".
    if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    // Kept as written, with brackets and any explicit port, unlike host.
    out.host_header = std::string(authority);
    return out;
}

// Expects a bare address: "::1" passes but "[::1]" does not, which matches the host parse_ws_url
// returns.
bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    return !ec;
}

namespace {

// The port rules of the relay URL: decimal, a leading plus allowed, 0 to 65535.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return make_error("cannot parse integer from empty string");
    std::uint32_t value = 0;
    // Digits are checked in a pass of their own, so "99999x" is reported as an invalid digit and
    // not as too large.
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return make_error("invalid digit found in string");
    }
    for (char ch : digits) {
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        // Checking at each step keeps value below 655360, so even a very long digit string cannot
        // wrap it.
        if (value > 65535) return make_error("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// An IPv4 "a.b.c.d:port" or "[v6]:port" socket address, exactly.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // parse_port would accept a plus, so it is refused here first to keep this form exact.
    if (port_text.empty() || port_text.starts_with('+')) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    if (host.starts_with('[') && host.ends_with(']')) {
        auto addr = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return udp::endpoint(addr, *port);
    }
    auto addr = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(addr, *port);
}

// The threads that run blocking lookups: more than the feeds that look names up (one lookup each
// at a time), so a stalled lookup holds up only its own feed. getaddrinfo cannot be interrupted,
// so the pool lives as long as the process and is never joined: an exit never waits for a
// resolver that stalls.
asio::thread_pool& lookup_threads() {
    // Held by a pointer that is never deleted, since the pool's destructor would join its threads
    // at exit.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

// Runs the lookup on the lookup threads; the answer comes back through a channel, whose receive
// a cancelled caller leaves at once.
asio::awaitable<Result<std::vector<udp::endpoint>>> lookup_off_thread(Lookup lookup,
                                                                      std::string host,
                                                                      std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    // One slot is enough for the single answer.
    auto answer = rt::channel<Result<std::vector<udp::endpoint>>>(ex, 1);
    asio::post(lookup_threads(),
               [lookup = std::move(lookup), host, port, tx = std::move(answer.first)]() mutable {
                   if (tx.is_closed()) return;  // its caller gave up while it queued
                   tx.try_send(lookup(host, port));
               });
    auto found = co_await answer.second.recv();
    // Two layers of failure: no answer arrived at all, or, inside the answer, the lookup's own
    // error, which is passed on unchanged.
    if (!found) co_return make_error("the lookup ended without an answer");
    co_return std::move(*found);
}

}  // namespace

Lookup system_lookup() {
    return [](const std::string& host, std::uint16_t port) -> Result<std::vector<udp::endpoint>> {
        // The blocking resolve works in the calling thread, so this context is never run; each
        // call has its own and shares nothing with lookups on other threads.
        asio::io_context resolver_ctx;
        udp::resolver resolver(resolver_ctx);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) return make_error(ec.message());
        std::vector<udp::endpoint> out;
        for (const auto& r : results) out.push_back(r.endpoint());
        return out;
    };
}

asio::awaitable<Result<QuicTarget>> resolve_quic_url(std::string url, Lookup lookup) {
    constexpr std::string_view kPrefix = "quic://";
    if (!url.starts_with(kPrefix)) co_return make_error("QUIC URL must start with quic://");
    // This view stays valid across the suspension because url is a by-value parameter, kept in the
    // coroutine frame.
    const std::string_view rest = std::string_view(url).substr(kPrefix.size());
    if (auto ep = parse_socket_address(rest)) co_return QuicTarget{*ep, ep->address().to_string()};
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        co_return make_error("QUIC URL must include port: " + std::string(rest));
    }
    const std::string host(rest.substr(0, colon));
    const std::string port_text(rest.substr(colon + 1));
    auto port = parse_port(port_text);
    // A bad port is reported here, before any lookup is queued.
    if (!port) co_return make_error("Invalid port '" + port_text + "': " + port.error().text);
    auto found = co_await lookup_off_thread(std::move(lookup), host, *port);
    if (!found)
        co_return make_error("DNS resolution failed for '" + host + "': " + found.error().text);
    // A lookup may succeed with no addresses, and front() below needs at least one. The first
    // address is used and the others are dropped.
    if (found->empty()) co_return make_error("No addresses found for '" + host + "'");
    co_return QuicTarget{found->front(), host};
}

asio::awaitable<Result<QuicTarget>> resolve_quic_url(std::string url) {
    Lookup lookup = system_lookup();
    co_return co_await resolve_quic_url(std::move(url), std::move(lookup));
}

}  // namespace quorvane
