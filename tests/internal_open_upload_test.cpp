// Uploads from open descriptors through the library's internal layer: each
// part is read from its descriptor, whatever has become of the file's path,
// exactly as long as the file was when the call began; a file that turns
// shorter or longer before its part is read fails the request mid-body;
// a part gone back to is read again from the file looked at.
#include "answers.hpp"
#include "internal/requests.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"
#include "unique_fd.hpp"
#include "upload_parts.hpp"

#include <fcntl.h>
#include <ferncove.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace ferncove_test;
using ferncove::internal::open_upload;
using ferncove_support::unique_fd;

namespace {

const std::string uploaded = R"({"result":"success"})";

class OpenUpload : public ::testing::Test {
  protected:
    unique_fd open_file(const std::string &name, const std::string &content, int flags = O_RDONLY) {
        const std::string path = folder.write(name, content).string();
        unique_fd fd(open(path.c_str(), flags | O_CLOEXEC));
        EXPECT_TRUE(fd) << path;
        return fd;
    }

    std::int32_t upload(const std::vector<open_upload> &files, std::string &answer,
                        const char *key = "key") const {
        return ferncove::internal::upload(key, files.data(), files.size(), {}, answer);
    }

    // No request reached the server whole: the service would store nothing.
    void expect_nothing_whole() const {
        for (const recorded_request &seen : server.requests())
            EXPECT_FALSE(seen.whole);
    }

    ferncove_support::temp_dir folder{"ferncove-open-upload"};
    tls_server server;
};

// The open file is what is sent, though its path is gone, and the part
// carries the file name given; the descriptor's own offset is left alone.
TEST_F(OpenUpload, SendsTheOpenFilesWhateverBecameOfTheirPaths) {
    server.reply(200, uploaded);
    const std::string big(3u << 20, 'b');
    const unique_fd a = open_file("a.txt", std::string("al\0pha", 6));
    const unique_fd b = open_file("b.bin", big);
    ASSERT_EQ(lseek(a.get(), 3, SEEK_SET), 3);
    std::filesystem::remove(folder.path() / "a.txt");
    std::filesystem::rename(folder.path() / "b.bin", folder.path() / "elsewhere.bin");
    folder.write("b.bin", "another file at the old path");

    std::string answer;
    ASSERT_EQ(upload({{a.get(), "x/a.txt", "shown.txt"}, {b.get(), "b.bin", "b.bin"}}, answer),
              FERNCOVE_OK);
    EXPECT_EQ(answer, uploaded);
    EXPECT_EQ(lseek(a.get(), 0, SEEK_CUR), 3);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_EQ(seen.parts[0].name, "x/a.txt");
    EXPECT_EQ(seen.parts[0].filename, "shown.txt");
    EXPECT_EQ(seen.parts[0].content, std::string("al\0pha", 6));
    EXPECT_EQ(seen.parts[1].name, "b.bin");
    EXPECT_TRUE(seen.parts[1].content == big) << "large part differs";
}

// The size is taken as the call begins; a change before the part is read
// (made here as the transfer starts) fails the request rather than send
// the file cut to the old size or padded out to it, at any place.
TEST_F(OpenUpload, AFileThatChangesSizeFailsTheRequestMidBody) {
    struct change {
        const char *what;
        std::function<void(int fd)> make;
    };
    const std::vector<change> changes = {
        {"shorter", [](int fd) { ASSERT_EQ(ftruncate(fd, 10), 0); }},
        {"empty", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }},
        {"longer by a byte", [](int fd) { ASSERT_EQ(pwrite(fd, "!", 1, 200000), 1); }},
        {"much longer", [](int fd) { ASSERT_EQ(ftruncate(fd, 8 << 20), 0); }},
    };
    server.reply(200, uploaded);
    for (const change &c : changes) {
        for (const bool changed_first : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (changed_first ? ", first part" : ", last part"));
            const unique_fd steady = open_file("steady.txt", "steady");
            const unique_fd changing = open_file("changing.bin", std::string(200000, 'c'), O_RDWR);
            const int fd = changing.get();
            steering::before_next_transfer([&] { c.make(fd); });
            const open_upload moving{fd, "changing.bin", "changing.bin"};
            const open_upload kept{steady.get(), "steady.txt", "steady.txt"};
            std::string answer = "untouched";
            EXPECT_EQ(upload(changed_first ? std::vector{moving, kept} : std::vector{kept, moving},
                             answer),
                      FERNCOVE_ERR_TRANSFER);
            EXPECT_EQ(answer, "untouched");
        }
    }
    expect_nothing_whole();
}

