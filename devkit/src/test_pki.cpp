/*
 * Makes a short-lived certificate authority and a server certificate signed by it, both on P-256
 * keys, and can write the resulting PEM texts to a directory. Both certificates pass through the
 * same steps: common fields, issuer name, extensions, and the signature last, because it covers
 * everything before it. Failed checks travel as exceptions and become an error result at the edge
 * of make_test_pki. The CA's private key is not part of the result, so no further certificates can
 * be signed once the call returns.
 */
#include "quorvane/devkit/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvane::devkit {
namespace {

// One deleter with an overload per OpenSSL type, so Own<T> picks the matching free function from
// the pointer type.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Own<EVP_PKEY> new_key() {
    Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The CA must therefore have its
// identifier before the leaf asks for "keyid".
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
    // appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Own<X509> new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    Own<X509> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, so a peer whose clock runs slightly behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    Own<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data pointer leads into the BIO's own buffer, which has no terminating NUL; the text is
    // copied by length before the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    Own<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string& host) {
    return host.find(':') != std::string::npos ||
           host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

Result<TestPki> make_test_pki(const std::vector<std::string>& hosts) try {
    // Shared by all calls and atomic, so certificates made in one process get different serials: 1
    // and 2 in the first call, then 3 and 4.
    static std::atomic<long> serial{1};
    auto ca_key = new_key();
    auto ca = new_cert(ca_key.get(), "Quorvane Test CA", serial++);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    auto key = new_key();
    auto leaf = new_cert(key.get(), hosts.empty() ? "localhost" : hosts.front(), serial++);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& h : hosts) {
        if (!san.empty()) san += ",";
        san += (is_ip(h) ? "IP:" : "DNS:") + h;
    }
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

    return TestPki{pem_of(ca.get()), pem_of(leaf.get()), pem_of(key.get())};
} catch (const std::exception& e) {
    return make_error(e.what());
}

Result<void> write_test_pki(const TestPki& pki, const std::string& dir) {
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) -> bool {
        const std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        // Closing flushes the stream, so a write that fails only then still shows in good().
        f.close();
        return f.good() && ::chmod(path.c_str(), mode) == 0;
    };
    if (!write("ca.pem", pki.ca_cert_pem, 0644) ||
        !write("server.pem", pki.server_cert_pem, 0644) ||
        !write("server.key", pki.server_key_pem, 0600)) {
        return make_error("Failed to write test certificates to " + dir);
    }
    return {};
}

}  // namespace quorvane::devkit
