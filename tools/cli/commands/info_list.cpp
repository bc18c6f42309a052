#include "commands.hpp"

#include "commands/shared.hpp"
#include "failure.hpp"
#include "printed_records.hpp"
#include "retried.hpp"
#include "terminal_text.hpp"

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

// Site information is asked for without a key, and an unknown site fails
// in transfer like an outage: one upload of no files tells them apart, with
// the key when one is at hand (so that a wrong key is told too), else with
// none of the user's. A refusal is told at once, never retried.
ferncove::site_info fetch_info(session &s, const std::string &site) {
    std::optional<std::optional<std::string>> key; // looked for at the first failure in transfer
    return retried(s, [&] {
        try {
            return ferncove::info(site);
        } catch (const ferncove::error &e) {
            if (e.code() != FERNCOVE_ERR_TRANSFER)
                throw;
            if (!key)
                key = key_at_hand(s);
            const std::string refusal = "no site named " + shown(site);
            if (*key)
                explain_transfer_failure(s, **key, refusal, false);
            else
                explain_keyless_failure(s, refusal);
            throw;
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