// A file open for writing only cannot be read: the request fails when
// its part is read, cut short.
TEST_F(OpenUpload, ADescriptorNotOpenForReadingFailsTheRequest) {
    server.reply(200, uploaded);
    const unique_fd good = open_file("good.txt", "good");
    const unique_fd write_only = open_file("write-only.txt", "w", O_WRONLY);
    std::string answer = "untouched";
    EXPECT_EQ(upload({{good.get(), "good.txt", "good.txt"},
                      {write_only.get(), "write-only.txt", "write-only.txt"}},
                     answer),
              FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(answer, "untouched");
    expect_nothing_whole();
}

// An empty file is an empty part, and a file of exactly the size it had
// when the call began goes whole however it was written.
TEST_F(OpenUpload, EmptyFilesAndRewrittenSameSizeFilesGo) {
    server.reply(200, uploaded);
    const unique_fd empty = open_file("empty", "");
    const unique_fd same = open_file("same.txt", "before", O_RDWR);
    const int fd = same.get();
    steering::before_next_transfer([fd] { ASSERT_EQ(pwrite(fd, "after!", 6, 0), 6); });
    std::string answer;
    ASSERT_EQ(upload({{empty.get(), "empty", "empty"}, {fd, "same.txt", "same.txt"}}, answer),
              FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_EQ(seen.parts[0].content, "");
    EXPECT_EQ(seen.parts[1].content, "after!");
}

// What cannot be sent as a file fails the call before anything is sent,
// wherever it stands among the files.
TEST_F(OpenUpload, WhatIsNoReadableFileSendsNothing) {
    server.reply(200, uploaded);
    const unique_fd good = open_file("good.txt", "good");
    const unique_fd directory(open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string fifo_path = (folder.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    const unique_fd fifo(open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const struct {
        const char *what;
        open_upload file;
    } cases[] = {
        {"no descriptor", {-1, "bad.txt", "bad.txt"}},
        {"a number no descriptor has", {1 << 30, "bad.txt", "bad.txt"}},
        {"a folder", {directory.get(), "bad.txt", "bad.txt"}},
        {"a FIFO", {fifo.get(), "bad.txt", "bad.txt"}},
        {"no file name", {good.get(), "bad.txt", nullptr}},
        {"a name with a quote", {good.get(), "say \"hi\".txt", "good.txt"}},
        {"a name with a line feed", {good.get(), "lf\nname", "good.txt"}},
    };
    const long before = steering::transfers_started();
    for (const auto &c : cases) {
        for (const bool bad_first : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (bad_first ? ", first" : ", last"));
            const open_upload fine{good.get(), "good.txt", "good.txt"};
            std::string answer = "untouched";
            EXPECT_EQ(
                upload(bad_first ? std::vector{c.file, fine} : std::vector{fine, c.file}, answer),
                FERNCOVE_ERR_TRANSFER);
            EXPECT_EQ(answer, "untouched");
        }
    }
    for (const char *key : {static_cast<const char *>(nullptr), "", "k\r\nX: 1"}) {
        std::string answer = "untouched";
        EXPECT_EQ(upload({{good.get(), "good.txt", "good.txt"}}, answer, key), FERNCOVE_ERR_NO_KEY);
        EXPECT_EQ(answer, "untouched");
    }
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

// libcurl goes back to the start of a body it sends again (on a
// connection found dead before its answer): each part is then read again
// from its start, and one from a path only while the path still leads to
// the file looked at first.
TEST(PartSource, APartGoneBackToIsReadAgainFromTheFileLookedAt) {
    using ferncove_upload_parts::part_source;
    ferncove_support::temp_dir folder("ferncove-part-source");
    const std::string path = folder.write("a.txt", "abcdef").string();
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<part_source> from_fd = part_source::of_descriptor(fd.get());
    std::optional<part_source> from_path = part_source::of_path(path.c_str());
    ASSERT_TRUE(from_fd && from_path);
    const auto read_all = [](part_source &source) {
        std::string got;
        char buffer[4];
        for (;;) {
            const size_t n = part_source::read(buffer, 1, sizeof buffer, &source);
            if (n == 0 || n == CURL_READFUNC_ABORT)
                return n == 0 ? got : got + "<aborted>";
            got.append(buffer, n);
        }
    };
    for (part_source *source : {&*from_fd, &*from_path}) {
        EXPECT_EQ(source->size(), 6);
        EXPECT_EQ(read_all(*source), "abcdef");
        EXPECT_EQ(part_source::seek(source, 0, SEEK_SET), CURL_SEEKFUNC_OK);
        EXPECT_EQ(read_all(*source), "abcdef");
        EXPECT_EQ(part_source::seek(source, 4, SEEK_SET), CURL_SEEKFUNC_OK);
        EXPECT_EQ(read_all(*source), "ef");
        EXPECT_EQ(part_source::seek(source, 7, SEEK_SET), CURL_SEEKFUNC_FAIL);
        EXPECT_EQ(part_source::seek(source, 0, SEEK_END), CURL_SEEKFUNC_FAIL);
    }
    // Another file of the same size at the path: the descriptor's part is
    // still the first file, the path's is refused.
    std::filesystem::remove(path);
    folder.write("a.txt", "ABCDEF");
    for (part_source *source : {&*from_fd, &*from_path})
        ASSERT_EQ(part_source::seek(source, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(read_all(*from_fd), "abcdef");
    EXPECT_EQ(read_all(*from_path), "<aborted>");
}

} // namespace
