/*
 * Turns a push plan, or the record of finished work, into the text lines and JSON objects the user
 * sees. The functions that take a session decide by its options how much to write, and with JSON
 * asked for, the plan or the result becomes an object instead of text. A dry run goes through
 * report_plan(), which keeps its JSON in s.plan for later; a finished command goes through
 * report_sent(), which reads s.done and writes at once. Both count what was left out with
 * left_out_line(), so the two agree in wording. The functions without a session only build strings
 * or JSON and leave the printing to their caller.
 */
#include "sync/report.hpp"

#include "base/numbers.hpp"
#include "base/session.hpp"
#include "base/terminal_text.hpp"
#include "site_path.hpp"
#include "sync/plan.hpp"
#include "sync/refused_files.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <string_view>

namespace ferncove_cli {

std::string progress_line(const progress &p) {
    std::string line = std::to_string(p.files_done) + "/" + std::to_string(p.files_total) +
                       " files, " + human_bytes(p.bytes_done) + " of " + human_bytes(p.bytes_total);
    // Tests whether a time was given, not its value: an elapsed time of zero still adds ", 0 s".
    if (p.elapsed)
        line += ", " + std::to_string(p.elapsed->count()) + " s";
    return line;
}

namespace {

// Needs nothing of an element but a `size`, so one body serves both total_bytes() overloads. An
// empty list gives 0.
template <class Files> std::uintmax_t bytes_of(const Files &files) {
    std::uintmax_t total = 0;
    for (const auto &file : files)
        total += file.size;
    return total;
}

} // namespace

std::uintmax_t total_bytes(const std::vector<local_file> &files) {
    return bytes_of(files);
}

std::uintmax_t total_bytes(const std::vector<uploaded_file> &files) {
    return bytes_of(files);
}

namespace {

// Shows names as shown() does, except those that look like another name of
// the same plan: those byte for byte, so that the two can be told apart.
class name_display {
  public:
    // Holds no look-alikes, so each name goes through shown(). report_left_out() uses this, having
    // no whole plan to compare names in.
    name_display() = default;
    // Looking alike is a relation between names, so `names` has to hold all that will be displayed
    // together; a name missing here could be printed the same as another. The set owns its
    // strings, so the views need not outlive the constructor.
    explicit name_display(const std::vector<std::string_view> &names)
        : look_alike_(look_alikes(names)) {}

    std::string operator()(std::string_view name) const {
        return look_alike_.count(name) != 0 ? shown_bytes(name) : shown(name);
    }

