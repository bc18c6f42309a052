/*
 * Hashes a descriptor's bytes from its current offset to the end, without holding the whole file
 * in memory.
 */
#include "files/sha1.hpp"

#include "files/file_reading.hpp"

namespace ferncove_emulator {

std::string sha1_of_file(int fd, const std::string &label) {
    sha1_hasher hasher;
    read_in_pieces(fd, label, [&](std::string_view piece) { hasher.update(piece); });
    return hasher.finish_hex();
}

} // namespace ferncove_emulator
