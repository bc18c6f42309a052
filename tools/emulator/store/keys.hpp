// API keys: made at random, kept in files only their owner can read, and
// compared without leaking through timing how much of a guess was right.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace ferncove_emulator {

using key_digest = std::array<unsigned char, 32>;

// 32 random bytes from OpenSSL's generator, as 64 hex digits.
std::string generate_api_key();

// SHA-256 of the key: comparing digests of equal length in constant time
// reveals neither the key's length nor a matching prefix.
key_digest digest_of(std::string_view key);
bool digests_equal(const key_digest &a, const key_digest &b);

// The key in the file, without surrounding white space. Throws when the
// file cannot be read or holds no usable key.
std::string read_key_file(const std::filesystem::path &file);

// Writes a new key file readable by its owner only; refuses to overwrite.
void write_key_file(const std::filesystem::path &file, std::string_view key);

} // namespace ferncove_emulator
