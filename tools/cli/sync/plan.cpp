/*
 * Compares a walked folder with the paths a site lists and works out what a push sends, leaves
 * alone and deletes. plan_push() and plan_push_from_listing() both run plan_with(), which first
 * gets the stale paths and deletions from plan_without_contents(), then looks up each hashed file
 * among the listed paths that are not stale. Site paths are compared in the form
 * normal_site_path() gives, but a listed path is handed on for deletion as the listing spells it.
 * The two checks that throw say nothing was sent or changed, so they must run before the first
 * request that alters the site.
 */
#include "sync/plan.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"
#include "site_path.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace ferncove_cli {

using ferncove_support::for_each_folder_above;
using ferncove_support::normal_site_path;

namespace {

// Counts the slashes left once the outer ones are trimmed, so "/a/b/" and "a/b" both have depth 1
// and "a" has depth 0.
std::ptrdiff_t depth(std::string_view path) {
    const std::string_view bare = normal_site_path(path);
    return std::count(bare.begin(), bare.end(), '/');
}

// Ties are broken by the text as written, so identical strings end up side by side and std::unique
// can drop repeats after a sort with this order.
bool deeper_first(std::string_view a, std::string_view b) {
    const auto depth_a = depth(a);
    const auto depth_b = depth(b);
    return depth_a != depth_b ? depth_a > depth_b : a < b;
}

using path_set = std::set<std::string, std::less<>>;

// Site paths held by the strings they are read from (the walk's files, the
// listing), which outlive it: a set of every path of a large site costs a
// view each, not a copy. Filled first, then asked.
class name_set {
  public:
    void add(std::string_view name) { names_.push_back(name); }
    // Once every name is in.
    void seal() {
        // contains() is a binary search, so it gives wrong answers before this sort or after a
        // later add().
        std::sort(names_.begin(), names_.end());
        names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    }
    bool contains(std::string_view name) const {
        return std::binary_search(names_.begin(), names_.end(), name);
    }
    // Named as in std::set so that is_at_or_below_any() works on a name_set and on a path_set
    // alike.
    std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
    auto begin() const { return names_.begin(); }
    auto end() const { return names_.end(); }

  private:
    std::vector<std::string_view> names_;
};

// Compares whole folder names, not text prefixes: with the root "a", "a/b/c" is below it and
// "ab/c" is not.
template <typename Set> bool is_at_or_below_any(std::string_view path, const Set &roots) {
    if (roots.count(path) != 0)
        return true;
    bool below = false;
    for_each_folder_above(path,
                          [&](std::string_view folder) { below |= roots.count(folder) != 0; });
    return below;
}

// What --delete must leave on the site, before the folders above: the
// folder's files, and the entries that were not looked at closely enough
// to be judged.
class keep_rule {
  public:
    // Keeps a reference to the folder's rules and views of its names, so `folder` must outlive
    // this object; of `options` it copies the one flag it needs.
    keep_rule(const folder_contents &folder, const walk_options &options)
        : keep_dot_paths_(!options.include_dotfiles), rules_(folder.rules) {
        for (const local_file &file : folder.files)
            files_.add(file.remote_name);
        for (const skipped_entry &entry : folder.skipped)
            skipped_.add(entry.remote_name);
        // Excluded names join the skipped ones because both protect whatever the site lists below
        // them.
        for (const std::string &name : folder.excluded)
            skipped_.add(name);
        files_.seal();
        skipped_.seal();
    }

    // A folder's file protects its exact path, while a skipped entry protects everything below it
    // too. With a local file "a", a listed "a/b" is not kept on that file's account.
    bool keeps(std::string_view path) const {
        return files_.count(path) != 0 || is_at_or_below_any(path, skipped_) ||
               (keep_dot_paths_ && has_dot_part(path)) || excluded_by_rules(path);
    }

    // The paths kept even when the site does not list them.
    const name_set &files() const { return files_; }
    const name_set &skipped() const { return skipped_; }

