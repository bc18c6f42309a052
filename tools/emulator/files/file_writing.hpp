// Writing files: appends, and whole files replaced in one step so that a
// reader (or a crash) sees the old content or the new, never a mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ferncove_emulator {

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
