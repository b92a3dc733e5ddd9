#pragma once
// A throw-away certificate authority and a server certificate for loopback TLS: tests, the relay
// simulator's demo mode. Never for anything but loopback.
#include "quorvane/core/result.hpp"

#include <string>
#include <vector>

namespace quorvane::devkit {

struct TestPki {
    std::string ca_cert_pem;
    std::string server_cert_pem;  // signed by the CA
    std::string server_key_pem;
};

// The server certificate names `hosts` (DNS names or IP literals) as subject alternative names.
Result<TestPki> make_test_pki(const std::vector<std::string>& hosts = {"localhost", "127.0.0.1",
                                                                       "::1"});

// Writes ca.pem, server.pem and server.key (mode 0600) into `dir`.
Result<void> write_test_pki(const TestPki& pki, const std::string& dir);

}  // namespace quorvane::devkit