  private:
    // A listed path does not say whether it is a folder, so a pattern for
    // folders only keeps a file of that name too: the safe side.
    bool excluded_by_rules(std::string_view path) const {
        return rules_.excluded_or_below(path, true) || rules_.excluded_or_below(path, false);
    }

    bool keep_dot_paths_;
    const ignore_rules &rules_;
    name_set files_;
    name_set skipped_;
};

} // namespace

// Works in two passes, since one kept path can save folders listed earlier or later. With the file
// "a/x" and the listing "b", "a", "a/old", "b/c", the kept set is "a" and "a/x", and the result is
// "a/old", "b/c", "b".
std::vector<std::string> paths_to_delete(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const walk_options &options) {
    const keep_rule rule(folder, options);
    // Every kept path keeps the folders above it, listed or not.
    name_set kept;
    const auto keep_with_folders = [&kept](std::string_view path) {
        kept.add(path);
        for_each_folder_above(path, [&kept](std::string_view above) { kept.add(above); });
    };
    for (const std::string_view name : rule.files())
        keep_with_folders(name);
    for (const std::string_view name : rule.skipped())
        keep_with_folders(name);
    // A listed path that is kept must keep its folders as well: if "s/t/u" stays but "s" were
    // deleted, the service would remove "s/t/u" along with it.
    for (const std::optional<std::string> &site_path : site_paths) {
        if (site_path && rule.keeps(normal_site_path(*site_path)))
            keep_with_folders(normal_site_path(*site_path));
    }
    kept.seal();

    std::vector<std::string_view> doomed;
    for (const std::optional<std::string> &site_path : site_paths) {
        if (!site_path)
            continue;
        const std::string_view bare = normal_site_path(*site_path);
        // A path with nothing left after trimming names no entry below the site's root, so it is
        // never put up for deletion.
        if (!bare.empty() && !kept.contains(bare))
            doomed.push_back(*site_path);
    }
    std::sort(doomed.begin(), doomed.end(), deeper_first);
    // Drops exact repeats only; "b" and "b/" are different texts and both stay.
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    // The views point into `site_paths`; copying them into strings here lets the result outlive
    // the listing.
    return {doomed.begin(), doomed.end()};
}

// Looks names up among the listed paths and all folders above them. If the site lists "/a/b/c",
// then "a/b/" is held and "a/b/d" is missing; a missing name is returned as the caller spelled it,
// once for each time it was given.
std::vector<std::string> names_not_held(const std::vector<std::string> &names,
                                        const std::vector<std::optional<std::string>> &site_paths) {
    name_set held;
    for (const std::optional<std::string> &site_path : site_paths) {
        if (!site_path)
            continue;
        const std::string_view bare = normal_site_path(*site_path);
        held.add(bare);
        for_each_folder_above(bare, [&](std::string_view above) { held.add(above); });
    }
    held.seal();
    std::vector<std::string> missing;
    for (const std::string &name : names) {
        const std::string_view bare = normal_site_path(name);
        if (bare.empty() || held.count(bare) == 0)
            missing.push_back(name);
    }
    return missing;
}

