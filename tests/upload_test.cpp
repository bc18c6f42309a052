// File upload: the multipart form as the server parses it, the key rules,
// and local files that must not turn into empty uploads.
#include "answers.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <dirent.h>
#include <ferncove.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace ferncove_test;
using ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

const std::string uploaded =
    R"({"result":"success","message":"your file(s) have been successfully uploaded"})";

class Upload : public ::testing::Test {
  protected:
    std::string make_file(const std::string &relative, const std::string &content) {
        return dir_.write(relative, content).string();
    }

    // Runs an upload and checks the out-parameter rule on the way.
    int32_t upload(const char *key, const std::vector<std::string> &local,
                   const std::vector<std::string> &dest, answer_ptr &answer) {
        const auto local_c = c_strings(local);
        const auto dest_c = c_strings(dest);
        return take_answer(answer, [&](char **text) {
            return ferncove_upload(key, local_c.data(), dest_c.data(), local_c.size(), text);
        });
    }

    temp_dir dir_{"ferncove-upload"};
};

std::string binary_content(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (auto &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    bytes[0] = '\0';
    return bytes;
}

TEST_F(Upload, PartsInCallersOrderCarryTheFilesBytes) {
    const std::string small = std::string("\0\x01\r\n--\0end", 10);
    const std::string big = binary_content(5u << 20, 7);
    const std::string first = make_file("local/zeta.bin", small);
    const std::string second = make_file("other/alpha.png", big);
    tls_server server;
    server.reply(200, uploaded);
    answer_ptr answer;
    ASSERT_EQ(upload("key", {first, second}, {"site/z.bin", "img/a.png"}, answer), FERNCOVE_OK);
    EXPECT_STREQ(answer.get(), uploaded.c_str());

    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/upload");
    EXPECT_EQ(seen.header("Authorization"), "Bearer key");
    ASSERT_TRUE(seen.multipart);
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_EQ(seen.parts[0].name, "site/z.bin");
    EXPECT_EQ(seen.parts[0].filename, "zeta.bin");
    EXPECT_EQ(seen.parts[0].content, small);
    EXPECT_EQ(seen.parts[1].name, "img/a.png");
    EXPECT_EQ(seen.parts[1].filename, "alpha.png");
    EXPECT_TRUE(seen.parts[1].content == big) << "large part differs";
}

TEST_F(Upload, NoFilesSendsAFormWithoutParts) {
    tls_server server;
    server.reply(200, uploaded);
    answer_ptr answer;
    ASSERT_EQ(upload("key", {}, {}, answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/upload");
    EXPECT_EQ(seen.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_TRUE(seen.parts.empty());
}

TEST_F(Upload, ErrorStatusStillHandsOverTheAnswer) {
    const std::string file = make_file("index.html", "<p>hi</p>");
    for (const int status : {401, 400, 500}) {
        const std::string body =
            R"({"result":"error","message":"status )" + std::to_string(status) + "\"}";
        tls_server server;
        server.reply(status, body);
        answer_ptr answer;
        ASSERT_EQ(upload("wrong", {file}, {"index.html"}, answer), FERNCOVE_OK) << status;
        EXPECT_STREQ(answer.get(), body.c_str());
    }
}

TEST_F(Upload, MissingOrUnusableKeyGivesThreeUnsent) {
    const std::string file = make_file("index.html", "x");
    tls_server server;
    const long before = steering::transfers_started();
    for (const char *key :
         {static_cast<const char *>(nullptr), "", "k\r\nX-Injected: 1", "k\n", "\x7f"}) {
        answer_ptr answer;
        EXPECT_EQ(upload(key, {file}, {"index.html"}, answer), FERNCOVE_ERR_NO_KEY);
    }
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, LongKeyArrivesWhole) {
    const std::string key(600, 'k');
    tls_server server;
    server.reply(200, uploaded);
    answer_ptr answer;
    ASSERT_EQ(upload(key.c_str(), {}, {}, answer), FERNCOVE_OK);
    EXPECT_EQ(server.only_request().header("Authorization"), "Bearer " + key);
}

// libcurl would write a double quote, CR or LF of a part's name as %22,
// %0D or %0A, and the site would hold the file under that other name: such
// a name fails the whole call before anything is sent, wherever it stands.
TEST_F(Upload, DestinationNameThatCannotBeSentAsGivenSendsNothing) {
    const std::string file = make_file("a.txt", "content");
    tls_server server;
    server.reply(200, uploaded);
    const long before = steering::transfers_started();
    for (const std::string name : {"we\"ird.txt", "say \"hi\".html", "cr\rname", "lf\nname", "\r\n",
                                   "x\"; filename=\"evil\r\nContent-Type: text/evil\r\n\r\nboo"}) {
        SCOPED_TRACE(name);
        for (const auto &dest :
             std::vector<std::vector<std::string>>{{name, "fine.txt"}, {"fine.txt", name}}) {
            answer_ptr answer;
            EXPECT_EQ(upload("key", {file, file}, dest, answer), FERNCOVE_ERR_TRANSFER);
        }
    }
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

// Every other byte of a name, other controls and "%" included, arrives as
// given.
TEST_F(Upload, OtherAwkwardDestinationNamesArriveAsGiven) {
    const std::string file = make_file("a.txt", "content");
    const std::vector<std::string> names = {"tab\tname",    "semi;colon=x",         "100%22.txt",
                                            "back\\slash",  "caf\xC3\xA9 \x01\x7F", "'quote'",
                                            "-leading-dash"};
    tls_server server;
    server.reply(200, uploaded);
    answer_ptr answer;
    ASSERT_EQ(upload("key", std::vector<std::string>(names.size(), file), names, answer),
              FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.parts.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(seen.parts[i].name, names[i]);
        EXPECT_EQ(seen.parts[i].content, "content");
    }
}

// A local path that is not a readable regular file fails the whole call
// before anything is sent, instead of replacing a site's file with nothing.
TEST_F(Upload, BadLocalFileSendsNothing) {
    const std::string good = make_file("good.html", "fine");
    const std::string directory = (dir_.path() / "a-directory").string();
    fs::create_directories(directory);
    const std::string fifo = (dir_.path() / "a-fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> bad = {(dir_.path() / "missing.html").string(), directory, fifo};
    if (geteuid() != 0) {
        // Only a process without root's privileges can be kept from reading.
        const std::string unreadable = make_file("secret.html", "x");
        fs::permissions(unreadable, fs::perms::none);
        bad.push_back(unreadable);
    }
    tls_server server;
    server.reply(200, uploaded);
    const long before = steering::transfers_started();
    for (const auto &path : bad) {
        answer_ptr answer;
        EXPECT_EQ(upload("key", {good, path}, {"good.html", "bad.html"}, answer),
                  FERNCOVE_ERR_TRANSFER)
            << path;
    }
    EXPECT_EQ(steering::transfers_started(), before);
    EXPECT_TRUE(server.requests().empty());
}

// A path is looked at as the call begins and opened again only when its
// part is read: what is sent is the file that was looked at, or nothing. A
// path that leads elsewhere by then (here: changed as the transfer
// starts) fails the call in the middle of its body, so that the service
// stores nothing of it.
TEST_F(Upload, PathThatLeadsElsewhereOnceSendingStartsIsNotSent) {
    const std::string other = make_file("other.html", "<p>another file</p>");
    const struct {
        const char *what;
        std::function<void(const std::string &path)> change;
    } cases[] = {
        {"another file put in its place",
         [&](const std::string &path) {
             fs::copy_file(other, path + ".new");
             fs::rename(path + ".new", path);
         }},
        {"a link to another file",
         [&](const std::string &path) {
             fs::remove(path);
             fs::create_symlink(other, path);
         }},
        {"a FIFO",
         [](const std::string &path) {
             fs::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
        {"removed", [&](const std::string &path) { fs::remove(path); }},
        {"the same file cut short", [&](const std::string &path) { fs::resize_file(path, 3); }},
        {"the same file grown",
         [&](const std::string &path) { std::ofstream(path, std::ios::app) << "more"; }},
    };
    tls_server server;
    server.reply(200, uploaded);
    for (const auto &c : cases) {
        for (const bool changed_first : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (changed_first ? ", first part" : ", last part"));
            const std::string kept = make_file("kept.html", "<p>kept</p>");
            const std::string changed = make_file("index.html", "<p>the checked one</p>");
            steering::before_next_transfer([&] { c.change(changed); });
            const std::vector<std::string> local =
                changed_first ? std::vector{changed, kept} : std::vector{kept, changed};
            answer_ptr answer;
            EXPECT_EQ(upload("key", local, {"a.html", "b.html"}, answer), FERNCOVE_ERR_TRANSFER);
            fs::remove(changed);
        }
    }
    for (const recorded_request &seen : server.requests())
        EXPECT_FALSE(seen.whole);
}

// The descriptors a call holds open, in this process now.
int open_descriptors() {
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr)
        ++count;
    if (fds != nullptr)
        closedir(fds);
    return count - 3; // ".", ".." and the folder's own
}

// Each file is open only while its part is read: a call of many more files
// than the process may hold open at once goes, each file whole.
TEST_F(Upload, MoreFilesThanMayBeOpenAtOnceAllGo) {
    tls_server server;
    server.reply(200, uploaded);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Room for what is open now, the connection and libcurl's own.
    const auto limit = static_cast<rlim_t>(open_descriptors() + 16);
    const size_t count = static_cast<size_t>(limit) * 3;
    std::vector<std::string> local;
    std::vector<std::string> dest;
    for (size_t i = 0; i < count; ++i) {
        dest.push_back("f/" + std::to_string(i) + ".txt");
        local.push_back(make_file(dest.back(), std::to_string(i)));
    }
    rlimit lowered = before;
    lowered.rlim_cur = std::min(limit, before.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    answer_ptr answer;
    const int32_t code = upload("key", local, dest, answer);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(code, FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.parts.size(), count);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(seen.parts[i].name, dest[i]);
        EXPECT_EQ(seen.parts[i].content, std::to_string(i));
    }
}

// A part's type follows its file name, as libcurl names it for a file it
// reads itself.
TEST_F(Upload, PartTypeFollowsTheFileName) {
    const struct {
        const char *name;
        const char *type;
    } cases[] = {
        {"page.html", "text/html"},
        {"PAGE.HTM", "text/html"},
        {"logo.png", "image/png"},
        {"notes.txt", "text/plain"},
        {"style.css", "application/octet-stream"},
        {"no-extension", "application/octet-stream"},
    };
    std::vector<std::string> local;
    std::vector<std::string> dest;
    for (const auto &c : cases) {
        local.push_back(make_file(std::string("types/") + c.name, "x"));
        dest.push_back(c.name);
    }
    tls_server server;
    server.reply(200, uploaded);
    answer_ptr answer;
    ASSERT_EQ(upload("key", local, dest, answer), FERNCOVE_OK);
    const recorded_request seen = server.only_request();
    ASSERT_EQ(seen.parts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen.parts[i].filename, cases[i].name);
        EXPECT_EQ(seen.parts[i].content_type, cases[i].type) << cases[i].name;
    }
}

} // namespace
