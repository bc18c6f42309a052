// Bytes kept for a while: a request body that has arrived, or an answer
// waiting to be sent. Held in memory up to a bound, past it in a temporary
// file that has no name, so that a large body or answer costs disk space
// rather than memory and leaves nothing behind.
#pragma once

#include "unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferncove_emulator {

class byte_spool {
  public:
    static constexpr size_t default_memory_bytes = size_t{256} << 10;
    explicit byte_spool(size_t memory_bytes = default_memory_bytes) : memory_bytes_(memory_bytes) {}

    // False when no temporary file could be made or written (a full disk).
    bool append(const char *data, size_t size);
    uint64_t size() const { return size_; }
    // Copies up to `size` bytes from `offset`; the count copied, 0 past the
    // end or on a failed read.
    size_t read_at(uint64_t offset, char *into, size_t size) const;

  private:
    bool move_to_file();

    size_t memory_bytes_;
    std::string memory_;
    ferncove_support::unique_fd file_;
    uint64_t size_ = 0;
};

} // namespace ferncove_emulator
