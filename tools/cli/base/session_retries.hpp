// A request with the session's retries (--retries), each retry told on err.
#pragma once

#include "base/backoff.hpp"
#include "base/session.hpp"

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
template <typename Call>
auto with_session_retries(session &s, Call &&call, const retry_telling &telling = {}) {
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

} // namespace ferncove_cli
