// Which files go in push's and upload's next request, and when it may
// start: the one rule the sending follows and the dry run shows. Free of
// clocks and network calls; the sender tells it what each request did.
#pragma once

#include "sync/batches.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferncove_cli {

// A request this large takes long enough for its rate to say something
// about the link; a small one is mostly round trips.
inline constexpr std::uintmax_t rate_sample_bytes = 256u * 1024u;

// One request: `count` files of the queue from `first` on.
struct planned_request {
    std::size_t first = 0;
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    bool pages = false;
    // Too slow for the time limit at a shared rate, within it alone (or
    // cut off at the limit beside others): it starts once nothing else is
    // in flight, and nothing starts beside it.
    bool alone = false;
    // Set by take(): whether another request was in flight then, and the
    // requests taken by then.
    bool beside_others = false;
    std::size_t taken_as = 0;
};

class request_planner {
  public:
    request_planner(const batch_limits &limits, const link_timing &timing, std::size_t jobs);

    // Queues `file` after those queued before: the queue is in the order
    // to send. Gives its place (places count every file queued, from 0).
    // The file is not copied: the caller keeps it, unchanged, until the
    // planner is gone (a push of a million files holds each file once).
    std::size_t add(const local_file &file);
    std::size_t add(local_file &&) = delete;
    // Nothing more is queued.
    void close();
    bool closed() const { return closed_; }
    // Every file queued has been taken, and nothing more comes.
    bool nothing_left() const { return closed_ && pending_.empty(); }
    const std::vector<const local_file *> &queue() const { return queue_; }

    // The next request, when one may start now. Until a request has gone
    // through, one runs at a time: the first measures the link alone. Then
    // every job sends, but no request is sized while one that measures the
    // link is in flight and no rate is known yet, so that the sizes do not
    // depend on which request ends first. A request is taken once it is as
    // large as the limits and the link allow, or once nothing more comes.
    // The pages go once every other file is known and sent.
    std::optional<planned_request> next() const;
    // Why `request`'s first file cannot be sent within the service's limit
    // even alone at the link's rate; nothing when it can.
    std::optional<std::string> refusal(const planned_request &request) const;
    // The request starts: its files leave the queue.
    void take(planned_request &request);
    // It went through; for `share_seconds` of the whole link (the time it
    // was sending, each second shared among the requests sending then).
    void succeeded(const planned_request &request, double share_seconds);
    // It ended without a transfer (nothing of it was left to send).
    void dropped(const planned_request &request);
    // Whether a request that reached the time limit goes again: one of
    // several files does, smaller; one file does, alone, when it shared the
    // link (another request was in flight beside it at some time).
    bool goes_again(const planned_request &request) const;
    // It reached the time limit and goes_again(): its files go back in
    // their place (one file to go alone), and no request from now on
    // carries more than half its bytes.
    void cut_off(const planned_request &request);

    // What one request is expected to reach: the link's rate shared by
    // every job, or the whole link's for a request alone.
    request_rate rate_of(const planned_request &request) const;
    std::uintmax_t ceiling() const { return ceiling_; }
    // The requests taken so far and those the files not taken yet need at
    // the current size of a request: the total as it stands.
    std::size_t requests_total() const;

  private:
    struct file_range {
        std::size_t first = 0;
        std::size_t count = 0;
        std::size_t end() const { return first + count; }
    };

    request_rate rate_of_one_request() const;
    std::uintmax_t byte_budget() const;
    bool pages_may_go() const;
    bool holds_pages(const file_range &range) const;
    bool takeable(const file_range &range) const;
    std::optional<file_range> first_takeable() const;
    std::optional<file_range> next_pending(std::uintmax_t budget) const;
    std::optional<planned_request> next_by_size() const;
    bool too_slow_shared(const local_file &file) const;
    void consume(std::size_t first, std::size_t count);
    void ended(const planned_request &request);

    batch_limits limits_;
    link_timing timing_;
    std::size_t jobs_;
    std::vector<const local_file *> queue_;
    std::vector<file_range> pending_; // in the queue's order
    bool closed_ = false;
    std::size_t taken_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t non_pages_in_flight_ = 0;
    std::size_t measuring_in_flight_ = 0; // of at least rate_sample_bytes
    bool alone_in_flight_ = false;
    bool probed_ = false; // a request has gone through
    std::uintmax_t ceiling_ = std::numeric_limits<std::uintmax_t>::max();
    request_rate link_rate_;            // of the whole link, in bytes per second
    std::set<std::size_t> to_go_alone_; // places of files cut off beside others
};

// The requests a push or upload makes of `files`, queued in this order,
// on a link that carries a request as large as the limits allow in the
// target time while every job sends (the rate planned_link_rate() gives):
// the first a probe, as the sending makes it. A slower link, measured on
// the way, makes the requests after the first smaller.
std::vector<std::vector<local_file>> planned_requests(const std::vector<local_file> &files,
                                                      const batch_limits &limits,
                                                      const link_timing &timing, std::size_t jobs);

// The link's rate planned_requests() assumes, in bytes per second.
double planned_link_rate(const batch_limits &limits, const link_timing &timing, std::size_t jobs);

} // namespace ferncove_cli
