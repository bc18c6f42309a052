/*
 * Puts files in sending order and cuts the ordered list into requests by file count, by bytes and
 * by the rate one request has reached. Because in_sending_order() leaves the pages last,
 * next_batch_size() meets the change from other files to pages at most once in a sorted list. The
 * byte budget it takes can come from request_byte_budget(), or from budget_after_time_limit() once
 * an attempt has run into the limit. The last two functions word the refusal of a single file that
 * the link cannot carry. No state is kept here: rates, timings and budgets all come in as
 * arguments.
 */
#include "sync/batches.hpp"

#include "base/numbers.hpp"
#include "base/terminal_text.hpp"

#include <algorithm>
#include <cstdio>

namespace ferncove_cli {

namespace {

// Only `name` is folded, and only its ASCII letters, so `suffix` must be given in lowercase.
bool ends_in_any_case(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size())
        return false;
    const std::string_view end = name.substr(name.size() - suffix.size());
    return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

} // namespace

bool is_page(std::string_view remote_name) {
    return ends_in_any_case(remote_name, ".html") || ends_in_any_case(remote_name, ".htm");
}

// Two files of the same kind and size give false both ways, which is what lets the stable sort
// keep their order.
bool sent_before(const local_file &a, const local_file &b) {
    const bool a_page = is_page(a.remote_name);
    if (a_page != is_page(b.remote_name))
        return !a_page;
    return a.size > b.size;
}

void in_sending_order(std::vector<local_file> &files) {
    std::stable_sort(files.begin(), files.end(), sent_before);
}

namespace {

const local_file &file_at(const local_file &file) {
    return file;
}

const local_file &file_at(const local_file *file) {
    return *file;
}

// One loop serves both vector types, since file_at() gives the file whether the element is a file
// or a pointer to one. The result is 0 only when `first` is at or past the end.
template <class Files>
std::size_t batch_size(const Files &files, std::size_t first, std::size_t max_files,
                       std::uintmax_t byte_budget) {
    max_files = std::max<std::size_t>(max_files, 1);
    byte_budget = std::max<std::uintmax_t>(byte_budget, 1);
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    const bool pages = first < files.size() && is_page(file_at(files[first]).remote_name);
    while (first + count < files.size() && count < max_files) {
        const local_file &file = file_at(files[first + count]);
        // The first file skips both tests, so one larger than the budget still goes. With a budget
        // of 10 and sizes 6, 4 and 1, the first two fill it and the third ends the batch. An empty
        // file still fits a full batch.
        if (count != 0 && (file.size > byte_budget - bytes || is_page(file.remote_name) != pages))
            break;
        // The sum is capped at the budget, so that `byte_budget - bytes` above cannot wrap round:
        // a first file of 25 against a budget of 10 counts as 10 and leaves 0.
        bytes += std::min(file.size, byte_budget - std::min(bytes, byte_budget));
        ++count;
    }
    return count;
}

} // namespace

std::size_t next_batch_size(const std::vector<local_file> &files, std::size_t first,
                            std::size_t max_files, std::uintmax_t byte_budget) {
    return batch_size(files, first, max_files, byte_budget);
}

std::size_t next_batch_size(const std::vector<const local_file *> &files, std::size_t first,
                            std::size_t max_files, std::uintmax_t byte_budget) {
    return batch_size(files, first, max_files, byte_budget);
}

std::uintmax_t request_byte_budget(std::uintmax_t max_bytes, request_rate rate,
                                   const link_timing &timing) {
    max_bytes = std::max<std::uintmax_t>(max_bytes, 1);
    // Written as a negated comparison so that a rate that is not a number also counts as
    // unmeasured, like zero or less.
    if (!rate || !(*rate > 0))
        return std::clamp<std::uintmax_t>(timing.probe_bytes, 1, max_bytes);
    const double carried = *rate * timing.target_seconds;
    // Compared as doubles before the cast, since converting a value too large for the integer type
    // is undefined. At 200,000 bytes/s and 15 s the budget is 3,000,000 bytes, if max_bytes allows
    // it.
    if (carried >= static_cast<double>(max_bytes))
        return max_bytes;
    return std::max<std::uintmax_t>(static_cast<std::uintmax_t>(carried), 1);
}

std::uintmax_t budget_after_time_limit(std::uintmax_t request_bytes) {
    return std::max<std::uintmax_t>(request_bytes / 2, 1);
}

// With the default timing, an attempt of 57 s or more counts.
bool reached_time_limit(double seconds, const link_timing &timing) {
    return seconds >= timing.limit_seconds - timing.limit_margin_seconds;
}

namespace {

std::string whole_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", seconds);
    return text;
}

std::string per_second(double rate) {
    return human_bytes(static_cast<std::uintmax_t>(rate)) + "/s";
}

std::string named_with_size(const local_file &file) {
    return shown(file.remote_name) + " (" + human_bytes(file.size) + ")";
}

} // namespace

std::optional<std::string> too_large_for_link(const local_file &file, request_rate rate,
                                              const link_timing &timing) {
    if (!rate || !(*rate > 0))
        return std::nullopt;
    const double seconds = static_cast<double>(file.size) / *rate;
    // By default a 50,000,000-byte file at 500,000 bytes/s needs 100 s and is refused, while one
    // of 20,000,000 needs 40 s and passes.
    if (seconds <= timing.refusal_seconds)
        return std::nullopt;
    return "cannot send " + named_with_size(file) + ": at the rate one request has reached, " +
           per_second(*rate) + ", it would take about " + whole_seconds(seconds) +
           " s, past the service's limit of " + whole_seconds(timing.limit_seconds) +
           " s for a request";
}

std::string cut_off_at_time_limit(const local_file &file, request_rate rate,
                                  const link_timing &timing) {
    // The request carried less than the whole file in the limit; a rate
    // seen earlier that would have carried it is out of date.
    const double at_most = static_cast<double>(file.size) / timing.limit_seconds;
    // For 6,000,000 bytes and a 60 s limit, at_most is 100,000 bytes/s: a seen rate of 80,000 is
    // told as it is, but one of 150,000 gives way to "less than" at_most.
    const std::string seen = rate && *rate > 0 && *rate <= at_most
                                 ? "about " + per_second(*rate)
                                 : "less than " + per_second(at_most);
    return "cannot send " + named_with_size(file) + ": the request reached the service's " +
           whole_seconds(timing.limit_seconds) + " s limit at " + seen;
}

} // namespace ferncove_cli
