// The site's listing as the service gives it, for this project's own tools.
//
// Not part of the library's interface: nothing here is exported from
// libferncove.so (its export map keeps the six ferncove_ functions alone),
// no header of it is installed, and it may change with any release. The
// tools link it from the library's archive (the CMake target
// ferncove_internal), built from the same objects as the shared library.
//
// ferncove_list() is built on list_entries(): one request, one reading of
// the answer, so that the C record's paths are always the entries' paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove::internal {

// One element of the listing's "files" array. Each member is present only
// when the service gave it with the type it has; any other value (or an
// element that is not an object) leaves it absent, as ferncove_list gives
// a null path for such an element, and never fails the call.
struct listed_entry {
    // The JSON text "path".
    std::optional<std::string> path;
    // "size": a JSON integer from 0 up; a negative or real number is absent.
    std::optional<std::uint64_t> size;
    // "sha1_hash": a JSON text of exactly 40 hexadecimal digits, either
    // case, kept in lower case; any other text is absent.
    std::optional<std::string> sha1_hash;
    // "is_directory": a JSON true or false.
    std::optional<bool> is_directory;
    // "updated_at": the JSON text as the service wrote it, e.g.
    // "Tue, 04 Jun 2024 10:20:30 -0000".
    std::optional<std::string> updated_at;
    // That text read as seconds since the epoch, when it has the service's
    // form (see service_time_seconds).
    std::optional<std::int64_t> updated_at_seconds;

    bool operator==(const listed_entry &) const = default;
};

// Lists the caller's site, or the folder `path` of it, exactly as
// ferncove_list() does: the same request, the same transfer settings and
// the same result codes (FERNCOVE_OK, FERNCOVE_ERR_RESOURCES,
// FERNCOVE_ERR_TRANSFER, FERNCOVE_ERR_NOT_JSON, FERNCOVE_ERR_CONTENT).
// `entries` is written only on FERNCOVE_OK, with one entry per element of
// "files" in the service's order. Throws nothing.
std::int32_t list_entries(const char *api_key, const char *path,
                          std::vector<listed_entry> &entries) noexcept;

// The service's time form, "Ddd, DD Mon YYYY HH:MM:SS +hhmm" (or "GMT" for
// the zone), as seconds since the epoch; none for any other text or a date
// that does not exist. The weekday name is checked for form only.
std::optional<std::int64_t> service_time_seconds(std::string_view text) noexcept;

} // namespace ferncove::internal