// Checks each local file both ways. A local file "docs" against a listed "docs/x" gives a stale
// folder "docs"; a local "img/logo" against a listed "img" with nothing below it gives a stale
// file "img", provided the cache knows it. One path cannot be both, as the first needs a listed
// path below it and the second needs none.
std::vector<stale_path> find_stale_paths(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const cached_file_test &cached_file) {
    name_set listed;
    name_set site_folders; // every folder above a listed path
    for (const std::optional<std::string> &site_path : site_paths) {
        if (!site_path)
            continue;
        const std::string_view bare = normal_site_path(*site_path);
        listed.add(bare);
        for_each_folder_above(bare, [&](std::string_view above) { site_folders.add(above); });
    }
    listed.seal();
    site_folders.seal();
    // The map yields the paths in order and holds one entry for a stale folder name however many
    // local files lie below it.
    std::map<std::string, stale_path::on_site, std::less<>> stale;
    for (const local_file &file : folder.files) {
        if (site_folders.count(file.remote_name) != 0)
            stale.emplace(file.remote_name, stale_path::on_site::folder);
        for_each_folder_above(file.remote_name, [&](std::string_view above) {
            const bool site_file = listed.count(above) != 0 && site_folders.count(above) == 0;
            // The test may be an empty function, the default in the plan functions, and calling
            // that would throw; without it only stale folders are found. It comes last so that the
            // cache is asked only about paths that still qualify.
            if (site_file && stale.count(above) == 0 && cached_file && cached_file(above))
                stale.emplace(above, stale_path::on_site::file);
        });
    }
    std::vector<stale_path> found;
    found.reserve(stale.size());
    for (const auto &[path, holds] : stale)
        found.push_back({path, holds});
    return found;
}

namespace {

// A name in a sentence, quoted so that it stands apart from the words.
std::string in_quotes(std::string_view name) {
    return holds_control(name) ? shown(name) : '"' + std::string(name) + '"';
}

std::string described(const stale_path &stale) {
    return stale.holds == stale_path::on_site::file
               ? "a file at " + in_quotes(stale.path) + " where the folder has a folder"
               : "a folder at " + in_quotes(stale.path) + " where the folder has a file";
}

// A few are named; a swap of a whole tree would make a line too long to read.
constexpr std::size_t stale_paths_named = 5;

} // namespace

// Two paths read "x and y", three read "x, y and z". With seven, five are named with commas
// between them and " and 2 more such paths" follows.
void refuse_stale_paths(const std::vector<stale_path> &stale) {
    if (stale.empty())
        return;
    std::string message = "the site holds ";
    const std::size_t named = std::min(stale.size(), stale_paths_named);
    for (std::size_t i = 0; i < named; ++i) {
        // The index is compared with the full size, not with `named`, so that " and " is not used
        // before the last named path when a count of further paths is still to come.
        if (i != 0)
            message += i + 1 == stale.size() ? " and " : ", ";
        message += described(stale[i]);
    }
    if (stale.size() > named)
        message += " and " + std::to_string(stale.size() - named) + " more such paths";
    message += stale.size() == 1 ? "; push --delete replaces it" : "; push --delete replaces them";
    throw failure(failure_kind::site_conflict, message + " (nothing was sent)");
}

// No path is counted twice, because outside_of() has already taken everything at or below a stale
// path out of `deletions`.
std::size_t deletion_count(const push_plan &plan) {
    return plan.stale_deletions.size() + plan.deletions.size();
}

namespace {

path_set paths_of(const std::vector<stale_path> &stale) {
    path_set paths;
    for (const stale_path &one : stale)
        paths.insert(one.path);
    return paths;
}

// Each stale path, and each listed path below a stale folder: the service
// deletes a folder with its contents, and each is shown and counted. A
// stale folder the listing does not name itself is deleted all the same.
std::vector<std::string> stale_deletions(const std::vector<std::optional<std::string>> &site_paths,
                                         const std::vector<stale_path> &stale) {
    // For a stale folder "docs" and the listing "docs/x", "docs/y/z", the result is "docs/y/z",
    // "docs/x", "docs". Were "docs/" listed too, it would be returned in that spelling and the
    // bare "docs" not added.
    const path_set roots = paths_of(stale);
    path_set unlisted = roots;
    std::set<std::string> doomed;
    for (const std::optional<std::string> &site_path : site_paths) {
        if (site_path && is_at_or_below_any(normal_site_path(*site_path), roots)) {
            doomed.insert(*site_path);
            if (const auto root = unlisted.find(normal_site_path(*site_path));
                root != unlisted.end())
                unlisted.erase(root);
        }
    }
    doomed.insert(unlisted.begin(), unlisted.end());
    std::vector<std::string> ordered(doomed.begin(), doomed.end());
    std::sort(ordered.begin(), ordered.end(), deeper_first);
    return ordered;
}

// Leaves stale paths to the deletions made before the uploads. If they stayed in the later list as
// well, deleting them again could remove what the upload had just stored there.
std::vector<std::string> outside_of(std::vector<std::string> paths,
                                    const std::vector<stale_path> &stale) {
    const path_set roots = paths_of(stale);
    std::erase_if(paths, [&](const std::string &path) {
        return is_at_or_below_any(normal_site_path(path), roots);
    });
    return paths;
}

} // namespace

