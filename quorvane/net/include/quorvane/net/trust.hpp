#pragma once
// Which certificate authorities a client trusts: the system's roots (the default; OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR apply, and QUIC honours SSL_CERT_FILE the same way), or exactly
// the ones given, for tests and demos on loopback.
#include <string>

namespace quorvane::net {

struct TlsTrust {
    std::string ca_pem;  // empty: the system's roots
};

}  // namespace quorvane::net
