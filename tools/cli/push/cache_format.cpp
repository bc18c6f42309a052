#include "push/cache_format.hpp"

#include "json_output.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace ferncove_cli {

namespace {

constexpr json_int_t cache_version = 3;
// Versions 1 and 2 recorded SHA-256 ("sha256"), which the listing cannot be
// compared with; 1 had no "local" either.
constexpr json_int_t first_cache_version = 1;

// ---------------------------------------------------------------------------
// The file format

bool is_lowercase_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The member holding the digest, and its length in hex digits.
const char *digest_member(json_int_t version) {
    return version >= 3 ? "sha1" : "sha256";
}

std::size_t digest_digits(json_int_t version) {
    return version >= 3 ? 40 : 64;
}

std::optional<std::uintmax_t> count_from(const json_t *value) {
    if (!json_is_integer(value) || json_integer_value(value) < 0)
        return std::nullopt;
    return static_cast<std::uintmax_t>(json_integer_value(value));
}

// A "local" member: exactly its four integers, or nothing.
std::optional<file_identity> local_identity_from(const json_t *local, std::uintmax_t size) {
    if (!json_is_object(local) || json_object_size(local) != 4)
        return std::nullopt;
    const std::optional<std::uintmax_t> device = count_from(json_object_get(local, "device"));
    const std::optional<std::uintmax_t> inode = count_from(json_object_get(local, "inode"));
    const json_t *mtime = json_object_get(local, "mtime_ns");
    const json_t *ctime = json_object_get(local, "ctime_ns");
    if (!device || !inode || !json_is_integer(mtime) || !json_is_integer(ctime))
        return std::nullopt;
    return file_identity{*device, *inode, size, json_integer_value(mtime),
                         json_integer_value(ctime)};
}

// One entry of "files", or nothing when it is not exactly {"size",
// "sha1"} ("sha256" before version 3) and, from version 2 on, an optional
// sound "local". The SHA-256 of an older version is read for its form and
// then forgotten: the entry keeps its path and size, with a digest not
// known, so that its file is read and judged again, never skipped on it.
std::optional<cached_file> entry_from(const json_t *entry, json_int_t version) {
    if (!json_is_object(entry))
        return std::nullopt;
    const json_t *local = json_object_get(entry, "local");
    const bool may_have_local = version >= 2;
    if (json_object_size(entry) != (local != nullptr && may_have_local ? 3u : 2u))
        return std::nullopt;
    const std::optional<std::uintmax_t> size = count_from(json_object_get(entry, "size"));
    const json_t *digest = json_object_get(entry, digest_member(version));
    if (!size || !json_is_string(digest))
        return std::nullopt;
    const std::string_view hex(json_string_value(digest), json_string_length(digest));
    if (!is_lowercase_hex(hex, digest_digits(version)))
        return std::nullopt;
    cached_file recorded{{*size, version >= 3 ? std::string(hex) : std::string()}, std::nullopt};
    if (local != nullptr) {
        recorded.local = local_identity_from(local, *size);
        if (!recorded.local)
            return std::nullopt;
    }
    return recorded;
}

} // namespace

parsed_cache parse_cache_with_jansson(std::string_view text) {
    parsed_cache parsed;
    json_error_t error;
    const json_ptr root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root) {
        parsed.damage = std::string("not JSON: ") + error.text;
        return parsed;
    }
    const json_t *version = json_object_get(root.get(), "version");
    const json_t *files = json_object_get(root.get(), "files");
    if (!json_is_object(root.get()) || json_object_size(root.get()) != 2 ||
        !json_is_integer(version) || !json_is_object(files)) {
        parsed.damage = "not a record of pushed files";
        return parsed;
    }
    const json_int_t number = json_integer_value(version);
    if (number < first_cache_version || number > cache_version) {
        parsed.damage = "version " + std::to_string(number) + " is not a version this tool reads";
        return parsed;
    }
    for (void *it = json_object_iter(const_cast<json_t *>(files)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(files), it)) {
        const std::string path(json_object_iter_key(it), json_object_iter_key_len(it));
        std::optional<cached_file> entry = entry_from(json_object_iter_value(it), number);
        if (!entry) {
            parsed.entries.clear();
            parsed.damage = "the entry of a path is not a size, a SHA-1 and a local identity";
            return parsed;
        }
        parsed.entries.emplace(path, std::move(*entry));
    }
    return parsed;
}

parsed_cache parse_cache(std::string_view text) {
    std::optional<parsed_cache> parsed = parse_cache_quickly(text);
    if (parsed)
        return std::move(*parsed);
    return parse_cache_with_jansson(text);
}

namespace {

constexpr auto largest_json_int =
    static_cast<std::uintmax_t>(std::numeric_limits<json_int_t>::max());

} // namespace

bool cacheable(std::string_view path, const content_digest &digest) {
    return !path.empty() && json_ptr(json_stringn(path.data(), path.size())) &&
           digest.size <= largest_json_int && is_lowercase_hex(digest.sha1, 40);
}

