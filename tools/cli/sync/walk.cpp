#include "sync/walk.hpp"

#include "base/failure.hpp"
#include "base/file_reading.hpp"
#include "base/terminal_text.hpp"
#include "folder_names.hpp"
#include "service_rules.hpp"
#include "sync/refused_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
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

std::optional<std::string> unsendable_name_reason(std::string_view name) {
    if (name.find_first_of("\"\r\n") != std::string_view::npos)
        return std::string("the name holds a '\"', CR or LF, which an upload would store under "
                           "another name");
    if (const auto refused = ferncove_support::refused_path_reason(name))
        return std::string(*refused);
    return std::nullopt;
}

namespace {

constexpr std::string_view leads_nowhere = "a link that leads nowhere";
constexpr std::string_view leads_to_no_regular_file =
    "a link to something that is not a regular file";
constexpr std::string_view leads_to_a_folder_above =
    "a link to a folder it lies in (a loop, not followed)";
constexpr std::string_view endless_links =
    "a link that never ends in a file or folder (links that lead to each other)";

[[noreturn]] void throw_unreadable(const std::string &path, int error) {
    throw failure(failure_kind::local_file,
                  "cannot read folder " + shown(path) + ": " + std::strerror(error));
}

// Whether `inner` lies below `outer`; both are canonical.
bool lies_below(const fs::path &inner, const fs::path &outer) {
    auto [outer_end, inner_it] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_it != inner.end();
}

class folder_walker {
  public:
    folder_walker(const folder_files &folder, const walk_options &options)
        : folder_(folder), options_(options) {
        contents_.rules = options.rules;
    }

    folder_contents walk() {
        walk_below(folder_.descriptor(), "");
        std::sort(
            contents_.files.begin(), contents_.files.end(),
            [](const local_file &a, const local_file &b) { return a.remote_name < b.remote_name; });
        return std::move(contents_);
    }

  private:
    // Each folder is opened from the one above it, so that a path of any
    // length can be walked and no link on the way is followed. A subfolder
    // (`prefix`: its relative path and a '/'; empty for the root, whose
    // rules come with the options) adds the rules of its own
    // .ferncoveignore for what is below it, read once the folder is open so
    // that a folder that cannot be read is named as such.
    void walk_below(int fd, const std::string &prefix) {
        const walking_in inside(*this, fd);
        std::vector<std::string> names;
        if (const int error = ferncove_support::read_folder_names(fd, names))
            throw_unreadable(shown_path(prefix), error);
        if (!prefix.empty())
            read_ignore_file(fd, prefix);
        for (const std::string &name : names)
            visit(fd, prefix, name);
    }

