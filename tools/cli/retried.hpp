// The session's retries of a request, and how each is told on err.
#pragma once

#include "session.hpp"

#include <ferncove.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace ferncove_cli {

// How the retries of one request are told on err.
struct retry_telling {
    // Names the request in each notice, e.g. "request 3 of 11"; none or
    // empty: the command makes one request of its kind.
    std::function<std::string()> request;
    // Writes the notice; none: tell_err(). Where a progress line stands, this
    // wipes it first.
    std::function<void(const std::string &)> line;
    // The failure's text; none: describe().
    std::function<std::string(const ferncove::error &)> text;
};

// "request 3 of 11: upload failed: cannot reach the service; retry 1 of 2
// in 1 s".
std::string retry_line(const retry_telling &telling, const ferncove::error &cause, int retry,
                       int retries, std::chrono::milliseconds pause);

// `call` with the session's retries, each attempt after a check for a
// stop signal; each retry is told once on err.
template <typename Call> auto retried(session &s, Call &&call, const retry_telling &telling = {}) {
    const retry_notice notice = [&s, &telling](int retry, std::chrono::milliseconds pause,
                                               const ferncove::error &cause) {
        const std::string line = retry_line(telling, cause, retry, s.options.retry.retries, pause);
        if (telling.line)
            telling.line(line);
        else
            tell_err(s, line);
    };
    return with_retries(s.options.retry, s.sleep, notice, [&] {
        stop_if_signalled(s);
        return call();
    });
}

// info, list and delete fail in transfer alike when the service cannot be
// reached and when it answers with an error status (a wrong key, a site or
// path it does not have). After such a failure one upload of no files with
// `key` tells them apart: the service answers it (refusing it, as it holds
// no file) when it can be reached, and stores nothing for it. Throws
// failure: missing_key when the answer refuses the key, else refused with
// `refusal`; ferncove::error when it runs out of memory. Returns when the
// upload too cannot reach the service. A request sent without the key
// (info) was refused for what it asked whatever the key: `refusal` is
// then told beside the key's refusal.
void explain_transfer_failure(session &s, const std::string &key, const std::string &refusal,
                              bool request_sent_key = true);

// `call` (info, list or delete) with the session's retries, where a
// failure in transfer is explained first: a refusal is not retried.
template <typename Call>
auto retried_unless_refused(session &s, const std::string &key, const std::string &refusal,
                            Call &&call, const retry_telling &telling = {}) {
    return retried(
        s,
        [&] {
            try {
                return call();
            } catch (const ferncove::error &e) {
                if (e.code() == FERNCOVE_ERR_TRANSFER)
                    explain_transfer_failure(s, key, refusal);
                throw;
            }
        },
        telling);
}
} // namespace ferncove_cli
