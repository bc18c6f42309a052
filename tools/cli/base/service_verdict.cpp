/*
 * Turns the answer text of an upload or deletion into a plain return or a thrown failure.
 * require_success() has read_verdict() sort the text by its "result" member, then picks the
 * failure kind, so {"result":"error","error_type":"invalid_auth"} becomes refused and then
 * missing_key.
 */
#include "base/service_verdict.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"

#include <optional>
#include <string>

#include <jansson.h>

#include "json_values.hpp"

namespace ferncove_cli {

namespace {

using ferncove_support::json_ptr;

json_ptr parse(std::string_view text) {
    json_error_t error;
    return json_ptr(json_loadb(text.data(), text.size(), 0, &error));
}

std::optional<std::string> member_text(const json_t *object, const char *name) {
    // A failed parse leaves a null root, and Jansson returns null for a member of null or of a
    // non-object, so both end as unexpected without a check of their own.
    const json_t *value = json_object_get(object, name);
    if (!json_is_string(value))
        return std::nullopt;
    return std::string(json_string_value(value), json_string_length(value));
}

} // namespace

verdict read_verdict(std::string_view answer) {
    const json_ptr root = parse(answer);
    const std::optional<std::string> result = member_text(root.get(), "result");
    if (result == "success")
        return {verdict_kind::success, {}, {}};
    if (result == "error")
        return {verdict_kind::refused, member_text(root.get(), "message").value_or(""),
                member_text(root.get(), "error_type").value_or("")};
    return {verdict_kind::unexpected, {}, {}};
}

void require_success(std::string_view answer, std::string_view what) {
    const verdict v = read_verdict(answer);
    switch (v.kind) {
    case verdict_kind::success:
        return;
    case verdict_kind::refused:
        if (v.error_type == key_refusal_type)
            throw failure(failure_kind::missing_key, key_refused_line);
        // The message is the service's own text: shown_cut() keeps at most 300 bytes of it, cut
        // between characters, and escapes control characters.
        throw failure(failure_kind::refused,
                      std::string(what) + " refused by the service: " +
                          (v.message.empty() ? "(no message given)" : shown_cut(v.message, 300)));
    case verdict_kind::unexpected:
        throw failure(failure_kind::unexpected_answer,
                      std::string(what) + ": the service's answer is not what was expected: " +
                          (answer.empty() ? "(empty)" : shown_cut(answer, 200)));
    }
}

} // namespace ferncove_cli
