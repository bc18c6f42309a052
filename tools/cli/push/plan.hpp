// What push is to do: which hashed files are sent, which are unchanged,
// and which of the site's paths --delete removes. Free of network calls so
// that it can be tested alone.
#pragma once

#include "push/batches.hpp"
#include "push/hash.hpp"
#include "push/walk.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

// Every site path that push --delete removes, deepest first so that a
// folder comes after its contents. The service deletes a folder with
// everything below it, so a folder is on the list only when every listed
// path below it is too, and each path the deletions remove is on it. Kept
// are: the folder's files and every folder above them; entries the walk
// skipped or the ignore rules left out, everything below them and every
// folder above them; site paths the ignore rules match (or lie below a
// folder they match); dot-paths (and the folders above them) when
// dot-files are not uploaded; entries without a path. Leading and trailing '/' on a site path are
// ignored for the comparison; the path is given back as the service wrote it.
std::vector<std::string> paths_to_delete(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const walk_options &options);

// The names among `names` that the site does not hold, in their order. A
// name is held when the listing has it, or a path below it (a folder);
// leading and trailing '/' are ignored, as in paths_to_delete(). An empty
// name is never held.
std::vector<std::string> names_not_held(const std::vector<std::string> &names,
                                        const std::vector<std::optional<std::string>> &site_paths);

// A site path of the wrong type for the folder: the site holds a file
// where the folder has a folder (or a file below it), or a folder where the
// folder has a file. The upload cannot store what the folder holds there
// until the site's path is deleted.
struct stale_path {
    enum class on_site { file, folder };
    std::string path; // without leading or trailing '/'
    on_site holds;
    bool operator==(const stale_path &) const = default;
};

// Whether the cache holds a file this tool uploaded at the site path.
using cached_file_test = std::function<bool(std::string_view site_path)>;

// The stale paths, in path order. The listing gives paths only, so the
// site holds a folder at P when it lists a path below P, and a file at P
// when it lists P, nothing below it, and the cache holds a file uploaded
// there: a listed path with nothing below it and no cache may be an empty
// folder, which an upload below it fills, so it is left alone.
std::vector<stale_path> find_stale_paths(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const cached_file_test &cached_file);

// Throws failure (site_conflict) naming the stale paths, when there are
// any: the push cannot store them without --delete.
void refuse_stale_paths(const std::vector<stale_path> &stale);

// What push is to do: the files to send, those the site already holds
// (left out), and the deletions.
struct push_plan {
    folder_contents folder;
    std::vector<hashed_file> to_send;
    std::vector<local_file> unchanged;
    std::vector<stale_path> stale; // found with --delete or without
    // With --delete, deleted before the uploads: the stale paths and what
    // the site lists below a stale folder, deepest first.
    std::vector<std::string> stale_deletions;
    std::vector<std::string> deletions; // every other path removed, deepest first
};

// Every path a push removes, before the uploads and after them.
std::size_t deletion_count(const push_plan &plan);

// Whether the site holds this content at this path already, given whether
// its listing holds the path: the cache's judgement, or always false
// when everything is to be sent.
using unchanged_test =
    std::function<bool(std::string_view site_path, const content_digest &content, bool listed)>;

// Puts `files` in the order push sends them, as in_sending_order() does.
void in_sending_order(std::vector<hashed_file> &files);

// The parts of push's plan that no file's content changes: the stale
// paths and, with `delete_missing`, the deletions. to_send, unchanged and
// folder are left empty.
push_plan plan_without_contents(const folder_contents &folder,
                                const std::vector<std::optional<std::string>> &site_paths,
                                bool delete_missing, const walk_options &options,
                                const cached_file_test &cached_file = {});

// The site paths the listing holds (leading and trailing '/' ignored),
// less the stale paths: the site holds no file at a stale folder, whatever
// it lists.
class listed_paths {
  public:
    listed_paths(const std::vector<std::optional<std::string>> &site_paths,
                 const std::vector<stale_path> &stale);
    // Whether the listing holds `site_path`, given without leading or
    // trailing '/'.
    bool holds(std::string_view site_path) const;

  private:
    std::set<std::string, std::less<>> paths_;
};

// Splits the hashed files into those to send (in_sending_order()) and those
// unchanged, and adds the parts of plan_without_contents(). A file at a
// stale path is sent whatever the cache says: the site does not hold it.
push_plan plan_push(folder_contents folder, std::vector<hashed_file> hashed,
                    const std::vector<std::optional<std::string>> &site_paths,
                    const unchanged_test &unchanged, bool delete_missing,
                    const walk_options &options, const cached_file_test &cached_file = {});

// Throws failure (delete_limit) when `count` deletions exceed `max_delete`.
void check_delete_cap(std::size_t count, std::size_t max_delete);

} // namespace ferncove_cli