  private:
    // The transparent std::less<> lets count() take a string_view without building a std::string
    // for each lookup.
    std::set<std::string, std::less<>> look_alike_;
};

// Every name the plan shows: what it uploads, leaves unchanged, deletes and
// skips.
std::vector<std::string_view> plan_names(const push_plan &plan,
                                         const std::vector<std::vector<local_file>> &batches) {
    // The result holds views into `plan` and `batches`, not copies, so both must stay alive and
    // unchanged while it is used. For the same reason the loops here go by reference: a view of a
    // loop's own copy would dangle.
    std::vector<std::string_view> names;
    for (const std::vector<local_file> &batch : batches)
        for (const local_file &file : batch)
            names.push_back(file.remote_name);
    for (const local_file &file : plan.unchanged)
        names.push_back(file.remote_name);
    names.insert(names.end(), plan.deletions.begin(), plan.deletions.end());
    names.insert(names.end(), plan.stale_deletions.begin(), plan.stale_deletions.end());
    for (const std::string &name : plan.folder.dot_files)
        names.push_back(name);
    for (const std::string &name : plan.folder.excluded)
        names.push_back(name);
    for (const skipped_entry &entry : plan.folder.skipped)
        names.push_back(entry.remote_name);
    return names;
}

} // namespace

std::string skipped_line(const skipped_entry &entry) {
    return "skipped " + shown(entry.remote_name) + ": " + entry.reason;
}

// Brings three lists to one shape. Entries in `skipped` already carry a reason and a kind;
// dot-files and excluded names are bare strings and get theirs here. The kind is what
// left_out_line() counts by and what decides whether an entry is reported without --verbose.
std::vector<skipped_entry> left_out_entries(const folder_contents &folder) {
    std::vector<skipped_entry> all = folder.skipped;
    for (const std::string &name : folder.dot_files)
        all.push_back({name, std::string(dot_file_reason), left_out_kind::dot_file});
    for (const std::string &name : folder.excluded) {
        // Compares the last path component alone, so an ignore file is dropped in a subfolder as
        // well as at the top: "docs/a.txt" has its slash at 4 and is compared as "a.txt", while
        // "a.txt" has none and is compared whole.
        const std::size_t slash = name.rfind('/');
        if (name.substr(slash == std::string::npos ? 0 : slash + 1) != ignore_file_name)
            all.push_back({name, std::string(excluded_reason), left_out_kind::excluded});
    }
    // The order is by bytes, so "a.txt" comes before "a/b" ('.' is below '/'). Being stable, the
    // sort keeps entries of equal name in the order they were added: skipped, dot-files, excluded.
    std::stable_sort(all.begin(), all.end(), [](const skipped_entry &a, const skipped_entry &b) {
        return a.remote_name < b.remote_name;
    });
    return all;
}

namespace {

std::string left_out_count(left_out_kind kind, std::size_t count) {
    switch (kind) {
    case left_out_kind::dot_file:
        return counted(count, "dot-file") + " left out (--include-dotfiles sends " +
               (count == 1 ? "it)" : "them)");
    case left_out_kind::excluded:
        return std::to_string(count) + " excluded by .ferncoveignore or --exclude";
    case left_out_kind::link:
        return counted(count, "link") + " left out";
    case left_out_kind::unsendable_name:
        return counted(count, "name") + " that cannot be carried";
    case left_out_kind::too_large:
        return counted(count, "file") + " too large for a request left out";
    case left_out_kind::special_file:
        return counted(count, "special file") + " left out";
    case left_out_kind::unreadable:
        // The plural is written out because "entry" does not form it by adding an "s".
        return std::to_string(count) + (count == 1 ? " entry" : " entries") +
               " that could not be read";
    case left_out_kind::api_key:
        return counted(count, "file") + " holding the API key left out";
    // The count is not used: the phrase speaks of the one state folder.
    case left_out_kind::state_folder:
        return "the tool's own state folder left out";
    }
    // Reached only by a value that matches no case. With no default in the switch, a compiler that
    // warns about unhandled enumerators can point at a kind added without a phrase.
    return {};
}

} // namespace

std::optional<std::string> left_out_line(const std::vector<skipped_entry> &left_out) {
    // Fixes the order of the phrases, whatever the order of the entries: two links followed by a
    // dot-file still give the dot-file first. A kind absent from this table is never counted, so a
    // new one needs a place here as well as a case in left_out_count().
    static constexpr left_out_kind order[] = {
        left_out_kind::dot_file,        left_out_kind::excluded,  left_out_kind::link,
        left_out_kind::unsendable_name, left_out_kind::too_large, left_out_kind::special_file,
        left_out_kind::unreadable,      left_out_kind::api_key,   left_out_kind::state_folder};
    std::string line;
    for (const left_out_kind kind : order) {
        const auto count = static_cast<std::size_t>(
            std::count_if(left_out.begin(), left_out.end(),
                          [kind](const skipped_entry &entry) { return entry.kind == kind; }));
        if (count != 0)
            line += (line.empty() ? "" : ", ") + left_out_count(kind, count);
    }
    if (line.empty())
        return std::nullopt;
    return line;
}

namespace {

bool left_out_as_asked(const skipped_entry &entry) {
    return entry.kind == left_out_kind::dot_file || entry.kind == left_out_kind::excluded;
}

// Takes the display from the caller so that report_plan() can name entries here just as in its
// plan lines. Only --verbose is tested in this loop; the rest is left to notice_err().
void report_left_out_as(session &s, const std::vector<skipped_entry> &left_out,
                        const name_display &display) {
    for (const skipped_entry &entry : left_out) {
        if (left_out_as_asked(entry) && s.options.output != verbosity::verbose)
            continue;
        notice_err(s, "skipped " + display(entry.remote_name) + ": " + entry.reason);
    }
}

} // namespace

void report_left_out(session &s, const std::vector<skipped_entry> &left_out) {
    report_left_out_as(s, left_out, name_display{});
}

void report_unchanged(session &s, const std::vector<std::string> &unchanged) {
    if (s.options.output != verbosity::verbose)
        return;
    for (const std::string &name : unchanged)
        tell_err(s, "unchanged " + shown(name));
}

namespace {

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
        // Moving hands the object over to the array; `object` must not be used after this, and the
        // next turn makes a new one.
        append(*array, std::move(object));
    }
    return array;
}

