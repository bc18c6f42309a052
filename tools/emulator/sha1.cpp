/*
 * Hashes bytes through one OpenSSL context that construction starts, add feeds and hex_digest
 * ends, turning a failed OpenSSL call into an exception.
 */
#include "sha1.hpp"

#include "files.hpp"

#include <new>
#include <stdexcept>

namespace ferncove_emulator {

sha1_hasher::sha1_hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_)
        throw std::bad_alloc();
    // A throw here still frees the context, as context_ is already built.
    if (EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
}

void sha1_hasher::add(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-1 failed");
}

std::string sha1_hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-1 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x0A gives '0' then 'a', so leading zeros are kept.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

std::string sha1_of_file(int fd, const std::string &label) {
    sha1_hasher hasher;
    // How the bytes are split into pieces does not change the digest; their order does.
    read_in_pieces(fd, label, [&](std::string_view piece) { hasher.add(piece); });
    return hasher.hex_digest();
}

} // namespace ferncove_emulator
