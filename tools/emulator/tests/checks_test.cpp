// The checks of destination paths, site names and listening addresses.
#include "checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ferncove_emulator::is_loopback_address;
using ferncove_emulator::is_safe_site_path;
using ferncove_emulator::is_valid_site_name;
using ferncove_emulator::printable;

TEST(site_path, OrdinaryNamesAreAccepted) {
    // Dots are refused only when "." or ".." is a whole part of the path, so "...", "a..b" and
    // "..x" pass. Bytes above 0x7f pass as well, here as UTF-8.
    for (const char *path : {"index.html", "a/b/c.txt", "...", "a..b", ".well-known/x", "dir.d/..x",
                             "caf\xc3\xa9.html", "a b.html"}) {
        EXPECT_TRUE(is_safe_site_path(path)) << path;
    }
}

TEST(site_path, NamesThatCouldLeaveTheSiteAreRefused) {
    // Paths are not resolved first: "a/.." is refused though it stays inside. The last one needs
    // its length, or it would be a plain "a".
    const std::string refused[] = {
        "",   ".",     "..",   "../x",  "a/../../b", "a/..",  "/abs",  "a//b",
        "a/", "a/./b", "a\\b", "..\\x", "a\tb",      "a\x1f", "a\x7f", std::string("a\0b", 3)};
    for (const auto &path : refused)
        EXPECT_FALSE(is_safe_site_path(path)) << path;
}

TEST(site_name, FolderSafeNamesOnly) {
    // A name may have 32 characters, and 33 are too many. Dots are refused anywhere, so ".." needs
    // no case of its own.
    EXPECT_TRUE(is_valid_site_name("alpha-2_b"));
    EXPECT_TRUE(is_valid_site_name(std::string(32, 'a')));
    for (const std::string &name : {std::string(), std::string(".."), std::string("a/b"),
                                    std::string("a.b"), std::string("a b"), std::string(33, 'a')})
        EXPECT_FALSE(is_valid_site_name(name)) << name;
}

TEST(listening_address, OnlyNumericLoopbackAddresses) {
    for (const char *address : {"127.0.0.1", "127.1.2.3", "127.255.255.254", "::1"})
        EXPECT_TRUE(is_loopback_address(address)) << address;
    for (const char *address : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "126.255.255.255",
                                "localhost", "", "127.0.0.1 ", "::ffff:127.0.0.1", "::2"})
        EXPECT_FALSE(is_loopback_address(address)) << address;
}

TEST(site_path, LengthsAreThoseOfTheFileSystem) {
    // The limit of 255 bytes holds for each part, not for the whole path.
    EXPECT_TRUE(is_safe_site_path(std::string(255, 'a')));
    EXPECT_FALSE(is_safe_site_path(std::string(256, 'a')));
    EXPECT_TRUE(is_safe_site_path("d/" + std::string(255, 'a')));
    std::string longest; // 4095 bytes, one short of PATH_MAX
    for (int i = 0; i < 2047; ++i)
        longest += "a/";
    // 2047 times 2 bytes and this one make 4095; "/a" then makes 4097.
    longest += "a";
    EXPECT_TRUE(is_safe_site_path(longest));
    EXPECT_FALSE(is_safe_site_path(longest + "/a"));
}

TEST(printable, EscapesControlsAndBrokenBytesOnly) {
    EXPECT_EQ(printable("caf\xc3\xa9 ok"), "caf\xc3\xa9 ok");
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(printable("bad\xff\x1b[2J\x7f"), "bad\\xFF\\x1B[2J\\x7F");
    // These are the first two bytes of a three-byte character, so each is escaped.
    EXPECT_EQ(printable("\xe2\x82"), "\\xE2\\x82");
}

} // namespace