// Nests one array per request inside the outer array, so the grouping into requests survives in
// the JSON. Each file carries its local path too, which the text plan does not show.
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

// Every deletion in the order made: the stale paths' before the uploads.
std::vector<std::string> every_deletion(const push_plan &plan) {
    std::vector<std::string> all = plan.stale_deletions;
    all.insert(all.end(), plan.deletions.begin(), plan.deletions.end());
    return all;
}

// "  delete a (before the uploads: a file where the folder has a folder)";
// what a stale folder holds is only "(before the uploads)".
std::string stale_deletion_line(const push_plan &plan, const std::string &name,
                                const name_display &display) {
    std::string line = "  delete " + display(name) + " (before the uploads";
    // The deletion's name is put in normal form but p.path is compared as it stands, so plan.stale
    // has to hold normal paths for a match. A name without a match, such as a file inside a stale
    // folder, gets no reason.
    const auto stale = std::find_if(plan.stale.begin(), plan.stale.end(), [&](const stale_path &p) {
        return p.path == ferncove_support::normal_site_path(name);
    });
    if (stale != plan.stale.end())
        line += stale->holds == stale_path::on_site::file
                    ? ": a file where the folder has a folder"
                    : ": a folder where the folder has a file";
    return line + ")";
}

} // namespace

// The four keys are set whether or not there is a plan, so a reader of the JSON finds empty arrays
// rather than missing keys. `batches` is independent of `plan`: requests are listed even when
// `plan` is null.
json_ptr plan_json(const push_plan *plan, const std::vector<std::vector<local_file>> &batches) {
    json_ptr object = new_object();
    set(*object, "requests", batches_json(batches));
    set(*object, "delete", texts_json(plan ? every_deletion(*plan) : std::vector<std::string>{}));
    set(*object, "unchanged", names_json(plan ? plan->unchanged : std::vector<local_file>{}));
    set(*object, "skipped",
        skipped_json(plan ? left_out_entries(plan->folder) : std::vector<skipped_entry>{}));
    return object;
}

void report_plan(session &s, const push_plan &plan,
                 const std::vector<std::vector<local_file>> &batches) {
    const std::vector<skipped_entry> left_out = left_out_entries(plan.folder);
    if (s.options.json) {
        // Nothing goes to s.out here, since the object is printed when the command ends. The
        // left-out entries are still reported as notices.
        s.plan = plan_json(&plan, batches);
        report_left_out(s, left_out);
        return;
    }
    // With --quiet, the changes alone: what is uploaded and deleted.
    const bool quiet = s.options.output == verbosity::quiet;
    // Built from the whole plan before the first line is written, because two look-alikes can
    // stand in different sections, one uploaded and the other deleted.
    const name_display display(plan_names(plan, batches));
    for (const std::string &name : plan.stale_deletions)
        write_line(s.out, stale_deletion_line(plan, name, display));
    std::size_t number = 0;
    for (const std::vector<local_file> &batch : batches) {
        ++number;
        if (!quiet)
            write_line(s.out, "request " + std::to_string(number) + ": " +
                                  counted(batch.size(), "file") + ", " +
                                  human_bytes(total_bytes(batch)));
        for (const local_file &file : batch)
            write_line(s.out, "  upload " + display(file.remote_name) + " (" +
                                  human_bytes(file.size) + ")");
    }
    if (s.options.output == verbosity::verbose)
        for (const local_file &file : plan.unchanged)
            write_line(s.out, "  unchanged " + display(file.remote_name));
    for (const std::string &name : plan.deletions)
        write_line(s.out, "  delete " + display(name));
    // Must come after the last deletion line: --quiet keeps the changes and drops the totals, the
    // left-out line and the left-out entries.
    if (quiet)
        return;
    // The elements of to_send wrap their local_file in `file`, so total_bytes() does not accept
    // them and the sum is made here.
    std::uintmax_t bytes = 0;
    for (const hashed_file &file : plan.to_send)
        bytes += file.file.size;
    // Reads, for example, "would upload 3 files (1.2 KiB) in 1 request, leave 2 unchanged and
    // delete 1 path".
    write_line(s.out, "would upload " + counted(plan.to_send.size(), "file") + " (" +
                          human_bytes(bytes) + ") in " + counted(batches.size(), "request") +
                          ", leave " + std::to_string(plan.unchanged.size()) +
                          " unchanged and delete " + counted(deletion_count(plan), "path"));
    if (const auto line = left_out_line(left_out))
        write_line(s.out, *line);
    report_left_out_as(s, left_out, display);
}

