/*
 * Works out what a push uploads and deletes from the local folder and the site's listing, without
 * contacting the site. walk_folder gives the files sorted by site name plus the entries left out
 * with a reason; make_batches cuts a file list into requests, and paths_to_delete sets the same
 * walk against the site's paths. Deletion leans on the walk: a skipped entry or an ignored dotfile
 * protects its site path, so both calls need the same walk_options. upload_items_for instead
 * builds its list from command-line arguments. No state outlives a call.
 */
#include "push_plan.hpp"

#include "failure.hpp"
#include "terminal_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

bool is_dot_name(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// Tests each part between slashes, so "blog/.git/x" matches through its middle part. The last part
// has no slash after it: find gives npos, min turns that into the size, and start then passes the
// end and stops the loop.
bool has_dot_part(std::string_view site_path) {
    std::size_t start = 0;
    while (start <= site_path.size()) {
        const std::size_t end = std::min(site_path.find('/', start), site_path.size());
        if (is_dot_name(site_path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// Compares the paths as text without touching the disk, so a link keeps its own name rather than
// its target's. `file` must be spelled starting from the same `root`: "site" and
// "site/blog/a.html" give "blog/a.html".
std::string remote_name_for(const fs::path &root, const fs::path &file) {
    return file.lexically_relative(root).generic_string();
}

std::optional<std::string> unsendable_name_reason(std::string_view name) {
    if (name.find_first_of("\"\r\n") != std::string_view::npos)
        return std::string("the name holds a '\"', CR or LF, which an upload would store under "
                           "another name");
    if (!is_valid_utf8(name))
        return std::string("the name is not valid UTF-8, which the service's answers cannot "
                           "carry");
    return std::nullopt;
}

namespace {

[[noreturn]] void throw_unreadable(const fs::path &path, const std::error_code &ec) {
    throw failure(failure_kind::local_file,
                  "cannot read folder " + shown(path.string()) + ": " + ec.message());
}

// Whether `inner` lies below `outer`; both are canonical.
bool lies_below(const fs::path &inner, const fs::path &outer) {
    // Path iterators step over whole parts, so "/srv/ab" is not below "/srv/a". All of `outer`
    // must match and `inner` must have at least one part more; a folder is not below itself.
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_it != inner.end();
}

class folder_walker {
  public:
    folder_walker(const fs::path &root, const walk_options &options)
        : root_(root), options_(options) {
        std::error_code ec;
        // Link targets are resolved to canonical paths, so they need a canonical root to be
        // compared with. Names are still taken relative to root_, as the caller spelled it.
        canonical_root_ = fs::canonical(root, ec);
        if (ec)
            throw_unreadable(root, ec);
        if (!fs::is_directory(canonical_root_, ec))
            throw failure(failure_kind::local_file, shown(root.string()) + " is not a folder");
    }

    folder_contents walk() {
        walk_below(root_);
        // Directory iteration has no defined order; sorting makes the list, and the batches cut
        // from it, the same for the same files.
        std::sort(
            contents_.files.begin(), contents_.files.end(),
            [](const local_file &a, const local_file &b) { return a.remote_name < b.remote_name; });
        // Moves the result out, so a walker serves for one walk.
        return std::move(contents_);
    }

  private:
    // Folder by folder rather than with a recursive iterator, so that a
    // folder that cannot be read is named by its own path.
    void walk_below(const fs::path &folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            visit(*it);
        // A read error ends the whole walk instead of shortening the list. Files missing from a
        // partial list would look absent locally, and paths_to_delete would pick their site copies
        // for removal.
        if (ec)
            throw_unreadable(folder, ec);
    }

    // Sorts one entry into added, skipped or descended into. An ignored dotfile is dropped without
    // a skipped entry; keep_rule makes up for that by keeping dot paths on the site.
    void visit(const fs::directory_entry &entry) {
        const std::string file_name = entry.path().filename().string();
        if (!options_.include_dotfiles && is_dot_name(file_name))
            return;
        const std::string name = remote_name_for(root_, entry.path());
        // Checking the last part is enough: a folder whose name fails is never entered, so the
        // parts above have already passed.
        if (const auto reason = unsendable_name_reason(file_name))
            return skip(name, *reason);
        std::error_code ec;
        // symlink_status does not follow links, so they reach visit_link, where folders are
        // refused; that keeps a link cycle from making the walk endless. If the status cannot be
        // read, the entry falls through to the last branch and is skipped.
        const fs::file_status link_status = entry.symlink_status(ec);
        if (fs::is_symlink(link_status))
            visit_link(entry.path(), name);
        else if (fs::is_regular_file(link_status))
            add(entry.path(), name, entry.file_size(ec));
        else if (fs::is_directory(link_status))
            walk_below(entry.path());
        else
            skip(name, "not a regular file");
    }

    void visit_link(const fs::path &path, const std::string &name) {
        std::error_code ec;
        // Follows the whole chain of links and fails if any step is missing or the links form a
        // loop.
        const fs::path target = fs::canonical(path, ec);
        if (ec)
            return skip(name, "a link that leads nowhere");
        if (!lies_below(target, canonical_root_))
            return skip(name, "a link that leads out of the folder");
        if (fs::is_directory(target, ec))
            return skip(name, "a link to a folder (not followed)");
        if (!fs::is_regular_file(target, ec))
            return skip(name, "a link to something that is not a regular file");
        // The path stays the link's own, while the size is that of the file it leads to.
        add(path, name, fs::file_size(target, ec));
    }

    void add(const fs::path &path, const std::string &name, std::uintmax_t size) {
        // file_size reports failure as the largest value, which would swamp the byte sums; the
        // file stays listed, with size 0.
        contents_.files.push_back(
            {path.string(), name, size == static_cast<std::uintmax_t>(-1) ? 0 : size});
    }
    void skip(const std::string &name, std::string reason) {
        contents_.skipped.push_back({name, std::move(reason)});
    }

    fs::path root_;
    fs::path canonical_root_;
    walk_options options_;
    folder_contents contents_;
};

} // namespace

folder_contents walk_folder(const fs::path &root, const walk_options &options) {
    return folder_walker(root, options).walk();
}

std::optional<std::string> unreadable_reason(const std::string &path) {
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    struct stat st {};
    // A folder can be opened for reading without error, so opening alone proves too little. fstat
    // asks about the open descriptor, so the answer concerns what was opened even if the path has
    // since been replaced.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return std::string("not a regular file");
    return std::nullopt;
}

// Fills batches greedily and keeps the order of `files`. With max_bytes 100, sizes 60, 40, 1, 250
// become {60, 40}, {1}, {250}: a file over the limit is still sent, in a batch begun for it. A
// limit of 0 counts as 1.
std::vector<std::vector<local_file>> make_batches(const std::vector<local_file> &files,
                                                  const batch_limits &limits) {
    const std::size_t max_files = std::max<std::size_t>(limits.max_files, 1);
    const std::uintmax_t max_bytes = std::max<std::uintmax_t>(limits.max_bytes, 1);
    std::vector<std::vector<local_file>> batches;
    std::uintmax_t bytes = 0;
    for (const local_file &file : files) {
        // Compares the size with the room left rather than adding first, as the sum could wrap.
        // After an oversized file `bytes` exceeds max_bytes, and min makes the room 0 instead of a
        // huge unsigned number.
        const bool full = !batches.empty() && (batches.back().size() >= max_files ||
                                               file.size > max_bytes - std::min(bytes, max_bytes));
        if (batches.empty() || full) {
            batches.emplace_back();
            bytes = 0;
        }
        batches.back().push_back(file);
        bytes += file.size;
    }
    return batches;
}

namespace {

// A site path as compared: "/blog/" and "blog" name one folder.
std::string_view bare_path(std::string_view path) {
    // The result is a view into the caller's string and must not outlive it. "/" becomes empty,
    // which paths_to_delete takes as the site's root.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

std::ptrdiff_t depth(std::string_view path) {
    const std::string_view bare = bare_path(path);
    return std::count(bare.begin(), bare.end(), '/');
}

// Puts a folder's contents before the folder: "a/b/c" (2 slashes), "a/b" (1), "a" (0). Equal
// depths go by name, which keeps the order fixed.
bool deeper_first(const std::string &a, const std::string &b) {
    const auto depth_a = depth(a);
    const auto depth_b = depth(b);
    return depth_a != depth_b ? depth_a > depth_b : a < b;
}

using path_set = std::set<std::string, std::less<>>;

// Calls `each` with every folder above `path`, from the top: "a", "a/b"
// for "a/b/c".
template <typename Each> void for_each_folder_above(std::string_view path, Each &&each) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        each(path.substr(0, slash));
}

// Unlike a plain lookup this also matches through a folder above: with "docs" in `roots`,
// "docs/x/y" is found. path_set's std::less<> allows lookups by view without building strings.
bool is_at_or_below_any(std::string_view path, const path_set &roots) {
    if (roots.count(path) != 0)
        return true;
    bool below = false;
    for_each_folder_above(path, [&](std::string_view folder) { below |= roots.count(folder) != 0; });
    return below;
}

// What --delete must leave on the site, before the folders above: the
// folder's files, and the entries that were not looked at closely enough
// to be judged.
class keep_rule {
  public:
    keep_rule(const folder_contents &folder, const walk_options &options)
        : keep_dot_paths_(!options.include_dotfiles) {
        for (const local_file &file : folder.files)
            files_.insert(file.remote_name);
        for (const skipped_entry &entry : folder.skipped)
            skipped_.insert(entry.remote_name);
    }

    // Takes a bare path. Files match exactly, but a skipped entry also keeps everything below it,
    // since the walk never saw inside: a skipped link "docs" protects "docs/a.html".
    bool keeps(std::string_view path) const {
        return files_.count(path) != 0 || is_at_or_below_any(path, skipped_) ||
               (keep_dot_paths_ && has_dot_part(path));
    }

    // The paths kept even when the site does not list them.
    const path_set &files() const { return files_; }
    const path_set &skipped() const { return skipped_; }

  private:
    bool keep_dot_paths_;
    path_set files_;
    path_set skipped_;
};

} // namespace

// Collects all kept paths before judging any, because a folder may be listed ahead of the kept
// file inside it. With local "index.html", dotfiles excluded, and the site listing "/blog/",
// "/blog/.x", "/old/", "/old/a", the path "blog/.x" keeps "blog", and the result is "/old/a",
// "/old/". An entry without a value is neither kept nor deleted.
std::vector<std::string> paths_to_delete(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const walk_options &options) {
    const keep_rule rule(folder, options);
    // Every kept path keeps the folders above it, listed or not.
    path_set kept;
    const auto keep_with_folders = [&kept](std::string_view path) {
        kept.emplace(path);
        for_each_folder_above(path, [&kept](std::string_view above) { kept.emplace(above); });
    };
    for (const std::string &name : rule.files())
        keep_with_folders(name);
    for (const std::string &name : rule.skipped())
        keep_with_folders(name);
    for (const std::optional<std::string> &site_path : site_paths) {
        // Adds what the walk could not name: dot paths, and paths below skipped entries, which
        // become known through the site's listing.
        if (site_path && rule.keeps(bare_path(*site_path)))
            keep_with_folders(bare_path(*site_path));
    }

    std::set<std::string> doomed;
    for (const std::optional<std::string> &site_path : site_paths) {
        if (!site_path)
            continue;
        const std::string_view bare = bare_path(*site_path);
        // The comparison uses the bare path, but the site's own spelling is what gets returned.
        // The empty path, the site's root, is never deleted.
        if (!bare.empty() && kept.count(bare) == 0)
            doomed.insert(*site_path);
    }
    std::vector<std::string> ordered(doomed.begin(), doomed.end());
    std::sort(ordered.begin(), ordered.end(), deeper_first);
    return ordered;
}

// Must run before the first deletion, since its message says nothing was changed. A count equal to
// the limit passes; a limit of 0 refuses any deletion.
void check_delete_cap(std::size_t count, std::size_t max_delete) {
    if (count <= max_delete)
        return;
    throw failure(failure_kind::delete_limit,
                  "push --delete would remove " + std::to_string(count) +
                      " paths (a folder's contents counted), more than --max-delete " +
                      std::to_string(max_delete) +
                      " allows; nothing was changed (raise --max-delete to go ahead)");
}

namespace {

// Trailing slashes of `dir` are dropped so that one remains: "blog/" and "a.html" give
// "blog/a.html". No folder, "" and "/" all give the plain name.
std::string joined(const std::optional<std::string> &dir, const std::string &name) {
    if (!dir)
        return name;
    std::string_view base(*dir);
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    if (base.empty())
        return name;
    return std::string(base) + '/' + name;
}

ferncove::upload_item item_for(const std::string &argument,
                               const std::optional<std::string> &to_dir,
                               const std::function<bool(const std::string &)> &file_exists) {
    const std::size_t equals = argument.find('=');
    // An existing file whose name holds '=' wins over the LOCAL=REMOTE reading. Otherwise the
    // first '=' splits, so "a=b=c" sends "a" as "b=c", and to_dir is not applied to a remote name
    // given this way.
    if (equals != std::string::npos && !file_exists(argument)) {
        std::string local = argument.substr(0, equals);
        std::string remote = argument.substr(equals + 1);
        if (local.empty() || remote.empty())
            throw failure(failure_kind::usage, shown(argument) + ": LOCAL=REMOTE needs both names");
        return {std::move(local), std::move(remote)};
    }
    const std::string base = fs::path(argument).filename().string();
    // "dir/" has an empty filename, and "." or ".." would give no usable name on the site.
    if (base.empty() || base == "." || base == "..")
        throw failure(failure_kind::usage, shown(argument) + " names no file");
    return {argument, joined(to_dir, base)};
}

} // namespace

std::vector<ferncove::upload_item>
upload_items_for(const std::vector<std::string> &arguments,
                 const std::optional<std::string> &to_dir,
                 const std::function<bool(const std::string &)> &file_exists) {
    std::vector<ferncove::upload_item> items;
    items.reserve(arguments.size());
    std::map<std::string, std::string, std::less<>> source_of;
    for (const std::string &argument : arguments) {
        ferncove::upload_item item = item_for(argument, to_dir, file_exists);
        // emplace leaves an existing entry alone, so on a clash `earlier` still holds the first
        // file for the message: "x/a.txt" and "y/a.txt" both map to "a.txt". The map keeps copies,
        // which lets the item be moved afterwards.
        const auto [earlier, fresh] = source_of.emplace(item.dest_name, item.local_path);
        if (!fresh)
            throw failure(failure_kind::usage,
                          "two files would be uploaded as " + shown(item.dest_name) + " (" +
                              shown(earlier->second) + " and " + shown(item.local_path) +
                              "); the second would replace the first");
        items.push_back(std::move(item));
    }
    return items;
}

std::string human_bytes(std::uintmax_t bytes) {
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger values just grow: 2048 TiB prints as "2048.0 TiB". 1536
    // bytes print as "1.5 KiB".
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string progress_line(const progress &p) {
    return std::to_string(p.files_done) + "/" + std::to_string(p.files_total) + " files, " +
           human_bytes(p.bytes_done) + " of " + human_bytes(p.bytes_total);
}

// Files whose size could not be read were listed with 0 and add nothing here.
std::uintmax_t total_bytes(const std::vector<local_file> &files) {
    std::uintmax_t total = 0;
    for (const local_file &file : files)
        total += file.size;
    return total;
}

} // namespace ferncove_cli
