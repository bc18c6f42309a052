// Everything push, upload and delete print about their work: byte counts,
// the progress line, the dry run's plan, the summary of what was done and
// the notices along the way. Every line goes out through write_line(), so
// that no name from outside reaches the terminal raw.
#pragma once

#include "base/json_output.hpp"
#include "sync/walk.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

struct session;
struct work_done;
struct push_plan;

struct progress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uintmax_t bytes_done = 0;
    std::uintmax_t bytes_total = 0;
    std::optional<std::chrono::seconds> elapsed;
};

// "12/40 files, 3.0 MiB of 9.5 MiB", then ", 7 s" when the time is given.
std::string progress_line(const progress &p);

std::uintmax_t total_bytes(const std::vector<local_file> &files);
std::uintmax_t total_bytes(const std::vector<uploaded_file> &files);

// "skipped NAME: REASON".
std::string skipped_line(const skipped_entry &entry);

// Why a dot-file, and an entry the ignore rules match, are left out.
inline constexpr std::string_view dot_file_reason = "a dot-file (--include-dotfiles sends it)";
inline constexpr std::string_view excluded_reason = "excluded by .ferncoveignore or --exclude";

// Everything the walk left out of a push, each with its reason: what it
// skipped, the dot-files and what the ignore rules match, in path order.
// A .ferncoveignore is not among them: it is never sent.
std::vector<skipped_entry> left_out_entries(const folder_contents &folder);

// The count of each kind left out, with the way to send it: "1 dot-file
// left out (--include-dotfiles sends it), 12 excluded by .ferncoveignore
// or --exclude, 2 links left out, 1 name that cannot be carried"; nothing
// when nothing was left out.
std::optional<std::string> left_out_line(const std::vector<skipped_entry> &left_out);

// The entries left out, each with its reason on err: those the tool could
// not send always (but with --quiet), the dot-files and what the ignore
// rules match only with --verbose, since they were left out as asked.
void report_left_out(session &s, const std::vector<skipped_entry> &left_out);

// Each file left out as unchanged, with --verbose.
void report_unchanged(session &s, const std::vector<std::string> &unchanged);

// The dry run's plan. As text on out: the deletions made before the
// uploads, the requests as the first of them would be sized with their
// files, the other deletions (with --verbose, each unchanged file), then
// a line with the totals and one with what is left out; the left-out
// entries on err as report_left_out() gives them. With --quiet only the
// lines of the changes, each upload and deletion. With --json, the plan
// is kept in the session as the object that the command prints when it
// ends (a failure adds its "error").
void report_plan(session &s, const push_plan &plan,
                 const std::vector<std::vector<local_file>> &batches);

// A dry run's plan as JSON; all empty when there is no plan yet.
json_ptr plan_json(const push_plan *plan = nullptr,
                   const std::vector<std::vector<local_file>> &batches = {});

// What a finished command did, on out: "uploaded 3 files (1.2 KiB), 2
// unchanged, deleted 1 path" and, for push, the line of what was left out;
// or the JSON object.
void report_sent(session &s);

// "uploaded", "deleted" (and "unchanged" when push counted any) as JSON.
json_ptr work_json(const work_done &done);

// "uploaded 100 of 5003 files (1.2 MiB) before the failure; nothing deleted".
std::string summary_line(const work_done &done, bool stopped);

// With --verbose, one deletion request that ended, on s.work_err (see
// tell_work()): "deletion request 1: 2 paths: deleted", then each path.
void report_deletion_request(session &s, std::size_t number, const std::vector<std::string> &paths,
                             const std::string &outcome);

// With --verbose, one request that ended: its number, files and outcome.
std::vector<std::string> request_lines(std::size_t number, const std::vector<local_file> &batch,
                                       const std::string &outcome);

} // namespace ferncove_cli
