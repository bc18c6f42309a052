#include "store/site_store.hpp"

#include "base/name_checks.hpp"
#include "base/printable.hpp"
#include "base/service_time.hpp"
#include "site_path.hpp"
#include "store/delete_transaction.hpp"
#include "store/upload_transaction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace ferncove_emulator {
namespace {

// A directory argument of a listing: "" for the whole site, else a checked
// path, one trailing slash allowed.
std::string listed_directory(const std::string &asked) {
    std::string directory(ferncove_support::without_trailing_slash(asked));
    if (!directory.empty() && !is_safe_site_path(directory))
        throw invalid_path(directory);
    return directory;
}

} // namespace

site_info site_store::count_hit_and_describe(const std::string &name) {
    const site_facts facts = sites_.facts_of(name);
    site_info info;
    info.sitename = facts.name;
    info.domain = facts.domain;
    info.tags = facts.tags;
    site_files &site = *facts.files;
    std::lock_guard lock(site.mutex);
    ++site.hits;
    try {
        site.save_meta();
    } catch (...) {
        --site.hits; // not counted, as the answer will be a failure
        throw;
    }
    info.hits = site.hits;
    info.created_at = site.created_at;
    info.last_updated = site.last_updated;
    return info;
}

std::vector<file_entry> site_store::list(const std::string &name,
                                         const std::string &directory) const {
    const auto site = sites_.files_of(name);
    const std::string below = listed_directory(directory);
    std::lock_guard lock(site->mutex);
    const unique_fd root = site->open_part("files");
    std::error_code error;
    const unique_fd start = open_folder_below(root.get(), below, error);
    if (!start) {
        // Nothing is below a missing folder, a file or a link.
        if (is_error(error, std::errc::no_such_file_or_directory) ||
            is_error(error, std::errc::not_a_directory) ||
            is_error(error, std::errc::too_many_symbolic_link_levels))
            return {};
        throw std::system_error(error, "cannot list " + site->label("files"));
    }
    const std::string prefix = below.empty() ? "" : below + "/";
    std::vector<file_entry> entries;
    walk_below(
        start.get(),
        [&](const std::string &relative, const struct stat &info) {
            // Links and special files are no part of a site.
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
                return;
            const std::string path = prefix + relative;
            if (!is_valid_utf8(path))
                return not_listed(site->label("files"), path);
            file_entry entry;
            entry.path = path;
            entry.is_directory = S_ISDIR(info.st_mode);
            entry.updated_at = service_time(info.st_mtim.tv_sec);
            if (!entry.is_directory) {
                entry.size = static_cast<uint64_t>(info.st_size);
                const auto found = site->files.find(path);
                if (found != site->files.end() && still_recorded(found->second, info))
                    entry.sha1_hash = found->second.sha1_hash;
            }
            entries.push_back(std::move(entry));
        },
        error);
    if (error)
        throw std::system_error(error, "cannot list " + site->label("files"));
    std::sort(entries.begin(), entries.end(),
              [](const file_entry &a, const file_entry &b) { return a.path < b.path; });
    return entries;
}

upload_staging site_store::begin_upload(const std::string &name) const {
    return upload_staging(sites_.files_of(name)->open_part("incoming"));
}

void site_store::commit(const std::string &name, upload_staging &staging) {
    commit_upload(*sites_.files_of(name), staging);
    // What is left in the staging folder is the old versions of replaced
    // files, removed now that the site's lock is released.
    staging.remove();
}

void site_store::remove(const std::string &name, const std::vector<std::string> &paths) {
    delete_paths(*sites_.files_of(name), paths);
}

} // namespace ferncove_emulator
