#include "commands/commands.hpp"

#include "base/failure.hpp"
#include "base/json_output.hpp"
#include "base/numbers.hpp"
#include "base/terminal_text.hpp"
#include "commands/shared.hpp"
#include "output/printed_records.hpp"
#include "sync/deletions.hpp"
#include "sync/plan.hpp"
#include "sync/send.hpp"

#include <algorithm>
#include <ostream>

namespace ferncove_cli {

namespace {

std::vector<std::optional<std::string>> as_optional(const std::vector<std::string> &names) {
    return {names.begin(), names.end()};
}

// "a.html is", "a.html and b.html are", then "and 3 more" past the first
// few names.
std::string names_are(const std::vector<std::string> &names) {
    constexpr std::size_t most_named = 5;
    const std::size_t named = std::min(names.size(), most_named);
    std::string text;
    for (std::size_t i = 0; i < named; ++i) {
        if (i != 0)
            text += i + 1 == named && named == names.size() ? " and " : ", ";
        text += shown(names[i]);
    }
    if (named < names.size())
        text += " and " + std::to_string(names.size() - named) + " more";
    return text + (names.size() == 1 ? " is" : " are");
}

// The service refuses a deletion naming a path it does not hold, and
// deletes nothing then, but its reason never reaches the tool: the
// listing names those paths first.
void refuse_names_not_held(const std::vector<std::string> &names,
                           const std::vector<std::optional<std::string>> &site_paths) {
    const std::vector<std::string> missing = names_not_held(names, site_paths);
    if (!missing.empty())
        throw failure(failure_kind::refused,
                      names_are(missing) + " not on your site; nothing was deleted");
}

} // namespace

void run_delete(session &s, const std::vector<std::string> &paths, std::uintmax_t max_bytes) {
    s.json_failure = json_on_failure::work_done;
    const std::string key = api_key_for(s);
    const std::unique_ptr<record> rec = record_for(s, key);
    refuse_names_not_held(paths, list_site(s, key, std::nullopt));
    plan_deletions(s, paths.size());
    send_deletions(s, key, paths, {max_bytes, default_jobs, rec.get()});
    finish_record(s, rec.get());
    if (s.options.json) {
        s.out << paths_json(as_optional(paths));
        return;
    }
    if (s.options.output != verbosity::quiet)
        write_line(s.out, "deleted " + counted(paths.size(), "path"));
}

} // namespace ferncove_cli
