// The record's on-disk form: the file of every entry, and the journal of
// changes since, one a line.
#pragma once

#include "base/file_identity.hpp"
#include "sync/content_hash.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_cli {

struct recorded_file {
    content_digest content;
    std::optional<file_identity> local;
    bool operator==(const recorded_file &) const = default;
};

// A record file's entries, or why its text is not a sound record.
struct parsed_record {
    std::map<std::string, recorded_file, std::less<>> entries;
    std::optional<std::string> damage;
};

// The text of a record file, read as push/record.hpp lays it out. A record as
// this tool writes it (or with other white space) is read by a parser of
// that layout alone, in a fraction of the time a general JSON parser
// takes; any other text, damaged or merely laid out otherwise, is read by
// jansson, which also says what is wrong with it. Both readers give the
// same entries for any text the first one reads.
parsed_record parse_record(std::string_view text);
parsed_record parse_record_with_jansson(std::string_view text);
// Nothing when the text is not in the layout this tool writes, in the
// order it writes the members, with every value in range.
std::optional<parsed_record> parse_record_quickly(std::string_view text);

// JSON carries UTF-8 only, so a path that is not UTF-8 stays unrecorded,
// as does a digest the file format could not read back.
bool recordable(std::string_view path, const content_digest &digest);

// An identity the format cannot carry, or one of another size than the
// content recorded, is left out: the file is then read next time.
std::optional<file_identity> recordable_local(const std::optional<file_identity> &local,
                                              const content_digest &digest);

// Writes the record file holding `entries`, one entry a line, in pieces of
// about 64 KiB handed to `put` (the whole text of a large site would be a
// copy of the record as large as the record itself). False as soon as a
// `put` fails.
bool write_record_text(const std::map<std::string, recorded_file, std::less<>> &entries,
                       const std::function<bool(std::string_view piece)> &put);

// The entries by site path, as the record holds them.
using entry_map = std::map<std::string, recorded_file, std::less<>>;

// Erases the entry at `key` and every entry below it, as a deleted folder
// takes its files with it.
void erase_with_below(entry_map &entries, std::string_view key);

// A change of the record, a value that the journal holds as one line:
// entries dropped, paths forgotten with everything below them, or entries
// set. Its text is a JSON object of one member:
//   {"drop": ["PATH", ...]}  {"forget": ["PATH", ...]}  {"set": {"PATH": ENTRY, ...}}
struct record_change {
    enum class verb { drop, forget, set };
    verb what = verb::set;
    std::vector<std::string> paths;                             // drop, forget
    std::vector<std::pair<std::string, recorded_file>> entries; // set
    std::string text() const;
};

// Makes the change in memory: the one function for a change made now and
// one replayed from the journal.
void apply_change(entry_map &record, const record_change &change);

// The change a line's text tells, or nothing when it tells none. A set of
// an older version's entries (a crash before its fold) is read too.
std::optional<record_change> record_change_from(std::string_view text);

// Replays the journal's `text` over `record` (common/journal: a last line
// cut short is left out); the damage, when a complete line fails its check
// or is no change. Lines of older versions, without checks, are read too.
std::optional<std::string> replay_journal(std::string_view text, entry_map &record);

} // namespace ferncove_cli
