// The emulator as a server: bodies refused before they are read, streamed
// under one limit, uploads stored all or nothing, recorded hashes, damaged
// state, names that are not UTF-8, links in the state folder, stopping.
#include "fixture.hpp"

#include "curl_owners.hpp"
#include "ferncove.h"
#include "journal.hpp"

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

namespace emulator_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using server_core_test = emulator_fixture;

constexpr const char *form_kind = "application/x-www-form-urlencoded";
constexpr const char *form_type = "Content-Type: application/x-www-form-urlencoded";

std::vector<std::string> entries_of(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string message_of(const http_answer &answer) {
    return text_of(answer.body.get(), "message");
}

// A multipart upload of one part of `length` zero bytes, sent chunked.
http_answer chunked_upload(const std::string &key, const std::string &name, uint64_t length) {
    struct source {
        uint64_t left;
    } zeros{length};
    ferncove_support::mime_ptr form;
    return raw_request("/api/upload", key, {"Expect:"}, [&](CURL *handle) {
        form.reset(curl_mime_init(handle));
        curl_mimepart *part = curl_mime_addpart(form.get());
        curl_mime_name(part, name.c_str());
        curl_mime_filename(part, "local.bin");
        curl_mime_data_cb(
            part, -1,
            [](char *buffer, size_t size, size_t count, void *user) -> size_t {
                auto *from = static_cast<source *>(user);
                const size_t n = static_cast<size_t>(std::min<uint64_t>(size * count, from->left));
                std::memset(buffer, 0, n);
                from->left -= n;
                return n;
            },
            nullptr, nullptr, &zeros);
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    });
}

// A multipart upload with these parts, each given whole.
http_answer parts_upload(const std::string &key,
                         const std::vector<std::pair<std::string, std::string>> &parts,
                         const std::vector<std::string> &header_lines = {}) {
    ferncove_support::mime_ptr form;
    return raw_request("/api/upload", key, header_lines, [&](CURL *handle) {
        form.reset(curl_mime_init(handle));
        for (const auto &[name, content] : parts) {
            curl_mimepart *part = curl_mime_addpart(form.get());
            curl_mime_name(part, name.c_str());
            curl_mime_filename(part, "local.bin");
            curl_mime_data(part, content.data(), content.size());
        }
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    });
}

// ---- Bodies: refused before they are read, one limit, no inflating ----

TEST_F(server_core_test, RefusedKeyLeavesTheBodyUnread) {
    // 256 MiB that a server reading before checking would take in whole.
    const uint64_t body = uint64_t{256} << 20;
    std::string wrong = alpha_key;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (const std::string &key : {wrong, std::string()}) {
        SCOPED_TRACE(key.empty() ? "no key" : "wrong key");
        const http_answer answer =
            raw_zeros("/api/upload", key, {"Content-Type: application/octet-stream"}, body);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.error_type(), "invalid_auth");
        EXPECT_LT(answer.bytes_sent, 1 << 20) << "the body was read before the refusal";
    }
    EXPECT_LT(peak_memory(emulator->pid()), uint64_t{64} << 20);
}

TEST_F(server_core_test, EveryBodyHasOneLimit) {
    restart({"--max-request-bytes", "1048576"});
    // Chunked: no length is declared, the limit is found while reading.
    // (Up to twice the limit, the client is sure to read the answer.)
    const http_answer chunked = chunked_upload(alpha_key, "big.bin", 3u << 19);
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.error_type(), "request_too_large");
    // Declared: refused from the header.
    const http_answer declared = parts_upload(alpha_key, {{"big.bin", std::string(2u << 20, 'x')}});
    EXPECT_EQ(declared.status, 413);
    const http_answer deletion = raw_zeros("/api/delete", alpha_key, {form_type}, 3u << 19);
    EXPECT_EQ(deletion.status, 413);
    EXPECT_THAT(entries_of(files_of("alpha")), IsEmpty());
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());

    // Under the limit, chunked or not, all is well.
    EXPECT_EQ(chunked_upload(alpha_key, "small.bin", 512u << 10).status, 200);
    EXPECT_EQ(parts_upload(alpha_key, {{"other.bin", std::string(512u << 10, 'x')}}).status, 200);
    EXPECT_EQ(fs::file_size(files_of("alpha") / "small.bin"), 512u << 10);
}

TEST_F(server_core_test, CompressedBodiesAreRefusedNotInflated) {
    // "index.html" holding "hello\n", gzip-compressed.
    static const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00,
                                            0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
    const std::string body(reinterpret_cast<const char *>(gzipped), sizeof gzipped);
    for (const char *encoding : {"gzip", "deflate", "br", "identity"}) {
        SCOPED_TRACE(encoding);
        const http_answer answer = raw_request(
            "/api/delete", alpha_key, {form_type, std::string("Content-Encoding: ") + encoding},
            [&](CURL *handle) {
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
            });
        EXPECT_EQ(answer.status, 415);
        EXPECT_EQ(answer.error_type(), "unsupported_encoding");
        EXPECT_EQ(parts_upload(alpha_key, {{"index.html", body}},
                               {std::string("Content-Encoding: ") + encoding})
                      .status,
                  415);
    }
    EXPECT_THAT(entries_of(files_of("alpha")), IsEmpty());
}

TEST_F(server_core_test, UploadIsStreamedNotHeld) {
    const uint64_t before = peak_memory(emulator->pid());
    ASSERT_EQ(chunked_upload(alpha_key, "large.bin", 40u << 20).status, 200);
    ASSERT_EQ(parts_upload(alpha_key, {{"declared.bin", std::string(32u << 20, 'd')}}).status, 200);
    EXPECT_EQ(fs::file_size(files_of("alpha") / "large.bin"), 40u << 20);
    // A server holding either body whole, let alone copies of it, would
    // have grown by 40 MiB or more; one that streams grows by what its
    // threads and buffers take (more under a sanitizer's shadow memory).
    EXPECT_LT(peak_memory(emulator->pid()) - before, uint64_t{28} << 20);
}

