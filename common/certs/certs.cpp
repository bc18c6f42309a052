/*
 * Builds X.509 certificates in memory and turns them to and from PEM. make_cert fills in what
 * every certificate has, the callers add issuer and extensions, and signing comes last because the
 * signature covers all of that. A CA keeps its key and certificate, and issue signs each leaf with
 * that key, while make_self_signed uses the leaf's own. Failures that check sees are thrown as
 * std::runtime_error.
 */
#include "certs.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace ferncove_support {
namespace {

struct bio_deleter {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;

void check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("certificate generation: ") + what);
}

pkey_ptr make_key() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

// One counter for the whole process, so two certificates made in one run never share a serial,
// even from different threads. The first is 1, and a new process starts at 1 again.
long next_serial() {
    static std::atomic<long> serial{1};
    return serial++;
}

// The context tells OpenSSL which certificates to take values from: "hash" is worked out from the
// subject's public key, "keyid" is copied from the issuer. The public key must therefore be set
// before this is called.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

x509_ptr make_cert(const std::string &common_name, EVP_PKEY *subject_key, long valid_from_s,
                   long valid_until_s) {
    x509_ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
    // Both times are offsets in seconds from now, so a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_until_s);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

void add_leaf_extensions(X509 *cert, X509 *issuer, const cert_request &request) {
    add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
    if (!request.dns_names.empty()) {
        std::string alt;
        // Joins the names into one value: a.test and b.test become "DNS:a.test,DNS:b.test". With
        // no names the extension is left out altogether.
        for (const auto &dns : request.dns_names)
            alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
        add_extension(cert, issuer, NID_subject_alt_name, alt);
    }
}

std::string to_pem(X509 *cert) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM cert");
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and goes with it, so it is copied out here.
    return std::string(data, static_cast<size_t>(len));
}

std::string to_pem(EVP_PKEY *key) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted.
    check(bio &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM key");
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

} // namespace

certificate_authority::certificate_authority(const std::string &name) : key_(make_key()) {
    // Valid from an hour ago, so a peer whose clock runs a little behind accepts it already, until
    // 365 days from now.
    cert_ = make_cert(name, key_.get(), -3600, 365L * 86400);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue needs this identifier: the leaf's "keyid:always" is copied from it and fails without
    // it.
    add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
    cert_pem_ = to_pem(cert_.get());
}

pem_pair certificate_authority::issue(const cert_request &request) const {
    // Each leaf gets a fresh key, which is returned with the certificate and not kept here.
    pkey_ptr key = make_key();
    x509_ptr cert =
        make_cert(request.common_name, key.get(), request.valid_from_s, request.valid_until_s);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    add_leaf_extensions(cert.get(), cert_.get(), request);
    add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "leaf signature");
    return {to_pem(cert.get()), to_pem(key.get())};
}

pem_pair make_self_signed(const cert_request &request) {
    pkey_ptr key = make_key();
    x509_ptr cert =
        make_cert(request.common_name, key.get(), request.valid_from_s, request.valid_until_s);
    // Subject and issuer are the same name, as the certificate is its own issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_leaf_extensions(cert.get(), cert.get(), request);
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "self signature");
    return {to_pem(cert.get()), to_pem(key.get())};
}

x509_ptr parse_cert(const std::string &pem) {
    // The BIO reads straight from the bytes of pem without copying them, so pem has to outlive it.
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO");
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "parse certificate");
    return cert;
}

pkey_ptr parse_key(const std::string &pem) {
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, "BIO");
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "parse key");
    return key;
}

} // namespace ferncove_support
