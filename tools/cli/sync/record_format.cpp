/*
 * Turns the map of recorded files into JSON text and back, both as a whole record and as a journal
 * of changes. A record is tried by the quick parser first and then by jansson, whose tree is
 * checked member by member until either every entry is sound or the result is marked damaged. A
 * journal line becomes a record_change, which apply_change() makes in an entry map, so the
 * record's entries are to be in that map before the journal is replayed, in line order.
 * entry_text() writes and entry_from() reads an entry for record and journal alike: a change of
 * its form touches both, and the quick reader too.
 */
#include "sync/record_format.hpp"

#include "base/json_output.hpp"

#include "journal.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace ferncove_cli {

namespace {

// The version written and the highest one read. Raising it alone would send every newly written
// record to jansson, as the quick reader accepts the literal 3 only.
constexpr json_int_t record_version = 3;
// Versions 1 and 2 recorded SHA-256 ("sha256"), which the listing cannot be
// compared with; 1 had no "local" either.
constexpr json_int_t first_record_version = 1;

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

// Nothing for a negative number, for a real such as 5.0, and for a missing member too, since
// jansson's type tests are false for a null pointer.
std::optional<std::uintmax_t> count_from(const json_t *value) {
    if (!json_is_integer(value) || json_integer_value(value) < 0)
        return std::nullopt;
    return static_cast<std::uintmax_t>(json_integer_value(value));
}

// A "local" member: exactly its four integers, or nothing.
std::optional<file_identity> local_identity_from(const json_t *local, std::uintmax_t size) {
    // With exactly four members, and each of the four names found below, no unknown member can go
    // unnoticed.
    if (!json_is_object(local) || json_object_size(local) != 4)
        return std::nullopt;
    const std::optional<std::uintmax_t> device = count_from(json_object_get(local, "device"));
    const std::optional<std::uintmax_t> inode = count_from(json_object_get(local, "inode"));
    const json_t *mtime = json_object_get(local, "mtime_ns");
    const json_t *ctime = json_object_get(local, "ctime_ns");
    // The two times may be negative, unlike device and inode, so they are only checked for being
    // integers.
    if (!device || !inode || !json_is_integer(mtime) || !json_is_integer(ctime))
        return std::nullopt;
    // The size comes from the entry, as "local" does not repeat it; recordable_local() therefore
    // lets only an identity of the same size be written.
    return file_identity{*device, *inode, size, json_integer_value(mtime),
                         json_integer_value(ctime)};
}

// One entry of "files", or nothing when it is not exactly {"size",
// "sha1"} ("sha256" before version 3) and, from version 2 on, an optional
// sound "local". The SHA-256 of an older version is read for its form and
// then forgotten: the entry keeps its path and size, with a digest not
// known, so that its file is read and judged again, never skipped on it.
std::optional<recorded_file> entry_from(const json_t *entry, json_int_t version) {
    if (!json_is_object(entry))
        return std::nullopt;
    const json_t *local = json_object_get(entry, "local");
    const bool may_have_local = version >= 2;
    // In version 3 an entry with "local" must have 3 members and one without it 2. In version 1
    // "local" does not raise the expected count, so size, digest and "local" make 3 against 2 and
    // the entry is refused.
    if (json_object_size(entry) != (local != nullptr && may_have_local ? 3u : 2u))
        return std::nullopt;
    const std::optional<std::uintmax_t> size = count_from(json_object_get(entry, "size"));
    const json_t *digest = json_object_get(entry, digest_member(version));
    if (!size || !json_is_string(digest))
        return std::nullopt;
    const std::string_view hex(json_string_value(digest), json_string_length(digest));
    if (!is_lowercase_hex(hex, digest_digits(version)))
        return std::nullopt;
    recorded_file recorded{{*size, version >= 3 ? std::string(hex) : std::string()}, std::nullopt};
    if (local != nullptr) {
        // An unsound "local" refuses the whole entry instead of being dropped from it, so the
        // record counts as damaged.
        recorded.local = local_identity_from(local, *size);
        if (!recorded.local)
            return std::nullopt;
    }
    return recorded;
}

} // namespace

