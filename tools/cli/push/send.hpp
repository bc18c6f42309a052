// Sending push's and upload's requests: uploads from several threads at
// once, each request sized to the link as measured so far; then deletions.
// The first failure or stop signal starts no further request; those
// running finish, and the failure is thrown once they have, with
// session.done saying what was done.
#pragma once

#include "push/batches.hpp"
#include "push/cache.hpp"
#include "push/hash.hpp"
#include "session.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ferncove_cli {

// Requests sent at once: by default, and at most.
inline constexpr std::size_t default_jobs = 4;
inline constexpr std::size_t most_jobs = 16;

struct send_options {
    batch_limits limits;
    std::size_t jobs = 1;
    // Told after each request that succeeded, and after deletions; none:
    // nothing is recorded.
    push_cache *cache = nullptr;
    link_timing timing;
    // How each file is opened again just before its request.
    file_opener open = open_as_named;
};

// Uploads `files` in order, each from a descriptor opened just before its
// request (see prepared_request). A file that has changed into a link since
// it was walked is left out and named; one that cannot be read fails the
// upload. A file that was, throughout its request, the file hashed is
// recorded with its content.
void send_uploads(session &s, const std::string &key, const std::vector<hashed_file> &files,
                  const send_options &options);

// Deletes `names` in requests of at most `per_request`, in order.
void send_deletions(session &s, const std::string &key, const std::vector<std::string> &names,
                    std::size_t per_request, push_cache *cache);

} // namespace ferncove_cli
