// Files the service refuses one by one. A file too large for any request
// is known before anything is sent; a file whose name the service refuses
// by a rule the tool does not know is learnt from the refusal of its
// request, which names it: the rest of the request is then sent again
// without it, so that one file does not keep every other from the site.
#pragma once

#include "base/json_output.hpp"
#include "base/local_file.hpp"
#include "base/service_requests.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

struct work_done;

// The service's error type for a request body over its limit.
inline constexpr std::string_view too_large_refusal_type = "request_too_large";

// Why the service cannot take a file of `size` bytes at `remote_name` in
// any request: the file with the form around it is more than a request
// may hold. Nothing when it fits.
std::optional<std::string> too_large_for_a_request(std::string_view remote_name,
                                                   std::uintmax_t size);

// The one of `files` that the service's refusal `message` names, quoted
// as the service quotes paths ("\"a.html\" is not a valid file path");
// nothing when it names none of them, or more than one.
std::optional<std::size_t> file_named_by(std::string_view message,
                                         const std::vector<local_file> &files);

// One request of `items`, as the library takes them, with its retries:
// the service's answer.
using upload_attempt = std::function<std::string(const std::vector<upload_part> &)>;

// What the requests of one set of files came to.
struct answered_upload {
    // The answer to the last request: a success, or a refusal that names
    // no single file of it (which ends the sending). None when every file
    // was refused.
    std::optional<std::string> answer;
    std::vector<refused_file> refused; // in the order refused
};

// Sends `items` (`files`: the same files, for their names and sizes) with
// `attempt`. While the service refuses the request because of one of its
// files (its message names the file, or the request of one file is more
// than the service takes), that file is left out and the rest sent again.
// A request of several files that is more than the service takes goes
// again in halves, each the same way, until the file alone over the limit
// is found (a half that fails otherwise ends the sending). A refusal of
// the key is never one file's.
answered_upload upload_without_refused(const std::vector<local_file> &files,
                                       const std::vector<upload_part> &items,
                                       const upload_attempt &attempt);

// `files` without those refused.
std::vector<local_file> without_refused(std::vector<local_file> files,
                                        const std::vector<refused_file> &refused);

// Whether `remote_name` is among those refused.
bool was_refused(const std::vector<refused_file> &refused, std::string_view remote_name);

// "refused NAME: REASON".
std::string refused_line(const refused_file &file);

// [{"path": NAME, "reason": REASON}...].
json_ptr refused_json(const std::vector<refused_file> &refused);

// Throws failure (refused) naming the files the service refused, when it
// refused any: everything else was sent by then.
void require_none_refused(const work_done &done);

} // namespace ferncove_cli
