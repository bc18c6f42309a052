// The files that upload and push send, and the entries push leaves out.
#pragma once

#include "base/file_identity.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ferncove_cli {

struct local_file {
    std::string local_path;  // as shown to the user (upload: as named)
    std::string remote_name; // '/'-separated, relative to the site's root
    std::uintmax_t size = 0;
    // For push, what is opened below the pushed folder: the file's own path
    // in it, or for a link the path of its target, which has no link in it.
    std::string path_in_folder = {};
    // For a link that push sends, what the link held when the folder was
    // walked; empty for any other file.
    std::string link_target = {};
    // For a file (not a link) that push walked, its identity then: a file
    // whose identity is the one recorded for it need not even be opened.
    std::optional<file_identity> walked = {};
    // Reached through a link that push --follow-links followed (the file
    // itself, or a folder on its path): opened by `path_in_folder` with
    // links followed, and only while that leads to the file of `walked`'s
    // device and inode.
    bool followed = false;
};

// A file the service took, as a command's report tells it.
struct uploaded_file {
    std::string remote_name;
    std::uintmax_t size = 0;
};

// What an entry left out of a push is, for the counts of the summary.
enum class left_out_kind {
    dot_file,        // a dot-file or dot-folder, without --include-dotfiles
    excluded,        // matched by .ferncoveignore or --exclude
    link,            // a link push does not follow, or an entry now a link
    unsendable_name, // a name an upload cannot carry, or one the service refuses
    too_large,       // more than a request to the service may hold
    special_file,    // a FIFO, socket or device
    unreadable,      // an entry whose type could not be read
    api_key,         // the key file, or a file that holds the API key
    state_folder,    // the tool's own state folder
};

// An entry of the folder that is not uploaded, and why.
struct skipped_entry {
    std::string remote_name;
    std::string reason;
    left_out_kind kind = left_out_kind::unreadable;
};

// A file the service refused by name when its request was sent (the rest
// of the request was sent again without it), and the service's words.
struct refused_file {
    std::string remote_name;
    std::string reason;
    bool operator==(const refused_file &) const = default;
};

} // namespace ferncove_cli
