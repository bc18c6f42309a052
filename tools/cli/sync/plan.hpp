// What push is to do: which hashed files are sent, which are unchanged,
// and which of the site's paths --delete removes. Free of network calls so
// that it can be tested alone.
#pragma once

#include "sync/batches.hpp"
#include "sync/hash.hpp"
#include "sync/walk.hpp"

#include "internal/listing.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// What the listing says of a file the site holds: its size and SHA-1,
// each when the service gave it.
struct listed_file {
    std::optional<std::uintmax_t> size;
    std::optional<std::string> sha1;
};

// Whether the site holds this content at this path already, given what
// its listing says of the path (null when it does not hold it): see
// unchanged_by() in hash_and_send.hpp; always false when everything is to
// be sent.
using unchanged_test = std::function<bool(std::string_view site_path, const content_digest &content,
                                          const listed_file *listed)>;

// The site's own word, when it gives one: true when the listing gives the
// path's SHA-1 and it is the content's (and its size, when given, is too);
// false when it gives another SHA-1 or another size, or does not hold the
// path. Nothing when it holds the path without a SHA-1: the record decides.
std::optional<bool> judged_by_site(const content_digest &content, const listed_file *listed);

// The site paths of a listing, in its order.
std::vector<std::optional<std::string>>
paths_of_listing(const std::vector<ferncove::internal::listed_entry> &listing);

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
// with what it says of each, less the stale paths: the site holds no file
// at a stale folder, whatever it lists, nor at an entry it marks a folder.
class listed_paths {
  public:
    // A listing of paths alone.
    listed_paths(const std::vector<std::optional<std::string>> &site_paths,
                 const std::vector<stale_path> &stale);
    listed_paths(const std::vector<ferncove::internal::listed_entry> &listing,
                 const std::vector<stale_path> &stale);
    // The same, taking the listing's own texts rather than copies of them:
    // `listing` is left empty.
    listed_paths(std::vector<ferncove::internal::listed_entry> &&listing,
                 const std::vector<stale_path> &stale);
    // Whether the listing holds `site_path`, given without leading or
    // trailing '/'.
    bool holds(std::string_view site_path) const { return find(site_path) != nullptr; }
    // What it says of `site_path`; null when it does not hold it.
    const listed_file *find(std::string_view site_path) const;

  private:
    std::map<std::string, listed_file, std::less<>> paths_;
};

// Splits the hashed files into those to send (in_sending_order()) and those
// unchanged, and adds the parts of plan_without_contents(). A file at a
// stale path is sent whatever the cache says: the site does not hold it.
push_plan plan_push(folder_contents folder, std::vector<hashed_file> hashed,
                    const std::vector<std::optional<std::string>> &site_paths,
                    const unchanged_test &unchanged, bool delete_missing,
                    const walk_options &options, const cached_file_test &cached_file = {});
// The same from the listing's entries, each file judged with what the
// listing says of its path.
push_plan plan_push_from_listing(folder_contents folder, std::vector<hashed_file> hashed,
                                 const std::vector<ferncove::internal::listed_entry> &listing,
                                 const unchanged_test &unchanged, bool delete_missing,
                                 const walk_options &options,
                                 const cached_file_test &cached_file = {});

// Throws failure (delete_limit) when `count` deletions exceed `max_delete`.
void check_delete_cap(std::size_t count, std::size_t max_delete);

} // namespace ferncove_cli
