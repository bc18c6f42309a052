#include "sync/request_planner.hpp"

#include <algorithm>

namespace ferncove_cli {

request_planner::request_planner(const batch_limits &limits, const link_timing &timing,
                                 std::size_t jobs)
    : limits_(limits), timing_(timing), jobs_(std::max<std::size_t>(jobs, 1)) {}

std::size_t request_planner::add(const local_file &file) {
    // A range holds pages alone or other files alone.
    if (!pending_.empty() && pending_.back().end() == queue_.size() &&
        is_page(queue_.back()->remote_name) == is_page(file.remote_name))
        ++pending_.back().count;
    else
        pending_.push_back({queue_.size(), 1});
    queue_.push_back(&file);
    return queue_.size() - 1;
}

void request_planner::close() {
    closed_ = true;
}

request_rate request_planner::rate_of_one_request() const {
    if (!link_rate_)
        return std::nullopt;
    return *link_rate_ / static_cast<double>(jobs_);
}

request_rate request_planner::rate_of(const planned_request &request) const {
    return request.alone ? link_rate_ : rate_of_one_request();
}

std::uintmax_t request_planner::byte_budget() const {
    return std::min(request_byte_budget(limits_.max_bytes, rate_of_one_request(), timing_),
                    ceiling_);
}

// No page is sent until every other file is known (nothing more is queued)
// and sent: a page served before what it links to is on the site would
// show half-deployed.
bool request_planner::pages_may_go() const {
    return closed_ && non_pages_in_flight_ == 0 &&
           std::none_of(pending_.begin(), pending_.end(),
                        [this](const file_range &r) { return !holds_pages(r); });
}

bool request_planner::holds_pages(const file_range &range) const {
    return is_page(queue_[range.first]->remote_name);
}

bool request_planner::takeable(const file_range &range) const {
    return !holds_pages(range) || pages_may_go();
}

std::optional<request_planner::file_range> request_planner::first_takeable() const {
    for (const file_range &range : pending_)
        if (takeable(range))
            return range;
    return std::nullopt;
}

// Where the next request starts, and the files from there to the end of
// their range, among the ranges that may go now. A request takes from the
// queue's front; files put back by a request that reached the time limit
// go back in their place. Until a rate is measured, a request carries at
// most the probe's budget, so it starts at the first file that fits that
// budget whole, leaving larger files for when the link is known; when none
// fits, the smallest goes alone.
std::optional<request_planner::file_range>
request_planner::next_pending(std::uintmax_t budget) const {
    if (link_rate_)
        return first_takeable();
    std::optional<file_range> smallest;
    for (const file_range &range : pending_) {
        if (!takeable(range))
            continue;
        for (std::size_t i = range.first; i < range.end(); ++i) {
            if (queue_[i]->size <= budget)
                return file_range{i, range.end() - i};
            if (!smallest || queue_[i]->size < queue_[smallest->first]->size)
                smallest = file_range{i, 1};
        }
    }
    return smallest;
}

bool request_planner::too_slow_shared(const local_file &file) const {
    const request_rate shared = rate_of_one_request();
    return jobs_ > 1 && shared && *shared > 0 &&
           static_cast<double>(file.size) / *shared > timing_.refusal_seconds;
}

std::optional<planned_request> request_planner::next_by_size() const {
    const std::uintmax_t budget = byte_budget();
    const std::optional<file_range> pending = next_pending(budget);
    if (!pending)
        return std::nullopt;
    const std::size_t most = std::min(limits_.max_files, pending->count);
    planned_request request;
    request.first = pending->first;
    request.count = next_batch_size(queue_, pending->first, most, budget);
    for (std::size_t i = 0; i < request.count; ++i)
        request.bytes += queue_[request.first + i]->size;
    request.pages = holds_pages(*pending);
    // Only a request's first file can be past the budget: a later one
    // would have started a request of its own.
    request.alone = request.count == 1 && (too_slow_shared(*queue_[request.first]) ||
                                           to_go_alone_.contains(request.first));
    // Files still coming would otherwise go in many small requests as
    // they come.
    const bool as_large_as_may_be = request.count < pending->count ||
                                    request.count >= std::max<std::size_t>(limits_.max_files, 1) ||
                                    pending->end() < queue_.size();
    if (!closed_ && !as_large_as_may_be)
        return std::nullopt;
    return request;
}

std::optional<planned_request> request_planner::next() const {
    if (alone_in_flight_ || (!probed_ && in_flight_ != 0) ||
        (!link_rate_ && measuring_in_flight_ != 0))
        return std::nullopt;
    std::optional<planned_request> request = next_by_size();
    if (request && request->alone && in_flight_ != 0)
        return std::nullopt;
    return request;
}

std::optional<std::string> request_planner::refusal(const planned_request &request) const {
    return too_large_for_link(*queue_[request.first], link_rate_, timing_);
}

// Takes `count` files from `first` on out of the range holding them.
void request_planner::consume(std::size_t first, std::size_t count) {
    const auto range = std::find_if(pending_.begin(), pending_.end(), [&](const file_range &r) {
        return r.first <= first && first < r.end();
    });
    const file_range before{range->first, first - range->first};
    const file_range after{first + count, range->end() - (first + count)};
    const auto next = pending_.erase(range);
    std::vector<file_range> left;
    for (const file_range &part : {before, after}) {
        if (part.count != 0)
            left.push_back(part);
    }
    pending_.insert(next, left.begin(), left.end());
}

void request_planner::take(planned_request &request) {
    consume(request.first, request.count);
    request.beside_others = in_flight_ != 0;
    request.taken_as = ++taken_;
    ++in_flight_;
    non_pages_in_flight_ += !request.pages;
    measuring_in_flight_ += request.bytes >= rate_sample_bytes;
    alone_in_flight_ = alone_in_flight_ || request.alone;
}

void request_planner::ended(const planned_request &request) {
    --in_flight_;
    non_pages_in_flight_ -= !request.pages;
    measuring_in_flight_ -= request.bytes >= rate_sample_bytes;
    if (request.alone)
        alone_in_flight_ = false;
}

void request_planner::succeeded(const planned_request &request, double share_seconds) {
    ended(request);
    probed_ = true;
    if (request.bytes >= rate_sample_bytes && share_seconds > 0)
        link_rate_ = static_cast<double>(request.bytes) / share_seconds;
}

void request_planner::dropped(const planned_request &request) {
    ended(request);
}

bool request_planner::goes_again(const planned_request &request) const {
    return request.count > 1 ||
           (!request.alone && (request.beside_others || taken_ > request.taken_as));
}

void request_planner::cut_off(const planned_request &request) {
    ended(request);
    if (request.count == 1)
        to_go_alone_.insert(request.first);
    ceiling_ = std::min(ceiling_, budget_after_time_limit(request.bytes));
    const file_range range{request.first, request.count};
    const auto later = std::find_if(pending_.begin(), pending_.end(),
                                    [&](const file_range &r) { return r.first > range.first; });
    pending_.insert(later, range);
}

std::size_t request_planner::requests_total() const {
    const std::uintmax_t budget = byte_budget();
    std::size_t total = taken_;
    for (const file_range &range : pending_) {
        for (std::size_t first = range.first, left = range.count; left != 0; ++total) {
            const std::size_t taken =
                next_batch_size(queue_, first, std::min(limits_.max_files, left), budget);
            first += taken;
            left -= taken;
        }
    }
    return total;
}

double planned_link_rate(const batch_limits &limits, const link_timing &timing, std::size_t jobs) {
    return static_cast<double>(std::max<std::uintmax_t>(limits.max_bytes, 1)) *
           static_cast<double>(std::max<std::size_t>(jobs, 1)) / timing.target_seconds;
}

std::vector<std::vector<local_file>> planned_requests(const std::vector<local_file> &files,
                                                      const batch_limits &limits,
                                                      const link_timing &timing, std::size_t jobs) {
    request_planner planner(limits, timing, jobs);
    for (const local_file &file : files)
        planner.add(file);
    planner.close();
    const double rate = planned_link_rate(limits, timing, jobs);
    std::vector<std::vector<local_file>> requests;
    // One at a time, each through before the next: on the link assumed,
    // the requests made side by side are these, whichever ends first.
    while (std::optional<planned_request> request = planner.next()) {
        planner.take(*request);
        std::vector<local_file> &taken = requests.emplace_back();
        for (std::size_t i = 0; i < request->count; ++i)
            taken.push_back(*planner.queue()[request->first + i]);
        planner.succeeded(*request, static_cast<double>(request->bytes) / rate);
    }
    return requests;
}

} // namespace ferncove_cli
