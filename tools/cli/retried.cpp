/*
 * Words the line that announces a retry, and finds out why a transfer failed. For the latter it
 * uploads no files with the same key and reads the answer: any answer ends in a thrown failure,
 * and a normal return means the service was not reached, so the caller still has its first error
 * to deal with.
 */
#include "retried.hpp"

#include "failure.hpp"
#include "service_requests.hpp"
#include "service_verdict.hpp"

#include <optional>

namespace ferncove_cli {

namespace {

// "1 s", "1500 ms".
std::string pause_text(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0)
        return std::to_string(pause.count() / 1000) + " s";
    return std::to_string(pause.count()) + " ms";
}

} // namespace

std::string retry_line(const retry_telling &telling, const ferncove::error &cause, int retry,
                       int retries, std::chrono::milliseconds pause) {
    std::string line = telling.request ? telling.request() : std::string();
    if (!line.empty())
        line += ": ";
    line += telling.text ? telling.text(cause) : describe(cause);
    line += "; retry " + std::to_string(retry) + " of " + std::to_string(retries) + " in " +
            pause_text(pause);
    return line;
}

namespace {

// The service's answer to an upload of no files with `key`; none when that
// upload too cannot reach the service. It stores nothing either way.
std::optional<std::string> answer_to_empty_upload(session &s, const std::string &key) {
    stop_if_signalled(s);
    try {
        return upload_files(key, {});
    } catch (const ferncove::error &e) {
        // This kind of error does not show that the service is out of reach, so it goes on to the
        // caller.
        if (e.meaning() == ferncove::result::resources)
            throw;
        return std::nullopt;
    }
}

} // namespace

void explain_transfer_failure(session &s, const std::string &key, const std::string &refusal,
                              bool request_sent_key) {
    const std::optional<std::string> answer = answer_to_empty_upload(s, key);
    if (!answer)
        return;
    const verdict v = read_verdict(*answer);
    if (v.kind == verdict_kind::refused && v.error_type == key_refusal_type)
        throw failure(failure_kind::missing_key,
                      request_sent_key ? key_refused_line : refusal + ", and " + key_refused_line);
    // Reached whenever the service answered without refusing the key, even if it accepted the
    // empty upload: the key is then not the cause, and the caller's refusal text stands.
    throw failure(failure_kind::refused, refusal);
}

} // namespace ferncove_cli
