/*
 * Gives the commands their common steps: read the key, list the site, note in the session what is
 * planned, and hold the record from before the sending until after it. Everything passes through
 * the session, where warnings are told and the planned totals kept. The record needs the key
 * first, and may be null, which callers pass on unchecked.
 */
#include "commands/shared.hpp"

#include "base/api_key.hpp"
#include "base/refusal_or_outage.hpp"
#include "base/service_requests.hpp"

#include <cstdlib>

namespace ferncove_cli {

api_key key_read_for(session &s) {
    api_key read = read_api_key(s.options.key_file, std::getenv(key_variable));
    if (read.warning)
        notice_err(s, *read.warning);
    return read;
}

std::string api_key_for(session &s) {
    return key_read_for(s).key;
}

never_sent never_sent_for(const session &s, const api_key &key) {
    return never_sent(key.key, key.file, s.state_folder);
}

std::string refused_line(const char *what) {
    return std::string(what) + " failed: the service refused the request";
}

// The paths as ferncove::list() gives them, from the one listing request
// the tool makes, so that it goes over the command's kept connection.
std::vector<std::optional<std::string>> list_site(session &s, const std::string &key,
                                                  const std::optional<std::string> &dir) {
    std::vector<std::optional<std::string>> paths;
    // Each path is moved out of its entry, and an entry without one stays as an empty optional.
    for (ferncove::internal::listed_entry &entry : list_site_entries(s, key, dir))
        paths.push_back(std::move(entry.path));
    return paths;
}

std::vector<ferncove::internal::listed_entry>
list_site_entries(session &s, const std::string &key, const std::optional<std::string> &dir) {
    return with_retries_unless_refused(s, key, refused_line("list"),
                                       [&] { return site_entries(key, dir); });
}

void plan_uploads(session &s) {
    s.done.uploads_planned = true;
}

void plan_deletions(session &s, std::size_t count) {
    s.done.deletions_planned = true;
    // Set, not added to: push sends deletions in two rounds, so it calls this once with the count
    // for both.
    s.done.deletions_total = count;
}

std::unique_ptr<record> record_for(session &s, const std::string &key,
                                   const std::function<void()> &locked) {
    // Returns without calling `locked`, so push starts its listing again afterwards, which does
    // nothing if one is already running.
    if (!s.state_folder) {
        notice_err(s, "no state folder (neither $XDG_STATE_HOME nor $HOME is set to an absolute "
                      "path): every file is sent, and nothing is recorded");
        return nullptr;
    }
    const lock_waiting waiting = [&s](bool first) {
        if (first)
            notice_err(s, "waiting for another push to this site to finish");
        stop_if_signalled(s);
    };
    auto rec = std::make_unique<record>(*s.state_folder, key, waiting, locked);
    // Told before the usable test, so that the warnings are not lost with a record that is
    // dropped.
    for (const std::string &warning : rec->load_warnings())
        notice_err(s, warning);
    if (!rec->usable())
        return nullptr;
    return rec;
}

void finish_record(session &s, record *rec) {
    if (rec == nullptr)
        return;
    // Push and upload call this before they fail over refused files, so what did go is still
    // recorded.
    for (const std::string &warning : rec->finish())
        notice_err(s, warning);
}

} // namespace ferncove_cli
