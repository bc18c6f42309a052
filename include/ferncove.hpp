/*
 * ferncove.hpp: a header-only C++ interface to the ferncove library, for
 * C++17 and later.
 *
 * Each function below makes exactly one call of the matching C function of
 * ferncove.h and has its behaviour: one synchronous HTTPS request, at most
 * 10 seconds to connect and 60 for the whole transfer, no state kept, safe
 * from any number of threads (see ferncove.h about curl_global_init()).
 *
 * Records are value types: the texts are copied out of the C records, which
 * are released on every path, so there is nothing for the caller to free.
 *
 * Failures. Every failure is thrown as ferncove::error, which carries the C
 * library's result code (code()), the operation that failed (op()) and a
 * plain message for that code (what(), the text of ferncove::describe()).
 * Memory running out inside this header is thrown as ferncove::error with
 * code FERNCOVE_ERR_RESOURCES too.
 *
 * Texts. std::string and std::string_view may hold zero bytes, which the C
 * interface cannot carry: an argument holding one is refused before
 * anything is sent, with the code the C library gives for an unsendable
 * argument (FERNCOVE_ERR_NO_KEY for the key of upload(), else
 * FERNCOVE_ERR_TRANSFER), so that a name is never silently cut short.
 */
#ifndef FERNCOVE_HPP
#define FERNCOVE_HPP

#if __cplusplus < 201703L
#error "ferncove.hpp needs C++17 or later"
#endif

#include "ferncove.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove {

// The operation a failure belongs to: result code 3 means "not JSON" for
// info and list but "no usable API key" for upload.
enum class operation { info, list, delete_files, upload };

// What a result code of the C library means. One value stands for two
// meanings: FERNCOVE_ERR_NOT_JSON for info and list, FERNCOVE_ERR_NO_KEY for
// upload (delete never gives it).
enum class result { ok, resources, transfer, not_json, no_key, content, unknown };

struct description {
    result meaning;
    const char *text; // a plain sentence fragment, never null
};

// The meaning of `code` as `op` gives it, and a message for it. This is the
// one table of the codes' meanings: ferncove::error's what() is its text.
constexpr description describe(std::int32_t code, operation op) noexcept {
    switch (code) {
    case FERNCOVE_OK:
        return {result::ok, "success"};
    case FERNCOVE_ERR_RESOURCES:
        return {result::resources, "out of memory or no transfer handle"};
    case FERNCOVE_ERR_TRANSFER:
        return {result::transfer,
                op == operation::upload
                    ? "the request failed, a local file is not a readable regular file, or a "
                      "destination name cannot be sent"
                    : "the request failed or the service refused it"};
    case FERNCOVE_ERR_NOT_JSON: // the value of FERNCOVE_ERR_NO_KEY too
        return op == operation::upload ? description{result::no_key, "no usable API key"}
                                       : description{result::not_json, "the answer is not JSON"};
    case FERNCOVE_ERR_CONTENT:
        return {result::content, "the answer lacks what was expected"};
    default:
        return {result::unknown, "unknown result code"};
    }
}

// A failure of one call, with the C library's result code.
class error : public std::runtime_error {
  public:
    error(std::int32_t code, operation op)
        : std::runtime_error(describe(code, op).text), code_(code), op_(op) {}

    // One of the FERNCOVE_ERR_* codes of ferncove.h.
    std::int32_t code() const noexcept { return code_; }
    operation op() const noexcept { return op_; }
    // What the code means for this operation.
    result meaning() const noexcept { return describe(code_, op_).meaning; }

  private:
    std::int32_t code_;
    operation op_;
};

// A site's public information; a text the service did not give as a JSON
// text is std::nullopt, as is each such tag.
struct site_info {
    std::optional<std::string> sitename;
    std::int32_t hits = 0; // the low 32 bits of the service's count; 0 if absent
    std::optional<std::string> created_at;
    std::optional<std::string> last_updated;
    std::optional<std::string> domain;
    std::vector<std::optional<std::string>> tags;
};

// One file to upload: a local regular file and the name the site is to
// hold it under.
struct upload_item {
    std::string local_path;
    std::string dest_name;
};

namespace detail {

struct free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};
using c_text = std::unique_ptr<char, free_deleter>;

