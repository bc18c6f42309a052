// SHA-1 of file contents, taken as the bytes go by.
#pragma once

#include "digest.hpp"

#include <string>

namespace ferncove_emulator {

// A SHA-1 hasher; its digest is 40 lowercase hex digits.
class sha1_hasher : public ferncove_support::evp_hasher {
  public:
    sha1_hasher() : evp_hasher(EVP_sha1()) {}
};

// SHA-1 of everything that can be read from the descriptor.
std::string sha1_of_file(int fd, const std::string &label);

} // namespace ferncove_emulator
