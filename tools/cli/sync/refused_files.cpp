#include "sync/refused_files.hpp"

#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "base/service_verdict.hpp"
#include "base/session.hpp"
#include "base/terminal_text.hpp"
#include "service_rules.hpp"

#include <algorithm>

namespace ferncove_cli {

namespace {

// What a form adds to a file sent alone: the boundaries, the part's
// headers and the names in them (the site path, and the local base name,
// which is no longer). Curl's form takes about 200 bytes and the names;
// this leaves room to spare.
std::uintmax_t form_allowance(std::string_view remote_name) {
    return 1024 + 2 * static_cast<std::uintmax_t>(remote_name.size());
}

std::string size_of(std::uintmax_t size) {
    return human_bytes(size) + " (" + std::to_string(size) + " bytes)";
}

std::string more_than_a_request(std::uintmax_t size) {
    return size_of(size) + ", more than a request to the service may hold";
}

// The file of `files` the refusal `v` is because of, with the reason to
// tell, or nothing when it is the request's.
std::optional<std::pair<std::size_t, std::string>>
refused_for_one_file(const verdict &v, const std::vector<local_file> &files) {
    if (v.kind != verdict_kind::refused || v.error_type == key_refusal_type)
        return std::nullopt;
    // The service names no file when a body is over its limit: a request
    // of one file is that file's.
    if (v.error_type == too_large_refusal_type) {
        if (files.size() != 1)
            return std::nullopt;
        return std::pair{std::size_t{0},
                         more_than_a_request(files.front().size) + ": " +
                             (v.message.empty() ? "(no message given)" : v.message)};
    }
    if (const std::optional<std::size_t> named = file_named_by(v.message, files))
        return std::pair{*named, v.message};
    return std::nullopt;
}

constexpr std::size_t names_in_the_failure = 3;

} // namespace

std::optional<std::string> too_large_for_a_request(std::string_view remote_name,
                                                   std::uintmax_t size) {
    const std::uintmax_t largest = ferncove_support::largest_request_body;
    if (size <= largest && largest - size >= form_allowance(remote_name))
        return std::nullopt;
    return more_than_a_request(size) + " (" + std::to_string(largest) +
           " bytes, the form around the file included)";
}

std::optional<std::size_t> file_named_by(std::string_view message,
                                         const std::vector<local_file> &files) {
    std::optional<std::size_t> named;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (message.find(ferncove_support::quoted_path(files[i].remote_name)) ==
            std::string_view::npos)
            continue;
        if (named)
            return std::nullopt;
        named = i;
    }
    return named;
}

namespace {

bool is_too_large_refusal(const verdict &v) {
    return v.kind == verdict_kind::refused && v.error_type == too_large_refusal_type;
}

// What upload_without_refused() does, into `outcome`. A request of several
// files over the service's limit (one lower than the tool knows, or a
// --max-bytes above it) goes again in halves, down to the file that alone
// is over it; a half that ends in a failure ends it all.
void send_without_refused(std::vector<local_file> left, std::vector<upload_part> left_items,
                          const upload_attempt &attempt, answered_upload &outcome) {
    // Each round leaves one file out or halves the files, so it ends.
    while (!left_items.empty()) {
        std::string answer = attempt(left_items);
        const verdict v = read_verdict(answer);
        if (is_too_large_refusal(v) && left.size() > 1) {
            const auto half = static_cast<std::ptrdiff_t>(left.size() / 2);
            send_without_refused({left.begin(), left.begin() + half},
                                 {left_items.begin(), left_items.begin() + half}, attempt, outcome);
            if (outcome.answer && read_verdict(*outcome.answer).kind != verdict_kind::success)
                return;
            send_without_refused({left.begin() + half, left.end()},
                                 {left_items.begin() + half, left_items.end()}, attempt, outcome);
            return;
        }
        const auto refused = refused_for_one_file(v, left);
        if (!refused) {
            outcome.answer = std::move(answer);
            return;
        }
        const auto at = static_cast<std::ptrdiff_t>(refused->first);
        outcome.refused.push_back({left[refused->first].remote_name, refused->second});
        left.erase(left.begin() + at);
        left_items.erase(left_items.begin() + at);
    }
}

} // namespace

answered_upload upload_without_refused(const std::vector<local_file> &files,
                                       const std::vector<upload_part> &items,
                                       const upload_attempt &attempt) {
    answered_upload outcome;
    send_without_refused(files, items, attempt, outcome);
    return outcome;
}

std::vector<local_file> without_refused(std::vector<local_file> files,
                                        const std::vector<refused_file> &refused) {
    std::erase_if(files,
                  [&](const local_file &file) { return was_refused(refused, file.remote_name); });
    return files;
}

bool was_refused(const std::vector<refused_file> &refused, std::string_view remote_name) {
    return std::any_of(refused.begin(), refused.end(),
                       [&](const refused_file &file) { return file.remote_name == remote_name; });
}

std::string refused_line(const refused_file &file) {
    return "refused " + shown(file.remote_name) + ": " + shown_cut(file.reason, 300);
}

json_ptr refused_json(const std::vector<refused_file> &refused) {
    json_ptr array = new_array();
    for (const refused_file &file : refused) {
        json_ptr object = new_object();
        set(*object, "path", json_text(file.remote_name));
        set(*object, "reason", json_text(file.reason));
        append(*array, std::move(object));
    }
    return array;
}

void require_none_refused(const work_done &done) {
    const std::vector<refused_file> &refused = done.refused;
    if (refused.empty())
        return;
    std::string message;
    if (refused.size() == 1) {
        message = "upload of " + shown(refused.front().remote_name) +
                  " refused by the service: " + shown_cut(refused.front().reason, 300);
    } else {
        message =
            "uploads of " + std::to_string(refused.size()) + " files refused by the service: ";
        const std::size_t named = std::min(refused.size(), names_in_the_failure);
        for (std::size_t i = 0; i < named; ++i)
            message += (i == 0 ? "" : ", ") + shown(refused[i].remote_name) + " (" +
                       shown_cut(refused[i].reason, 100) + ")";
        if (refused.size() > named)
            message += " and " + std::to_string(refused.size() - named) + " more";
    }
    throw failure(failure_kind::refused, message + "; everything else was sent");
}

} // namespace ferncove_cli
