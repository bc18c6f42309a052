// The walk of a local folder for push: which entries are to be sent under
// which site names, which are skipped and why, which the ignore rules
// leave out.
#pragma once

#include "base/file_identity.hpp"
#include "base/local_file.hpp"
#include "sync/folder_files.hpp"
#include "sync/ignore_rules.hpp"
#include "sync/never_sent.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

struct walk_options {
    bool include_dotfiles = false;
    // --follow-links: every link is followed, out of the folder too.
    bool follow_links = false;
    ignore_rules rules; // --exclude and .ferncoveignore
    // The key and the state folder, skipped wherever they are; none: no
    // such check (it must outlive the walk).
    const never_sent *guard = nullptr;
};

struct folder_contents {
    std::vector<local_file> files; // sorted by remote name
    std::vector<skipped_entry> skipped;
    std::vector<std::string> excluded; // left out by the ignore rules, as walked
    // Dot-files and dot-folders left out (without --include-dotfiles), as
    // walked; no .ferncoveignore among them, since none is ever sent.
    std::vector<std::string> dot_files;
    // The walk's rules with those of every subfolder's .ferncoveignore it
    // read: they answer for site paths below those folders too.
    ignore_rules rules;
};

// A name starting with '.', such as ".git" or ".env"; "." and ".." too.
bool is_dot_name(std::string_view name);
// Whether any '/'-separated part of a site path is a dot name.
bool has_dot_part(std::string_view site_path);

// The site name of `file` below `root`: its relative path, '/'-separated,
// with every byte of every part kept as it is.
std::string remote_name_for(const std::filesystem::path &root, const std::filesystem::path &file);

// Why the service could not store a file under the site path `name`
// exactly, or nothing when it can: a '"', CR or LF would reach the service
// escaped (so the file would land under another name), and the service
// refuses, with the whole request, a path its rules do not take
// (service_rules.hpp: a backslash, a control byte such as a tab, bytes
// that are not UTF-8, which its JSON answers cannot carry, an empty part,
// "." or "..", a part over 255 bytes, a path of 4096 bytes or more).
std::optional<std::string> unsendable_name_reason(std::string_view name);

// Every file below `folder` that push is to upload. Dot-files and dot-folders
// are left out unless asked for. Links are never followed out of the folder:
// a link to a regular file inside it is uploaded under the link's own name;
// links to folders (which could loop), links that lead outside and dangling
// links are skipped, as are FIFOs, sockets, devices, entries whose names
// cannot be sent (a folder among them with everything in it) and files
// larger than a request to the service may hold. Entries the
// ignore rules leave out are not looked into (an excluded folder is not
// read) and are listed as excluded; the .ferncoveignore of each folder
// entered below the root adds its rules for that folder. Folders are opened
// from the folder above them, never through a link, so that any depth can
// be walked; a link whose target's path is too long to resolve is skipped.
// With a guard, the key file, a file (or a link to one) holding the key and
// the state folder are skipped too.
// With follow_links, every link is followed instead, wherever it leads: a
// link to a regular file is uploaded under the link's own name, a link to a
// folder is walked below the link's name (under each name that leads to
// it), and a link to a folder the walk is inside (a loop), a chain of links
// that does not end and a dangling link are skipped, as are links to
// anything else; what is reached so is judged as any entry of the folder
// (the ignore rules by the link's path, names, the guard).
// Throws failure (local_file), naming the folder, when the folder or one of
// its subfolders cannot be read, or naming the file when a .ferncoveignore
// there cannot be read.
folder_contents walk_folder(const folder_files &folder, const walk_options &options);
// The same, opening `root` first.
folder_contents walk_folder(const std::filesystem::path &root, const walk_options &options);

} // namespace ferncove_cli
