// The planning behind upload and push: which local files go under which
// names, in which requests, and which of the site's files --delete removes.
// Everything here is free of network calls so that it can be tested alone.
#pragma once

#include "content_hash.hpp"
#include "file_identity.hpp"
#include "folder_files.hpp"
#include "push_walk.hpp"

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

struct batch_limits {
    std::size_t max_files = 100;
    std::uintmax_t max_bytes = 16u * 1024u * 1024u;
};

// How many of `files`, from `first` on, go in the next request: at most
// max_files files and `byte_budget` bytes, and at least one file (a file
// larger than the budget goes alone, since a file cannot be split). Limits
// of 0 count as 1.
std::size_t next_batch_size(const std::vector<local_file> &files, std::size_t first,
                            std::size_t max_files, std::uintmax_t byte_budget);

// Splits `files`, in order, into requests of at most max_files files and
// max_bytes bytes each, as next_batch_size() takes them.
std::vector<std::vector<local_file>> make_batches(const std::vector<local_file> &files,
                                                  const batch_limits &limits);

// The library ends a request at limit_seconds (60 s). A request is sized
// to take about target_seconds at the rate one request has been seen to
// reach (the link's rate shared by the requests running at once). Until a
// rate is measured, a request carries at most probe_bytes (or one file,
// when the first is larger: a file cannot be split), which a slow link
// still carries well inside the limit. A file that would take more than
// refusal_seconds alone is refused by name. An attempt that failed in
// transfer after at least limit_seconds less limit_margin_seconds ended at
// the limit (the library gives no other sign of it).
struct link_timing {
    double target_seconds = 15.0;
    double refusal_seconds = 50.0;
    double limit_seconds = 60.0;
    double limit_margin_seconds = 3.0;
    std::uintmax_t probe_bytes = 1u << 20;
};

// Bytes per second one request reaches, once measured.
using request_rate = std::optional<double>;

// The byte budget of the next request: probe_bytes until a rate is known,
// then what the rate carries in the target time; never more than
// max_bytes nor less than 1.
std::uintmax_t request_byte_budget(std::uintmax_t max_bytes, request_rate rate,
                                   const link_timing &timing = {});

// The most a request may carry after one of `request_bytes` reached the
// time limit: half of it, at least 1 (so that one file still goes).
std::uintmax_t budget_after_time_limit(std::uintmax_t request_bytes);

// Whether an attempt that failed in transfer after `seconds` ended at the
// library's time limit.
bool reached_time_limit(double seconds, const link_timing &timing = {});

// Why `file` cannot be sent within the service's limit at `rate` (its
// name, its size and the rate seen), or nothing when it can or no rate is
// known yet.
std::optional<std::string> too_large_for_link(const local_file &file, request_rate rate,
                                              const link_timing &timing = {});

// Why `file`, sent alone, could not be sent: its request reached the time
// limit. It names the rate seen, when that rate explains the failure, and
// otherwise the most the link can have carried.
std::string cut_off_at_time_limit(const local_file &file, request_rate rate,
                                  const link_timing &timing = {});

// A file to be sent, with its content as hashed. `identity` is empty when
// the file changed while it was hashed: it is sent but not recorded.
// `settled` says whether the identity is old enough to stand for this
// content on a later push (identity_is_settled()), so that the file need
// not be read again while its identity stays the same.
struct hashed_file {
    local_file file;
    content_digest content;
    std::optional<file_identity> identity;
    bool settled = false;
};

// The digest recorded for a site path by an earlier push, when the file
// then had exactly this identity; nothing when the file is to be read.
using recorded_digest_lookup = std::function<std::optional<content_digest>(
    std::string_view site_path, const file_identity &current)>;

// The wall clock that the racy-time rule compares file times with.
using wall_clock = std::function<std::int64_t()>;

// Where hash_files() reads the files from, and when it gives up.
struct hash_source {
    // Each file is hashed from the descriptor this opens, and its identity
    // taken from fstat(2) of it.
    file_opener open = open_as_named;
    // Called before each file and after each MiB read: it throws (a stop
    // failure) to end the hashing.
    std::function<void()> check_stop = [] {};
    // Where files that changed_entry reports (a file turned into a link
    // since the walk) are left out, with their reason; without it they fail
    // as any other file that cannot be read.
    std::vector<skipped_entry> *skipped = nullptr;
};

// Hashes every file over `threads` threads, in the files' order. A file
// whose identity is the one `recorded` gives a digest for is not read: that
// digest is taken (no lookup: every file is read). The identity is the
// walk's (local_file::walked) when it has one, and the file is then not
// opened at all; else that of the file as opened. Throws the first
// failure (local_file, naming the file) of a file that cannot be read, or
// what check_stop threw.
std::vector<hashed_file> hash_files(const std::vector<local_file> &files, std::size_t threads,
                                    const recorded_digest_lookup &recorded = {},
                                    const wall_clock &clock = wall_clock_ns,
                                    const hash_source &source = {});

// A site path as compared: "/blog/" and "blog" name one folder.
std::string_view bare_path(std::string_view path);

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

// Whether the record holds a file this tool uploaded at the site path.
using recorded_file_test = std::function<bool(std::string_view site_path)>;

// The stale paths, in path order. The listing gives paths only, so the
// site holds a folder at P when it lists a path below P, and a file at P
// when it lists P, nothing below it, and the record holds a file uploaded
// there: a listed path with nothing below it and no record may be an empty
// folder, which an upload below it fills, so it is left alone.
std::vector<stale_path> find_stale_paths(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const recorded_file_test &recorded_file);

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
// its listing holds the path: the record's judgement, or always false
// when everything is to be sent.
using unchanged_test =
    std::function<bool(std::string_view site_path, const content_digest &content, bool listed)>;

// Puts `files` in the order push sends them: the largest first, so that a
// large file does not end a push alone while the other requests are done;
// files of one size keep their order.
void largest_first(std::vector<hashed_file> &files);

// Splits the hashed files into those to send (largest_first()) and those
// unchanged, finds
// the stale paths and, with `delete_missing`, works out the deletions from
// the site's listing. A file at a stale path is sent whatever the record
// says: the site does not hold it.
push_plan plan_push(folder_contents folder, std::vector<hashed_file> hashed,
                    const std::vector<std::optional<std::string>> &site_paths,
                    const unchanged_test &unchanged, bool delete_missing,
                    const walk_options &options, const recorded_file_test &recorded_file = {});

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

} // namespace ferncove_cli
