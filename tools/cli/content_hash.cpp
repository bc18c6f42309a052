/*
 * Computes SHA-256 through OpenSSL's EVP calls and gives it as lowercase hex. A hasher takes its
 * input in one or more updates and is then finished; sha256_hex does so for bytes in memory,
 * digest_of_file for a file read block by block. A digest call that OpenSSL refuses becomes a
 * failure of kind resources, a failed read one of kind local_file.
 */
#include "content_hash.hpp"

#include "failure.hpp"
#include "file_reading.hpp"

#include <array>
#include <new>
#include <vector>

namespace ferncove_cli {

namespace {

[[noreturn]] void sha256_unavailable() {
    throw failure(failure_kind::resources, "cannot compute SHA-256: OpenSSL refused the digest");
}

constexpr std::size_t read_block = 64 * 1024;

} // namespace

sha256_hasher::sha256_hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_)
        throw std::bad_alloc();
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        sha256_unavailable();
}

void sha256_hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
        sha256_unavailable();
}

std::string sha256_hex(std::string_view bytes) {
    sha256_hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

// Call it once and last: after EVP_DigestFinal_ex the context takes no more bytes until it is
// initialised again.
std::string sha256_hasher::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
        sha256_unavailable();
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3F becomes "3f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

content_digest digest_of_file(const std::string &path) {
    try {
        const unique_fd fd = open_regular_file(path);
        sha256_hasher hasher;
        std::vector<char> block(read_block);
        content_digest digest;
        // A read of 0 bytes ends the loop. The size is summed from the bytes hashed, so both
        // describe the same content even if the file grows meanwhile.
        while (const std::size_t got = read_some(fd.get(), block.data(), block.size())) {
            hasher.update({block.data(), got});
            digest.size += got;
        }
        digest.sha256 = hasher.finish_hex();
        return digest;
    } catch (const read_failure &e) {
        throw failure(failure_kind::local_file, "cannot read " + path + ": " + e.what());
    }
}

} // namespace ferncove_cli