// The C records, zeroed before the call (the library leaves them untouched
// on failure) and released when the guard goes, whatever happened between.
struct info_guard {
    ferncove_site_info record{};
    info_guard() = default;
    info_guard(const info_guard &) = delete;
    info_guard &operator=(const info_guard &) = delete;
    ~info_guard() { ferncove_free_info(&record); }
};

struct filelist_guard {
    ferncove_filelist record{};
    filelist_guard() = default;
    filelist_guard(const filelist_guard &) = delete;
    filelist_guard &operator=(const filelist_guard &) = delete;
    ~filelist_guard() { ferncove_free_filelist(&record); }
};

inline bool holds_zero_byte(std::string_view text) noexcept {
    return text.find('\0') != std::string_view::npos;
}

inline void refuse_zero_byte(std::string_view text, std::int32_t code, operation op) {
    if (holds_zero_byte(text))
        throw error(code, op);
}

inline std::optional<std::string> text_or_null(const char *text) {
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

inline std::vector<std::optional<std::string>> texts_of(const char *const *texts,
                                                        std::uint64_t count) {
    std::vector<std::optional<std::string>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        out.push_back(text_or_null(texts[i]));
    return out;
}

inline site_info site_info_of(const ferncove_site_info &r) {
    site_info out;
    out.sitename = text_or_null(r.sitename);
    out.hits = r.hits;
    out.created_at = text_or_null(r.created_at);
    out.last_updated = text_or_null(r.last_updated);
    out.domain = text_or_null(r.domain);
    out.tags = texts_of(r.tags, r.tag_count);
    return out;
}

// A zero-terminated copy of an optional text, for the C calls that take
// NULL for "none".
inline std::optional<std::string> c_copy(std::optional<std::string_view> text, operation op) {
    if (!text)
        return std::nullopt;
    refuse_zero_byte(*text, FERNCOVE_ERR_TRANSFER, op);
    return std::string(*text);
}

inline const char *pointer_or_null(const std::optional<std::string> &text) noexcept {
    return text ? text->c_str() : nullptr;
}

// Runs the body of an operation with the wrapper's own allocation failures
// reported like the library's.
template <typename Body> auto bad_alloc_as_error(operation op, Body &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        throw error(FERNCOVE_ERR_RESOURCES, op);
    }
}

// The C answer text ends at its first zero byte for lack of a length, so
// the string holds the answer's bytes up to that byte.
inline std::string take_answer(char *response) {
    const c_text owned(response);
    return std::string(owned.get());
}

} // namespace detail

/*
 * Fetches the public information of a site; no API key is sent.
 *
 * sitename: the site's name, or std::nullopt to name none (the service
 *           decides which site that is).
 *
 * Returns the site's information. Throws ferncove::error with
 * FERNCOVE_ERR_RESOURCES, FERNCOVE_ERR_TRANSFER (also for a name holding a
 * zero byte, unsent), FERNCOVE_ERR_NOT_JSON, or FERNCOVE_ERR_CONTENT when the
 * answer's "result" is not "success" or it has no "info" object.
 */
inline site_info info(std::optional<std::string_view> sitename = std::nullopt) {
    return detail::bad_alloc_as_error(operation::info, [&] {
        const std::optional<std::string> name = detail::c_copy(sitename, operation::info);
        detail::info_guard guard;
        const std::int32_t code = ferncove_info(detail::pointer_or_null(name), &guard.record);
        if (code != FERNCOVE_OK)
            throw error(code, operation::info);
        return detail::site_info_of(guard.record);
    });
}

// As info() above; a null pointer names no site.
inline site_info info(const char *sitename) {
    return sitename ? info(std::optional<std::string_view>(sitename)) : info(std::nullopt);
}

/*
 * Lists the files of the caller's site.
 *
 * api_key: the account's API key, sent as "Authorization: Bearer KEY"; an
 *          empty key sends no Authorization header.
 * dir:     a directory to list, or std::nullopt for the whole site ("" asks
 *          with an empty value).
 *
 * Returns the files' paths in the service's order; an entry the service
 * gave without a text "path" is std::nullopt, so the positions match the
 * service's list. Throws ferncove::error with FERNCOVE_ERR_RESOURCES,
 * FERNCOVE_ERR_TRANSFER (also for a key holding a control byte, or an
 * argument holding a zero byte; unsent), FERNCOVE_ERR_NOT_JSON, or
 * FERNCOVE_ERR_CONTENT when the answer has no "files" member.
 */
