// Which entries of the folder push leaves out: the patterns of --exclude
// and of the file .ferncoveignore in the folder's root.
//
// A pattern is a glob matched with fnmatch(3):
// * A pattern holding '/' is matched against the entry's path relative to
//   the folder, with FNM_PATHNAME: '*', '?' and '[...]' never match a '/',
//   so "docs/*.md" matches docs/a.md and not docs/old/a.md. A leading '/'
//   only anchors ("/index.html" is the root's index.html). There is no "**".
// * Any other pattern is matched against the entry's name, at any depth:
//   "*.psd" leaves out every .psd file wherever it is.
// * A trailing '/' matches folders only ("build/"); it is not part of the
//   pattern otherwise.
// * FNM_PERIOD is not used: '*' matches a leading '.' as well, so "*~" also
//   leaves out ".index.html~".
// * Matching is byte for byte, as in the C locale the tool runs in ('?' is
//   one byte). Backslash escapes the next character; there is no negation
//   (a leading '!' is an ordinary character).
//
// In .ferncoveignore: one pattern a line; blank lines and lines whose first
// character is '#' are ignored ("\#" starts a pattern with '#'); a CR
// before the line end (a file written on Windows) and a UTF-8 byte order
// mark at the start are dropped; trailing spaces and tabs are dropped
// unless the last one is escaped with '\'. Leading spaces belong to the
// pattern. Patterns given with --exclude are taken exactly as given.
//
// An excluded folder leaves out everything below it. The root's
// .ferncoveignore is itself always excluded, so it is never sent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

inline constexpr std::string_view ignore_file_name = ".ferncoveignore";

// The patterns of a .ferncoveignore text, in order. Throws failure (usage)
// naming `source` and the line for a line that names nothing ("/") or
// holds a zero byte.
std::vector<std::string> ignore_file_patterns(std::string_view text, std::string_view source);

class ignore_rules {
  public:
    ignore_rules() = default;

    // The --exclude patterns and those of `root`/.ferncoveignore when it
    // exists. Throws failure (usage) for a pattern that names nothing, and
    // failure (local_file) when .ferncoveignore exists but cannot be read:
    // pushing without the rules could send what they keep back.
    static ignore_rules for_folder(const std::filesystem::path &root,
                                   const std::vector<std::string> &exclude_patterns);

    // Adds one pattern; `source` names it in errors ("--exclude").
    void add(std::string_view pattern, std::string_view source);

    // Whether the entry itself is excluded, for the walk of the folder
    // (which descends no further into an excluded folder).
    // `relative_path` is '/'-separated, relative to the folder's root.
    bool excluded(std::string_view relative_path, bool is_folder) const;

    // Whether the entry or a folder above it is excluded: for site paths,
    // which --delete must keep when the folder's rules leave them out. A
    // leading '/', as the listing may give, is ignored.
    bool excluded_or_below(std::string_view relative_path, bool is_folder) const;

  private:
    struct rule {
        std::string glob;
        bool whole_path = false;   // held a '/': matched against the relative path
        bool folders_only = false; // ended in '/'
    };
    std::vector<rule> rules_;
};

} // namespace ferncove_cli
