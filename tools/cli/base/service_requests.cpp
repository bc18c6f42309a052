/*
 * Sends the tool's info, upload, delete and list requests through the library's internal
 * interface, with one common set of options. Each request function takes the same path: strings
 * holding a zero byte are refused, C pointers go to the internal call, and any code but
 * FERNCOVE_OK becomes a ferncove::error naming the operation. A kept_connections object publishes
 * its pool in current_pool, where tool_requests() finds it, so it must be alive while the requests
 * that share its connections run.
 */
#include "base/service_requests.hpp"

#include "internal/requests.hpp"

#include <atomic>
#include <cstdint>

namespace ferncove_cli {

namespace {

// The pool of the kept_connections in force, if any.
std::atomic<ferncove::internal::connection_pool *> current_pool{nullptr};

// Reset when closed (see the header); no round trip spent before a large
// body, nor on a slow key exchange; and the command's connections kept.
ferncove::internal::request_options tool_requests() {
    // The pool is looked up afresh for each request, and is null when no kept_connections is in
    // force.
    return {.reset_on_close = true,
            .body_without_waiting = true,
            .prefer_x25519 = true,
            .connections = current_pool.load()};
}

// The answer as ferncove.hpp hands it on: up to its first zero byte.
std::string answer_text(const std::string &answer) {
    // Without a zero byte, find gives npos and substr keeps the whole answer.
    return answer.substr(0, answer.find('\0'));
}

} // namespace

// The exchange remembers the pool that was in force, so these objects can be nested.
kept_connections::kept_connections() : before_(current_pool.exchange(&pool_)) {}

kept_connections::~kept_connections() {
    // Puts the outer pool back, which is right only if nested objects end in the reverse order of
    // their making. The atomic pointer does not keep a pool alive: requests that took this one
    // must have finished by now.
    current_pool = before_;
}

ferncove::site_info site_information(const std::string &site, long &status) {
    using ferncove::operation;
    return ferncove::detail::bad_alloc_as_error(operation::info, [&] {
        // c_str() would end at a zero byte, and the request would ask about a different, shorter
        // name.
        ferncove::detail::refuse_zero_byte(site, FERNCOVE_ERR_TRANSFER, operation::info);
        ferncove::detail::info_guard guard;
        const std::int32_t code =
            ferncove::internal::site_info(site.c_str(), tool_requests(), guard.record, status);
        if (code != FERNCOVE_OK)
            throw ferncove::error(code, operation::info);
        return ferncove::detail::site_info_of(guard.record);
    });
}

std::string upload_files(const std::string &key, const std::vector<upload_part> &parts) {
    using ferncove::operation;
    return ferncove::detail::bad_alloc_as_error(operation::upload, [&] {
        // A key with a zero byte counts as no usable key here, while a bad name below is reported
        // as a transfer failure.
        ferncove::detail::refuse_zero_byte(key, FERNCOVE_ERR_NO_KEY, operation::upload);
        std::vector<ferncove::internal::open_upload> files;
        files.reserve(parts.size());
        // All names are checked before the one call that sends them, so a single bad name stops
        // the whole batch. With no parts the loop is skipped and the request is still made, which
        // throw_if_refused relies on.
        for (const upload_part &part : parts) {
            ferncove::detail::refuse_zero_byte(part.dest_name, FERNCOVE_ERR_TRANSFER,
                                               operation::upload);
            files.push_back({part.fd, part.dest_name.c_str(), part.file_name.c_str()});
        }
        std::string answer;
        const std::int32_t code = ferncove::internal::upload(key.c_str(), files.data(),
                                                             files.size(), tool_requests(), answer);
        if (code != FERNCOVE_OK)
            throw ferncove::error(code, operation::upload);
        return answer_text(answer);
    });
}

std::string delete_files(const std::string &key, const std::vector<std::string> &names) {
    using ferncove::operation;
    return ferncove::detail::bad_alloc_as_error(operation::delete_files, [&] {
        ferncove::detail::refuse_zero_byte(key, FERNCOVE_ERR_TRANSFER, operation::delete_files);
        std::vector<const char *> pointers;
        pointers.reserve(names.size());
        // The loop must go by reference: the pointers lead into the caller's strings, and a copy
        // made for each turn would leave them dangling. The names must stay unchanged until the
        // call returns.
        for (const std::string &name : names) {
            ferncove::detail::refuse_zero_byte(name, FERNCOVE_ERR_TRANSFER,
                                               operation::delete_files);
            pointers.push_back(name.c_str());
        }
        std::string answer;
        const std::int32_t code = ferncove::internal::delete_files(
            key.c_str(), pointers.data(), pointers.size(), tool_requests(), answer);
        if (code != FERNCOVE_OK)
            throw ferncove::error(code, operation::delete_files);
        return answer_text(answer);
    });
}

std::vector<ferncove::internal::listed_entry> site_entries(const std::string &key,
                                                           const std::optional<std::string> &dir) {
    using ferncove::operation;
    return ferncove::detail::bad_alloc_as_error(operation::list, [&] {
        // The C interface cannot carry a zero byte: refused unsent, as
        // ferncove::list() refuses it.
        ferncove::detail::refuse_zero_byte(key, FERNCOVE_ERR_TRANSFER, operation::list);
        if (dir)
            ferncove::detail::refuse_zero_byte(*dir, FERNCOVE_ERR_TRANSFER, operation::list);
        std::vector<ferncove::internal::listed_entry> entries;
        // No dir is passed as a null pointer, which stays distinct from an empty dir, passed as
        // "".
        const std::int32_t code = ferncove::internal::list_entries(
            key.c_str(), dir ? dir->c_str() : nullptr, tool_requests(), entries);
        if (code != FERNCOVE_OK)
            throw ferncove::error(code, operation::list);
        return entries;
    });
}

} // namespace ferncove_cli
