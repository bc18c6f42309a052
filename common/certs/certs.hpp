// Certificates for local TLS servers: a throw-away CA and the leaf
// certificates it issues, made in memory with OpenSSL and handed out as PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace ferncove_support {

struct pem_pair {
    std::string cert_pem;
    std::string key_pem;
};

struct cert_request {
    std::string common_name;
    std::vector<std::string> dns_names; // subjectAltName entries
    long valid_from_s = -3600;          // seconds from now
    long valid_until_s = 30L * 86400;   // seconds from now
};

struct x509_deleter {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};
struct pkey_deleter {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

class certificate_authority {
  public:
    explicit certificate_authority(const std::string &name);
    const std::string &cert_pem() const { return cert_pem_; }
    pem_pair issue(const cert_request &request) const;

  private:
    pkey_ptr key_;
    x509_ptr cert_;
    std::string cert_pem_;
};

// A certificate signed by its own key, trusted by nobody.
pem_pair make_self_signed(const cert_request &request);

// Parsers for handing PEM to OpenSSL-based servers; they throw on bad input.
x509_ptr parse_cert(const std::string &pem);
pkey_ptr parse_key(const std::string &pem);

} // namespace ferncove_support
