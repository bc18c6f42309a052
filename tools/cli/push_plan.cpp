#include "push_plan.hpp"

#include "failure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

bool is_dot_name(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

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

std::string remote_name_for(const fs::path &root, const fs::path &file) {
    return file.lexically_relative(root).generic_string();
}

namespace {

[[noreturn]] void throw_unreadable(const fs::path &path, const std::error_code &ec) {
    throw failure(failure_kind::local_file,
                  "cannot read folder " + path.string() + ": " + ec.message());
}

// Whether `inner` lies below `outer`; both are canonical.
bool lies_below(const fs::path &inner, const fs::path &outer) {
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_it != inner.end();
}

class folder_walker {
  public:
    folder_walker(const fs::path &root, const walk_options &options)
        : root_(root), options_(options) {
        std::error_code ec;
        canonical_root_ = fs::canonical(root, ec);
        if (ec)
            throw_unreadable(root, ec);
        if (!fs::is_directory(canonical_root_, ec))
            throw failure(failure_kind::local_file, root.string() + " is not a folder");
    }

    folder_contents walk() {
        std::error_code ec;
        fs::recursive_directory_iterator it(root_, fs::directory_options::none, ec);
        if (ec)
            throw_unreadable(root_, ec);
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec)
                throw_unreadable(it->path(), ec);
            visit(it);
        }
        if (ec)
            throw_unreadable(root_, ec);
        std::sort(
            contents_.files.begin(), contents_.files.end(),
            [](const local_file &a, const local_file &b) { return a.remote_name < b.remote_name; });
        return std::move(contents_);
    }

  private:
    void visit(fs::recursive_directory_iterator &it) {
        const fs::directory_entry &entry = *it;
        const std::string name = remote_name_for(root_, entry.path());
        if (!options_.include_dotfiles && is_dot_name(entry.path().filename().string())) {
            it.disable_recursion_pending();
            return;
        }
        std::error_code ec;
        const fs::file_status link_status = entry.symlink_status(ec);
        if (fs::is_symlink(link_status)) {
            visit_link(entry.path(), name);
        } else if (fs::is_regular_file(link_status)) {
            add(entry.path(), name, entry.file_size(ec));
        } else if (!fs::is_directory(link_status)) {
            skip(name, "not a regular file");
        }
    }

    void visit_link(const fs::path &path, const std::string &name) {
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        if (ec)
            return skip(name, "a link that leads nowhere");
        if (!lies_below(target, canonical_root_))
            return skip(name, "a link that leads out of the folder");
        if (fs::is_directory(target, ec))
            return skip(name, "a link to a folder (not followed)");
        if (!fs::is_regular_file(target, ec))
            return skip(name, "a link to something that is not a regular file");
        add(path, name, fs::file_size(target, ec));
    }

    void add(const fs::path &path, const std::string &name, std::uintmax_t size) {
        contents_.files.push_back(
            {path.string(), name, size == static_cast<std::uintmax_t>(-1) ? 0 : size});
    }
    void skip(const std::string &name, const char *reason) {
        contents_.skipped.push_back({name, reason});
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
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return std::string("not a regular file");
    return std::nullopt;
}

std::vector<std::vector<local_file>> make_batches(const std::vector<local_file> &files,
                                                  const batch_limits &limits) {
    const std::size_t max_files = std::max<std::size_t>(limits.max_files, 1);
    const std::uintmax_t max_bytes = std::max<std::uintmax_t>(limits.max_bytes, 1);
    std::vector<std::vector<local_file>> batches;
    std::uintmax_t bytes = 0;
    for (const local_file &file : files) {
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

std::string_view without_leading_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path;
}

// The names the folder accounts for: its files, every folder above them,
// and the entries the walk skipped.
std::set<std::string, std::less<>> names_kept(const folder_contents &folder) {
    std::set<std::string, std::less<>> kept;
    for (const local_file &file : folder.files) {
        kept.insert(file.remote_name);
        for (std::size_t slash = file.remote_name.find('/'); slash != std::string::npos;
             slash = file.remote_name.find('/', slash + 1))
            kept.insert(file.remote_name.substr(0, slash));
    }
    for (const skipped_entry &entry : folder.skipped)
        kept.insert(entry.remote_name);
    return kept;
}

std::ptrdiff_t depth(std::string_view path) {
    const std::string_view bare = without_leading_slashes(path);
    return std::count(bare.begin(), bare.end(), '/');
}

bool deeper_first(const std::string &a, const std::string &b) {
    const auto depth_a = depth(a);
    const auto depth_b = depth(b);
    return depth_a != depth_b ? depth_a > depth_b : a < b;
}

} // namespace

std::vector<std::string> files_to_delete(const std::vector<std::optional<std::string>> &site_paths,
                                         const folder_contents &folder,
                                         const walk_options &options) {
    const auto kept = names_kept(folder);
    std::set<std::string> doomed;
    for (const std::optional<std::string> &site_path : site_paths) {
        if (!site_path)
            continue;
        const std::string_view bare = without_leading_slashes(*site_path);
        if (bare.empty() || kept.count(bare) != 0)
            continue;
        if (!options.include_dotfiles && has_dot_part(bare))
            continue;
        doomed.insert(*site_path);
    }
    std::vector<std::string> ordered(doomed.begin(), doomed.end());
    std::sort(ordered.begin(), ordered.end(), deeper_first);
    return ordered;
}

void check_delete_cap(std::size_t count, std::size_t max_delete) {
    if (count <= max_delete)
        return;
    throw failure(failure_kind::delete_limit,
                  "push --delete would remove " + std::to_string(count) +
                      " files, more than --max-delete " + std::to_string(max_delete) +
                      " allows; nothing was changed (raise --max-delete to go ahead)");
}

namespace {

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
    if (equals != std::string::npos && !file_exists(argument)) {
        std::string local = argument.substr(0, equals);
        std::string remote = argument.substr(equals + 1);
        if (local.empty() || remote.empty())
            throw failure(failure_kind::usage, "'" + argument + "': LOCAL=REMOTE needs both names");
        return {std::move(local), std::move(remote)};
    }
    const std::string base = fs::path(argument).filename().string();
    if (base.empty() || base == "." || base == "..")
        throw failure(failure_kind::usage, "'" + argument + "' names no file");
    return {argument, joined(to_dir, base)};
}

} // namespace

std::vector<ferncove::upload_item>
upload_items_for(const std::vector<std::string> &arguments,
                 const std::optional<std::string> &to_dir,
                 const std::function<bool(const std::string &)> &file_exists) {
    std::vector<ferncove::upload_item> items;
    items.reserve(arguments.size());
    for (const std::string &argument : arguments)
        items.push_back(item_for(argument, to_dir, file_exists));
    return items;
}

std::string human_bytes(std::uintmax_t bytes) {
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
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

std::uintmax_t total_bytes(const std::vector<local_file> &files) {
    std::uintmax_t total = 0;
    for (const local_file &file : files)
        total += file.size;
    return total;
}

} // namespace ferncove_cli
