// The service's verdict in the answer texts of upload and delete: the
// library hands those texts back unparsed, whatever they say.
#pragma once

#include <string>
#include <string_view>

namespace ferncove_cli {

enum class verdict_kind { success, refused, unexpected };

struct verdict {
    verdict_kind kind = verdict_kind::unexpected;
    std::string message;    // the service's "message" for a refusal, if any
    std::string error_type; // its "error_type", e.g. "invalid_auth", if any
};

// The service's error type for a key it does not know (or none sent).
inline constexpr std::string_view key_refusal_type = "invalid_auth";

// The line for an API key the service refused, whatever the command.
inline constexpr const char *key_refused_line = "the service refused the API key";

// "result": "success" is a success, "result": "error" a refusal; any other
// answer, JSON or not, is unexpected.
verdict read_verdict(std::string_view answer);

// Throws failure unless the answer is a success: missing_key when the
// service refused the API key, refused (with the service's message) for
// any other refusal, unexpected_answer for an answer that is neither. `what` names the
// request, e.g. "upload".
void require_success(std::string_view answer, std::string_view what);

} // namespace ferncove_cli
