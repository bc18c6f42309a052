#include "base/refusal_or_outage.hpp"

#include "base/failure.hpp"
#include "base/service_requests.hpp"
#include "base/service_verdict.hpp"

#include <optional>

namespace ferncove_cli {

namespace {

// The service's answer to an upload of no files with `key`; none when that
// upload too cannot reach the service. It stores nothing either way.
std::optional<std::string> answer_to_empty_upload(session &s, const std::string &key) {
    stop_if_signalled(s);
    try {
        return upload_files(key, {});
    } catch (const ferncove::error &e) {
        if (e.meaning() == ferncove::result::resources)
            throw;
        return std::nullopt;
    }
}

} // namespace

void throw_if_refused(session &s, const std::string &key, const std::string &refusal,
                      bool request_sent_key) {
    const std::optional<std::string> answer = answer_to_empty_upload(s, key);
    if (!answer)
        return;
    const verdict v = read_verdict(*answer);
    if (v.kind == verdict_kind::refused && v.error_type == key_refusal_type)
        throw failure(failure_kind::missing_key,
                      request_sent_key ? key_refused_line : refusal + ", and " + key_refused_line);
    throw failure(failure_kind::refused, refusal);
}

} // namespace ferncove_cli
