// An incremental message digest through OpenSSL's EVP interface, written
// out as lowercase hex: the tool's SHA-256 of what it pushed and the
// emulator's SHA-1 of what it stored are both this one object.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace ferncove_support {

// `bytes` written out as lowercase hex, two digits a byte.
std::string lowercase_hex(std::basic_string_view<unsigned char> bytes);

class evp_hasher {
  public:
    // Throws std::bad_alloc when no context can be made, and
    // std::runtime_error when OpenSSL refuses the algorithm.
    explicit evp_hasher(const EVP_MD *algorithm);
    // Throws std::runtime_error when OpenSSL fails.
    void update(std::string_view bytes);
    // The digest of everything given so far, in lowercase hex; the hasher
    // is spent after it.
    std::string finish_hex();

  private:
    struct context_deleter {
        void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
    };
    const EVP_MD *algorithm_;
    std::unique_ptr<EVP_MD_CTX, context_deleter> context_;
};

} // namespace ferncove_support
