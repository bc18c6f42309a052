#include "commands.hpp"

#include "answer.hpp"
#include "api_key.hpp"
#include "failure.hpp"

#include <ferncove.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace ferncove_cli {

namespace {

std::string api_key_for(const session &s) {
    return read_api_key(s.options.key_file, std::getenv(key_variable));
}

template <typename Call> auto retried(session &s, Call &&call) {
    const retry_notice notice = [&s](int retry, std::chrono::milliseconds pause,
                                     const ferncove::error &cause) {
        s.err << "ferncove: " << describe(cause) << "; retry " << retry << " of "
              << s.options.retry.retries << " in " << pause.count() << " ms\n";
    };
    return with_retries(s.options.retry, s.sleep, notice, std::forward<Call>(call));
}

std::vector<std::optional<std::string>> as_optional(const std::vector<std::string> &names) {
    return {names.begin(), names.end()};
}

// ---------------------------------------------------------------------------
// Sending files and deletions in bounded requests

class progress_display {
  public:
    progress_display(session &s, const std::vector<local_file> &files) : s_(s) {
        state_.files_total = files.size();
        state_.bytes_total = total_bytes(files);
    }
    void advance(const std::vector<local_file> &batch) {
        state_.files_done += batch.size();
        state_.bytes_done += total_bytes(batch);
        if (s_.progress)
            s_.err << "\rferncove: " << progress_line(state_) << "\x1b[K" << std::flush;
    }
    void finish() {
        if (s_.progress && state_.files_total != 0)
            s_.err << '\n';
    }