// A form written out by hand, for bodies no client library would make.
std::string form_part(const std::string &name, const std::string &content) {
    return "--fErNbOuNd\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"local.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n";
}
constexpr const char *form_end = "--fErNbOuNd--\r\n";
constexpr const char *hand_form = "multipart/form-data; boundary=fErNbOuNd";

TEST_F(server_core_test, FormIsSplitWhereverItsReadsEnd) {
    // Contents that end on each side of httplib's 4 KiB reads of the body,
    // so that the boundary after them is cut at every place, and contents
    // that hold what is almost a boundary ("\r\n--BOUNDARY" itself ends a
    // part, whatever follows it).
    std::vector<std::pair<std::string, std::string>> parts;
    for (size_t length = 3990; length < 4110; length += 7)
        parts.emplace_back("sizes/" + std::to_string(length), std::string(length, 's'));
    for (const char *near :
         {"\r\n--fErNbOuN", "--fErNbOuNd--", "\r\n-fErNbOuNd", "\r\n\r\n--fErN\r\n--fErNbOuN\r\n"})
        parts.emplace_back("near/" + std::to_string(parts.size()),
                           std::string(4090, 'n') + near + "tail");
    std::string body = "preamble\r\n";
    for (const auto &[name, content] : parts)
        body += form_part(name, content);
    body += form_end;
    const http_answer answer = raw_post("/api/upload", alpha_key, hand_form, body);
    ASSERT_EQ(answer.status, 200) << answer.text;
    for (const auto &[name, content] : parts)
        EXPECT_EQ(file_content(files_of("alpha") / name), content) << name;
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

TEST_F(server_core_test, FormCutShortOrMalformedStoresNothing) {
    const std::string whole =
        form_part("a.txt", std::string(10000, 'a')) + form_part("b.txt", "b") + form_end;
    const std::string cases[] = {
        whole.substr(0, 6000),                                // in the first part's content
        whole.substr(0, whole.find("b.txt")),                 // in the second part's head
        whole.substr(0, whole.size() - 4),                    // before the closing dashes
        form_part("a.txt", "a") + "--fErNbOuNd and more\r\n", // not a boundary's end
        "--fErNbOuNd\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\nx\r\n" + form_end,
    };
    for (const auto &body : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        const http_answer answer = raw_post("/api/upload", alpha_key, hand_form, body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.error_type(), "invalid_form");
        EXPECT_EQ(message_of(answer), "the form could not be read");
    }
    const http_answer no_boundary = raw_post("/api/upload", alpha_key, "multipart/form-data",
                                             form_part("a.txt", "a") + form_end);
    EXPECT_EQ(no_boundary.status, 400);
    EXPECT_EQ(no_boundary.error_type(), "invalid_form");
    EXPECT_THAT(entries_of(files_of("alpha")), IsEmpty());
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

// One upload that puts a file and a folder at one path, in either order,
// at any depth, at the root or below a folder that is missing or stored;
// one that needs a folder where a stored file is, or puts a file where a
// stored folder is. Each is bad input, refused naming the clash, and
// nothing is stored, not even the good file sent first.
TEST_F(server_core_test, UploadPuttingAFileAndAFolderAtOnePathIsRefused) {
    ASSERT_EQ(parts_upload(alpha_key, {{"page", "p"}, {"e/keep.txt", "k"}, {"e/sub/deep.txt", "d"}})
                  .status,
              200);
    const auto before = snapshot(folder.path());
    const auto both = [](const char *path) {
        return "\"" + std::string(path) + "\" is both a file and a folder in this upload";
    };
    const auto needs_folder = [](const char *path, const char *file) {
        return "\"" + std::string(path) + "\" needs a folder where the file \"" + file +
               "\" is on your site";
    };
    const auto is_folder = [](const char *path) {
        return "\"" + std::string(path) + "\" is a folder on your site";
    };
    const struct {
        std::vector<std::string> parts;
        std::string message;
    } cases[] = {
        {{"y", "y/z.txt"}, both("y")},
        {{"y/z.txt", "y"}, both("y")},
        {{"a", "a/b/c"}, both("a")},
        {{"a/b/c", "a"}, both("a")},
        {{"d/y", "d/y/z.txt"}, both("d/y")},
        {{"d/y/z.txt", "d/y"}, both("d/y")},
        {{"d/a", "d/a/b/c"}, both("d/a")},
        {{"d/a/b/c", "d/a"}, both("d/a")},
        {{"e/y", "e/y/z.txt"}, both("e/y")},
        {{"e/y/z.txt", "e/y"}, both("e/y")},
        {{"e/sub/n", "e/sub/n/x/y"}, both("e/sub/n")},
        {{"page/x"}, needs_folder("page/x", "page")},
        {{"page/x/y"}, needs_folder("page/x/y", "page")},
        {{"e/keep.txt/z"}, needs_folder("e/keep.txt/z", "e/keep.txt")},
        {{"e"}, is_folder("e")},
        {{"e/sub"}, is_folder("e/sub")},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> parts = {{"fine.html", "f"}};
        for (const auto &part : c.parts)
            parts.emplace_back(part, "x");
        SCOPED_TRACE(c.parts.front() + " then " + c.parts.back());
        const http_answer sent = parts_upload(alpha_key, parts);
        EXPECT_EQ(sent.status, 400);
        EXPECT_EQ(sent.error_type(), "invalid_path");
        EXPECT_EQ(message_of(sent), c.message);
        EXPECT_EQ(snapshot(folder.path()), before);
    }
}

TEST_F(server_core_test, ManyFilesInOneFolderAreStoredReplacedAndDeletedTogether) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (int i = 0; i < 300; ++i)
        parts.emplace_back("many/deep/f" + std::to_string(i) + ".txt",
                           "first " + std::to_string(i));
    ASSERT_EQ(parts_upload(alpha_key, parts).status, 200);
    for (auto &[name, content] : parts)
        content = "second " + name;
    ASSERT_EQ(parts_upload(alpha_key, parts).status, 200);
    for (const auto &[name, content] : parts)
        ASSERT_EQ(file_content(files_of("alpha") / name), content);
    EXPECT_EQ(list(alpha_key, "many/deep").paths.size(), 300u);

    // Every other file, in one request, with a missing one refusing all.
    std::string deleted;
    for (int i = 0; i < 300; i += 2)
        deleted += "filenames[]=many%2Fdeep%2Ff" + std::to_string(i) + ".txt&";
    const http_answer refused =
        raw_post("/api/delete", alpha_key, form_kind, deleted + "filenames[]=many%2Fnone");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(list(alpha_key, "many/deep").paths.size(), 300u);
    const http_answer answer = raw_post("/api/delete", alpha_key, form_kind, deleted);
    ASSERT_EQ(answer.status, 200) << answer.text;
    const listing left = list(alpha_key, "many/deep");
    ASSERT_EQ(left.paths.size(), 150u);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(left.paths[static_cast<size_t>(i)].rfind("many/deep/f", 0), 0u);
    for (int i = 1; i < 300; i += 2)
        EXPECT_TRUE(fs::exists(files_of("alpha") / ("many/deep/f" + std::to_string(i) + ".txt")));
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

// ---- The record of sizes and hashes; special files ----

int64_t nanoseconds_of(const timespec &when) {
    return static_cast<int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec;
}

// Returns once the file system's clock, seen on a probe file written in
// `folder`, has moved past `ctime_ns`: any change made after that moves a
// file's change time. Bounded by a minute, as a guard against hanging.
void wait_for_file_clock_past(const fs::path &folder, int64_t ctime_ns) {
    const fs::path probe = folder / ".clock-probe";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ofstream(probe) << "tick";
        struct stat info {};
        ASSERT_EQ(stat(probe.c_str(), &info), 0);
        if (nanoseconds_of(info.st_ctim) > ctime_ns)
            return;
        std::this_thread::yield();
    }
    FAIL() << "the file system's clock did not move past " << ctime_ns;
}

// Each entry of a listing by its path, pointing into the answer.
std::map<std::string, const json_t *> listed_files(const http_answer &answer) {
    std::map<std::string, const json_t *> entries;
    const json_t *files = json_object_get(answer.body.get(), "files");
    for (size_t i = 0; i < json_array_size(files); ++i)
        entries[text_of(json_array_get(files, i), "path")] = json_array_get(files, i);
    return entries;
}

TEST_F(server_core_test, FileEditedWhileRunningIsListedWithoutItsOldHash) {
    // Stored files edited behind the emulator's back while it runs. The
    // listing reads no file, so it cannot know the new hash, and the old
    // one is no longer true: it lists the size alone. That holds for an
    // edit that keeps the size and sets the modification time back too, as
    // its change time tells. A restart hashes each edited file anew.
    const struct {
        const char *path;
        const char *content; // written over "hello\n"; null: left as it is
        bool mtime_set_back;
        const char *sha1_hash; // listed while running; "" for none
        const char *sha1_after_restart;
    } cases[] = {
        {"kept.html", nullptr, false, "f572d396fae9206628714fb2ce00f72e94f2258f",
         "f572d396fae9206628714fb2ce00f72e94f2258f"},
        {"same-size-set-back.html", "HELLO\n", true, "",
         "a8eec30a5b2d71bc890175f5b361ebb28d7c54a8"},
        {"same-size.html", "HELLO\n", false, "", "a8eec30a5b2d71bc890175f5b361ebb28d7c54a8"},
        {"other-size.html", "changed\n", false, "", "2f6933b5ee0f5fdd823d9717d8729f3c2523811b"},
    };
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto &c : cases)
        parts.emplace_back(c.path, "hello\n");
    ASSERT_EQ(parts_upload(alpha_key, parts).status, 200);
    int64_t latest_change = 0;
    std::map<std::string, struct stat> stored;
    for (const auto &c : cases) {
        ASSERT_EQ(stat((files_of("alpha") / c.path).c_str(), &stored[c.path]), 0);
        latest_change = std::max(latest_change, nanoseconds_of(stored[c.path].st_ctim));
    }
    // Else an edit could fall in the same tick of the file system's clock
    // as the upload, and keep every time as it was.
    wait_for_file_clock_past(scratch(), latest_change);
    for (const auto &c : cases) {
        if (c.content == nullptr)
            continue;
        const fs::path file = files_of("alpha") / c.path;
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << c.content;
        if (c.mtime_set_back) {
            const timespec times[2] = {stored[c.path].st_atim, stored[c.path].st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
    }

    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "while running");
        if (restarted)
            restart();
        const http_answer answer = raw_get("/api/list", alpha_key);
        ASSERT_EQ(answer.status, 200);
        const auto entries = listed_files(answer);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.path);
            ASSERT_EQ(entries.count(c.path), 1u);
            const json_t *entry = entries.at(c.path);
            const size_t size = c.content ? std::strlen(c.content) : 6;
            EXPECT_EQ(json_integer_value(json_object_get(entry, "size")),
                      static_cast<json_int_t>(size));
            const char *expected = restarted ? c.sha1_after_restart : c.sha1_hash;
            if (*expected == '\0')
                EXPECT_EQ(json_object_get(entry, "sha1_hash"), nullptr);
            else
                EXPECT_EQ(text_of(entry, "sha1_hash"), expected);
        }
    }
}

