// Reading the API key: from a key file or the environment, trimmed, checked.
#include "api_key.hpp"
#include "failure.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;

namespace {

struct refusal {
    failure_kind kind = failure_kind::usage;
    std::string message;
};

refusal refusal_of(const std::optional<std::string> &file, const char *environment) {
    try {
        read_api_key(file, environment);
    } catch (const failure &e) {
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos)
            << "the key is never shown";
        return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "no failure thrown";
    return {};
}

failure_kind kind_thrown(const std::optional<std::string> &file, const char *environment) {
    return refusal_of(file, environment).kind;
}

std::string written_with_mode(const scratch_dir &dir, const std::string &name,
                              const std::string &contents, mode_t mode) {
    const std::string path = dir.write(name, contents).string();
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

TEST(ApiKey, KeyFileIsTrimmedOfLineEndingsOnly) {
    scratch_dir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"},     {"abc\n", "abc"},   {"abc\r\n", "abc"},
        {"abc\n\n", "abc"}, {" abc ", " abc "},
    };
    for (const auto &[contents, key] : cases)
        EXPECT_EQ(read_api_key(dir.write("key", contents).string(), nullptr).key, key) << contents;
}

TEST(ApiKey, KeyFileWinsOverTheEnvironment) {
    scratch_dir dir;
    EXPECT_EQ(read_api_key(dir.write("key", "from-file\n").string(), "from-env").key, "from-file");
    EXPECT_EQ(read_api_key(std::nullopt, "from-env\n").key, "from-env");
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

TEST(ApiKey, KeyFileUpToTheLimitIsReadAndOneByteMoreIsRefusedByName) {
    scratch_dir dir;
    const std::string longest(key_file_limit, 'k');
    EXPECT_EQ(read_api_key(dir.write("key", longest).string(), nullptr).key, longest);
    EXPECT_EQ(read_api_key(dir.write("key", longest.substr(1) + "\n").string(), nullptr).key,
              longest.substr(1));

    const std::string over = dir.write("big\tkey", longest + "k").string();
    const refusal refused = refusal_of(over, "env");
    EXPECT_EQ(refused.kind, failure_kind::missing_key);
    EXPECT_NE(refused.message.find("the key file \"" + (dir.path() / "big\\tkey").string() +
                                   "\" is larger than 4096 bytes"),
              std::string::npos)
        << refused.message;
}

// A sparse file of 1 GiB reads as zeros: read whole, it would take that
// memory and then be refused for its control bytes. Its size alone refuses
// it.
TEST(ApiKey, HugeSparseKeyFileIsRefusedForItsSizeWithoutBeingRead) {
    scratch_dir dir;
    const std::string path = (dir.path() / "sparse").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    const refusal refused = refusal_of(path, nullptr);
    EXPECT_EQ(refused.kind, failure_kind::missing_key);
    EXPECT_NE(refused.message.find("is larger than 4096 bytes"), std::string::npos)
        << refused.message;
}

TEST(ApiKey, KeyFileReadableByOthersIsUsedWithAWarning) {
    scratch_dir dir;
    const std::vector<std::pair<mode_t, std::string>> exposed = {
        {0644, "0644"}, {0640, "0640"}, {0604, "0604"}, {0440, "0440"}};
    for (const auto &[mode, octal] : exposed) {
        const std::string path = written_with_mode(dir, "key", "s3cr3t\n", mode);
        const api_key read = read_api_key(path, nullptr);
        EXPECT_EQ(read.key, "s3cr3t");
        ASSERT_TRUE(read.warning) << octal;
        EXPECT_EQ(*read.warning, "warning: the key file " + path +
                                     " can be read by other users (mode " + octal +
                                     "); make it yours alone with chmod 600");
        ASSERT_EQ(std::filesystem::remove(path), true);
    }
}

TEST(ApiKey, PrivateKeyFileOrTheEnvironmentGivesNoWarning) {
    scratch_dir dir;
    for (const mode_t mode : {0600, 0400, 0700}) {
        const std::string path = written_with_mode(dir, "key", "s3cr3t", mode);
        const api_key read = read_api_key(path, nullptr);
        EXPECT_EQ(read.key, "s3cr3t");
        EXPECT_FALSE(read.warning) << std::oct << mode << ": " << *read.warning;
        ASSERT_EQ(std::filesystem::remove(path), true);
    }
    EXPECT_FALSE(read_api_key(std::nullopt, "s3cr3t").warning);
}

// `--key-file /dev/stdin < key` reads a file the shell opened: there is no
// key file by that name to make private.
TEST(ApiKey, KeyFileNamedByItsDescriptorGivesNoWarning) {
    scratch_dir dir;
    const std::string path = written_with_mode(dir, "key", "s3cr3t\n", 0644);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const api_key read = read_api_key("/dev/fd/" + std::to_string(fd), nullptr);
    close(fd);
    EXPECT_EQ(read.key, "s3cr3t");
    EXPECT_FALSE(read.warning) << *read.warning;
}

} // namespace
