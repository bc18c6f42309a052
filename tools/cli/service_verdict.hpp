// The service's verdict in the answer texts of upload and delete: the
// library hands those texts back unparsed, whatever they say.
#pragma once

#include <string>
#include <string_view>

namespace ferncove_cli {

enum class verdict_kind { success, refused, unexpected };

struct verdict {
    verdict_kind kind = verdict_kind::unexpected;
    std::string message; // the service's "message" for a refusal, if any
};

// "result": "success" is a success, "result": "error" a refusal; any other
// answer, JSON or not, is unexpected.
verdict read_verdict(std::string_view answer);

// Throws failure (refused, with the service's message, or
// unexpected_answer) unless the answer is a success. `what` names the
// request, e.g. "upload".
void require_success(std::string_view answer, std::string_view what);

} // namespace ferncove_cli
