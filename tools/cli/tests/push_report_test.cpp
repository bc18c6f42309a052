// What push says it left out: the counts of each kind, and the entries
// behind them.
#include "sync/report.hpp"

#include <gtest/gtest.h>

#include <utility>

using namespace ferncove_cli;

namespace {

using kind = left_out_kind;

// Expands each pair of kind and count into that many entries, in the order of the pairs. The names
// run on across the kinds: {link, 2} then {excluded, 1} gives e0 and e1 as links and e2 as
// excluded. An empty list gives no entries.
std::vector<skipped_entry> entries_of(const std::vector<std::pair<kind, int>> &counts) {
    std::vector<skipped_entry> entries;
    for (const auto &[k, count] : counts)
        for (int i = 0; i < count; ++i)
            entries.push_back({"e" + std::to_string(entries.size()), "why", k});
    return entries;
}

TEST(LeftOut, EachKindIsCountedWithTheWayToSendIt) {
    // Each wanted text is the whole line, so the singular and plural forms, the commas and the
    // hint ("sends it" or "sends them") are all fixed by it. With nothing left out the result is
    // nullopt and not an empty string.
    const struct {
        std::vector<std::pair<kind, int>> counts;
        std::optional<std::string> line;
    } cases[] = {
        {{}, std::nullopt},
        {{{kind::dot_file, 1}}, "1 dot-file left out (--include-dotfiles sends it)"},
        {{{kind::dot_file, 2}}, "2 dot-files left out (--include-dotfiles sends them)"},
        {{{kind::excluded, 1}}, "1 excluded by .ferncoveignore or --exclude"},
        {{{kind::link, 1}}, "1 link left out"},
        {{{kind::unsendable_name, 2}}, "2 names that cannot be carried"},
        {{{kind::too_large, 1}}, "1 file too large for a request left out"},
        {{{kind::special_file, 1}}, "1 special file left out"},
        {{{kind::unreadable, 2}}, "2 entries that could not be read"},
        // Always in this order, whatever the order of the entries.
        {{{kind::unsendable_name, 1}, {kind::link, 2}, {kind::excluded, 12}, {kind::dot_file, 1}},
         "1 dot-file left out (--include-dotfiles sends it), 12 excluded by .ferncoveignore or "
         "--exclude, 2 links left out, 1 name that cannot be carried"},
    };
    for (const auto &c : cases) {
        const std::vector<skipped_entry> entries = entries_of(c.counts);
        EXPECT_EQ(left_out_line(entries), c.line) << c.line.value_or("(nothing)");
    }
}

TEST(LeftOut, EntriesAreEveryKindInPathOrderButNoIgnoreFile) {
    folder_contents folder;
    // Entries in skipped bring their own kind and reason, while dot_files and excluded are bare
    // paths that left_out_entries has to give both. The three lists come out merged by path, not
    // one after the other.
    folder.skipped = {{"m/link", "a link that leads nowhere", kind::link}};
    folder.dot_files = {".env", "m/.draft"};
    folder.excluded = {".ferncoveignore", "a.psd", "m/.ferncoveignore", "z/"};
    const std::vector<skipped_entry> entries = left_out_entries(folder);
    std::vector<std::pair<std::string, kind>> seen;
    for (const skipped_entry &entry : entries)
        seen.emplace_back(entry.remote_name, entry.kind);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, kind>>{{".env", kind::dot_file},
                                                               {"a.psd", kind::excluded},
                                                               {"m/.draft", kind::dot_file},
                                                               {"m/link", kind::link},
                                                               {"z/", kind::excluded}}));
    // The indexes rest on the order compared above: 0 is .env and 1 is a.psd.
    EXPECT_EQ(entries[0].reason, dot_file_reason);
    EXPECT_EQ(entries[1].reason, excluded_reason);
}

} // namespace