  private:
    session &s_;
    progress state_;
};

void require_readable(const std::vector<local_file> &batch) {
    for (const local_file &file : batch) {
        if (const auto reason = unreadable_reason(file.local_path))
            throw failure(failure_kind::local_file,
                          "cannot read " + file.local_path + ": " + *reason);
    }
}

std::vector<ferncove::upload_item> items_of(const std::vector<local_file> &batch) {
    std::vector<ferncove::upload_item> items;
    items.reserve(batch.size());
    for (const local_file &file : batch)
        items.push_back({file.local_path, file.remote_name});
    return items;
}

void send_files(session &s, const std::string &key, const std::vector<local_file> &files,
                const batch_limits &limits) {
    progress_display display(s, files);
    for (const std::vector<local_file> &batch : make_batches(files, limits)) {
        // The library would refuse the whole request for one unreadable
        // file; checking first names the file.
        require_readable(batch);
        const std::vector<ferncove::upload_item> items = items_of(batch);
        const std::string answer = retried(s, [&] { return ferncove::upload(key, items); });
        require_success(answer, "upload");
        display.advance(batch);
    }
    display.finish();
}

void delete_names(session &s, const std::string &key, const std::vector<std::string> &names,
                  std::size_t per_request) {
    per_request = std::max<std::size_t>(per_request, 1);
    for (std::size_t first = 0; first < names.size(); first += per_request) {
        const auto begin = names.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = names.begin() +
                         static_cast<std::ptrdiff_t>(std::min(names.size(), first + per_request));
        const std::vector<std::string> chunk(begin, end);
        const std::string answer = retried(s, [&] { return ferncove::delete_files(key, chunk); });
        require_success(answer, "delete");
    }
}

// ---------------------------------------------------------------------------
// Reports

json_ptr names_json(const std::vector<local_file> &files) {
    json_ptr array = new_array();
    for (const local_file &file : files)
        append(*array, json_text(file.remote_name));
    return array;
}

json_ptr skipped_json(const std::vector<skipped_entry> &skipped) {
    json_ptr array = new_array();
    for (const skipped_entry &entry : skipped) {
        json_ptr object = new_object();
        set(*object, "path", json_text(entry.remote_name));
        set(*object, "reason", json_text(entry.reason));
        append(*array, std::move(object));
    }
    return array;
}

json_ptr batches_json(const std::vector<std::vector<local_file>> &batches) {
    json_ptr array = new_array();
    for (const std::vector<local_file> &batch : batches) {
        json_ptr files = new_array();
        for (const local_file &file : batch) {
            json_ptr object = new_object();
            set(*object, "local", json_text(file.local_path));
            set(*object, "remote", json_text(file.remote_name));
            set(*object, "bytes", json_ptr(json_integer(static_cast<json_int_t>(file.size))));
            append(*files, std::move(object));
        }
        append(*array, std::move(files));
    }
    return array;
}

// "1 file", "3 files".
std::string counted(std::size_t count, const char *noun) {
    return std::to_string(count) + ' ' + noun + (count == 1 ? "" : "s");
}

void report_sent(session &s, const std::vector<local_file> &files,
                 const std::vector<std::string> &deleted) {
    if (s.options.json) {
        json_ptr object = new_object();
        set(*object, "uploaded", names_json(files));
        json_ptr names = new_array();
        for (const std::string &name : deleted)
            append(*names, json_text(name));
        set(*object, "deleted", std::move(names));
        s.out << dump(*object);
        return;
    }
    s.out << "uploaded " << counted(files.size(), "file") << " (" << human_bytes(total_bytes(files))
          << ")";
    if (!deleted.empty())
        s.out << ", deleted " << counted(deleted.size(), "file");
    s.out << '\n';
}

void report_skipped(session &s, const std::vector<skipped_entry> &skipped) {
    for (const skipped_entry &entry : skipped)
        s.err << "ferncove: skipped " << one_line(entry.remote_name) << ": " << entry.reason
              << '\n';
}

void report_plan(session &s, const std::vector<std::vector<local_file>> &batches,
                 const std::vector<std::string> &doomed, const folder_contents &folder) {
    if (s.options.json) {
        json_ptr object = new_object();
        set(*object, "requests", batches_json(batches));
        json_ptr names = new_array();
        for (const std::string &name : doomed)
            append(*names, json_text(name));
        set(*object, "delete", std::move(names));
        set(*object, "skipped", skipped_json(folder.skipped));
        s.out << dump(*object);
        return;
    }
    std::size_t number = 0;
    for (const std::vector<local_file> &batch : batches) {
        s.out << "request " << ++number << ": " << counted(batch.size(), "file") << ", "
              << human_bytes(total_bytes(batch)) << '\n';
        for (const local_file &file : batch)
            s.out << "  upload " << one_line(file.remote_name) << " (" << human_bytes(file.size)
                  << ")\n";
    }
    for (const std::string &name : doomed)
        s.out << "  delete " << one_line(name) << '\n';
    s.out << "would upload " << counted(folder.files.size(), "file") << " ("
          << human_bytes(total_bytes(folder.files)) << ") in " << counted(batches.size(), "request")
          << " and delete " << counted(doomed.size(), "file") << '\n';
    report_skipped(s, folder.skipped);
}

std::vector<local_file> files_for(const std::vector<ferncove::upload_item> &items) {
    std::vector<local_file> files;
    files.reserve(items.size());
    for (const ferncove::upload_item &item : items) {
        if (const auto reason = unreadable_reason(item.local_path))
            throw failure(failure_kind::local_file,
                          "cannot read " + item.local_path + ": " + *reason);
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(item.local_path, ec);
        files.push_back({item.local_path, item.dest_name, ec ? 0 : size});
    }
    return files;
}

bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace

void run_info(session &s, const std::optional<std::string> &site) {
    const std::optional<std::string_view> name =
        site ? std::optional<std::string_view>(*site) : std::nullopt;
    const ferncove::site_info info = retried(s, [&] { return ferncove::info(name); });
    s.out << (s.options.json ? info_json(info) : info_plain(info));
}

void run_list(session &s, const std::optional<std::string> &dir) {
    const std::string key = api_key_for(s);
    const std::optional<std::string_view> path =
        dir ? std::optional<std::string_view>(*dir) : std::nullopt;
    const auto paths = retried(s, [&] { return ferncove::list(key, path); });
    s.out << (s.options.json ? paths_json(paths) : paths_plain(paths));
}

void run_upload(session &s, const upload_options &options) {
    const std::vector<local_file> files =
        files_for(upload_items_for(options.arguments, options.to_dir, exists));
    const std::string key = api_key_for(s);
    send_files(s, key, files, options.limits);
    report_sent(s, files, {});
}

void run_delete(session &s, const std::vector<std::string> &paths) {
    const std::string key = api_key_for(s);
    delete_names(s, key, paths, batch_limits{}.max_files);
    if (s.options.json) {
        s.out << paths_json(as_optional(paths));
        return;
    }
    s.out << "deleted " << counted(paths.size(), "file") << '\n';
}

void run_push(session &s, const push_options &options) {
    const folder_contents folder = walk_folder(options.folder, options.walk);
    // A dry run that lists nothing needs no key.
    const bool needs_key = options.delete_missing || !options.dry_run;
    const std::string key = needs_key ? api_key_for(s) : std::string();
    std::vector<std::string> doomed;
    if (options.delete_missing) {
        const auto site_paths = retried(s, [&] { return ferncove::list(key, std::nullopt); });
        doomed = files_to_delete(site_paths, folder, options.walk);
    }
    const auto batches = make_batches(folder.files, options.limits);
    if (options.dry_run)
        report_plan(s, batches, doomed, folder);
    // Refused before anything is sent, so that a refusal changes nothing.
    check_delete_cap(doomed.size(), options.max_delete);
    if (options.dry_run)
        return;
    if (!s.options.json)
        report_skipped(s, folder.skipped);
    send_files(s, key, folder.files, options.limits);
    delete_names(s, key, doomed, options.limits.max_files);
    report_sent(s, folder.files, doomed);
}

} // namespace ferncove_cli
