// Connecting with client-id fallback, and the company line.
#include "log.hpp"

#include "quorvane/broker/ibkr/ibkr.hpp"
#include "quorvane/core/text.hpp"

namespace quorvane::ibkr {

namespace asio = boost::asio;

namespace {

// A gateway refusing an id answers 326 ("already in use") or just closes during the handshake.
bool id_taken(const std::string& error) {
    // The error arrives as plain text, and Client::connect may have put a prefix such as
    // "handshake: " before it, so these are substring tests. "early eof" is the exact wording
    // read_frame uses for a closed socket; the two must change together.
    return error.find("326") != std::string::npos ||
           error.find("already in use") != std::string::npos ||
           error.find("early eof") != std::string::npos;
}

}  // namespace

// Tries consecutive client ids, one connection at a time, and returns the first that completes its
// handshake. An error that does not point to a taken id ends the loop at once, since another id
// would not cure it.
asio::awaitable<Result<tws::Client>> connect(rt::Executor ex, const Gateway& gateway) {
    const std::string& host = gateway.host;
    const std::uint16_t port = gateway.port;
    const std::string address = fmt::format("{}:{}", host, port);
    const std::int64_t base = gateway.client_id;
    for (int attempt = 0; attempt < kClientIdAttempts; ++attempt) {
        // With a base of 7, the first attempt uses id 7, the second 8, the third 9, up to
        // kClientIdAttempts.
        const std::int64_t id = base + attempt;
        const std::string retry =
            attempt == 0 ? std::string()
                         : fmt::format(", retry {}/{}", attempt + 1, kClientIdAttempts);
        ilog().info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);
        auto client = co_await tws::Client::connect(ex, host, port, id, gateway.frame_limit);
        if (client) {
            if (attempt > 0)
                ilog().warn("Connected with alternate client_id={} (original {} was in use)", id,
                            base);
            ilog().info("Connected to IBKR at {}", address);
            co_return std::move(*client);
        }
        // The second test makes the last attempt return its own error, so the caller gets the
        // concrete reason and not the fallback text below the loop.
        if (!id_taken(client.error().text) || attempt + 1 == kClientIdAttempts)
            co_return client.error();
        ilog().warn("Client ID {} in use, trying {}", id, id + 1);
    }
    co_return make_error("no client id left");  // not reached: the last attempt returns
}

// A failed request and an empty answer both give nullopt; the difference shows only in the log.
asio::awaitable<CompanyInfoUpdate> fetch_company_info(tws::Client client, std::string symbol) {
    // Named first: GCC 12 destroys class temporaries inside co_await expressions twice.
    const tws::Contract contract{symbol};
    auto details = co_await client.contract_details(contract);
    if (!details) {
        ilog().warn("Failed to fetch contract details for {}: {}", symbol,
                    log_text(details.error().text));
        co_return std::nullopt;
    }
    if (details->empty()) {
        ilog().warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    // The list is known to be non-empty here, which front() requires. When several contracts
    // match, the first one wins.
    const auto& first = details->front();
    ilog().info("{}: {} | {} / {}", symbol, log_text(first.long_name), log_text(first.industry),
                log_text(first.category));
    co_return CompanyInfo{first.long_name, first.industry, first.category};
}

}  // namespace quorvane::ibkr