parsed_record parse_record_with_jansson(std::string_view text) {
    parsed_record parsed;
    json_error_t error;
    // Without the flag jansson would keep the last of two equal keys, and an entry would vanish
    // silently. The pointers taken from the tree below are borrowed and hold only while `root`
    // lives.
    const json_ptr root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root) {
        parsed.damage = std::string("not JSON: ") + error.text;
        return parsed;
    }
    // Looking up a member of something that is no object gives null in jansson, so the lookups may
    // come before the check of the root's type.
    const json_t *version = json_object_get(root.get(), "version");
    const json_t *files = json_object_get(root.get(), "files");
    if (!json_is_object(root.get()) || json_object_size(root.get()) != 2 ||
        !json_is_integer(version) || !json_is_object(files)) {
        parsed.damage = "not a record of pushed files";
        return parsed;
    }
    const json_int_t number = json_integer_value(version);
    if (number < first_record_version || number > record_version) {
        parsed.damage = "version " + std::to_string(number) + " is not a version this tool reads";
        return parsed;
    }
    // The casts are there because jansson's iterator takes a non-const object; the loop changes
    // nothing in it.
    for (void *it = json_object_iter(const_cast<json_t *>(files)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(files), it)) {
        const std::string path(json_object_iter_key(it), json_object_iter_key_len(it));
        std::optional<recorded_file> entry = entry_from(json_object_iter_value(it), number);
        if (!entry) {
            // Entries read before the bad one go too, so a damaged record never looks like a
            // shorter sound one.
            parsed.entries.clear();
            parsed.damage = "the entry of a path is not a size, a SHA-1 and a local identity";
            return parsed;
        }
        parsed.entries.emplace(path, std::move(*entry));
    }
    return parsed;
}

parsed_record parse_record(std::string_view text) {
    std::optional<parsed_record> parsed = parse_record_quickly(text);
    // Nothing from the quick reader does not mean damage: a sound version 2 record also goes on to
    // jansson.
    if (parsed)
        return std::move(*parsed);
    return parse_record_with_jansson(text);
}

namespace {

// Sizes, devices and inodes are unsigned here but signed in jansson. A value above this limit
// would be written without complaint, and then make the text unreadable.
constexpr auto largest_json_int =
    static_cast<std::uintmax_t>(std::numeric_limits<json_int_t>::max());

} // namespace

bool recordable(std::string_view path, const content_digest &digest) {
    // json_stringn() gives null for text that is not UTF-8, so making a value and freeing it at
    // once is the test of the path.
    return !path.empty() && json_ptr(json_stringn(path.data(), path.size())) &&
           digest.size <= largest_json_int && is_lowercase_hex(digest.sha1, 40);
}

std::optional<file_identity> recordable_local(const std::optional<file_identity> &local,
                                              const content_digest &digest) {
    // An identity of 120 bytes beside content of 100 would be read back with size 100, a file
    // state that was never seen; hence the check of the sizes.
    if (!local || local->size != digest.size || local->device > largest_json_int ||
        local->inode > largest_json_int)
        return std::nullopt;
    return local;
}

namespace {

// A JSON string, escaped by jansson; `utf8` is known to be valid UTF-8.
std::string json_quoted(std::string_view utf8) {
    const json_ptr text(json_stringn(utf8.data(), utf8.size()));
    // As the text is valid UTF-8, null here means that memory ran out.
    if (!text)
        throw std::bad_alloc();
    std::string quoted = dump(*text);
    quoted.pop_back(); // dump()'s final newline
    return quoted;
}

void append_local(std::string &text, const file_identity &local) {
    // The members stand in the order the quick reader demands; in another order jansson would
    // still read them, but the fast path would be lost.
    text += R"(, "local": {"device": )" + std::to_string(local.device) + R"(, "inode": )" +
            std::to_string(local.inode) + R"(, "mtime_ns": )" + std::to_string(local.mtime_ns) +
            R"(, "ctime_ns": )" + std::to_string(local.ctime_ns) + '}';
}

// Entries are written one by one, rather than built as a tree of jansson
// values first: for a site of thousands of files the tree cost more than a
// request. Only the paths go through jansson, to be escaped; every entry
// holds a path that is UTF-8 (recordable()) and a SHA-1 of lowercase hex.
std::string entry_text(const std::string &path, const recorded_file &recorded) {
    // The digest must be known: an empty one would be written as "sha1": "", which entry_from()
    // refuses.
    std::string text = json_quoted(path) + R"(: {"size": )" +
                       std::to_string(recorded.content.size) + R"(, "sha1": ")" +
                       recorded.content.sha1 + '"';
    if (recorded.local)
        append_local(text, *recorded.local);
    text += '}';
    return text;
}

} // namespace

// After a false result, earlier pieces may already have been handed over, so what `put` received
// is not a whole record.
bool write_record_text(const std::map<std::string, recorded_file, std::less<>> &entries,
                       const std::function<bool(std::string_view piece)> &put) {
    constexpr std::size_t piece_size = 64 * 1024;
    std::string text = "{\n  \"version\": " + std::to_string(record_version) + ",\n  \"files\": {";
    text.reserve(2 * piece_size);
    // The separator changes only once an entry is written, so skipped entries leave no stray
    // comma.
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
        // The check follows a whole entry, so a piece may exceed 64 KiB by part of one; the
        // doubled reserve leaves room for that.
        if (text.size() >= piece_size) {
            if (!put(text))
                return false;
            text.clear();
        }
    }
    // With no entry written the braces close at once, as "files": {}. This last piece is put even
    // then.
    text += any ? "\n  }\n}\n" : "}\n}\n";
    return put(text);
}

// ---------------------------------------------------------------------------
// The journal: one change a line

