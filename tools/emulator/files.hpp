// File helpers for the state folder.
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

// Writes the content beside the file under a temporary name with the given
// permission bits, then renames it over the file.
void replace_file(const std::filesystem::path &file, std::string_view content,
                  std::filesystem::perms mode);
// The same for the entry `name` of an open folder; the temporary file is
// made without following a link.
void replace_file_at(int folder, const std::string &name, std::string_view content,
                     std::filesystem::perms mode, const std::string &label);

// Writes all of the bytes; throws std::system_error naming `label`.
void write_all(int fd, std::string_view content, const std::string &label);

} // namespace ferncove_emulator
