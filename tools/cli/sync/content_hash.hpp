// SHA-1 of contents and of files, as lowercase hex: what the service's
// listing gives for each file it holds, and what the record of pushed files
// keeps, so that one read of a file gives what both are compared with.
// (SHA-256 remains for the key's fingerprint.)
#pragma once

#include "digest.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_cli {

// A content's size in bytes and its SHA-1 in 40 lowercase hex digits.
// An empty sha1 is a digest not known (an entry of an older record): it
// equals no content's.
struct content_digest {
    std::uintmax_t size = 0;
    std::string sha1;
    bool operator==(const content_digest &) const = default;
};

// An incremental SHA-1. Throws std::bad_alloc when no digest context can
// be made, and failure (resources) when OpenSSL cannot compute SHA-1 at
// all.
class sha1_hasher {
  public:
    sha1_hasher();
    void update(std::string_view bytes);
    // The digest of everything given so far; the hasher is spent after it.
    std::string finish_hex();

  private:
    ferncove_support::evp_hasher hasher_;
};

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The size and SHA-1 of what is left to read of the open file `fd`, read
// in blocks of 64 KiB; `each_mebibyte` is called after every MiB read, so
// that a long file can be given up part-way (by throwing). With
// `size_seen`, the size fstat(2) gave for the file just before, a read
// that ends short at that size is taken as the end, without one more read
// to find nothing (for a small file, half its reads): a regular file's
// short read is its end, and a file that grows after it is told by the
// caller's look at its identity after the reading. Throws read_failure
// when a read fails.
content_digest digest_of_open_file(int fd, const std::function<void()> &each_mebibyte = {},
                                   std::optional<std::uintmax_t> size_seen = std::nullopt);

// The size and SHA-1 of the regular file at `path`, read in blocks of
// 64 KiB. The size is that of the bytes actually read. Throws failure
// (local_file) naming the file and the reason when it cannot be opened or
// read or is not a regular file.
content_digest digest_of_file(const std::string &path);

} // namespace ferncove_cli
