// How push and upload split files into requests: by count and bytes, and
// by the time a request takes on the link as measured. Free of network
// calls so that it can be tested alone.
#pragma once

#include "base/local_file.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

struct batch_limits {
    std::size_t max_files = 100;
    std::uintmax_t max_bytes = 16u * 1024u * 1024u;
};

// Whether the file at site path `remote_name` is a page: its name ends in
// ".html" or ".htm", in any case. Pages go after every other file, so that
// no page is served before what it links to (a stylesheet, a script, an
// image) is on the site.
bool is_page(std::string_view remote_name);

// Puts `files` in the order they are sent: every file that is not a page,
// then the pages; in each group the largest first, so that a large file
// does not end a push alone while the other requests are done, and files
// of one size keep their order.
void in_sending_order(std::vector<local_file> &files);
// Whether `a` goes before `b` in that order.
bool sent_before(const local_file &a, const local_file &b);

// How many of `files`, from `first` on, go in the next request: at most
// max_files files and `byte_budget` bytes, and at least one file (a file
// larger than the budget goes alone, since a file cannot be split); pages
// and other files never go in one request. Limits of 0 count as 1.
std::size_t next_batch_size(const std::vector<local_file> &files, std::size_t first,
                            std::size_t max_files, std::uintmax_t byte_budget);
// The same of files held elsewhere.
std::size_t next_batch_size(const std::vector<const local_file *> &files, std::size_t first,
                            std::size_t max_files, std::uintmax_t byte_budget);

// The library ends a request at limit_seconds (60 s). A request is sized
// to take about target_seconds at the rate one request has been seen to
// reach (the link's rate shared by the requests running at once). Until a
// rate is measured, a request carries at most probe_bytes (or one file,
// when the first is larger: a file cannot be split), which a slow link
// still carries well inside the limit. A file that would take more than
// refusal_seconds alone is refused by name. An attempt that failed in
// transfer after at least limit_seconds less limit_margin_seconds ended at
// the limit (the library gives no other sign of it).
struct link_timing {
    double target_seconds = 15.0;
    double refusal_seconds = 50.0;
    double limit_seconds = 60.0;
    double limit_margin_seconds = 3.0;
    std::uintmax_t probe_bytes = 1u << 20;
};

// Bytes per second one request reaches, once measured.
using request_rate = std::optional<double>;

// The byte budget of the next request: probe_bytes until a rate is known,
// then what the rate carries in the target time; never more than
// max_bytes nor less than 1.
std::uintmax_t request_byte_budget(std::uintmax_t max_bytes, request_rate rate,
                                   const link_timing &timing = {});

// The most a request may carry after one of `request_bytes` reached the
// time limit: half of it, at least 1 (so that one file still goes).
std::uintmax_t budget_after_time_limit(std::uintmax_t request_bytes);

// Whether an attempt that failed in transfer after `seconds` ended at the
// library's time limit.
bool reached_time_limit(double seconds, const link_timing &timing = {});

// Why `file` cannot be sent within the service's limit at `rate` (its
// name, its size and the rate seen), or nothing when it can or no rate is
// known yet.
std::optional<std::string> too_large_for_link(const local_file &file, request_rate rate,
                                              const link_timing &timing = {});

// Why `file`, sent alone, could not be sent: its request reached the time
// limit. It names the rate seen, when that rate explains the failure, and
// otherwise the most the link can have carried.
std::string cut_off_at_time_limit(const local_file &file, request_rate rate,
                                  const link_timing &timing = {});

} // namespace ferncove_cli
