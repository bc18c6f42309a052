// Paths on a site: one path whatever slashes surround it, the folders
// above one, and what lies below a folder.
#include "site_path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using ferncove_support::folders_above;
using ferncove_support::for_each_folder_above;
using ferncove_support::is_below;
using ferncove_support::normal_site_path;
using ferncove_support::split_at_last_slash;
using ferncove_support::without_trailing_slash;

// Slashes are stripped from both ends however many there are, while a doubled slash inside stays:
// "//a/b//" becomes "a/b", but "a//b" is unchanged.
TEST(SitePath, NormalFormHasNoSurroundingSlashes) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"a/b", "a/b"}, {"/a/b", "a/b"}, {"//a/b//", "a/b"}, {"a/", "a"},
        {"/", ""},      {"", ""},        {"a//b", "a//b"},
    };
    for (const auto &[path, normal] : cases)
        EXPECT_EQ(normal_site_path(path), normal) << path;
}

// The last part never counts as a folder, even when a slash follows it: "a/b/" gives only "a". A
// leading slash adds no empty folder, so "/a/b/c.html" gives "a" and "a/b".
TEST(SitePath, FoldersAboveArePrefixesOutermostFirst) {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
        {"a/b/c", {"a", "a/b"}},
        {"/a/b/c.html", {"a", "a/b"}},
        {"a/b/", {"a"}},
        {"index.html", {}},
        {"", {}},
    };
    for (const auto &[path, folders] : cases) {
        EXPECT_EQ(folders_above(path), folders) << path;
        // The visitor form must give the same folders in the same order as the returned vector.
        std::vector<std::string_view> visited;
        for_each_folder_above(path,
                              [&visited](std::string_view folder) { visited.push_back(folder); });
        EXPECT_EQ(visited, folders) << path;
    }
}

// A shared text prefix is not enough, so "ab" and "ab/c" are not below "a". The empty folder
// stands for the root, which holds "a" but not itself; "/" counts as the same root on either side.
TEST(SitePath, BelowIsStrictlyInsideTheFolder) {
    struct case_ {
        std::string_view path;
        std::string_view folder;
        bool below;
    };
    const std::vector<case_> cases = {
        {"a/b", "a", true},   {"/a/b/c", "a/", true},  {"a", "a", false}, {"ab", "a", false},
        {"ab/c", "a", false}, {"a", "", true},         {"/a", "/", true}, {"", "", false},
        {"b/a", "a", false},  {"a/b", "a/b/c", false},
    };
    for (const case_ &c : cases)
        EXPECT_EQ(is_below(c.path, c.folder), c.below) << c.path << " below " << c.folder;
}

// Unlike the normal form, this keeps a leading slash and removes at most one at the end, so "a//"
// becomes "a/" and not "a".
TEST(SitePath, OneTrailingSlashIsDroppedAndNothingElse) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"a/b/", "a/b"}, {"a/b", "a/b"}, {"a//", "a/"},     {"/a", "/a"},
        {"/", ""},       {"", ""},       {"a//b/", "a//b"},
    };
    for (const auto &[path, without] : cases)
        EXPECT_EQ(without_trailing_slash(path), without) << path;
}

// No slashes are trimmed first, so "a/" has an empty name. "/c" and "c" both give an empty folder,
// and the split alone cannot tell them apart.
TEST(SitePath, SplitAtTheLastSlashAsGiven) {
    struct case_ {
        std::string_view path;
        std::string_view folder;
        std::string_view name;
    };
    const std::vector<case_> cases = {
        {"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"a/", "a", ""}, {"/c", "", "c"}, {"", "", ""},
    };
    for (const case_ &c : cases) {
        const auto split = split_at_last_slash(c.path);
        EXPECT_EQ(split.folder, c.folder) << c.path;
        EXPECT_EQ(split.name, c.name) << c.path;
    }
}

} // namespace
