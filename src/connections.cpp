// The pool's handles and what they share: TLS sessions and name look-ups,
// under one lock per kind of shared data, since the pool's requests may run
// on many threads. The connections themselves are not shared between
// handles: libcurl does not support one connection cache across threads at
// once, and each handle keeps its own between the requests it is lent to.
#include "connections.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ferncove::internal {

namespace {

struct share_deleter {
    void operator()(CURLSH *share) const noexcept { curl_share_cleanup(share); }
};
using share_ptr = std::unique_ptr<CURLSH, share_deleter>;

} // namespace

struct connection_pool::kept {
    // Declared in the reverse order of their release: the idle handles go
    // first (closing their connections may still take the locks), then
    // the share they were part of, then the locks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    share_ptr share;
    std::mutex idle_lock;
    // Each with the kind of connection settings it was lent for.
    std::vector<std::pair<unsigned, detail::easy_ptr>> idle;
};

namespace {

std::mutex &lock_of(void *pool, curl_lock_data data) {
    auto &locks = static_cast<connection_pool::kept *>(pool)->locks;
    return locks[static_cast<size_t>(data) % locks.size()];
}

void lock_shared(CURL *, curl_lock_data data, curl_lock_access, void *pool) noexcept {
    lock_of(pool, data).lock();
}

void unlock_shared(CURL *, curl_lock_data data, void *pool) noexcept {
    lock_of(pool, data).unlock();
}

share_ptr make_share(connection_pool::kept &parts) {
    share_ptr share(curl_share_init());
    if (!share)
        throw std::bad_alloc();
    curl_lock_function lock = lock_shared;
    curl_unlock_function unlock = unlock_shared;
    void *data = &parts;
    CURLSHcode rc = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lock);
    if (rc == CURLSHE_OK)
        rc = curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlock);
    if (rc == CURLSHE_OK)
        rc = curl_share_setopt(share.get(), CURLSHOPT_USERDATA, data);
    if (rc == CURLSHE_OK)
        rc = curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc == CURLSHE_OK)
        rc = curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc != CURLSHE_OK)
        throw std::bad_alloc();
    return share;
}

// The settings of request_options that a connection is made with: a
// connection is lent again only to a request that would have made it so.
unsigned connection_kind(const request_options &options) {
    return (options.reset_on_close ? 1U : 0U) | (options.prefer_x25519 ? 2U : 0U);
}

detail::easy_ptr take_idle(connection_pool::kept &parts, unsigned kind) {
    const std::lock_guard guard(parts.idle_lock);
    // The handle given back last: its connection is the least likely to
    // have been closed by the service while it waited.
    const auto found = std::find_if(parts.idle.rbegin(), parts.idle.rend(),
                                    [kind](const auto &entry) { return entry.first == kind; });
    if (found == parts.idle.rend())
        return nullptr;
    detail::easy_ptr handle = std::move(found->second);
    parts.idle.erase(std::next(found).base());
    return handle;
}

detail::easy_ptr new_member(connection_pool::kept &parts) {
    detail::easy_ptr handle(curl_easy_init());
    if (handle && curl_easy_setopt(handle.get(), CURLOPT_SHARE, parts.share.get()) != CURLE_OK)
        handle.reset();
    return handle;
}

} // namespace

connection_pool::connection_pool() : kept_(std::make_unique<kept>()) {
    kept_->share = make_share(*kept_);
}

connection_pool::~connection_pool() = default;

} // namespace ferncove::internal

namespace ferncove::detail {

request_handle::request_handle(const internal::request_options &options)
    : pool_(options.connections), kind_(internal::connection_kind(options)) {
    if (pool_ == nullptr) {
        handle_.reset(curl_easy_init());
        return;
    }
    handle_ = internal::take_idle(pool_->parts(), kind_);
    if (!handle_)
        handle_ = internal::new_member(pool_->parts());
}

request_handle::~request_handle() {
    if (pool_ == nullptr || !handle_)
        return;
    // Cleared of the request's options; its connections, sessions and
    // share stay.
    curl_easy_reset(handle_.get());
    internal::connection_pool::kept &parts = pool_->parts();
    const std::lock_guard guard(parts.idle_lock);
    try {
        parts.idle.emplace_back(kind_, std::move(handle_));
    } catch (...) {
        // No room to keep it: the handle and its connection end here.
    }
}

} // namespace ferncove::detail
