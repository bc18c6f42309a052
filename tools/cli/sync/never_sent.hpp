// What push and upload never send, whatever the folder holds: the API key
// in use, as the key file itself or as any file whose content is the key
// (with or without the line endings a key file may end with), and the
// tool's own state folder, which holds the record of what was pushed.
#pragma once

#include "base/file_identity.hpp"
#include "base/local_file.hpp"
#include "sync/folder_files.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove_cli {

inline constexpr std::string_view holds_the_key = "holds the API key";
inline constexpr std::string_view the_state_folder = "the tool's own state folder";

class never_sent {
  public:
    // `key_file`: the identity of the file the key was read from, when it
    // came from one; `state_folder`: where the tool keeps its record, when
    // it has one (it need not exist).
    never_sent(std::string key, std::optional<file_identity> key_file,
               const std::optional<std::filesystem::path> &state_folder);

    // Whether a file of this size can be a copy of the key: its length, or
    // that with at most two line-ending bytes after it.
    bool may_be_a_copy(std::uintmax_t size) const;
    // Whether the open file `fd`, of identity `identity`, is the key file
    // or holds the key (read with pread(2): the file's offset is left as it
    // is). Only a file of a size may_be_a_copy() accepts is read.
    bool holds_key(int fd, const file_identity &identity) const;
    // Whether the folder of this stat(2) is the state folder.
    bool is_state_folder(const struct stat &st) const;
    // Whether `canonical` (no link in it) is the state folder or below it.
    bool in_state_folder(const std::filesystem::path &canonical) const;

    // Why the entry `name` of the open folder `folder_fd`, of this
    // lstat(2), is never sent, or nothing.
    std::optional<skipped_entry> reason_for(int folder_fd, const std::string &name,
                                            const struct stat &st) const;
    // The same for a link's target, by its path with no link in it.
    std::optional<skipped_entry> reason_for_target(const std::filesystem::path &target) const;
    // The same for the file or folder open as `fd` (reached through links
    // followed), of this fstat(2); its name is left empty.
    std::optional<skipped_entry> reason_for_opened(int fd, const struct stat &st) const;

  private:
    std::string key_;
    std::optional<file_identity> key_file_;
    std::optional<std::filesystem::path> state_folder_; // canonical, when it exists
    std::optional<file_identity> state_identity_;
};

// `open`, but a file that holds the key when it is opened is left out
// (changed_entry of kind api_key): what the walk or an earlier look found
// may have been written over since. `guard` must outlive the opener.
file_opener never_sending(file_opener open, const never_sent &guard);

} // namespace ferncove_cli
