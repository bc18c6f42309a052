// Reading the API key: from a key file or the environment, trimmed, checked.
#include "base/api_key.hpp"
#include "base/failure.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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

namespace {

// A pipe whose writer has put `contents` in it and closed its end, so that
// a reader sees the end of the stream; `contents` fits in the pipe's buffer.
struct filled_pipe {
    int read_end = -1;
    explicit filled_pipe(const std::string &contents) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_EQ(write(ends[1], contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        close(ends[1]);
        read_end = ends[0];
    }
    ~filled_pipe() { close(read_end); }
    filled_pipe(const filled_pipe &) = delete;
    filled_pipe &operator=(const filled_pipe &) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(read_end); }
};

} // namespace

// `cat key | ferncove --key-file /dev/stdin` and `--key-file <(pass show
// site)` hand over a pipe: read up to the limit, with no warning about
// rights that a pipe does not have.
TEST(ApiKey, KeyFromAPipeIsReadWithoutAWarning) {
    const std::string longest(key_file_limit, 'k');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s3cr3t\n", "s3cr3t"}, {"s3cr3t", "s3cr3t"}, {longest, longest}};
    for (const auto &[contents, key] : cases) {
        const filled_pipe pipe(contents);
        const api_key read = read_api_key(pipe.path(), nullptr);
        EXPECT_EQ(read.key, key) << contents.size();
        EXPECT_FALSE(read.warning) << *read.warning;
        EXPECT_FALSE(read.file);
    }
}

// A FIFO named by its path, of mode 0644: the tool waits for its writer,
// reads to the writer's end, and says nothing about its rights.
TEST(ApiKey, KeyFromANamedFifoIsReadWithoutAWarning) {
    scratch_dir dir;
    const std::string path = (dir.path() / "key.fifo").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Each open waits for the other side, so whichever comes first, the
    // key is written to a reader and its end seen when the writer closes.
    std::thread writer([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "s3cr3t\n", 7), 7);
        close(fd);
    });
    const api_key read = read_api_key(path, nullptr);
    writer.join();
    EXPECT_EQ(read.key, "s3cr3t");
    EXPECT_FALSE(read.warning) << *read.warning;
}

TEST(ApiKey, OverLongPipeOrAFolderIsRefused) {
    scratch_dir dir;
    const filled_pipe over(std::string(key_file_limit + 1, 'k'));
    const refusal too_long = refusal_of(over.path(), "env");
    EXPECT_EQ(too_long.kind, failure_kind::missing_key);
    EXPECT_NE(too_long.message.find("is larger than 4096 bytes"), std::string::npos)
        << too_long.message;

    const refusal folder = refusal_of(dir.path().string(), "env");
    EXPECT_EQ(folder.kind, failure_kind::local_file);
    EXPECT_NE(folder.message.find(": it is a folder"), std::string::npos) << folder.message;
}
