/*
 * Runs one push in a session of its own and turns the record of its work into a line of text.
 * run_round borrows the signals, hooks and state folder of the watch's session, catches the
 * failure instead of letting it end the watch, and moves the work done into the result. round_line
 * only reads such a record, so it can be used after a failed round as well.
 */
#include "watch/round.hpp"

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/terminal_text.hpp"
#include "sync/report.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace ferncove_cli {
namespace {

// A round names at most this many paths of each kind.
constexpr std::size_t most_named = 10;

// "a.html, b.css and 3 more", each as shown().
std::string named(const std::vector<std::string> &names) {
    const std::size_t shown_count = std::min(names.size(), most_named);
    std::string text;
    // With 12 names the first ten are written out, then " and 2 more".
    for (std::size_t i = 0; i < shown_count; ++i)
        text += (i == 0 ? "" : ", ") + shown(names[i]);
    if (shown_count < names.size())
        text += " and " + std::to_string(names.size() - shown_count) + " more";
    return text;
}

} // namespace

round_result run_round(session &s, const push_options &push, std::ostream &notices, bool first) {
    // Declared before the session that writes to it, so it outlives that session.
    std::ostringstream unused;
    session round(s.options, s.terminal, unused, notices);
    round.sleep = s.sleep;
    round.stop_signal = s.stop_signal;
    round.hashing_stop_signal = s.hashing_stop_signal;
    round.state_folder = s.state_folder;
    round.progress = s.progress && first;
    // What a round did is named each round, however like the last it is.
    round.work_err = &s.err;
    round_result result;
    if (const std::optional<told_failure> failed = failure_of([&] { run_push(round, push); })) {
        result.kind = failed->kind;
        result.message = failed->message;
    }
    notices.flush();
    // Taken after a failure too: files sent before it are still counted.
    result.done = std::move(round.done);
    return result;
}

std::string round_line(const work_done &done, bool first) {
    std::string line;
    // False only when there were deletions and no uploads; the line then begins with "deleted".
    if (!done.uploaded.empty() || done.deleted.empty()) {
        line = "uploaded " + counted(done.uploaded.size(), "file") + " (" +
               human_bytes(total_bytes(done.uploaded)) + ")";
        std::vector<std::string> names;
        for (const uploaded_file &file : done.uploaded)
            names.push_back(file.remote_name);
        // Requests sent at once end in any order.
        std::sort(names.begin(), names.end());
        if (!names.empty())
            line += ": " + named(names);
    }
    if (!done.deleted.empty())
        line += (line.empty() ? "" : "; ") + std::string("deleted ") +
                counted(done.deleted.size(), "path") + ": " + named(done.deleted);
    if (first)
        line += "; " + std::to_string(done.unchanged.size()) + " unchanged";
    return line;
}

} // namespace ferncove_cli
