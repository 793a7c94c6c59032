/*
 * Builds X.509 certificates in memory with OpenSSL and hands them back as PEM text together with
 * their private keys. makeCa and makeLeaf follow the same path: a fresh P-256 key, a skeleton from
 * newCert, the issuer name, the extensions, and the signature last, because it covers all that was
 * set before it. The leaf's issuer name and signing key are parsed back out of the CA's PEM, so
 * the Pem value is all that links the two calls. A failed check ends in std::runtime_error.
 */
#include "testing/backend/certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qor::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate set-up failed: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates to derive values from: "hash" for the key
    // identifier is computed from the subject's public key, so the key must already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Position -1 appends. The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& cn, long serial) {
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

Pem makeCa(const std::string& commonName) {
    KeyPtr key = newKey();
    CertPtr cert = newCert(key.get(), commonName, 1);
    // Issuer equal to subject is what makes this a self-signed root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "ca signature");
    return {certPem(cert.get()), keyPem(key.get())};
}

Pem makeLeaf(const Pem& ca, const std::vector<std::string>& names) {
    BIO* bio = BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
    CertPtr caCert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    bio = BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size()));
    KeyPtr caKey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    check(caCert && caKey, "ca parse");

    KeyPtr key = newKey();
    CertPtr cert = newCert(key.get(), names.empty() ? "leaf" : names.front(), 2);
    // Must match the CA's subject, or a verifier cannot link the leaf to it.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    std::string san;
    for (const auto& n : names) {
        in_addr a{};
        san += san.empty() ? "" : ",";
        san += (inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
    addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "leaf signature");
    return {certPem(cert.get()), keyPem(key.get())};
}

}  // namespace qor::testing
