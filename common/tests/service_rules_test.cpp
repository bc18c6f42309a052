// The service's rules for the paths of files, which the emulator refuses
// by and the tool checks before it sends, and how the service names a path.
#include "service_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ferncove_support::invalid_path_message;
using ferncove_support::refused_path_reason;

std::string deep_path(std::size_t bytes) {
    std::string path;
    while (path.size() + 2 < bytes)
        path += "a/";
    return path + std::string(bytes - path.size(), 'a');
}

TEST(ServicePathRules, TakesOrdinaryPaths) {
    for (const std::string &path :
         {std::string("index.html"), std::string("a/b/c.txt"), std::string("..."),
          std::string(".well-known/x"), std::string("caf\xc3\xa9.html"), std::string("a b&c.html"),
          std::string(255, 'a'), "d/" + std::string(255, 'a'), deep_path(4095)})
        EXPECT_EQ(refused_path_reason(path), std::nullopt) << path;
}

// Each refusal with words of its reason, which the tool shows as it is.
TEST(ServicePathRules, RefusesWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"back\\slash.html", "backslash"},
        {"..\\x", "backslash"},
        {"a\tb", "control byte"},
        {"a\x7f", "control byte"},
        {std::string("a\0b", 3), "control byte"},
        {"caf\xe9.html", "not valid UTF-8"},
        {"\xc0\xaf", "not valid UTF-8"},
        {"", "empty part"},
        {"/abs", "empty part"},
        {"a//b", "empty part"},
        {"a/", "empty part"},
        {".", "\".\" or \"..\""},
        {"../x", "\".\" or \"..\""},
        {"a/./b", "\".\" or \"..\""},
        {std::string(256, 'a'), "longer than 255 bytes"},
        {"d/" + std::string(256, 'a') + "/x", "longer than 255 bytes"},
        {deep_path(4096), "4096 bytes or longer"},
    };
    for (const auto &[path, words] : cases) {
        const auto reason = refused_path_reason(path);
        ASSERT_NE(reason, std::nullopt) << path;
        EXPECT_NE(reason->find(words), std::string_view::npos) << path << ": " << *reason;
        EXPECT_NE(reason->find("the service"), std::string_view::npos) << *reason;
    }
}

// The name is quoted with its control bytes and broken UTF-8 escaped, so
// that the message is whole JSON text; a backslash stays as it is.
TEST(ServicePathRules, RefusalNamesThePathQuoted) {
    EXPECT_EQ(invalid_path_message("back\\slash.html"),
              "\"back\\slash.html\" is not a valid file path");
    EXPECT_EQ(invalid_path_message(std::string("a\0b\xff", 4)),
              "\"a\\x00b\\xFF\" is not a valid file path");
}

} // namespace
