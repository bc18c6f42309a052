// Which entries of the folder push leaves out: the patterns of the
// .ferncoveignore files in the folder and its subfolders, and those of
// --exclude. The syntax is that of gitignore files:
//
// * A pattern without a '/' (other than a trailing one) matches a name at
//   any depth below the folder of the file holding it: "*.psd" leaves out
//   every .psd file there.
// * A pattern with a leading or inner '/' is matched against the path
//   relative to the folder of the file holding it: "/index.html" is that
//   folder's index.html, "docs/*.md" matches docs/a.md and not
//   docs/old/a.md nor x/docs/a.md.
// * A trailing '/' matches folders only ("build/").
// * '*' matches any bytes but '/', '?' one byte but '/', "[a-z]" and
//   "[!a-z]" one byte in or out of the set (and never '/'); '\' makes the
//   next byte plain. "**" as a whole part of the path matches across
//   folders: "**/foo" is foo at any depth, "abc/**" everything below abc,
//   "a/**/b" a/b, a/x/b, a/x/y/b... Any other "**" is a '*'. '*' matches a
//   leading '.' too. Matching is byte for byte, as in the C locale the tool
//   runs in.
// * A leading '!' takes back what an earlier pattern left out ("\!" starts
//   a pattern with '!'). The last pattern that matches decides. An entry
//   below an excluded folder stays excluded whatever a '!' says: the folder
//   is not read at all.
//
// In a .ferncoveignore: one pattern a line; blank lines and lines whose
// first character is '#' are ignored ("\#" starts a pattern with '#'); a CR
// before the line end and a UTF-8 byte order mark at the start are dropped;
// trailing spaces are dropped unless escaped with '\' (tabs are kept);
// leading spaces belong to the pattern; a line that names nothing, such as
// "/" or "!", matches nothing. The patterns of a subfolder's file apply
// below that folder, after those of the folders above it, so they decide
// over them. Patterns given with --exclude are taken exactly as given and
// come after the lines of the root's file.
//
// Every file named .ferncoveignore is itself always excluded, so it is never
// sent.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

inline constexpr std::string_view ignore_file_name = ".ferncoveignore";

// The patterns of a .ferncoveignore text, in order. Throws failure (usage)
// naming `source` and the line for a line that holds a zero byte.
std::vector<std::string> ignore_file_patterns(std::string_view text, std::string_view source);

class ignore_rules {
  public:
    ignore_rules() = default;

    // The patterns of `root`/.ferncoveignore when it exists, then the
    // --exclude patterns. Throws failure (usage) for an --exclude pattern
    // that names nothing, and failure (local_file) when .ferncoveignore
    // exists but cannot be read: pushing without the rules could send what
    // they keep back.
    static ignore_rules for_folder(const std::filesystem::path &root,
                                   const std::vector<std::string> &exclude_patterns);
    // The same for the folder open as `root_folder` (`root` only names it).
    static ignore_rules for_folder(int root_folder, const std::filesystem::path &root,
                                   const std::vector<std::string> &exclude_patterns);

    // Adds the patterns of `root`/`folder`/.ferncoveignore, when it exists,
    // for the paths below `folder` ('/'-separated, relative to `root`).
    // Throws as for_folder does.
    void read_folder_file(const std::filesystem::path &root, std::string_view folder);
    // The same for a .ferncoveignore already read: `text`, named
    // `shown_file` in errors.
    void add_folder_file(std::string_view folder, const std::string &text,
                         const std::string &shown_file);

    // Adds one pattern for the whole folder, after those already there;
    // `source` names it in errors ("--exclude"). Throws failure (usage) for
    // a pattern that names nothing.
    void add(std::string_view pattern, std::string_view source);

    // Whether the entry itself is excluded, for the walk of the folder
    // (which descends no further into an excluded folder).
    // `relative_path` is '/'-separated, relative to the folder's root.
    bool excluded(std::string_view relative_path, bool is_folder) const;

    // Whether the entry or a folder above it is excluded: for site paths,
    // which --delete must keep when the folder's rules leave them out. A
    // leading or trailing '/', as a listing may give, is ignored.
    bool excluded_or_below(std::string_view relative_path, bool is_folder) const;

  private:
    void add_excludes(const std::vector<std::string> &patterns);

    struct rule {
        std::string glob;
        bool negated = false;      // began with '!'
        bool whole_path = false;   // held a '/': matched against the relative path
        bool folders_only = false; // ended in '/'
    };
    // Whether `pattern` named something and was added.
    bool add_to(std::vector<rule> &rules, std::string_view pattern);
    // The rules of the folder `folder`'s file, or nothing when it has none.
    const std::vector<rule> *rules_of(std::string_view folder) const;

    // By the folder ('/'-separated, "" for the root) whose file holds them.
    std::map<std::string, std::vector<rule>, std::less<>> rules_by_folder_;
};

} // namespace ferncove_cli
