/*
 * Makes, hashes and stores the API keys as text, while comparison works on their 32-byte digests.
 * A key is written with a newline at its end, and reading trims that off again, so a generated key
 * comes back from its file unchanged.
 */
#include "store/keys.hpp"

#include "base/printable.hpp"
#include "digest.hpp"
#include "files/file_reading.hpp"
#include "files/file_writing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ferncove_emulator {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Without this return, text of blanks alone would reach substr with npos as its start, which
    // throws out_of_range.
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(blanks);
    // For " ab\n", first is 1 and last is 2, so two characters are kept.
    return text.substr(first, last - first + 1);
}

} // namespace

std::string generate_api_key() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for a new API key");
    return ferncove_support::lowercase_hex({bytes.data(), bytes.size()});
}

key_digest digest_of(std::string_view key) {
    key_digest digest{};
    unsigned int length = 0;
    // SHA-256 gives exactly the 32 bytes that key_digest holds, so length is not looked at
    // afterwards.
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

bool digests_equal(const key_digest &a, const key_digest &b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string read_key_file(const std::filesystem::path &file) {
    const std::string content = read_file(file);
    const std::string_view key = trimmed(content);
    if (key.empty() || holds_control_byte(key))
        throw std::runtime_error(file.string() + " holds no usable API key");
    // The view points into content, which ends with this call, so the key is copied out.
    return std::string(key);
}

void write_key_file(const std::filesystem::path &file, std::string_view key) {
    if (std::filesystem::exists(file))
        throw std::runtime_error(file.string() + " exists already");
    std::string content(key);
    content += '\n';
    replace_file(file, content,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace ferncove_emulator
