// Every allocation of a call, failed in turn: for k = 1, 2, ... the k-th
// allocation made on the calling thread fails, until the call completes
// without reaching k. At each point the call must not crash, must leave
// nothing behind, must leave the caller's record or answer pointer as it
// was, and must say 1 (resources) or 2 (transfer), or give its ordinary,
// complete result where libcurl recovered from the failure by itself.
#include "answers.hpp"
#include "failing_allocator.hpp"
#include "poison.hpp"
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
using ferncove_oom::origin;

namespace {

// Far above any call's allocation count: a sweep that gets here is stuck.
constexpr long most_points = 200000;

// One exported call with its output, rerun from scratch at every point.
struct operation {
    std::function<void()> prepare;      // unarmed: poisons the output
    std::function<int32_t()> call;      // armed: the call itself
    std::function<bool()> untouched;    // the output is as prepare() left it
    std::function<bool()> filled_right; // after FERNCOVE_OK: the output is complete and right
    std::function<void()> release;      // after FERNCOVE_OK: releases the output
};

struct sweep_summary {
    long points = 0;          // allocation-failure points tried
    long allocations = 0;     // allocations of the call with none failed
    long spared = 0;          // points not failed, for a known outside fault
    long jansson_altered = 0; // jansson succeeded on altered text (see below)
    std::map<int32_t, long> codes;
    std::map<origin, long> by_origin;
    std::map<origin, std::map<int32_t, long>> codes_by_origin;
};

void print(const char *function, const sweep_summary &s) {
    std::printf("%s: %ld allocation-failure points tried, %ld spared (%ld allocations "
                "unfailed)\n",
                function, s.points, s.spared, s.allocations);
    if (s.jansson_altered != 0)
        std::printf("  jansson parsed altered text at %ld points (its lexer drops a byte it "
                    "cannot store)\n",
                    s.jansson_altered);
    for (const auto &[who, count] : s.by_origin) {
        std::printf("  failed in %-8s %6ld points, results:", ferncove_oom::name_of(who), count);
        for (const auto &[code, n] : s.codes_by_origin.at(who))
            std::printf(" %d x%ld", code, n);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// A call with no failed allocation: its ordinary result, the output filled,
// and nothing left once it is released.
// OpenSSL keeps some state per thread until the thread ends (its error
// queue with the texts of the last errors, its per-thread random
// generators), made whenever first needed. Ending that state after each
// call frees it, so that what is left counts as left behind.
ferncove_oom::arming_report disarm_thread() {
    const ferncove_oom::arming_report report = ferncove_oom::disarm();
    OPENSSL_thread_stop();
    return report;
}

long run_unfailed(operation &op) {
    // A first call, unwatched, lets libcurl and OpenSSL set up what they keep
    // for the whole process (their first-use tables and caches).
    op.prepare();
    if (op.call() == FERNCOVE_OK)
        op.release();
    op.prepare();
    ferncove_oom::arm(0);
    const int32_t code = op.call();
    const ferncove_oom::arming_report report = disarm_thread();
    EXPECT_EQ(code, FERNCOVE_OK) << "ordinary result";
    if (code == FERNCOVE_OK) {
        EXPECT_TRUE(op.filled_right());
        op.release();
    }
    EXPECT_EQ(ferncove_oom::live_armed_blocks(), 0) << "blocks left after an unfailed call";
    return report.allocations;
}

// FERNCOVE_OOM_FIRST=k starts a sweep at point k, to look at one point;
// FERNCOVE_OOM_VERBOSE prints each point as it is tried.
long first_point() {
    const char *first = std::getenv("FERNCOVE_OOM_FIRST");
    return first != nullptr ? std::max(1L, std::atol(first)) : 1;
}

sweep_summary sweep(operation &op) {
    sweep_summary summary;
    summary.allocations = run_unfailed(op);
    const bool verbose = std::getenv("FERNCOVE_OOM_VERBOSE") != nullptr;
    for (long k = first_point(); k <= most_points; ++k) {
        op.prepare();
        const auto started = std::chrono::steady_clock::now();
        ferncove_oom::arm(k);
        const int32_t code = op.call();
        const ferncove_oom::arming_report report = disarm_thread();
        if (verbose)
            std::fprintf(
                stderr, "point %ld: %s, result %d, %lld ms\n", k,
                ferncove_oom::name_of(report.failed_origin), code,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
        if (report.spared) {
            ++summary.spared;
            if (code == FERNCOVE_OK)
                op.release();
            continue;
        }
        if (!report.failed_one) {
            // The call made fewer than k allocations: every point is done.
            EXPECT_EQ(code, FERNCOVE_OK) << "no allocation failed at point " << k;
            if (code == FERNCOVE_OK) {
                EXPECT_TRUE(op.filled_right());
                op.release();
            }
            EXPECT_EQ(ferncove_oom::live_armed_blocks(), 0) << "point " << k;
            return summary;
        }
        ++summary.points;
        ++summary.codes[code];
        ++summary.by_origin[report.failed_origin];
        ++summary.codes_by_origin[report.failed_origin][code];
        const std::string where = "allocation " + std::to_string(k) + " (" +
                                  ferncove_oom::name_of(report.failed_origin) + ") failed";
        if (code == FERNCOVE_OK) {
            // libcurl gave up on something optional or retried, or the
            // library fell back to a smaller block: the answer must still
            // be whole.
            // jansson 2.14's lexer ignores a failure to grow the buffer of the
            // string it reads and goes on without that byte: the parse
            // succeeds on altered text, which no caller of json_loadb can
            // see. Counted and printed, not blamed on the library.
            if (!op.filled_right()) {
                if (report.failed_origin == origin::jansson)
                    ++summary.jansson_altered;
                else
                    ADD_FAILURE() << where << ": the call succeeded with a wrong output";
            }
            op.release();
        } else {
            EXPECT_TRUE(code == FERNCOVE_ERR_RESOURCES || code == FERNCOVE_ERR_TRANSFER)
                << where << ": result " << code;
            EXPECT_TRUE(op.untouched()) << where << ": output written on result " << code;
        }
        // A jansson parse that failed for want of memory is a resource
        // failure (or, parsed again, the whole answer), never "not JSON".
        if (report.failed_origin == origin::jansson) {
            EXPECT_TRUE(code == FERNCOVE_ERR_RESOURCES || code == FERNCOVE_OK) << where;
        }
        const long left = ferncove_oom::live_armed_blocks();
        EXPECT_EQ(left, 0) << where << ": blocks left behind";
        if (left != 0 || ::testing::Test::HasFailure())
            return summary; // the first fault is the one worth reading
    }
    ADD_FAILURE() << "the call still allocated at point " << most_points;
    return summary;
}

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

// The release functions neither allocate nor leave anything: checked on
// every record that a sweep gets back filled.
template <typename Record> void release_armed(void (*release)(Record *), Record *record) {
    ferncove_oom::arm(1);
    release(record);
    const ferncove_oom::arming_report report = disarm_thread();
    EXPECT_EQ(report.allocations, 0) << "a release function allocated";
}

// libcurl 7.88.1 frees a block twice when an allocation fails while it
// stores a TLS session in its session cache, from OpenSSL's new-session
// callback (in SSL_read, on the session ticket that follows the handshake);
// the process aborts. Allocations that libcurl makes when called back by
// OpenSSL are therefore counted but not failed; failures of libcurl's own
// calls into OpenSSL, and everything else, still are.
bool libcurl_called_back_by_openssl(ferncove_oom::stack_view stack) {
    auto in = [&](int i, const char *prefix) {
        return std::strncmp(ferncove_oom::object_name(stack.frames[i]), prefix,
                            std::strlen(prefix)) == 0;
    };
    const char *exe = ferncove_oom::object_name(stack.frames[0]);
    int i = 0;
    while (i < stack.depth && std::strcmp(ferncove_oom::object_name(stack.frames[i]), exe) == 0)
        ++i;
    if (i == stack.depth || !in(i, "libcurl"))
        return false;
    while (i < stack.depth && in(i, "libcurl"))
        ++i;
    return i < stack.depth && in(i, "libssl");
}

class AllocationFailure : public ::testing::Test {
  protected:
    // A sweep ends at the first call that completes unfailed, so the calls
    // must make the same allocations each time: the ticket messages that
    // otherwise arrive at varying moments are turned off.
    void SetUp() override { server.disable_session_tickets(); }

    static void SetUpTestSuite() {
        if (curl_version_info(CURLVERSION_NOW)->version_num <= 0x075801)
            ferncove_oom::spare_if(libcurl_called_back_by_openssl);
    }

  protected:
    tls_server server;
};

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
    EXPECT_GT(s.by_origin[origin::jansson], 0) << "no failure point inside the parse";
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
