// File helpers for the state folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ferncove_emulator {

std::string read_file(const std::filesystem::path &file);

// Writes the content beside the file under a temporary name with the given
// permission bits, then renames it over the file.
void replace_file(const std::filesystem::path &file, std::string_view content,
                  std::filesystem::perms mode);

} // namespace ferncove_emulator
