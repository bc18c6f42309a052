// Every allocation of a call, failed in turn: for k = 1, 2, ... the k-th
// allocation made on the calling thread fails, until the call completes
// without reaching k. At each point the call must not crash, must leave
// nothing behind, must leave the caller's record or answer pointer as it
// was, and must say 1 (resources) or 2 (transfer), or give its ordinary,
// complete result where libcurl recovered from the failure by itself.
#include "answers.hpp"
#include "failing_allocator.hpp"
#include "poison.hpp"
#include "sweep.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ferncove_test;
using namespace ferncove_oom;

namespace {

// ---------------------------------------------------------------------------
// The answers and the calls

const std::string info_answer =
    R"({"result":"success","info":{"sitename":"fern","hits":42,)"
    R"("created_at":"Mon, 01 Jun 2026 10:00:00 -0000","last_updated":null,)"
    R"("domain":"fern.example","tags":["a","b","c"]}})";

const std::string list_answer =
    R"({"result":"success","files":[{"path":"index.html","is_directory":false},)"
    R"({"path":"img","is_directory":true},{"path":"img/a.png","is_directory":false}]})";

const std::string deleted = R"({"result":"success","message":"file(s) have been deleted"})";
const std::string uploaded =
    R"({"result":"success","message":"your file(s) have been successfully uploaded"})";

bool info_right(const ferncove_site_info &info) {
    return text_of(info.sitename) == text("fern") && info.hits == 42 &&
           text_of(info.created_at) == text("Mon, 01 Jun 2026 10:00:00 -0000") &&
           !info.last_updated && text_of(info.domain) == text("fern.example") &&
           info.tag_count == 3 && text_of(info.tags[0]) == text("a") &&
           text_of(info.tags[1]) == text("b") && text_of(info.tags[2]) == text("c");
}

bool list_right(const ferncove_filelist &list) {
    return list.count == 3 && text_of(list.paths[0]) == text("index.html") &&
           text_of(list.paths[1]) == text("img") && text_of(list.paths[2]) == text("img/a.png");
}

TEST_F(AllocationFailure, SiteInformation) {
    server.reply(200, info_answer);
    poisoned<ferncove_site_info> info;
    operation op{[&] { info = {}; }, [&] { return ferncove_info("fern", &info); },
                 [&] { return info.untouched(); }, [&] { return info_right(info.value); },
                 [&] { release_armed(ferncove_free_info, &info.value); }};
    sweep_summary s = sweep(op);
    print("ferncove_info", s);
    EXPECT_GT(s.by_origin[origin::jansson], 0) << "no failure point inside the parse";
    EXPECT_EQ(s.codes[FERNCOVE_ERR_NOT_JSON] + s.codes[FERNCOVE_ERR_CONTENT], 0);
}

TEST_F(AllocationFailure, Listing) {
    server.reply(200, list_answer);
    poisoned<ferncove_filelist> list;
    operation op{[&] { list = {}; }, [&] { return ferncove_list("key", "img", &list); },
                 [&] { return list.untouched(); }, [&] { return list_right(list.value); },
                 [&] { release_armed(ferncove_free_filelist, &list.value); }};
    sweep_summary s = sweep(op);
    print("ferncove_list", s);
    // The listing is read by the library's own code, not by jansson.
    EXPECT_GT(s.by_origin[origin::library], 0) << "no failure point inside the parse";
    EXPECT_EQ(s.codes[FERNCOVE_ERR_NOT_JSON] + s.codes[FERNCOVE_ERR_CONTENT], 0);
}

// An answer-text operation: the pointer is poisoned, and a complete answer
// is exactly the service's text.
operation answer_operation(char *&response, const std::string &expected,
                           std::function<int32_t()> call) {
    return {[&response] { response = untouched_answer(); }, std::move(call),
            [&response] { return response == untouched_answer(); },
            [&response, &expected] { return response != nullptr && response == expected; },
            [&response] { std::free(response); }};
}

TEST_F(AllocationFailure, Deletion) {
    server.reply(200, deleted);
    const std::array<const char *, 3> names{"index.html", "a b&c=d.html", "img/\xC3\xA9.png"};
    char *response = nullptr;
    operation op = answer_operation(response, deleted, [&] {
        return ferncove_delete("key", names.data(), names.size(), &response);
    });
    print("ferncove_delete", sweep(op));
}

TEST_F(AllocationFailure, Upload) {
    server.reply(200, uploaded);
    const ferncove_support::temp_dir dir("ferncove-oom");
    const std::string first = dir.write("index.html", "<p>hello</p>\n").string();
    const std::string second = dir.write("a.png", std::string(3000, 'x')).string();
    const std::array<const char *, 2> local{first.c_str(), second.c_str()};
    const std::array<const char *, 2> dest{"index.html", "img/a.png"};
    char *response = nullptr;
    operation op = answer_operation(response, uploaded, [&] {
        return ferncove_upload("key", local.data(), dest.data(), local.size(), &response);
    });
    print("ferncove_upload", sweep(op));
}

// The release functions on their own: no allocation to fail, everything
// the filling call made is gone afterwards, and NULL does nothing.
TEST_F(AllocationFailure, ReleaseFunctions) {
    server.reply(200, info_answer);
    ferncove_site_info info{};
    ferncove_oom::arm(0);
    ASSERT_EQ(ferncove_info("fern", &info), FERNCOVE_OK);
    disarm_thread();
    EXPECT_GT(ferncove_oom::live_armed_blocks(), 0);
    release_armed(ferncove_free_info, &info);
    EXPECT_EQ(ferncove_oom::live_armed_blocks(), 0) << "ferncove_free_info left blocks";
    release_armed(ferncove_free_info, static_cast<ferncove_site_info *>(nullptr));

    server.reply(200, list_answer);
    ferncove_filelist list{};
    ferncove_oom::arm(0);
    ASSERT_EQ(ferncove_list("key", nullptr, &list), FERNCOVE_OK);
    disarm_thread();
    EXPECT_GT(ferncove_oom::live_armed_blocks(), 0);
    release_armed(ferncove_free_filelist, &list);
    EXPECT_EQ(ferncove_oom::live_armed_blocks(), 0) << "ferncove_free_filelist left blocks";
    release_armed(ferncove_free_filelist, static_cast<ferncove_filelist *>(nullptr));
    std::printf("ferncove_free_info, ferncove_free_filelist: 0 allocations, so 0 failure "
                "points; every block of the filled record released\n");
}

} // namespace