void erase_with_below(entry_map &entries, std::string_view key) {
    if (key.empty())
        return;
    // The key and what lies below it are erased separately because others can sort between them:
    // "a", "a.txt", "a/x" is the map's order, and "a.txt" must stay when "a" goes.
    const auto exact = entries.find(key);
    if (exact != entries.end())
        entries.erase(exact);
    const std::string below = std::string(key) + '/';
    // Keys with a common prefix are neighbours in the map, so the loop may stop at the first that
    // lacks it.
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below);)
        it = entries.erase(it);
}

namespace {

std::string paths_text(std::string_view verb, const std::vector<std::string> &paths) {
    std::string text = "{\"" + std::string(verb) + "\": [";
    const char *separator = "";
    for (const std::string &path : paths) {
        text += separator;
        separator = ", ";
        text += json_quoted(path);
    }
    return text + "]}";
}

// The paths must differ from each other, as a line naming one twice is refused when it is read
// back.
std::string set_text(const std::vector<std::pair<std::string, recorded_file>> &set) {
    std::string text = "{\"set\": {";
    const char *separator = "";
    for (const auto &[path, recorded] : set) {
        text += separator;
        separator = ", ";
        text += entry_text(path, recorded);
    }
    return text + "}}";
}

std::optional<record_change> paths_change_from(record_change::verb verb, const json_t *value) {
    if (!json_is_array(value))
        return std::nullopt;
    record_change change{verb, {}, {}};
    for (std::size_t i = 0; i < json_array_size(value); ++i) {
        const json_t *path = json_array_get(value, i);
        // One element that is no string refuses the whole change, so no line is applied in part.
        if (!json_is_string(path))
            return std::nullopt;
        change.paths.emplace_back(json_string_value(path), json_string_length(path));
    }
    return change;
}

std::optional<record_change> set_change_from(const json_t *value) {
    if (!json_is_object(value))
        return std::nullopt;
    record_change change{record_change::verb::set, {}, {}};
    for (void *it = json_object_iter(const_cast<json_t *>(value)); it != nullptr;
         it = json_object_iter_next(const_cast<json_t *>(value), it)) {
        const json_t *set = json_object_iter_value(it);
        // A journal an older version of the tool left (a crash before its
        // fold) holds its own form of entry.
        std::optional<recorded_file> entry = entry_from(set, record_version);
        // A line carries no version number, so the forms are tried in turn; "sha1" against
        // "sha256" keeps them apart. Trying 2 covers version 1 as well, since "local" is optional
        // there.
        if (!entry)
            entry = entry_from(set, 2);
        if (!entry)
            return std::nullopt;
        change.entries.emplace_back(
            std::string(json_object_iter_key(it), json_object_iter_key_len(it)), std::move(*entry));
    }
    return change;
}

} // namespace

std::string record_change::text() const {
    switch (what) {
    case verb::drop:
        return paths_text("drop", paths);
    case verb::forget:
        return paths_text("forget", paths);
    case verb::set:
        break;
    }
    return set_text(entries);
}

// A drop takes the exact path only, a forget also all below it, and a set replaces the whole
// entry, its old "local" included. Making the same change twice leaves the same record as making
// it once.
void apply_change(entry_map &record, const record_change &change) {
    switch (change.what) {
    case record_change::verb::drop:
        for (const std::string &path : change.paths)
            record.erase(path);
        return;
    case record_change::verb::forget:
        for (const std::string &path : change.paths)
            erase_with_below(record, path);
        return;
    case record_change::verb::set:
        for (const auto &[path, entry] : change.entries)
            record.insert_or_assign(path, entry);
        return;
    }
}

std::optional<record_change> record_change_from(std::string_view text) {
    json_error_t error;
    const json_ptr root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!root || !json_is_object(root.get()) || json_object_size(root.get()) != 1)
        return std::nullopt;
    // The object has exactly one member, so the iterator is not null and its key is the verb.
    const std::string_view verb(json_object_iter_key(json_object_iter(root.get())));
    const json_t *value = json_object_iter_value(json_object_iter(root.get()));
    if (verb == "drop")
        return paths_change_from(record_change::verb::drop, value);
    if (verb == "forget")
        return paths_change_from(record_change::verb::forget, value);
    if (verb == "set")
        return set_change_from(value);
    return std::nullopt;
}

// Changes go straight into `record` as lines are read, so when damage is returned the changes of
// the lines accepted before it remain made.
std::optional<std::string> replay_journal(std::string_view text, entry_map &record) {
    const ferncove_support::replay_outcome outcome = ferncove_support::replay_journal(
        text,
        [&](std::string_view line) {
            const std::optional<record_change> change = record_change_from(line);
            if (change)
                apply_change(record, *change);
            return change.has_value();
        },
        true);
    if (outcome.damage)
        return "its journal's " + *outcome.damage;
    return std::nullopt;
}

} // namespace ferncove_cli
