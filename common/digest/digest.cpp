/*
 * Computes a digest piece by piece with OpenSSL and writes it as hex. The constructor starts the
 * context, update feeds it in any number of pieces, and finish_hex closes it, after which no more
 * can be added. A refusal by OpenSSL at any stage throws through refused.
 */
#include "digest.hpp"

#include <array>
#include <new>
#include <stdexcept>

namespace ferncove_support {

namespace {

[[noreturn]] void refused(const EVP_MD *algorithm) {
    throw std::runtime_error(std::string("OpenSSL cannot compute ") +
                             (algorithm != nullptr ? EVP_MD_get0_name(algorithm) : "the digest"));
}

} // namespace

std::string lowercase_hex(std::basic_string_view<unsigned char> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        // High half first: 0xA7 gives 'a', then '7'.
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

evp_hasher::evp_hasher(const EVP_MD *algorithm)
    : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
    if (!context_)
        throw std::bad_alloc();
    // refused copes with a null algorithm by naming it "the digest".
    if (algorithm == nullptr || EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1)
        refused(algorithm_);
}

void evp_hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
        refused(algorithm_);
}

std::string evp_hasher::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
        refused(algorithm_);
    // The array has room for the longest digest; only the first length bytes are filled.
    return lowercase_hex({digest.data(), length});
}

} // namespace ferncove_support
