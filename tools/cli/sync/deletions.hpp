// How push and delete split the paths they delete into requests, and send
// those requests, several at once.
#pragma once

#include "base/session.hpp"
#include "sync/record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

// The bytes `name` takes in a deletion request's form body: the field name,
// the name percent-encoded (every byte but a letter, a digit and "-._~" as
// %XX, as the library writes it), and the ampersand after it.
std::uintmax_t deletion_field_bytes(std::string_view name);

// Splits `names`, in order, into requests whose form bodies hold at most
// `body_bytes` each, and no more than the service takes in one body; a
// request carries at least one name. The service sets no count of names.
std::vector<std::vector<std::string>> deletion_requests(const std::vector<std::string> &names,
                                                        std::uintmax_t body_bytes);

// For each of `requests`, 1 + the last earlier request it must follow, or 0:
// one that holds a path below or above one of its own (a folder and a file
// in it) goes only once that request and every one before it has ended,
// so that a folder is not deleted before, or beside, the request that
// deletes what is in it.
std::vector<std::size_t> requests_to_follow(const std::vector<std::vector<std::string>> &requests);

struct deletion_options {
    // The most form body bytes a request carries (--max-bytes).
    std::uintmax_t body_bytes = 0;
    std::size_t jobs = 1;
    // Each request's paths are forgotten before it goes; none: nothing is
    // recorded.
    record *cache = nullptr;
};

// Deletes `names` in the requests deletion_requests() makes, up to
// options.jobs at once, taken in order, each after those it follows. The first failure or stop
// signal starts no further request; those running finish, and the failure is thrown once they have,
// with session.done naming what was deleted.
void send_deletions(session &s, const std::string &key, const std::vector<std::string> &names,
                    const deletion_options &options);

} // namespace ferncove_cli
