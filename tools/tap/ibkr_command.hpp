#pragma once
#include <cstdint>
#include <string>

namespace quorvane::tap {

struct IbkrOptions {
    std::string address;  // HOST:PORT of the gateway
    std::string symbol;
    std::int32_t rows = 10;
    std::int32_t client_id = 1100;
    double seconds = 0;  // 0: until SIGINT/SIGTERM
};

// Runs one session's broker side and prints its records as JSON lines.
int run_ibkr(const IbkrOptions& options);

}  // namespace quorvane::tap
