// Reading whole files: the operator's files and the state folder's.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ferncove_emulator {

std::string read_file(const std::filesystem::path &file);

// Everything that can be read from the descriptor, handed to `take` piece
// by piece, or whole.
void read_in_pieces(int fd, const std::string &label,
                    const std::function<void(std::string_view)> &take);
std::string read_all(int fd, const std::string &label);

} // namespace ferncove_emulator
