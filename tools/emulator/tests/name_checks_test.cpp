// The checks of destination paths and site names.
#include "base/name_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ferncove_emulator::is_safe_site_path;
using ferncove_emulator::is_valid_site_name;

TEST(site_path, OrdinaryNamesAreAccepted) {
    // Dots matter only when "." or ".." is a whole component, so "...", "a..b" and "..x" pass.
    // Spaces and UTF-8 bytes are allowed as well.
    for (const char *path : {"index.html", "a/b/c.txt", "...", "a..b", ".well-known/x", "dir.d/..x",
                             "caf\xc3\xa9.html", "a b.html"}) {
        EXPECT_TRUE(is_safe_site_path(path)) << path;
    }
}

TEST(site_path, NamesThatCouldLeaveTheSiteAreRefused) {
    // Held as std::string so that the last entry keeps its embedded zero byte, which needs the
    // explicit length 3.
    const std::string refused[] = {
        "",   ".",     "..",   "../x",  "a/../../b", "a/..",  "/abs",  "a//b",
        "a/", "a/./b", "a\\b", "..\\x", "a\tb",      "a\x1f", "a\x7f", std::string("a\0b", 3)};
    for (const auto &path : refused)
        EXPECT_FALSE(is_safe_site_path(path)) << path;
}

TEST(site_name, FolderSafeNamesOnly) {
    EXPECT_TRUE(is_valid_site_name("alpha-2_b"));
    // 32 characters is the longest name taken; 33 is refused below.
    EXPECT_TRUE(is_valid_site_name(std::string(32, 'a')));
    for (const std::string &name : {std::string(), std::string(".."), std::string("a/b"),
                                    std::string("a.b"), std::string("a b"), std::string(33, 'a')})
        EXPECT_FALSE(is_valid_site_name(name)) << name;
}

TEST(site_path, LengthsAreThoseOfTheFileSystem) {
    EXPECT_TRUE(is_safe_site_path(std::string(255, 'a')));
    EXPECT_FALSE(is_safe_site_path(std::string(256, 'a')));
    // The 255 byte limit is for each component: this path is 257 bytes long and still passes.
    EXPECT_TRUE(is_safe_site_path("d/" + std::string(255, 'a')));
    std::string longest; // 4095 bytes, one short of PATH_MAX
    // 2047 times two bytes, plus the last "a", makes 4095; adding "/a" gives 4097.
    for (int i = 0; i < 2047; ++i)
        longest += "a/";
    longest += "a";
    EXPECT_TRUE(is_safe_site_path(longest));
    EXPECT_FALSE(is_safe_site_path(longest + "/a"));
}

} // namespace
