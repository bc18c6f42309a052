// Reading the API key: from a key file or the environment, trimmed, checked.
#include "api_key.hpp"
#include "failure.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;

namespace {

failure_kind kind_thrown(const std::optional<std::string> &file, const char *environment) {
    try {
        read_api_key(file, environment);
    } catch (const failure &e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos)
            << "the key is never shown";
        return e.kind();
    }
    ADD_FAILURE() << "no failure thrown";
    return failure_kind::usage;
}

TEST(ApiKey, KeyFileIsTrimmedOfLineEndingsOnly) {
    scratch_dir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"},     {"abc\n", "abc"},   {"abc\r\n", "abc"},
        {"abc\n\n", "abc"}, {" abc ", " abc "},
    };
    for (const auto &[contents, key] : cases)
        EXPECT_EQ(read_api_key(dir.write("key", contents).string(), nullptr), key) << contents;
}

TEST(ApiKey, KeyFileWinsOverTheEnvironment) {
    scratch_dir dir;
    EXPECT_EQ(read_api_key(dir.write("key", "from-file\n").string(), "from-env"), "from-file");
    EXPECT_EQ(read_api_key(std::nullopt, "from-env\n"), "from-env");
}

TEST(ApiKey, MissingEmptyOrUnsendableKeysAreRefused) {
    scratch_dir dir;
    EXPECT_EQ(kind_thrown(std::nullopt, nullptr), failure_kind::missing_key);
    EXPECT_EQ(kind_thrown(std::nullopt, ""), failure_kind::missing_key);
    EXPECT_EQ(kind_thrown(std::nullopt, "\n"), failure_kind::missing_key);
    EXPECT_EQ(kind_thrown(dir.write("empty", "").string(), "env"), failure_kind::missing_key);
    EXPECT_EQ(kind_thrown(dir.write("two", "s3cr3t\nline2\n").string(), nullptr),
              failure_kind::missing_key);
    EXPECT_EQ(kind_thrown(std::nullopt, "s3cr3t\tx"), failure_kind::missing_key);
}

TEST(ApiKey, UnreadableKeyFileIsALocalFileFailure) {
    scratch_dir dir;
    EXPECT_EQ(kind_thrown((dir.path() / "absent").string(), "env"), failure_kind::local_file);
    EXPECT_EQ(kind_thrown(dir.path().string(), "env"), failure_kind::local_file);
}

} // namespace