TEST_F(server_core_test, RestartWithNothingChangedKeepsTheRecord) {
    // The record holds each file's times as they are once it is in place,
    // so that a start finds nothing to hash again and nothing to rewrite.
    ASSERT_EQ(upload(alpha_key, {{"a.html", "a"}, {"b/c.html", "c"}}, scratch()).code, FERNCOVE_OK);
    const fs::path record = files_of("alpha").parent_path() / "files.json";
    ASSERT_EQ(emulator->stop(SIGTERM), 0);
    emulator.reset();
    struct stat before {};
    ASSERT_EQ(stat(record.c_str(), &before), 0);
    start({});
    struct stat after {};
    ASSERT_EQ(stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

std::vector<std::string> recorded_paths(const std::string &record_text) {
    std::vector<std::string> paths;
    const json_ptr record = parse_json(record_text);
    const char *path = nullptr;
    json_t *entry = nullptr;
    json_object_foreach(json_object_get(record.get(), "files"), path, entry) {
        paths.emplace_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The paths that the journal's lines record as stored, in order; each
// line is its check, a space and its change.
std::vector<std::string> journal_stored(const std::string &journal) {
    std::vector<std::string> paths;
    std::istringstream lines(journal);
    for (std::string line; std::getline(lines, line);) {
        const std::string change = line.substr(line.find(' ') + 1);
        if (change.rfind('+', 0) == 0)
            paths.push_back(recorded_paths("{\"files\":{" + change.substr(1) + "}}").at(0));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(server_core_test, RecordStaysTrueAcrossStopsAfterReplacementsAndDeletions) {
    // Files stored, replaced and deleted, each change answered before the
    // next; then the emulator is stopped cleanly, or killed with the
    // changes in the journal alone. Either way the next start serves the
    // record of the last change.
    const fs::path site = state() / "sites" / "alpha";
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number);
        ASSERT_EQ(
            upload(alpha_key, {{"a.html", "a"}, {"b/c.html", "c"}, {"b/d.html", "d"}}, scratch())
                .code,
            FERNCOVE_OK);
        ASSERT_EQ(upload(alpha_key, {{"a.html", "changed\n"}}, scratch()).code, FERNCOVE_OK);
        ASSERT_EQ(remove(alpha_key, {"b"}).code, FERNCOVE_OK);
        ASSERT_EQ(upload(alpha_key, {{"b/e.html", "e"}}, scratch()).code, FERNCOVE_OK);
        emulator->stop(signal_number);
        emulator.reset();
        const std::string journal = file_content(site / "files.journal");
        if (signal_number == SIGTERM)
            EXPECT_EQ(journal, "");
        else
            EXPECT_THAT(journal_stored(journal),
                        ElementsAre("a.html", "a.html", "b/c.html", "b/d.html", "b/e.html"));
        start({});
        EXPECT_THAT(recorded_paths(file_content(site / "files.json")),
                    ElementsAre("a.html", "b/e.html"));
        EXPECT_EQ(file_content(site / "files.journal"), "");
        const http_answer listed = raw_get("/api/list", alpha_key);
        const json_t *files = json_object_get(listed.body.get(), "files");
        ASSERT_EQ(json_array_size(files), 3U); // a.html, b, b/e.html
        EXPECT_EQ(text_of(json_array_get(files, 0), "sha1_hash"),
                  "2f6933b5ee0f5fdd823d9717d8729f3c2523811b");
        EXPECT_EQ(text_of(json_array_get(files, 2), "sha1_hash"),
                  "58e6b3a414a1e090dfc6029add0f3555ccba127f");
        ASSERT_EQ(remove(alpha_key, {"a.html", "b"}).code, FERNCOVE_OK);
    }
}

TEST_F(server_core_test, JournalLinesCutShortAreLeftOutAndTheFilesTellTheRest) {
    // As a kill in the middle of an append leaves it: the last change's
    // line is cut short, and a damaged line stops the replay.
    ASSERT_EQ(upload(alpha_key, {{"a.html", "a"}, {"b.html", "b"}}, scratch()).code, FERNCOVE_OK);
    const fs::path site = state() / "sites" / "alpha";
    emulator->stop(SIGKILL);
    emulator.reset();
    const std::string journal = file_content(site / "files.journal");
    for (const std::string &damaged :
         {journal.substr(0, journal.size() - 5), "-\"a.html\n" + journal, journal + "?\n"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(site / "files.journal", std::ios::trunc | std::ios::binary) << damaged;
        start({});
        EXPECT_THAT(recorded_paths(file_content(site / "files.json")),
                    ElementsAre("a.html", "b.html"));
        EXPECT_THAT(list(alpha_key).paths, ElementsAre("a.html", "b.html"));
        emulator->stop(SIGKILL);
        emulator.reset();
    }
    start({});
}

// The entry of `file` as files.json holds it, with `sha1` for its hash.
std::string entry_as_recorded(const fs::path &file, const std::string &sha1) {
    struct stat info {};
    EXPECT_EQ(stat(file.c_str(), &info), 0);
    const auto ns = [](const struct timespec &when) {
        return std::to_string(static_cast<int64_t>(when.tv_sec) * 1000000000 + when.tv_nsec);
    };
    return "\"" + file.filename().string() + "\":{\"size\":" + std::to_string(info.st_size) +
           ",\"sha1_hash\":\"" + sha1 + "\",\"inode\":" + std::to_string(info.st_ino) +
           ",\"mtime_ns\":" + ns(info.st_mtim) + ",\"ctime_ns\":" + ns(info.st_ctim) + "}";
}

// Hashes no content has, so that a listing that shows one took it from
// the record without reading the file.
const std::string recorded_only_1(40, '1'), recorded_only_2(40, '2');

std::map<std::string, std::string> listed_hashes(const std::string &key) {
    std::map<std::string, std::string> hashes;
    const http_answer listed = raw_get("/api/list", key);
    const json_t *files = json_object_get(listed.body.get(), "files");
    for (size_t i = 0; i < json_array_size(files); ++i) {
        const json_t *file = json_array_get(files, i);
        if (json_object_get(file, "sha1_hash"))
            hashes[text_of(file, "path")] = text_of(file, "sha1_hash");
    }
    return hashes;
}

TEST_F(server_core_test, StateOfTheFormerJournalFormatStartsAndKeepsItsSites) {
    // files.json and files.journal as versions before checked lines left
    // them after a kill: one change a line, "+" an entry and "-" a path.
    ASSERT_EQ(upload(alpha_key, {{"a.html", "a"}, {"b.html", "b"}}, scratch()).code, FERNCOVE_OK);
    const fs::path site = state() / "sites" / "alpha";
    const fs::path files = files_of("alpha");
    emulator->stop(SIGTERM);
    emulator.reset();
    std::ofstream(site / "files.json", std::ios::trunc | std::ios::binary)
        << "{\"files\":{" << entry_as_recorded(files / "a.html", recorded_only_1) << ","
        << entry_as_recorded(files / "b.html", recorded_only_1) << "}}\n";
    std::ofstream(site / "files.journal", std::ios::trunc | std::ios::binary)
        << "+" << entry_as_recorded(files / "b.html", recorded_only_2) << "\n-\"a.html\"\n";
    start({});
    // a.html's entry is gone by the journal, so the file is hashed again;
    // b.html's is the journal's, taken on the record's word.
    EXPECT_EQ(listed_hashes(alpha_key), (std::map<std::string, std::string>{
                                            {"a.html", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
                                            {"b.html", recorded_only_2}}));
    EXPECT_EQ(file_content(site / "files.journal"), "") << "folded into files.json at start";
    ASSERT_EQ(upload(alpha_key, {{"c.html", "c"}}, scratch()).code, FERNCOVE_OK);
    EXPECT_THAT(journal_stored(file_content(site / "files.journal")), ElementsAre("c.html"));
    EXPECT_THAT(recorded_paths(file_content(site / "files.json")), ElementsAre("a.html", "b.html"));
}

TEST_F(server_core_test, DamagedJournalLineVoidsTheRecordAndTheFilesAreHashedAgain) {
    // The lines before a damaged one are not kept either: a later line may
    // have undone them.
    ASSERT_EQ(upload(alpha_key, {{"a.html", "a"}}, scratch()).code, FERNCOVE_OK);
    const fs::path site = state() / "sites" / "alpha";
    emulator->stop(SIGTERM);
    emulator.reset();
    const std::string entry = entry_as_recorded(files_of("alpha") / "a.html", recorded_only_1);
    std::string flipped = ferncove_support::journal_line("-\"b.html\"");
    flipped[12] = 'c';
    for (const std::string &journal : {"+" + entry + "\n?\n+" + entry + "\n",
                                       ferncove_support::journal_line("+" + entry) + flipped +
                                           ferncove_support::journal_line("+" + entry)}) {
        SCOPED_TRACE(journal);
        std::ofstream(site / "files.journal", std::ios::trunc | std::ios::binary) << journal;
        start({});
        EXPECT_EQ(listed_hashes(alpha_key),
                  (std::map<std::string, std::string>{
                      {"a.html", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"}}));
        EXPECT_THAT(file_content(log_file()), HasSubstr("files.journal: line 2 "));
        emulator->stop(SIGTERM);
        emulator.reset();
    }
    start({});
}

TEST_F(server_core_test, RecordLeftBehindByAKillIsRepairedAtStart) {
    const fs::path site = state() / "sites" / "alpha";
    fs::create_directories(scratch() / "a");
    ASSERT_EQ(upload(alpha_key, {{"a.html", "a"}}, scratch() / "a").code, FERNCOVE_OK);
    // Killed with the file in place and its record not yet written: the
    // journal is lost too.
    emulator->stop(SIGKILL);
    emulator.reset();
    fs::remove(site / "files.journal");
    EXPECT_THAT(recorded_paths(file_content(site / "files.json")), IsEmpty());

    start({});
    EXPECT_THAT(recorded_paths(file_content(site / "files.json")), ElementsAre("a.html"));
    const http_answer listed = raw_get("/api/list", alpha_key);
    const json_t *file = json_array_get(json_object_get(listed.body.get(), "files"), 0);
    EXPECT_EQ(text_of(file, "sha1_hash"), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
}

TEST_F(server_core_test, UploadsAtOnceAreAllRecordedWhenAnswered) {
    constexpr int uploads = 8;
    std::vector<text_answer> answers(uploads);
    std::vector<std::thread> clients;
    for (int i = 0; i < uploads; ++i) {
        clients.emplace_back([&, i] {
            const std::string name = "page" + std::to_string(i) + ".html";
            fs::create_directories(scratch() / std::to_string(i));
            answers[static_cast<size_t>(i)] =
                upload(alpha_key, {{name, name}}, scratch() / std::to_string(i));
        });
    }
    for (auto &client : clients)
        client.join();
    std::vector<std::string> expected;
    for (int i = 0; i < uploads; ++i) {
        EXPECT_EQ(answers[static_cast<size_t>(i)].code, FERNCOVE_OK);
        expected.push_back("page" + std::to_string(i) + ".html");
    }
    std::sort(expected.begin(), expected.end());
    // Each was in the journal when it was answered.
    const fs::path journal = state() / "sites" / "alpha" / "files.journal";
    EXPECT_EQ(journal_stored(file_content(journal)), expected);
}

TEST_F(server_core_test, SpecialFilesAreNeverOpened) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(mkfifo((files_of("alpha") / "pipe").c_str(), 0644), 0);
    const listing all = list(alpha_key);
    EXPECT_EQ(all.code, FERNCOVE_OK);
    EXPECT_THAT(all.paths, ElementsAre("index.html"));
    EXPECT_EQ(info("alpha").code, FERNCOVE_OK);
    // Uploading over it or below it is refused; deleting it is allowed.
    EXPECT_EQ(parts_upload(alpha_key, {{"pipe", "x"}}).status, 400);
    const http_answer below = parts_upload(alpha_key, {{"pipe/x", "x"}});
    EXPECT_EQ(below.status, 400);
    EXPECT_EQ(message_of(below), "\"pipe/x\" is not a valid file path");
    EXPECT_EQ(remove(alpha_key, {"pipe"}).code, FERNCOVE_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(files_of("alpha") / "pipe")));
}

TEST_F(server_core_test, StopsOnSigtermWhileABodyIsStillArriving) {
    // A client that sends its body one byte every 50 ms, for far longer
    // than the test waits.
    std::atomic<bool> sending{true};
    std::thread client([&] {
        struct source {
            std::atomic<bool> *sending;
        } trickle{&sending};
        raw_request("/api/delete", alpha_key, {form_type, "Expect:"}, [&](CURL *handle) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{100000});
            curl_easy_setopt(
                handle, CURLOPT_READFUNCTION,
                +[](char *buffer, size_t, size_t, void *user) -> size_t {
                    if (!*static_cast<source *>(user)->sending)
                        return CURL_READFUNC_ABORT;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    buffer[0] = 'a';
                    return 1;
                });
            curl_easy_setopt(handle, CURLOPT_READDATA, &trickle);
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Another request is answered meanwhile.
    EXPECT_EQ(list(alpha_key).code, FERNCOVE_OK);

    const pid_t pid = emulator->pid();
    kill(pid, SIGTERM);
    int status = -1;
    pid_t ended = 0;
    for (int tries = 0; tries < 3000 && ended == 0; ++tries) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sending = false;
    client.join();
    ASSERT_EQ(ended, pid) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    emulator->reaped();
    emulator.reset();
}

// ---- All or nothing ----

TEST_F(server_core_test, StartRemovesWhatAnEarlierRunLeftHalfDone) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    emulator->stop(SIGKILL);
    emulator.reset();
    const fs::path incoming = state() / "sites" / "alpha" / "incoming";
    std::ofstream(incoming / "3.partial") << "half";
    std::ofstream(incoming / "upload-7") << "staged";
    fs::create_directories(incoming / "deleted-2" / "inner");
    start({});
    EXPECT_THAT(entries_of(incoming), IsEmpty());
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
}

TEST_F(server_core_test, OverlongNamesAreRefusedAndLeaveNothing) {
    const std::string long_segment(NAME_MAX + 1, 'a');
    std::string long_path;
    while (long_path.size() < PATH_MAX)
        long_path += "abcdefg/";
    long_path += "x";
    for (const std::string &name :
         {std::string(3001, 'a'), long_segment, "dir/" + long_segment, long_path}) {
        SCOPED_TRACE(name.size());
        const http_answer sent = parts_upload(alpha_key, {{"fine.html", "f"}, {name, "x"}});
        EXPECT_EQ(sent.status, 400);
        EXPECT_EQ(sent.error_type(), "invalid_path");
        const http_answer deleted =
            raw_post("/api/delete", alpha_key, form_kind, "filenames[]=" + percent_encoded(name));
        EXPECT_EQ(deleted.status, 400);
        EXPECT_EQ(raw_get("/api/list?path=" + percent_encoded(name), alpha_key).status, 400);
    }
    EXPECT_EQ(parts_upload(alpha_key, {{std::string(NAME_MAX, 'b'), "x"}}).status, 200);
    EXPECT_THAT(entries_of(files_of("alpha")), ElementsAre(std::string(NAME_MAX, 'b')));
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

// A tmpfs of `bytes` at `where`, unmounted at the end; mounting needs root.
class small_disk {
  public:
    small_disk(const fs::path &where, const std::string &options) : where_(where) {
        fs::create_directories(where);
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    ~small_disk() {
        if (mounted_)
            umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string why_;
};

// The stopped emulator's state moves to `disk`; its old place links there.
void move_state_to(const fs::path &state, const fs::path &disk) {
    fs::copy(state, disk / "state", fs::copy_options::recursive);
    fs::remove_all(state);
    fs::create_directory_symlink(disk / "state", state);
}

class small_disk_test : public emulator_fixture {
  protected:
    // Restarts the emulator with its state on a tmpfs mounted with these
    // options; false when no tmpfs can be mounted here.
    bool restart_on_small_disk(const std::string &options) {
        emulator->stop(SIGTERM);
        emulator.reset();
        disk_ = std::make_unique<small_disk>(disk(), options);
        if (!disk_->mounted())
            return false;
        move_state_to(state(), disk());
        start({});
        return true;
    }
    void TearDown() override {
        emulator_fixture::TearDown();
        emulator.reset();
        disk_.reset();
    }
    fs::path disk() const { return folder.path() / "disk"; }
    std::string why_not() const {
        return "cannot mount a tmpfs here (needs root): " + disk_->why();
    }

    std::unique_ptr<small_disk> disk_;
};

TEST_F(small_disk_test, UploadOnAFullDiskStoresNothing) {
    if (!restart_on_small_disk("size=3m"))
        GTEST_SKIP() << why_not();
    ASSERT_EQ(upload(alpha_key, {{"keep.html", "kept"}}, scratch()).code, FERNCOVE_OK);

    std::vector<std::pair<std::string, std::string>> files;
    for (const char *name : {"a", "b", "c", "d", "e"})
        files.emplace_back(name, std::string(1000000, name[0]));
    const http_answer sent = parts_upload(alpha_key, files);
    EXPECT_GE(sent.status, 400);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("keep.html"));
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
    // Room enough again: the same upload is stored whole.
    files.resize(2);
    EXPECT_EQ(parts_upload(alpha_key, files).status, 200);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("a", "b", "keep.html"));
}

TEST_F(small_disk_test, UploadThatFailsWhilePuttingFilesInPlaceIsUndone) {
    // Inodes run out: the staged files get theirs, a new folder then does not.
    if (!restart_on_small_disk("size=8m,nr_inodes=40"))
        GTEST_SKIP() << why_not();
    ASSERT_EQ(upload(alpha_key, {{"old.html", "old"}}, scratch()).code, FERNCOVE_OK);
    // Fill the inodes but a few, with files outside the site.
    std::vector<fs::path> fillers;
    for (int i = 0;; ++i) {
        const fs::path filler = disk() / ("filler-" + std::to_string(i));
        if (!std::ofstream(filler))
            break;
        fillers.push_back(filler);
    }
    ASSERT_GE(fillers.size(), 3u);
    // Leave room for the upload's staging folder and its two files, none
    // for the new folder.
    for (int room = 0; room < 3; ++room) {
        fs::remove(fillers.back());
        fillers.pop_back();
    }
    const http_answer sent =
        parts_upload(alpha_key, {{"old.html", "new"}, {"folder/new.html", "n"}});
    EXPECT_EQ(sent.status, 500);
    EXPECT_THAT(file_content(log_file()), HasSubstr("cannot make the folder folder"));
    EXPECT_EQ(file_content(files_of("alpha") / "old.html"), "old");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("old.html"));
    // Put back by the emulator itself, the old version is still the one
    // hashed, and listed with its hash.
    const http_answer listed = raw_get("/api/list", alpha_key);
    const auto entries = listed_files(listed);
    ASSERT_EQ(entries.count("old.html"), 1u);
    EXPECT_EQ(text_of(entries.at("old.html"), "sha1_hash"),
              "c00dbbc9dadfbe1e232e93a729dd4752fade0abf");
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

// ---- Damaged state ----

struct damage {
    const char *label;
    const char *file; // below STATE/sites/alpha
    const char *content;
};

void PrintTo(const damage &d, std::ostream *out) {
    *out << d.label;
}

class damaged_state_test : public emulator_fixture, public ::testing::WithParamInterface<damage> {};

TEST_P(damaged_state_test, StopsStartNamingTheFile) {
    emulator->stop(SIGTERM);
    emulator.reset();
    const fs::path file = state() / "sites" / "alpha" / GetParam().file;
    std::ofstream(file, std::ios::trunc) << GetParam().content;
    EXPECT_THROW(start({}), std::runtime_error);
    EXPECT_THAT(file_content(log_file()), HasSubstr(file.string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, damaged_state_test,
    ::testing::Values(damage{"empty_site_json", "site.json", ""},
                      damage{"site_json_not_an_object", "site.json", "[]"},
                      damage{"hits_not_a_count", "site.json",
                             R"({"hits":"many","created_at":"x","last_updated":null})"},
                      damage{"files_json_cut_short", "files.json", "{\"files\":{"},
                      damage{"files_json_entry_damaged", "files.json",
                             R"({"files":{"a":{"size":"big"}}})"}),
    [](const auto &test) { return std::string(test.param.label); });

TEST_F(server_core_test, StateFileThatIsNotARegularFileStopsStart) {
    emulator->stop(SIGTERM);
    emulator.reset();
    const fs::path meta = state() / "sites" / "alpha" / "site.json";
    fs::remove(meta);
    ASSERT_EQ(mkfifo(meta.c_str(), 0644), 0);
    EXPECT_THROW(start({}), std::runtime_error);
    EXPECT_THAT(file_content(log_file()), HasSubstr(meta.string() + ": not a regular file"));
}

TEST_F(server_core_test, ChangeMadeIsNeverAnsweredAsAFailure) {
    // The site's state files can no longer be replaced: a folder stands
    // where their temporary copies are written.
    const fs::path site = state() / "sites" / "alpha";
    fs::create_directories(site / "site.json.partial" / "x");
    fs::create_directories(site / "files.json.partial" / "x");
    const http_answer sent = parts_upload(alpha_key, {{"index.html", "i"}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
    EXPECT_EQ(remove(alpha_key, {"index.html"}).code, FERNCOVE_OK);
    EXPECT_THAT(list(alpha_key).paths, IsEmpty());
    // A hit that cannot be recorded is not counted, and the answer says so.
    EXPECT_EQ(raw_get("/api/info?sitename=alpha", "").status, 500);
    fs::remove_all(site / "site.json.partial");
    EXPECT_EQ(info("alpha").hits, 1);
}

// ---- Names ----

TEST_F(server_core_test, NamesThatAreNotUtf8AreRefused) {
    const std::string bad = "zz\xff.html";
    const http_answer sent = parts_upload(alpha_key, {{bad, "x"}});
    EXPECT_EQ(sent.status, 400);
    EXPECT_EQ(sent.error_type(), "invalid_path");
    EXPECT_EQ(message_of(sent), "\"zz\\xFF.html\" is not a valid file path");
    for (const char *overlong : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"}) {
        SCOPED_TRACE(percent_encoded(overlong));
        EXPECT_EQ(parts_upload(alpha_key, {{overlong, "x"}}).status, 400);
    }
    const http_answer deleted = raw_post("/api/delete", alpha_key, form_kind, "filenames[]=zz%FF");
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(deleted.error_type(), "invalid_path");
    EXPECT_EQ(raw_get("/api/list?path=zz%FF", alpha_key).status, 400);
    for (const char *site : {"%FF", "a%2Fb", "%00", ""}) {
        SCOPED_TRACE(site);
        const http_answer asked = raw_get(std::string("/api/info?sitename=") + site, "");
        EXPECT_EQ(asked.status, 404);
        EXPECT_EQ(asked.error_type(), "site_not_found");
    }
    EXPECT_EQ(parts_upload(alpha_key, {{"caf\xc3\xa9/\xf0\x9f\x8c\xbf.html", "x"}}).status, 200);
    EXPECT_THAT(entries_of(state() / "sites" / "alpha" / "incoming"), IsEmpty());
}

TEST_F(server_core_test, ANulInANameIsShownWhole) {
    const http_answer deleted =
        raw_post("/api/delete", alpha_key, form_kind, "filenames[]=a%00b.html");
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(message_of(deleted), "\"a\\x00b.html\" is not a valid file path");
}

TEST_F(server_core_test, AStoredNameThatIsNotUtf8DoesNotBreakTheListing) {
    ASSERT_EQ(upload(alpha_key, {{"good.html", "g"}, {"dir/ok.html", "o"}}, scratch()).code,
              FERNCOVE_OK);
    std::ofstream(files_of("alpha") / "bad\xffutf8.html") << "x";
    fs::create_directory(files_of("alpha") / "dir" / "\xfe");
    std::ofstream(files_of("alpha") / "dir" / "\xfe" / "inner.html") << "x";
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("dir", "dir/ok.html", "good.html"));
    restart();
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("dir", "dir/ok.html", "good.html"));
    EXPECT_THAT(list(alpha_key, "dir").paths, ElementsAre("dir/ok.html"));
}

TEST_F(server_core_test, StoredNamesThatJsonEscapesAreListedAsTheyAre) {
    // Names the service refuses in an upload, but that a file put in the
    // site's folder by hand can have: each comes back through the library
    // byte for byte.
    const std::vector<std::string> names = {
        "\x01\x1f.html",    "\t tab.html",       "a \"quoted\" name.html",
        "back\\slash.html", "caf\xC3\xA9.html",  "del\x7f.html",
        "line\nbreak.html", "\xE2\x80\xA8.html", "\xF0\x9F\x98\x80.html"};
    for (const std::string &name : names)
        std::ofstream(files_of("alpha") / name) << "x";
    const listing listed = list(alpha_key);
    ASSERT_EQ(listed.code, FERNCOVE_OK);
    EXPECT_EQ(listed.paths, names);
}

// ---- Links ----

TEST_F(server_core_test, SiteFolderReplacedByALinkIsNotFollowed) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim.html") << "keep me";
    const fs::path files = files_of("alpha");
    fs::rename(files, folder.path() / "moved-files");
    fs::create_directory_symlink(outside, files);

    EXPECT_EQ(parts_upload(alpha_key, {{"planted.html", "x"}}).status, 500);
    EXPECT_EQ(remove(alpha_key, {"victim.html"}).code, FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(list(alpha_key).code, FERNCOVE_ERR_TRANSFER);
    EXPECT_THAT(entries_of(outside), ElementsAre("victim.html"));
    EXPECT_EQ(file_content(outside / "victim.html"), "keep me");

    // Nor at start: the link is named and the emulator does not start.
    emulator->stop(SIGTERM);
    emulator.reset();
    EXPECT_THROW(start({}), std::runtime_error);
    EXPECT_THAT(file_content(log_file()), HasSubstr(files.string() + " is not a usable folder"));
}

TEST_F(server_core_test, LinksInsideTheSiteAreNotFollowed) {
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim.html") << "keep me";
    fs::create_directory_symlink(outside, files_of("alpha") / "linked");
    fs::create_symlink(outside / "victim.html", files_of("alpha") / "file-link");

    for (const char *name : {"linked/victim.html", "linked/new.html", "file-link"}) {
        SCOPED_TRACE(name);
        const http_answer sent = parts_upload(alpha_key, {{name, "x"}});
        EXPECT_EQ(sent.status, 400);
        EXPECT_EQ(sent.error_type(), "invalid_path");
        const http_answer deleted =
            raw_post("/api/delete", alpha_key, form_kind, "filenames[]=" + percent_encoded(name));
        EXPECT_EQ(deleted.status, 400);
    }
    EXPECT_THAT(list(alpha_key).paths, IsEmpty());
    EXPECT_THAT(list(alpha_key, "linked").paths, IsEmpty());
    EXPECT_THAT(entries_of(outside), ElementsAre("victim.html"));
    EXPECT_EQ(file_content(outside / "victim.html"), "keep me");
}

} // namespace
} // namespace emulator_test
