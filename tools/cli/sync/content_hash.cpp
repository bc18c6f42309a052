/*
 * Computes SHA-1 and SHA-256 as hex through OpenSSL, for bytes in memory and for open files. Every
 * digest step runs inside as_failure(), so a digest error reaches callers as a failure of kind
 * resources. A read error leaves digest_of_open_file() as read_failure, and only digest_of_file(),
 * which knows the path, turns it into a failure naming the file.
 */
#include "sync/content_hash.hpp"

#include "base/failure.hpp"
#include "base/file_reading.hpp"

#include <stdexcept>
#include <vector>

namespace ferncove_cli {

namespace {

constexpr std::size_t read_block = 64 * 1024;

// OpenSSL refusing the digest is no fault of the user's files.
template <typename Step> auto as_failure(const char *digest, Step &&step) {
    // std::bad_alloc is not a std::runtime_error, so running out of memory passes through
    // unchanged.
    try {
        return step();
    } catch (const std::runtime_error &e) {
        throw failure(failure_kind::resources,
                      std::string("cannot compute ") + digest + ": " + e.what());
    }
}

} // namespace

sha1_hasher::sha1_hasher()
    : hasher_(as_failure("SHA-1", [] { return ferncove_support::evp_hasher(EVP_sha1()); })) {}

void sha1_hasher::update(std::string_view bytes) {
    as_failure("SHA-1", [&] { hasher_.update(bytes); });
}

std::string sha1_hasher::finish_hex() {
    return as_failure("SHA-1", [&] { return hasher_.finish_hex(); });
}

std::string sha1_hex(std::string_view bytes) {
    sha1_hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
    return as_failure("SHA-256", [&] {
        ferncove_support::evp_hasher hasher(EVP_sha256());
        hasher.update(bytes);
        return hasher.finish_hex();
    });
}

content_digest digest_of_open_file(int fd, const std::function<void()> &each_mebibyte,
                                   std::optional<std::uintmax_t> size_seen) {
    constexpr std::uintmax_t mebibyte = 1024 * 1024;
    sha1_hasher hasher;
    std::vector<char> block(read_block);
    content_digest digest;
    while (const std::size_t got = read_some(fd, block.data(), block.size())) {
        hasher.update({block.data(), got});
        const std::uintmax_t before = digest.size;
        digest.size += got;
        // A block is smaller than a MiB, so one read crosses at most one boundary: the sixteenth
        // full block takes the size from 983,040 to 1,048,576 and the quotient from 0 to 1.
        if (each_mebibyte && before / mebibyte != digest.size / mebibyte)
            each_mebibyte();
        // Both tests must hold. A file of exactly 131,072 bytes ends on a full block, so its end
        // is found by one more read that returns 0.
        if (size_seen && got < block.size() && digest.size == *size_seen)
            break;
    }
    digest.sha1 = hasher.finish_hex();
    return digest;
}

content_digest digest_of_file(const std::string &path) {
    try {
        const unique_fd fd = open_regular_file(path);
        return digest_of_open_file(fd.get());
    } catch (const read_failure &e) {
        throw failure(failure_kind::local_file, "cannot read " + path + ": " + e.what());
    }
}

} // namespace ferncove_cli
