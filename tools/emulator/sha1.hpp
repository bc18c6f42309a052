// SHA-1 of file contents, taken as the bytes go by.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace ferncove_emulator {

class sha1_hasher {
  public:
    sha1_hasher();
    void add(std::string_view bytes);
    // The digest as 40 lower-case hex digits; the hasher is spent after it.
    std::string hex_digest();

  private:
    struct context_deleter {
        void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, context_deleter> context_;
};

// SHA-1 of everything that can be read from the descriptor.
std::string sha1_of_file(int fd, const std::string &label);

} // namespace ferncove_emulator