void in_sending_order(std::vector<hashed_file> &files) {
    // Stable, so files that sent_before() does not tell apart keep the order they came in.
    std::stable_sort(files.begin(), files.end(), [](const hashed_file &a, const hashed_file &b) {
        return sent_before(a.file, b.file);
    });
}

push_plan plan_without_contents(const folder_contents &folder,
                                const std::vector<std::optional<std::string>> &site_paths,
                                bool delete_missing, const walk_options &options,
                                const cached_file_test &cached_file) {
    push_plan plan;
    // Found even without `delete_missing`, so that a caller can pass them to refuse_stale_paths();
    // both deletion lists below depend on them.
    plan.stale = find_stale_paths(site_paths, folder, cached_file);
    if (delete_missing) {
        plan.stale_deletions = stale_deletions(site_paths, plan.stale);
        plan.deletions = outside_of(paths_to_delete(site_paths, folder, options), plan.stale);
    }
    return plan;
}

// The size is checked before the missing SHA-1, so it can rule a file out by itself. For content
// of 10 bytes and no listed SHA-1, a listed size of 12 gives false, while a size of 10 or none
// gives nothing.
std::optional<bool> judged_by_site(const content_digest &content, const listed_file *listed) {
    if (listed == nullptr)
        return false;
    if (listed->size && *listed->size != content.size)
        return false;
    if (!listed->sha1)
        return std::nullopt;
    return *listed->sha1 == content.sha1;
}

// An entry without a path stays in the result as an empty optional, so positions match the
// listing; the functions here that read it skip such elements.
std::vector<std::optional<std::string>>
paths_of_listing(const std::vector<ferncove::internal::listed_entry> &listing) {
    std::vector<std::optional<std::string>> paths;
    paths.reserve(listing.size());
    for (const ferncove::internal::listed_entry &entry : listing)
        paths.push_back(entry.path);
    return paths;
}

listed_paths::listed_paths(const std::vector<std::optional<std::string>> &site_paths,
                           const std::vector<stale_path> &stale) {
    for (const std::optional<std::string> &site_path : site_paths) {
        // An empty listed_file has neither size nor SHA-1, so judged_by_site() gives no verdict on
        // these paths.
        if (site_path)
            paths_.emplace(normal_site_path(*site_path), listed_file{});
    }
    // The site does not hold a file at a stale folder, whatever it lists.
    for (const stale_path &one : stale)
        paths_.erase(one.path);
}

listed_paths::listed_paths(const std::vector<ferncove::internal::listed_entry> &listing,
                           const std::vector<stale_path> &stale) {
    for (const ferncove::internal::listed_entry &entry : listing) {
        if (!entry.path || entry.is_directory == true)
            continue;
        // A path listed twice is judged by what it says last, as a later
        // entry stands for a later write.
        paths_.insert_or_assign(std::string(normal_site_path(*entry.path)),
                                listed_file{entry.size, entry.sha1_hash});
    }
    // Done after the loop, as an erase before it would be undone by any entry that lists the stale
    // path.
    for (const stale_path &one : stale)
        paths_.erase(one.path);
}

