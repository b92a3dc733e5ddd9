#pragma once
#include <optional>
#include <string>

namespace quorvane::tap {

struct FeedOptions {
    std::string url;
    std::string symbol;
    bool luld = false;
    std::optional<std::string> record;  // a recording of what the relay sends
    double seconds = 0;                 // 0: until SIGINT/SIGTERM
};

// Runs the WebSocket relay client with the six channels drained to stdout as JSON lines.
int run_ws(const FeedOptions& options);
// The same with the QUIC relay client (the key goes into its auth line).
int run_quic(const FeedOptions& options);

}  // namespace quorvane::tap
