#include "commands/shared.hpp"

#include "api_key.hpp"
#include "refusal_or_outage.hpp"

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

std::vector<std::optional<std::string>> list_site(session &s, const std::string &key,
                                                  const std::optional<std::string> &dir) {
    const std::optional<std::string_view> path =
        dir ? std::optional<std::string_view>(*dir) : std::nullopt;
    return with_retries_unless_refused(s, key, refused_line("list"),
                                       [&] { return ferncove::list(key, path); });
}

std::vector<ferncove::internal::listed_entry>
list_site_entries(session &s, const std::string &key, const std::optional<std::string> &dir) {
    return with_retries_unless_refused(s, key, refused_line("list"), [&] {
        // The C interface cannot carry a zero byte: refused unsent, as
        // ferncove::list() refuses it.
        if (key.find('\0') != std::string::npos || (dir && dir->find('\0') != std::string::npos))
            throw ferncove::error(FERNCOVE_ERR_TRANSFER, ferncove::operation::list);
        std::vector<ferncove::internal::listed_entry> entries;
        const std::int32_t code =
            ferncove::internal::list_entries(key.c_str(), dir ? dir->c_str() : nullptr, entries);
        if (code != FERNCOVE_OK)
            throw ferncove::error(code, ferncove::operation::list);
        return entries;
    });
}

void plan_uploads(session &s) {
    s.done.uploads_planned = true;
}

void plan_deletions(session &s, std::size_t count) {
    s.done.deletions_planned = true;
    s.done.deletions_total = count;
}

std::unique_ptr<push_cache> cache_for(session &s, const std::string &key,
                                      const std::function<void()> &locked) {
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
    auto cache = std::make_unique<push_cache>(*s.state_folder, key, waiting, locked);
    for (const std::string &warning : cache->load_warnings())
        notice_err(s, warning);
    if (!cache->usable())
        return nullptr;
    return cache;
}

void finish_cache(session &s, push_cache *cache) {
    if (cache == nullptr)
        return;
    for (const std::string &warning : cache->finish())
        notice_err(s, warning);
}

} // namespace ferncove_cli