listed_paths::listed_paths(std::vector<ferncove::internal::listed_entry> &&listing,
                           const std::vector<stale_path> &stale) {
    std::vector<ferncove::internal::listed_entry> taken = std::move(listing);
    listing.clear();
    for (ferncove::internal::listed_entry &entry : taken) {
        if (!entry.path || entry.is_directory == true)
            continue;
        // Equal sizes mean nothing was trimmed, so the string itself can be moved into the map.
        // "a" is moved; "/a/" has size 3 against 1 and needs a new string for the "a" inside it.
        std::string path = entry.path->size() == normal_site_path(*entry.path).size()
                               ? std::move(*entry.path)
                               : std::string(normal_site_path(*entry.path));
        paths_.insert_or_assign(std::move(path),
                                listed_file{entry.size, std::move(entry.sha1_hash)});
    }
    for (const stale_path &one : stale)
        paths_.erase(one.path);
}

// The pointer refers to an element of the map and is valid only while this object lives. The path
// is not trimmed here, so "/a" does not find "a".
const listed_file *listed_paths::find(std::string_view site_path) const {
    const auto found = paths_.find(site_path);
    return found == paths_.end() ? nullptr : &found->second;
}

namespace {

// Takes a function for the listed paths rather than the paths themselves, because they can be
// built only once the stale ones are known.
push_plan plan_with(folder_contents folder, std::vector<hashed_file> hashed,
                    const std::vector<std::optional<std::string>> &site_paths,
                    const std::function<listed_paths(const std::vector<stale_path> &)> &listed_of,
                    const unchanged_test &unchanged, bool delete_missing,
                    const walk_options &options, const cached_file_test &cached_file) {
    push_plan plan =
        plan_without_contents(folder, site_paths, delete_missing, options, cached_file);
    const listed_paths listed = listed_of(plan.stale);
    for (hashed_file &file : hashed) {
        // A file at a stale path gets null here, which tells the test that the site does not hold
        // it. `remote_name` is looked up untrimmed, so it must already have no outer slashes.
        if (unchanged(file.file.remote_name, file.content, listed.find(file.file.remote_name)))
            plan.unchanged.push_back(file.file);
        else
            plan.to_send.push_back(std::move(file));
    }
    in_sending_order(plan.to_send);
    // Moved last, since plan_without_contents() reads the folder; what it returned holds its own
    // strings and no views into it.
    plan.folder = std::move(folder);
    return plan;
}

} // namespace

push_plan plan_push(folder_contents folder, std::vector<hashed_file> hashed,
                    const std::vector<std::optional<std::string>> &site_paths,
                    const unchanged_test &unchanged, bool delete_missing,
                    const walk_options &options, const cached_file_test &cached_file) {
    return plan_with(
        std::move(folder), std::move(hashed), site_paths,
        [&](const std::vector<stale_path> &stale) { return listed_paths(site_paths, stale); },
        unchanged, delete_missing, options, cached_file);
}

push_plan plan_push_from_listing(folder_contents folder, std::vector<hashed_file> hashed,
                                 const std::vector<ferncove::internal::listed_entry> &listing,
                                 const unchanged_test &unchanged, bool delete_missing,
                                 const walk_options &options, const cached_file_test &cached_file) {
    // The temporary list of paths lives until plan_with() returns. The listing is const, so the
    // copying constructor of listed_paths is chosen and the caller's entries stay intact.
    return plan_with(
        std::move(folder), std::move(hashed), paths_of_listing(listing),
        [&](const std::vector<stale_path> &stale) { return listed_paths(listing, stale); },
        unchanged, delete_missing, options, cached_file);
}

// The limit itself is allowed: with a maximum of 5, a count of 5 passes and 6 throws. A maximum of
// 0 refuses any deletion.
void check_delete_cap(std::size_t count, std::size_t max_delete) {
    if (count <= max_delete)
        return;
    throw failure(failure_kind::delete_limit,
                  "push --delete would remove " + std::to_string(count) +
                      " paths (a folder's contents counted), more than --max-delete " +
                      std::to_string(max_delete) +
                      " allows; nothing was changed (raise --max-delete to go ahead)");
}

} // namespace ferncove_cli
