// The hint for a mistyped command or option.
#include "options/nearest_name.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;

// A swap of neighbouring letters counts as one edit, so psuh is 1 from push. Letters once swapped
// are not edited again: ca to ac and then b between them would make 2, but the distance to abc is
// 3.
TEST(NearestName, EditDistanceCountsEachKindOfEdit) {
    const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
        {"push", "push", 0}, {"psuh", "push", 1},          {"pus", "push", 1}, {"pussh", "push", 1},
        {"pash", "push", 1}, {"lsit", "list", 1},          {"", "info", 4},    {"upload", "", 6},
        {"ca", "abc", 3},    {"--dryrun", "--dry-run", 1},
    };
    // Measured both ways, as a letter added in one direction is a letter dropped in the other.
    for (const auto &[a, b, edits] : cases) {
        EXPECT_EQ(edit_distance(a, b), edits) << a << " / " << b;
        EXPECT_EQ(edit_distance(b, a), edits) << b << " / " << a;
    }
}

TEST(NearestName, NearestWithinTwoEditsElseAPrefixElseNothing) {
    const std::vector<std::string> commands = {"info", "list", "upload", "delete", "push"};
    const std::vector<std::string> options = {"--help",       "--json",     "--dry-run", "--delete",
                                              "--max-delete", "--key-file", "-q"};
    // An empty third value means no hint. Being near is not enough for a short word: ls is two
    // edits from list and -- is one from -q, yet neither gets one. In --dryrun=1 the value is not
    // counted, since with it the word would be three edits from --dry-run.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>>
        cases = {
            {"psuh", commands, "push"},
            {"lsit", commands, "list"},
            {"uplod", commands, "upload"},
            {"delte", commands, "delete"},
            {"upl", commands, "upload"}, // a prefix, though three edits away
            {"bogus", commands, std::nullopt},
            {"x", commands, std::nullopt}, // two edits from nothing closer than four
            {"--dryrun", options, "--dry-run"},
            {"--dryrun=1", options, "--dry-run"},
            {"--jsno", options, "--json"},
            {"--keyfile", options, "--key-file"},
            {"--max-del", options, "--max-delete"},
            {"--bogus", options, std::nullopt},
            {"--", options, std::nullopt},
            {"-j", options, std::nullopt}, // one edit from -q, but a letter of its own
            {"ls", commands, std::nullopt},
            {"-", options, std::nullopt},
        };
    for (const auto &[typed, names, meant] : cases)
        EXPECT_EQ(nearest_name(typed, names), meant) << typed;
}
