// Sending push's and upload's requests: uploads from several threads at
// once, each request sized to the link as measured so far; then deletions.
// The first failure or stop signal starts no further request; those
// running finish, and the failure is thrown once they have, with
// session.done saying what was done.
#pragma once

#include "commands.hpp"
#include "push_plan.hpp"
#include "push_record.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ferncove_cli {

struct send_options {
    batch_limits limits;
    std::size_t jobs = 1;
    // Told after each request that succeeded, and after deletions; none:
    // nothing is recorded.
    push_record *record = nullptr;
    link_timing timing;
};

// Uploads `files` in order. A file whose identity still matches after its
// request is recorded with its content.
void send_uploads(session &s, const std::string &key, const std::vector<hashed_file> &files,
                  const send_options &options);

// Deletes `names` in requests of at most `per_request`, in order.
void send_deletions(session &s, const std::string &key, const std::vector<std::string> &names,
                    std::size_t per_request, push_record *record);

} // namespace ferncove_cli
