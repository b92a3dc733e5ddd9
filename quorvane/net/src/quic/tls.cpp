/*
 * Prepares the GnuTLS side of QUIC connections: trusted roots for clients, and one session per
 * connection for either role. Both setup functions create the session, let ngtcp2 configure it for
 * QUIC, then apply the shared priorities, credentials and back reference before adding the
 * protocol list. The client also sets the name to verify. Errors come back as results, and the
 * session stays in the connection.
 */
#include "tls.hpp"

#include "conn.hpp"
#include "quorvane/net/url.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>

namespace quorvane::quic::detail {

namespace {

// What client and server sessions share: QUIC's record layer, TLS 1.3 only, and the way back
// from the session to the connection for ngtcp2's callbacks.
Result<void> common_setup(Conn& c, gnutls_certificate_credentials_t cred) {
    if (gnutls_priority_set_direct(c.session, kTlsPriority, nullptr) != 0 ||
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
        return make_error("QUIC TLS configuration failed");
    }
    // The session keeps a pointer to this field, so the connection must stay at the same address
    // for as long as the session is used.
    c.conn_ref = ngtcp2_crypto_conn_ref{get_conn, &c};
    gnutls_session_set_ptr(c.session, &c.conn_ref);
    return {};
}

}  // namespace

// The first source present decides, with no fallback: a given CA that cannot be read is an error
// and does not lead to the system's roots.
Result<void> load_client_trust(gnutls_certificate_credentials_t cred, const net::TlsTrust& trust) {
    if (!trust.ca_pem.empty()) {
        gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(trust.ca_pem.data())),
                          static_cast<unsigned>(trust.ca_pem.size())};
        // The call returns the number of certificates loaded, so 0 is a failure too: the text held
        // none.
        if (gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM) <= 0)
            return make_error("cannot read the trusted certificates given");
        return {};
    }
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        if (gnutls_certificate_set_x509_trust_file(cred, file, GNUTLS_X509_FMT_PEM) <= 0)
            return make_error(std::string("cannot read trusted certificates from ") + file);
        return {};
    }
    gnutls_certificate_set_x509_system_trust(cred);
    return {};
}

Result<void> setup_client_session(Conn& c, const std::string& alpn) {
    gnutls_init(&c.session, GNUTLS_CLIENT);
    if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0)
        return make_error("QUIC TLS configuration failed");
    if (auto ok = common_setup(c, c.cred); !ok) return ok;
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    // Mandatory means that the handshake fails when the server does not share this protocol,
    // instead of going on without one.
    gnutls_alpn_set_protocols(c.session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    // A server name is a DNS name: an address literal is never sent (RFC 6066), and the
    // certificate is then checked against the address.
    if (!is_ip_literal(c.verify_name)) {
        gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, c.verify_name.data(),
                               c.verify_name.size());
    }
    // GnuTLS keeps the pointer and not a copy, so verify_name must stay unchanged while the
    // session lives.
    gnutls_session_set_verify_cert(c.session, c.verify_name.c_str(), 0);
    return {};
}

Result<void> setup_server_session(Conn& c, gnutls_certificate_credentials_t cred,
                                  std::vector<gnutls_datum_t>& alpns) {
    gnutls_init(&c.session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.session) != 0)
        return make_error("QUIC TLS configuration failed");
    if (auto ok = common_setup(c, cred); !ok) return ok;
    // The server's order decides: with "a", "b" here and a client offering "b", "a", the result is
    // "a".
    gnutls_alpn_set_protocols(c.session, alpns.data(), static_cast<unsigned>(alpns.size()),
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    return {};
}

}  // namespace quorvane::quic::detail