    void visit(int fd, const std::string &prefix, const std::string &file_name) {
        const std::string name = prefix + file_name;
        if (!options_.include_dotfiles && is_dot_name(file_name)) {
            if (file_name != ignore_file_name)
                contents_.dot_files.push_back(name);
            return;
        }
        struct stat st {};
        if (fstatat(fd, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // else removed since the folder was read
                skip(name, std::strerror(errno), left_out_kind::unreadable);
            return;
        }
        const bool follow = options_.follow_links && S_ISLNK(st.st_mode);
        // A followed link is judged by the rules as what it leads to.
        const resolved_link link = follow ? resolved_link(fd, file_name) : resolved_link();
        if (contents_.rules.excluded(name, follow ? link.is_folder() : S_ISDIR(st.st_mode))) {
            contents_.excluded.push_back(name);
            return;
        }
        // The whole path, as the service judges it: a part too many can
        // make it too long.
        if (const auto reason = unsendable_name_reason(name))
            return skip(name, *reason, left_out_kind::unsendable_name);
        if (options_.guard != nullptr) {
            if (auto kept_back = options_.guard->reason_for(fd, file_name, st))
                return skip(name, std::move(kept_back->reason), kept_back->kind);
        }
        if (follow)
            visit_followed_link(link, name);
        else if (S_ISLNK(st.st_mode))
            visit_link(fd, file_name, name);
        else if (S_ISREG(st.st_mode))
            add(name, name, static_cast<std::uintmax_t>(st.st_size), {}, identity_from(st),
                followed_depth_ > 0);
        else if (S_ISDIR(st.st_mode))
            visit_folder(fd, file_name, name);
        else
            skip(name, "not a regular file", left_out_kind::special_file);
    }

    void visit_folder(int fd, const std::string &file_name, const std::string &name) {
        const unique_fd inner(
            openat(fd, file_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner && (errno == ELOOP || errno == ENOTDIR))
            return skip(name, std::string(became_a_link));
        if (!inner)
            throw_unreadable(shown_path(name), errno);
        walk_below(inner.get(), name + "/");
    }

    // A link resolved once: O_PATH follows it without opening what it
    // leads to, and what it leads to is opened from that descriptor, so a
    // device or a FIFO is never opened, and a link changed meanwhile cannot
    // swap what is read for another.
    struct resolved_link {
        unique_fd found;
        struct stat st {};
        int error = 0;
        resolved_link() = default;
        resolved_link(int fd, const std::string &file_name)
            : found(openat(fd, file_name.c_str(), O_PATH | O_CLOEXEC)) {
            if (!found || fstat(found.get(), &st) != 0)
                error = errno;
        }
        bool is_folder() const { return error == 0 && S_ISDIR(st.st_mode); }
    };

    void visit_followed_link(const resolved_link &link, const std::string &name) {
        if (link.error == ELOOP)
            return skip(name, std::string(endless_links));
        if (link.error == ENAMETOOLONG)
            return skip(name, std::string(path_too_long));
        if (link.error == ENOENT || link.error == ENOTDIR)
            return skip(name, std::string(leads_nowhere));
        if (link.error != 0)
            return skip(name, std::strerror(link.error), left_out_kind::unreadable);
        const struct stat &st = link.st;
        const unique_fd &found = link.found;
        if (S_ISDIR(st.st_mode))
            return visit_followed_folder(found.get(), st, name);
        if (!S_ISREG(st.st_mode))
            return skip(name, std::string(leads_to_no_regular_file));
        const unique_fd file(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!file || fstat(file.get(), &opened) != 0)
            return skip(name, std::strerror(errno), left_out_kind::unreadable);
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return skip(name, std::string(link_changed));
        if (!kept_back_as_opened(file.get(), opened, name))
            add(name, name, static_cast<std::uintmax_t>(opened.st_size), {}, identity_from(opened),
                true);
    }

    void visit_followed_folder(int found, const struct stat &st, const std::string &name) {
        if (std::find(walking_.begin(), walking_.end(), folder_id{st.st_dev, st.st_ino}) !=
            walking_.end())
            return skip(name, std::string(leads_to_a_folder_above));
        const unique_fd inner(openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!inner)
            throw_unreadable(shown_path(name), errno);
        if (kept_back_as_opened(inner.get(), st, name))
            return;
        ++followed_depth_;
        walk_below(inner.get(), name + "/");
        --followed_depth_;
    }

    // Whether the guard keeps back what a followed link led to (skipped).
    bool kept_back_as_opened(int fd, const struct stat &st, const std::string &name) {
        if (options_.guard == nullptr)
            return false;
        auto kept_back = options_.guard->reason_for_opened(fd, st);
        if (kept_back)
            skip(name, std::move(kept_back->reason), kept_back->kind);
        return kept_back.has_value();
    }

    void visit_link(int fd, const std::string &file_name, const std::string &name) {
        std::error_code ec;
        // Resolved from the folder's descriptor: the path shown may lead
        // elsewhere if a folder on it has been replaced since.
        const fs::path target =
            fs::canonical("/proc/self/fd/" + std::to_string(fd) + "/" + file_name, ec);
        if (ec == std::errc::filename_too_long)
            return skip(name, std::string(path_too_long));
        if (ec)
            return skip(name, std::string(leads_nowhere));
        if (!lies_below(target, folder_.canonical()))
            return skip(name, "a link that leads out of the folder");
        if (fs::is_directory(target, ec))
            return skip(name, "a link to a folder (not followed)");
        if (!fs::is_regular_file(target, ec))
            return skip(name, std::string(leads_to_no_regular_file));
        if (options_.guard != nullptr) {
            if (auto kept_back = options_.guard->reason_for_target(target))
                return skip(name, std::move(kept_back->reason), kept_back->kind);
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t got = readlinkat(fd, file_name.c_str(), text.data(), text.size());
        if (got <= 0 || static_cast<std::size_t>(got) == text.size())
            return skip(name, std::string(link_changed));
        text.resize(static_cast<std::size_t>(got));
        add(name, target.lexically_relative(folder_.canonical()).generic_string(),
            fs::file_size(target, ec), std::move(text));
    }

    // The folder's .ferncoveignore, opened from the folder's descriptor so
    // that any depth can be read. A link there is followed: its rules only
    // hold files back.
    void read_ignore_file(int fd, const std::string &prefix) {
        const std::string shown_file = shown_path(prefix + std::string(ignore_file_name));
        std::optional<std::string> text;
        try {
            text = read_file_if_present_at(fd, std::string(ignore_file_name));
        } catch (const read_failure &e) {
            throw failure(failure_kind::local_file,
                          "cannot read " + shown(shown_file) + ": " + e.what());
        }
        if (text)
            contents_.rules.add_folder_file(prefix.substr(0, prefix.size() - 1), *text, shown_file);
    }

    std::string shown_path(const std::string &name) const {
        return name.empty() ? folder_.path() : (fs::path(folder_.path()) / name).string();
    }

    void add(const std::string &name, std::string path_in_folder, std::uintmax_t size,
             std::string link_target = {}, std::optional<file_identity> walked = {},
             bool followed = false) {
        // Opened by its whole path in one call, which the system bounds.
        if (followed && path_in_folder.size() >= PATH_MAX)
            return skip(name, std::string(path_too_long));
        if (size == static_cast<std::uintmax_t>(-1))
            size = 0;
        if (auto too_large = too_large_for_a_request(name, size))
            return skip(name, std::move(*too_large), left_out_kind::too_large);
        contents_.files.push_back({shown_path(name), name, size, std::move(path_in_folder),
                                   std::move(link_target), walked, followed});
    }
    // Links are the most of what is skipped, hence the default.
    void skip(const std::string &name, std::string reason,
              left_out_kind kind = left_out_kind::link) {
        contents_.skipped.push_back({name, std::move(reason), kind});
    }

    // The folders the walk is in, from the root down, while links are
    // followed: a link to one of them would loop.
    struct folder_id {
        dev_t device;
        ino_t inode;
        bool operator==(const folder_id &) const = default;
    };
    class walking_in {
      public:
        walking_in(folder_walker &walker, int fd) : walker_(walker) {
            struct stat st {};
            if (walker_.options_.follow_links && fstat(fd, &st) == 0) {
                walker_.walking_.push_back({st.st_dev, st.st_ino});
                pushed_ = true;
            }
        }
        ~walking_in() {
            if (pushed_)
                walker_.walking_.pop_back();
        }
        walking_in(const walking_in &) = delete;
        walking_in &operator=(const walking_in &) = delete;

      private:
        folder_walker &walker_;
        bool pushed_ = false;
    };

    const folder_files &folder_;
    walk_options options_;
    folder_contents contents_;
    std::vector<folder_id> walking_;
    int followed_depth_ = 0; // links followed on the way to the folder walked
};

} // namespace

folder_contents walk_folder(const folder_files &folder, const walk_options &options) {
    return folder_walker(folder, options).walk();
}

folder_contents walk_folder(const fs::path &root, const walk_options &options) {
    const folder_files folder(root.string());
    return walk_folder(folder, options);
}

} // namespace ferncove_cli
