/*
 * Lists the files below a local folder that can be sent, with their site names and sizes, and
 * beside them what the rules excluded and what was skipped and why. Each walk has its own
 * folder_walker, whose walk_below() and visit() call each other down the tree and fill one result,
 * which is moved out at the end. A folder that cannot be read ends the walk with a failure, while
 * an entry that cannot be sent is only noted as skipped. Whether the listed files can be opened is
 * a separate check, require_readable().
 */
#include "push_walk.hpp"

#include "failure.hpp"
#include "file_reading.hpp"
#include "terminal_text.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace ferncove_cli {

bool is_dot_name(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool has_dot_part(std::string_view site_path) {
    std::size_t start = 0;
    while (start <= site_path.size()) {
        // A last part has no '/' after it, so npos is capped to the size; start then becomes size
        // + 1 and ends the loop. "a/.git/x" is tested as "a", then ".git", which matches.
        const std::size_t end = std::min(site_path.find('/', start), site_path.size());
        if (is_dot_name(site_path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

std::string remote_name_for(const fs::path &root, const fs::path &file) {
    // Purely lexical, so a link is named by its own place and not its target's: root "site" and
    // file "site/css/a.css" give "css/a.css".
    return file.lexically_relative(root).generic_string();
}

std::optional<std::string> unsendable_name_reason(std::string_view name) {
    // CR and LF are control bytes too; testing them first gives them their own reason.
    if (name.find_first_of("\"\r\n") != std::string_view::npos)
        return std::string("the name holds a '\"', CR or LF, which an upload would store under "
                           "another name");
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return is_c0_or_del(static_cast<unsigned char>(c)); }))
        return std::string("the name holds a control byte, which the service refuses in a file "
                           "path");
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
    // Compares whole path parts, so /a/bc is not below /a/b. Equal paths leave nothing of `inner`
    // over and do not count as below.
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_it != inner.end();
}

class folder_walker {
  public:
    folder_walker(const fs::path &root, const walk_options &options)
        : root_(root), options_(options) {
        contents_.rules = options.rules;
        std::error_code ec;
        canonical_root_ = fs::canonical(root, ec);
        if (ec)
            throw_unreadable(root, ec);
        if (!fs::is_directory(canonical_root_, ec))
            throw failure(failure_kind::local_file, shown(root.string()) + " is not a folder");
    }

    folder_contents walk() {
        walk_below(root_);
        // Directory iteration has no set order; sorting by site name makes the list the same on
        // each run.
        std::sort(
            contents_.files.begin(), contents_.files.end(),
            [](const local_file &a, const local_file &b) { return a.remote_name < b.remote_name; });
        return std::move(contents_);
    }

  private:
    // Folder by folder rather than with a recursive iterator, so that a
    // folder that cannot be read is named by its own path. A subfolder
    // (`name`: its relative path; empty for the root, whose rules come with
    // the options) adds the rules of its own .ferncoveignore for what is
    // below it, read once the folder is open so that a folder that cannot
    // be read is named as such.
    void walk_below(const fs::path &folder, std::string_view name = {}) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (!ec && !name.empty())
            contents_.rules.read_folder_file(root_, name);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            visit(*it);
        // Catches a failure to open as well as one part way through, so that a partial listing
        // never passes for a whole one.
        if (ec)
            throw_unreadable(folder, ec);
    }

    void visit(const fs::directory_entry &entry) {
        const std::string file_name = entry.path().filename().string();
        if (!options_.include_dotfiles && is_dot_name(file_name))
            return;
        const std::string name = remote_name_for(root_, entry.path());
        std::error_code ec;
        // Does not follow links, so a link to a folder reaches visit_link() and is never walked
        // into, which also rules out loops.
        const fs::file_status link_status = entry.symlink_status(ec);
        // Comes before the name check, so an excluded entry is not reported as skipped as well. An
        // excluded folder is not entered, and its own rules are not read.
        if (contents_.rules.excluded(name, fs::is_directory(link_status))) {
            contents_.excluded.push_back(name);
            return;
        }
        // The last part is enough: the folders above it passed this same check on the way down.
        if (const auto reason = unsendable_name_reason(file_name))
            return skip(name, *reason);
        if (fs::is_symlink(link_status))
            visit_link(entry.path(), name);
        else if (fs::is_regular_file(link_status))
            add(entry.path(), name, entry.file_size(ec));
        else if (fs::is_directory(link_status))
            walk_below(entry.path(), name);
        else
            skip(name, "not a regular file");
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
        // Keeps the link's own path and name, but the size of the file it leads to.
        add(path, name, fs::file_size(target, ec));
    }

    void add(const fs::path &path, const std::string &name, std::uintmax_t size) {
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
    try {
        // Opened only to see whether that throws.
        open_regular_file(path);
        return std::nullopt;
    } catch (const read_failure &e) {
        return std::string(e.what());
    }
}

void require_readable(const std::vector<local_file> &files) {
    for (const local_file &file : files) {
        if (const auto reason = unreadable_reason(file.local_path))
            throw failure(failure_kind::local_file,
                          "cannot read " + shown(file.local_path) + ": " + *reason);
    }
}

} // namespace ferncove_cli
