// The cache's on-disk form: the file of every entry, and the journal of
// changes since, one a line.
#pragma once

#include "content_hash.hpp"
#include "file_identity.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove_cli {

struct cached_file {
    content_digest content;
    std::optional<file_identity> local;
    bool operator==(const cached_file &) const = default;
};

// A cache file's entries, or why its text is not a sound cache.
struct parsed_cache {
    std::map<std::string, cached_file, std::less<>> entries;
    std::optional<std::string> damage;
};

// The text of a cache file, read as push/cache.hpp lays it out. A cache as
// this tool writes it (or with other white space) is read by a parser of
// that layout alone, in a fraction of the time a general JSON parser
// takes; any other text, damaged or merely laid out otherwise, is read by
// jansson, which also says what is wrong with it. Both readers give the
// same entries for any text the first one reads.
parsed_cache parse_cache(std::string_view text);
parsed_cache parse_cache_with_jansson(std::string_view text);
// Nothing when the text is not in the layout this tool writes, in the
// order it writes the members, with every value in range.
std::optional<parsed_cache> parse_cache_quickly(std::string_view text);

// JSON carries UTF-8 only, so a path that is not UTF-8 stays unrecorded,
// as does a digest the file format could not read back.
bool cacheable(std::string_view path, const content_digest &digest);

// An identity the format cannot carry, or one of another size than the
// content recorded, is left out: the file is then read next time.
std::optional<file_identity> cacheable_local(const std::optional<file_identity> &local,
                                             const content_digest &digest);

// The cache file holding `entries`, one entry a line.
std::string cache_text(const std::map<std::string, cached_file, std::less<>> &entries);

// The entries by site path, as the cache holds them.
using entry_map = std::map<std::string, cached_file, std::less<>>;

// Erases the entry at `key` and every entry below it, as a deleted folder
// takes its files with it.
void erase_with_below(entry_map &cache, std::string_view key);

// The journal line that drops or forgets `paths`, after `verb`.
std::string paths_line(std::string_view verb, const std::vector<std::string> &paths);

// The journal line that sets the entries of `set`.
std::string set_line(const std::vector<std::pair<std::string, cached_file>> &set);

// Replays `text` over `cache`; the damage, when a line other than a last
// one cut short cannot be read.
std::optional<std::string> replay_journal(std::string_view text, entry_map &cache);

} // namespace ferncove_cli