inline std::vector<std::optional<std::string>>
list(std::string_view api_key, std::optional<std::string_view> dir = std::nullopt) {
    return detail::bad_alloc_as_error(operation::list, [&] {
        const std::optional<std::string> key = detail::c_copy(api_key, operation::list);
        const std::optional<std::string> path = detail::c_copy(dir, operation::list);
        detail::filelist_guard guard;
        const std::int32_t code =
            ferncove_list(key->c_str(), detail::pointer_or_null(path), &guard.record);
        if (code != FERNCOVE_OK)
            throw error(code, operation::list);
        return detail::texts_of(guard.record.paths, guard.record.count);
    });
}

/*
 * Deletes files from the caller's site in one request.
 *
 * api_key: as for list().
 * names:   paths on the site, each sent whole; none sends an empty request.
 *
 * Returns the service's answer text, unparsed (its JSON "result" tells the
 * service's verdict), up to its first zero byte if it holds one. Throws
 * ferncove::error with FERNCOVE_ERR_RESOURCES or FERNCOVE_ERR_TRANSFER (an
 * HTTP status of 400 or above included, whose answer is not handed on; also
 * for an argument holding a zero byte, unsent).
 */
inline std::string delete_files(std::string_view api_key, const std::vector<std::string> &names) {
    return detail::bad_alloc_as_error(operation::delete_files, [&] {
        const std::optional<std::string> key = detail::c_copy(api_key, operation::delete_files);
        std::vector<const char *> pointers;
        pointers.reserve(names.size());
        for (const std::string &name : names) {
            detail::refuse_zero_byte(name, FERNCOVE_ERR_TRANSFER, operation::delete_files);
            pointers.push_back(name.c_str());
        }
        char *response = nullptr;
        const std::int32_t code =
            ferncove_delete(key->c_str(), pointers.data(), pointers.size(), &response);
        if (code != FERNCOVE_OK)
            throw error(code, operation::delete_files);
        return detail::take_answer(response);
    });
}

/*
 * Uploads local files to the caller's site in one request.
 *
 * api_key: the account's API key; required.
 * items:   the files to send, each a readable regular file that stays in
 *          place until the call returns, and the name the site is to hold
 *          it under; none sends a form with no parts.
 *
 * Returns the service's answer text once the transfer completes, whatever
 * the HTTP status, up to its first zero byte if it holds one: the service's
 * verdict is in it (a JSON "result" of "success" or "error"), and no failure
 * is thrown for a refusal. Throws ferncove::error with FERNCOVE_ERR_NO_KEY
 * (an empty key, or one holding a control byte; nothing sent),
 * FERNCOVE_ERR_RESOURCES, or FERNCOVE_ERR_TRANSFER, also when a local path
 * does not name a readable regular file, a destination name holds a double
 * quote, CR or LF, or a text holds a zero byte (then nothing is sent).
 */
inline std::string upload(std::string_view api_key, const std::vector<upload_item> &items) {
    return detail::bad_alloc_as_error(operation::upload, [&] {
        detail::refuse_zero_byte(api_key, FERNCOVE_ERR_NO_KEY, operation::upload);
        const std::string key(api_key);
        std::vector<const char *> local_paths;
        std::vector<const char *> dest_names;
        local_paths.reserve(items.size());
        dest_names.reserve(items.size());
        for (const upload_item &item : items) {
            detail::refuse_zero_byte(item.local_path, FERNCOVE_ERR_TRANSFER, operation::upload);
            detail::refuse_zero_byte(item.dest_name, FERNCOVE_ERR_TRANSFER, operation::upload);
            local_paths.push_back(item.local_path.c_str());
            dest_names.push_back(item.dest_name.c_str());
        }
        char *response = nullptr;
        const std::int32_t code = ferncove_upload(key.c_str(), local_paths.data(),
                                                  dest_names.data(), items.size(), &response);
        if (code != FERNCOVE_OK)
            throw error(code, operation::upload);
        return detail::take_answer(response);
    });
}

} // namespace ferncove

#endif // FERNCOVE_HPP
