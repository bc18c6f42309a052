#include "commands/commands.hpp"

#include "base/failure.hpp"
#include "base/refusal_or_outage.hpp"
#include "base/service_requests.hpp"
#include "base/terminal_text.hpp"
#include "commands/shared.hpp"
#include "output/printed_records.hpp"

#include <ferncove.hpp>

#include <ostream>

namespace ferncove_cli {

namespace {

// The key, when one is given: info does not need one, so a missing or
// unreadable key only means that none is at hand.
std::optional<std::string> key_at_hand(session &s) {
    try {
        return api_key_for(s);
    } catch (const failure &) {
        return std::nullopt;
    }
}

// The service refuses a site it does not have with a status of 400 or
// more; no status at all, or one of 500 or more, is an outage, retried.
bool refused_by_service(long status) {
    return status >= 400 && status < 500;
}

// Site information is asked for without a key; its answer's status tells an
// unknown site from an outage, at once and never retried. A key at hand
// tells besides whether the service refuses it.
ferncove::site_info fetch_info(session &s, const std::string &site) {
    return with_session_retries(s, [&] {
        long status = 0;
        try {
            return site_information(site, status);
        } catch (const ferncove::error &e) {
            if (e.code() != FERNCOVE_ERR_TRANSFER || !refused_by_service(status))
                throw;
            const std::string refusal = "no site named " + shown(site);
            if (const std::optional<std::string> key = key_at_hand(s))
                throw_if_refused(s, *key, refusal, false);
            throw failure(failure_kind::refused, refusal);
        }
    });
}

} // namespace

void run_info(session &s, const std::optional<std::string> &site) {
    if (!site)
        throw failure(failure_kind::usage,
                      "info needs a SITE: site information is asked for without a key, so the "
                      "service cannot tell which site is meant");
    const ferncove::site_info info = fetch_info(s, *site);
    if (s.options.json) {
        s.out << info_json(info);
        return;
    }
    for (const std::string &line : info_plain(info))
        write_line(s.out, line);
}

void run_list(session &s, const std::optional<std::string> &dir, const list_details &details) {
    const std::string key = api_key_for(s);
    std::vector<std::string> lines;
    if (details.long_form) {
        const auto entries = list_site_entries(s, key, dir);
        if (s.options.json) {
            s.out << entries_json(entries);
            return;
        }
        lines = entries_long(entries, details.sizes);
    } else {
        const auto paths = list_site(s, key, dir);
        if (s.options.json) {
            s.out << paths_json(paths);
            return;
        }
        lines = paths_plain(paths);
    }
    // The service answers a folder it does not hold with an empty list.
    if (lines.empty())
        notice_err(s, dir ? "no files under " + shown(*dir) : std::string("no files on your site"));
    for (const std::string &line : lines)
        write_line(s.out, line);
}

} // namespace ferncove_cli
