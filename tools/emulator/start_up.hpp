// Checks and announcements made once, as the emulator starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_emulator {

// Throws a std::runtime_error naming the first folder of the state (the
// state folder, its keys, tls and sites folders, and each site's folders)
// that exists and cannot be written in.
void check_state_is_writable(const std::filesystem::path &state);

// The text as one word for a POSIX shell: as it is when it needs no
// quoting, else in single quotes, with control bytes and bytes above ASCII
// written as $'\ooo' so that nothing reaches a terminal raw.
std::string shell_quoted(std::string_view text);

// Where the steering preload is, from this program's own place: where the
// install puts it (the library folder's ferncove/, found from the program
// folder whatever the prefix), or where the build tree has it.
struct steering_search {
    std::optional<std::filesystem::path> found;
    std::string failure; // when not found: where it was looked for
};
steering_search find_steering_preload(const std::filesystem::path &program);
// The same from the running executable.
steering_search find_steering_preload();

} // namespace ferncove_emulator