json_ptr work_json(const work_done &done) {
    json_ptr object = new_object();
    // Requests sent at once finish in any order; the report is in name order.
    std::vector<std::string> uploaded;
    uploaded.reserve(done.uploaded.size());
    for (const uploaded_file &file : done.uploaded)
        uploaded.push_back(file.remote_name);
    std::sort(uploaded.begin(), uploaded.end());
    set(*object, "uploaded", texts_json(uploaded));
    // The flag, not the list, decides: a count that found nothing gives an empty array, while a
    // command that never counted has no such key.
    if (done.unchanged_counted)
        set(*object, "unchanged", texts_json(done.unchanged));
    set(*object, "deleted", texts_json(done.deleted));
    // Only a failure has files refused: it names them.
    if (!done.refused.empty())
        set(*object, "refused", refused_json(done.refused));
    return object;
}

void report_sent(session &s) {
    const work_done &done = s.done;
    // Tested before --quiet, so the JSON object is written even when quiet would suppress the
    // text.
    if (s.options.json) {
        s.out << dump(*work_json(done));
        return;
    }
    if (s.options.output == verbosity::quiet)
        return;
    std::string line = "uploaded " + counted(done.uploaded.size(), "file") + " (" +
                       human_bytes(total_bytes(done.uploaded)) + ")";
    if (!done.unchanged.empty())
        line += ", " + std::to_string(done.unchanged.size()) + " unchanged";
    if (!done.deleted.empty())
        line += ", deleted " + counted(done.deleted.size(), "path");
    write_line(s.out, line);
    if (const auto left_out = left_out_line(done.left_out))
        write_line(s.out, *left_out);
}

// Example: 100 of 5003 files sent, deletions planned but none made, and `stopped` false give
// "uploaded 100 of 5003 files (1.2 MiB) before the failure; nothing deleted". At least one of the
// two planned flags has to be set, or the phrase has no subject.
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
    // The `when` phrase follows whichever part comes first. With deletions alone the line becomes,
    // say, "deleted 2 of 5 paths before stopping".
    if (line.empty())
        return deletions + when;
    return line + when + (deletions.empty() ? "" : "; " + deletions);
}

void report_deletion_request(session &s, std::size_t number, const std::vector<std::string> &paths,
                             const std::string &outcome) {
    if (s.options.output != verbosity::verbose)
        return;
    tell_work(s, "deletion request " + std::to_string(number) + ": " +
                     counted(paths.size(), "path") + ": " + outcome);
    for (const std::string &path : paths)
        tell_work(s, "  " + shown(path));
}

// Returns the lines instead of writing them and does not test for --verbose; both are the caller's
// part, unlike in report_deletion_request(). The first line describes the request, and one
// indented line per file follows in batch order.
std::vector<std::string> request_lines(std::size_t number, const std::vector<local_file> &batch,
                                       const std::string &outcome) {
    std::vector<std::string> lines;
    lines.push_back("request " + std::to_string(number) + ": " + counted(batch.size(), "file") +
                    ", " + human_bytes(total_bytes(batch)) + ": " + outcome);
    for (const local_file &file : batch)
        lines.push_back("  " + shown(file.remote_name) + " (" + human_bytes(file.size) + ")");
    return lines;
}

} // namespace ferncove_cli