std::optional<file_identity> cacheable_local(const std::optional<file_identity> &local,
                                             const content_digest &digest) {
    if (!local || local->size != digest.size || local->device > largest_json_int ||
        local->inode > largest_json_int)
        return std::nullopt;
    return local;
}

namespace {

// A JSON string, escaped by jansson; `utf8` is known to be valid UTF-8.
std::string json_quoted(std::string_view utf8) {
    const json_ptr text(json_stringn(utf8.data(), utf8.size()));
    if (!text)
        throw std::bad_alloc();
    std::string quoted = dump(*text);
    quoted.pop_back(); // dump()'s final newline
    return quoted;
}

void append_local(std::string &text, const file_identity &local) {
    text += R"(, "local": {"device": )" + std::to_string(local.device) + R"(, "inode": )" +
            std::to_string(local.inode) + R"(, "mtime_ns": )" + std::to_string(local.mtime_ns) +
            R"(, "ctime_ns": )" + std::to_string(local.ctime_ns) + '}';
}

// Entries are written one by one, rather than built as a tree of jansson
// values first: for a site of thousands of files the tree cost more than a
// request. Only the paths go through jansson, to be escaped; every entry
// holds a path that is UTF-8 (cacheable()) and a SHA-1 of lowercase hex.
std::string entry_text(const std::string &path, const cached_file &recorded) {
    std::string text = json_quoted(path) + R"(: {"size": )" +
                       std::to_string(recorded.content.size) + R"(, "sha1": ")" +
                       recorded.content.sha1 + '"';
    if (recorded.local)
        append_local(text, *recorded.local);
    text += '}';
    return text;
}

} // namespace

std::string cache_text(const std::map<std::string, cached_file, std::less<>> &entries) {
    std::string text = "{\n  \"version\": " + std::to_string(cache_version) + ",\n  \"files\": {";
    const char *separator = "\n    ";
    bool any = false;
    for (const auto &[path, recorded] : entries) {
        // An entry of an older record whose digest is not known says
        // nothing worth keeping: its file is read and judged anew.
        if (recorded.content.sha1.empty())
            continue;
        any = true;
        text += separator;
        separator = ",\n    ";
        text += entry_text(path, recorded);
    }
    text += any ? "\n  }\n}\n" : "}\n}\n";
    return text;
}

namespace {

// ---------------------------------------------------------------------------
// The journal: one change a line

} // namespace

void erase_with_below(entry_map &cache, std::string_view key) {
    if (key.empty())
        return;
    const auto exact = cache.find(key);
    if (exact != cache.end())
        cache.erase(exact);
    const std::string below = std::string(key) + '/';
    for (auto it = cache.lower_bound(below); it != cache.end() && it->first.starts_with(below);)
        it = cache.erase(it);
}

std::string paths_line(std::string_view verb, const std::vector<std::string> &paths) {
    std::string line = "{\"" + std::string(verb) + "\": [";
    const char *separator = "";
    for (const std::string &path : paths) {
        line += separator;
        separator = ", ";
        line += json_quoted(path);
    }
    return line + "]}\n";
}

std::string set_line(const std::vector<std::pair<std::string, cached_file>> &set) {
    std::string line = "{\"set\": {";
    const char *separator = "";
    for (const auto &[path, recorded] : set) {
        line += separator;
        separator = ", ";
        line += entry_text(path, recorded);
    }
    return line + "}}\n";
}

namespace {

// Applies one journal line; false when it is not one.
bool apply_line(std::string_view line, entry_map &cache) {
    json_error_t error;
    const json_ptr root(json_loadb(line.data(), line.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root || !json_is_object(root.get()) || json_object_size(root.get()) != 1)
        return false;
    const char *verb = json_object_iter_key(json_object_iter(root.get()));
    const json_t *value = json_object_iter_value(json_object_iter(root.get()));
    const std::string_view name(verb);
    if (name == "drop" || name == "forget") {
        if (!json_is_array(value))
            return false;
        for (std::size_t i = 0; i < json_array_size(value); ++i) {
            const json_t *path = json_array_get(value, i);
            if (!json_is_string(path))
                return false;
            const std::string key(json_string_value(path), json_string_length(path));
            if (name == "drop")
                cache.erase(key);
            else
                erase_with_below(cache, key);
        }
        return true;
    }
    if (name != "set" || !json_is_object(value))
        return false;
    for (void *it = json_object_iter(const_cast<json_t *>(value)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(value), it)) {
        const json_t *set = json_object_iter_value(it);
        // A journal an older version of the tool left (a crash before its
        // fold) holds its own form of entry.
        std::optional<cached_file> entry = entry_from(set, cache_version);
        if (!entry)
            entry = entry_from(set, 2);
        if (!entry)
            return false;
        cache.insert_or_assign(std::string(json_object_iter_key(it), json_object_iter_key_len(it)),
                               std::move(*entry));
    }
    return true;
}

} // namespace

std::optional<std::string> replay_journal(std::string_view text, entry_map &cache) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // a last line cut short: it was never synced
        if (!apply_line(text.substr(0, end), cache))
            return "a line of its journal is not a change of the record";
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace ferncove_cli
