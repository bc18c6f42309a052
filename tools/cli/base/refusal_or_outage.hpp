// Telling a refusal from an outage. info, list and delete fail in transfer
// alike when the service cannot be reached and when it answers with an
// error status (a wrong key, a site or path it does not have); after such
// a failure, one upload of no files with the key tells them apart: the
// service answers it (refusing it, as it holds no file) when it can be
// reached, and stores nothing for it.
#pragma once

#include "base/session.hpp"
#include "base/session_retries.hpp"

#include <ferncove.hpp>

#include <string>

namespace ferncove_cli {

// After a failure in transfer, asks the service with `key` whether it was
// a refusal. Throws failure: missing_key when the answer refuses the key,
// else refused with `refusal`; ferncove::error when it runs out of memory.
// Returns when that upload too cannot reach the service: an outage. A
// request sent without the key (info) was refused for what it asked
// whatever the key: `refusal` is then told beside the key's refusal.
void throw_if_refused(session &s, const std::string &key, const std::string &refusal,
                      bool request_sent_key = true);

// `call` (info, list or delete) with the session's retries, where a
// failure in transfer is diagnosed first: a refusal is not retried.
template <typename Call>
auto with_retries_unless_refused(session &s, const std::string &key, const std::string &refusal,
                                 Call &&call, const retry_telling &telling = {}) {
    return with_session_retries(
        s,
        [&] {
            try {
                return call();
            } catch (const ferncove::error &e) {
                if (e.code() == FERNCOVE_ERR_TRANSFER)
                    throw_if_refused(s, key, refusal);
                throw;
            }
        },
        telling);
}

} // namespace ferncove_cli
