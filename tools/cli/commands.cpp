#include "commands.hpp"

#include "answer.hpp"
#include "api_key.hpp"
#include "failure.hpp"
#include "terminal_text.hpp"

#include <ferncove.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace ferncove_cli {

namespace {

std::string api_key_for(const session &s) {
    return read_api_key(s.options.key_file, std::getenv(key_variable));
}

void say(session &s, const std::string &line) {
    write_line(s.err, "ferncove: " + line);
}

// A stop signal ends the command before its next request; the one in
// progress has run to its end, so what it did is known.
void stop_if_signalled(session &s) {
    const int signal = s.stop_signal();
    if (signal == 0)
        return;
    const bool interrupt = signal == SIGINT;
    throw failure(interrupt ? failure_kind::interrupted : failure_kind::terminated,
                  std::string("stopped by ") + (interrupt ? "SIGINT" : "SIGTERM") +
                      "; no further request was started");
}

template <typename Call> auto retried(session &s, Call &&call) {
    const retry_notice notice = [&s](int retry, std::chrono::milliseconds pause,
                                     const ferncove::error &cause) {
        say(s, describe(cause) + "; retry " + std::to_string(retry) + " of " +
                   std::to_string(s.options.retry.retries) + " in " +
                   std::to_string(pause.count()) + " ms");
    };
    return with_retries(s.options.retry, s.sleep, notice, [&] {
        stop_if_signalled(s);
        return call();
    });
}

std::vector<std::optional<std::string>> as_optional(const std::vector<std::string> &names) {
    return {names.begin(), names.end()};
}

// "1 file", "3 files".
std::string counted(std::size_t count, const char *noun) {
    return std::to_string(count) + ' ' + noun + (count == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Checks made before anything is sent

void require_readable(const std::vector<local_file> &files) {
    for (const local_file &file : files) {
        if (const auto reason = unreadable_reason(file.local_path))
            throw failure(failure_kind::local_file,
                          "cannot read " + shown(file.local_path) + ": " + *reason);
    }
}

void require_sendable(const std::vector<ferncove::upload_item> &items) {
    for (const ferncove::upload_item &item : items) {
        if (const auto reason = unsendable_name_reason(item.dest_name))
            throw failure(failure_kind::local_file,
                          "cannot upload as " + shown(item.dest_name) + ": " + *reason +
                              "; nothing was sent");
    }
}

std::vector<local_file> files_for(const std::vector<ferncove::upload_item> &items) {
    std::vector<local_file> files;
    files.reserve(items.size());
    for (const ferncove::upload_item &item : items) {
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

// ---------------------------------------------------------------------------
// Sending files and deletions in bounded requests

class progress_display {
  public:
    progress_display(session &s, const work_done &done) : s_(s), done_(done) {}
    progress_display(const progress_display &) = delete;
    progress_display &operator=(const progress_display &) = delete;
    // Ends the progress line, also when a failure unwinds past it, so that
    // the failure's line starts on a line of its own.
    ~progress_display() {
        if (drawn_)
            s_.err << '\n' << std::flush;
    }

    void advance() {
        if (!s_.progress)
            return;
        const progress state{done_.uploaded.size(), done_.files_total,
                             total_bytes(done_.uploaded), done_.bytes_total};
        // The one place where the tool writes control bytes of its own: a
        // carriage return and "erase to the end of the line", on a terminal.
        s_.err << "\rferncove: " << progress_line(state) << "\x1b[K" << std::flush;
        drawn_ = true;
    }

  private:
    session &s_;
    const work_done &done_;
    bool drawn_ = false;
};

std::vector<ferncove::upload_item> items_of(const std::vector<local_file> &batch) {
    std::vector<ferncove::upload_item> items;
    items.reserve(batch.size());
    for (const local_file &file : batch)
        items.push_back({file.local_path, file.remote_name});
    return items;
}

void plan_uploads(session &s, const std::vector<local_file> &files) {
    s.done.uploads_planned = true;
    s.done.files_total = files.size();
    s.done.bytes_total = total_bytes(files);
}

void plan_deletions(session &s, std::size_t count) {
    s.done.deletions_planned = true;
    s.done.deletions_total = count;
}

void send_files(session &s, const std::string &key,
                const std::vector<std::vector<local_file>> &batches) {
    progress_display display(s, s.done);
    for (const std::vector<local_file> &batch : batches) {
        // Checked again just before sending: the library would refuse the
        // whole request for one file gone unreadable since, without naming it.
        require_readable(batch);
        const std::vector<ferncove::upload_item> items = items_of(batch);
        const std::string answer = retried(s, [&] { return ferncove::upload(key, items); });
        require_success(answer, "upload");
        ++s.done.requests_succeeded;
        s.done.uploaded.insert(s.done.uploaded.end(), batch.begin(), batch.end());
        display.advance();
    }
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
        ++s.done.requests_succeeded;
        s.done.deleted.insert(s.done.deleted.end(), chunk.begin(), chunk.end());
    }
}

// ---------------------------------------------------------------------------
// Reports: the only place where results are formatted

json_ptr texts_json(const std::vector<std::string> &texts) {
    json_ptr array = new_array();
    for (const std::string &text : texts)
        append(*array, json_text(text));
    return array;
}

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

json_ptr work_json(const work_done &done) {
    json_ptr object = new_object();
    set(*object, "uploaded", names_json(done.uploaded));
    set(*object, "deleted", texts_json(done.deleted));
    return object;
}

void report_sent(session &s) {
    const work_done &done = s.done;
    if (s.options.json) {
        s.out << dump(*work_json(done));
        return;
    }
    std::string line = "uploaded " + counted(done.uploaded.size(), "file") + " (" +
                       human_bytes(total_bytes(done.uploaded)) + ")";
    if (!done.deleted.empty())
        line += ", deleted " + counted(done.deleted.size(), "path");
    write_line(s.out, line);
}

void report_skipped(session &s, const std::vector<skipped_entry> &skipped) {
    for (const skipped_entry &entry : skipped)
        say(s, "skipped " + shown(entry.remote_name) + ": " + entry.reason);
}

struct push_plan {
    folder_contents folder;
    std::vector<std::vector<local_file>> batches;
    std::vector<std::string> deletions; // every path removed, deepest first
};

void report_plan(session &s, const push_plan &plan) {
    if (s.options.json) {
        json_ptr object = new_object();
        set(*object, "requests", batches_json(plan.batches));
        set(*object, "delete", texts_json(plan.deletions));
        set(*object, "skipped", skipped_json(plan.folder.skipped));
        s.out << dump(*object);
        return;
    }
    std::size_t number = 0;
    for (const std::vector<local_file> &batch : plan.batches) {
        write_line(s.out, "request " + std::to_string(++number) + ": " +
                              counted(batch.size(), "file") + ", " +
                              human_bytes(total_bytes(batch)));
        for (const local_file &file : batch)
            write_line(s.out,
                       "  upload " + shown(file.remote_name) + " (" + human_bytes(file.size) + ")");
    }
    for (const std::string &name : plan.deletions)
        write_line(s.out, "  delete " + shown(name));
    write_line(s.out, "would upload " + counted(plan.folder.files.size(), "file") + " (" +
                          human_bytes(total_bytes(plan.folder.files)) + ") in " +
                          counted(plan.batches.size(), "request") + " and delete " +
                          counted(plan.deletions.size(), "path"));
    report_skipped(s, plan.folder.skipped);
}

// "uploaded 100 of 5003 files (1.2 MiB) before the failure; nothing deleted".
std::string summary_line(const work_done &done, bool stopped) {
    std::string line;
    if (done.uploads_planned)
        line = "uploaded " + std::to_string(done.uploaded.size()) + " of " +
               counted(done.files_total, "file") + " (" + human_bytes(total_bytes(done.uploaded)) +
               ")";
    std::string deletions;
    if (done.deletions_planned)
        deletions = done.deleted.empty() ? "nothing deleted"
                                         : "deleted " + std::to_string(done.deleted.size()) +
                                               " of " + counted(done.deletions_total, "path");
    const char *when = stopped ? " before stopping" : " before the failure";
    if (line.empty())
        return deletions + when;
    return line + when + (deletions.empty() ? "" : "; " + deletions);
}

} // namespace

int report_failure(session &s, failure_kind kind, const std::string &message) {
    say(s, message);
    const work_done &done = s.done;
    const bool stopped = kind == failure_kind::interrupted || kind == failure_kind::terminated;
    const bool sends = done.uploads_planned || done.deletions_planned;
    if (sends && (done.requests_succeeded != 0 || stopped)) {
        say(s, summary_line(done, stopped));
        if (s.options.json) {
            json_ptr object = work_json(done);
            json_ptr error = new_object();
            set(*error, "status", json_ptr(json_integer(exit_status(kind))));
            set(*error, "message", json_text(message));
            set(*object, "error", std::move(error));
            s.out << dump(*object);
        }
    }
    return exit_status(kind);
}

int run_reported(session &s, const std::function<void(session &)> &command) {
    try {
        command(s);
        s.out.flush();
        if (!s.out)
            return report_failure(s, failure_kind::local_file, "cannot write the output");
        return 0;
    } catch (const failure &e) {
        return report_failure(s, e.kind(), e.what());
    } catch (const ferncove::error &e) {
        return report_failure(s, kind_of(e), describe(e));
    }
}

void run_info(session &s, const std::optional<std::string> &site) {
    if (!site)
        throw failure(failure_kind::usage,
                      "info needs a SITE: site information is asked for without a key, so the "
                      "service cannot tell which site is meant");
    const ferncove::site_info info = retried(s, [&] { return ferncove::info(*site); });
    if (s.options.json) {
        s.out << info_json(info);
        return;
    }
    for (const std::string &line : info_plain(info))
        write_line(s.out, line);
}

void run_list(session &s, const std::optional<std::string> &dir) {
    const std::string key = api_key_for(s);
    const std::optional<std::string_view> path =
        dir ? std::optional<std::string_view>(*dir) : std::nullopt;
    const auto paths = retried(s, [&] { return ferncove::list(key, path); });
    if (s.options.json) {
        s.out << paths_json(paths);
        return;
    }
    for (const std::string &line : paths_plain(paths))
        write_line(s.out, line);
}

void run_upload(session &s, const upload_options &options) {
    const std::vector<ferncove::upload_item> items =
        upload_items_for(options.arguments, options.to_dir, exists);
    require_sendable(items);
    const std::vector<local_file> files = files_for(items);
    require_readable(files);
    const std::string key = api_key_for(s);
    plan_uploads(s, files);
    send_files(s, key, make_batches(files, options.limits));
    report_sent(s);
}

void run_delete(session &s, const std::vector<std::string> &paths) {
    const std::string key = api_key_for(s);
    plan_deletions(s, paths.size());
    delete_names(s, key, paths, batch_limits{}.max_files);
    if (s.options.json) {
        s.out << paths_json(as_optional(paths));
        return;
    }
    write_line(s.out, "deleted " + counted(paths.size(), "path"));
}

void run_push(session &s, const push_options &options) {
    // walk
    push_plan plan;
    plan.folder = walk_folder(options.folder, options.walk);

    // plan; a dry run that lists nothing needs no key
    const bool needs_key = options.delete_missing || !options.dry_run;
    const std::string key = needs_key ? api_key_for(s) : std::string();
    // A dry run sends nothing, so a failure of one has nothing to report.
    if (!options.dry_run) {
        plan_uploads(s, plan.folder.files);
        plan_deletions(s, 0);
    }
    if (options.delete_missing) {
        const auto site_paths = retried(s, [&] { return ferncove::list(key, std::nullopt); });
        ++s.done.requests_succeeded;
        plan.deletions = paths_to_delete(site_paths, plan.folder, options.walk);
        if (!options.dry_run)
            plan_deletions(s, plan.deletions.size());
    }
    plan.batches = make_batches(plan.folder.files, options.limits);
    if (options.dry_run)
        report_plan(s, plan);

    // Refused before anything is sent, so that a refusal changes nothing;
    // a dry run ends with the status the real run would.
    check_delete_cap(plan.deletions.size(), options.max_delete);
    require_readable(plan.folder.files);
    if (options.dry_run)
        return;

    // send
    report_skipped(s, plan.folder.skipped);
    send_files(s, key, plan.batches);
    delete_names(s, key, plan.deletions, options.limits.max_files);

    // report
    report_sent(s);
}

} // namespace ferncove_cli
