#pragma once
// The GnuTLS side of a QUIC connection: one session per connection, TLS 1.3 with the QUIC
// transport's own record layer (ngtcp2's GnuTLS helper), ALPN, and certificate checks.
#include "quorvane/core/result.hpp"
#include "quorvane/net/trust.hpp"

#include <gnutls/gnutls.h>

#include <string>
#include <vector>

namespace quorvane::quic::detail {

struct Conn;

// The trusted roots of a client: the given CA, else SSL_CERT_FILE when set (as OpenSSL reads
// it), else the system's.
Result<void> load_client_trust(gnutls_certificate_credentials_t cred, const net::TlsTrust& trust);

// A client session offering exactly `alpn`, checking the server certificate against
// `verify_name`; the name is sent as SNI unless it is an address literal.
Result<void> setup_client_session(Conn& c, const std::string& alpn);

// A server session with the server's credentials that accepts only `alpns`.
Result<void> setup_server_session(Conn& c, gnutls_certificate_credentials_t cred,
                                  std::vector<gnutls_datum_t>& alpns);

}  // namespace quorvane::quic::detail
