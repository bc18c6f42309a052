// The planning behind upload and push: which local files go under which
// names, in which requests, and which of the site's files --delete removes.
// Everything here is free of network calls so that it can be tested alone.
#pragma once

#include <ferncove.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

struct local_file {
    std::string local_path;  // as the library is to open it
    std::string remote_name; // '/'-separated, relative to the site's root
    std::uintmax_t size = 0;
};

// An entry of the folder that is not uploaded, and why.
struct skipped_entry {
    std::string remote_name;
    std::string reason;
};

struct walk_options {
    bool include_dotfiles = false;
};

struct folder_contents {
    std::vector<local_file> files; // sorted by remote name
    std::vector<skipped_entry> skipped;
};

// A name starting with '.', such as ".git" or ".env"; "." and ".." too.
bool is_dot_name(std::string_view name);
// Whether any '/'-separated part of a site path is a dot name.
bool has_dot_part(std::string_view site_path);

// The site name of `file` below `root`: its relative path, '/'-separated,
// with every byte of every part kept as it is.
std::string remote_name_for(const std::filesystem::path &root, const std::filesystem::path &file);

// Why the service could not store a file under `name` exactly, or nothing
// when it can: a '"', CR or LF would reach the service escaped (so the file
// would land under another name), and bytes that are not UTF-8 cannot come
// back in the service's JSON answers.
std::optional<std::string> unsendable_name_reason(std::string_view name);

// Every file below `root` that push is to upload. Dot-files and dot-folders
// are left out unless asked for. Links are never followed out of the folder:
// a link to a regular file inside it is uploaded under the link's own name;
// links to folders (which could loop), links that lead outside and dangling
// links are skipped, as are FIFOs, sockets, devices and entries whose names
// cannot be sent (a folder among them with everything in it). Throws
// failure (local_file), naming the folder, when the folder or one of its
// subfolders cannot be read.
folder_contents walk_folder(const std::filesystem::path &root, const walk_options &options);

// Why a file cannot be uploaded now, or nothing when it can be opened for
// reading and is a regular file.
std::optional<std::string> unreadable_reason(const std::string &path);

struct batch_limits {
    std::size_t max_files = 100;
    std::uintmax_t max_bytes = 16u * 1024u * 1024u;
};

// Splits `files`, in order, into requests of at most max_files files and
// max_bytes bytes each. A file larger than max_bytes goes alone in its own
// request, since a file cannot be split. Limits of 0 count as 1.
std::vector<std::vector<local_file>> make_batches(const std::vector<local_file> &files,
                                                  const batch_limits &limits);

// Every site path that push --delete removes, deepest first so that a
// folder comes after its contents. The service deletes a folder with
// everything below it, so a folder is on the list only when every listed
// path below it is too, and each path the deletions remove is on it. Kept
// are: the folder's files and every folder above them; entries the walk
// skipped, everything below them and every folder above them; dot-paths
// (and the folders above them) when dot-files are not uploaded; entries
// without a path. Leading and trailing '/' on a site path are ignored for
// the comparison; the path is given back as the service wrote it.
std::vector<std::string> paths_to_delete(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const walk_options &options);

// Throws failure (delete_limit) when `count` deletions exceed `max_delete`.
void check_delete_cap(std::size_t count, std::size_t max_delete);

// The upload items for `upload` arguments. "LOCAL=REMOTE" names both sides;
// any other argument is a local file sent under its base name below
// `to_dir` (the site's root when none). An argument that names an existing
// file is taken whole, even when it holds '=', so such files stay reachable.
// Throws failure (usage) for an argument that names no file name, and for
// two arguments with the same destination (the second would replace the
// first on the site).
std::vector<ferncove::upload_item>
upload_items_for(const std::vector<std::string> &arguments,
                 const std::optional<std::string> &to_dir,
                 const std::function<bool(const std::string &)> &file_exists);

// "1.5 MiB", "512 B".
std::string human_bytes(std::uintmax_t bytes);

struct progress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uintmax_t bytes_done = 0;
    std::uintmax_t bytes_total = 0;
};

// "12/40 files, 3.0 MiB of 9.5 MiB".
std::string progress_line(const progress &p);

std::uintmax_t total_bytes(const std::vector<local_file> &files);

} // namespace ferncove_cli
