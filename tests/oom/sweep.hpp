// The allocation-failure sweep: every allocation of one call failed in
// turn (see oom_test.cpp), for the test programs of the exported functions
// and of the library's internal layer.
#pragma once

#include "failing_allocator.hpp"
#include "tls_server.hpp"

#include <curl/curl.h>
#include <ferncove.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace ferncove_oom {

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

inline void print(const char *function, const sweep_summary &s) {
    std::printf("%s: %ld allocation-failure points tried, %ld spared (%ld allocations "
                "unfailed)\n",
                function, s.points, s.spared, s.allocations);
    if (s.jansson_altered != 0)
        std::printf("  jansson parsed altered text at %ld points (its lexer drops a byte it "
                    "cannot store)\n",
                    s.jansson_altered);
    for (const auto &[who, count] : s.by_origin) {
        std::printf("  failed in %-8s %6ld points, results:", name_of(who), count);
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
inline arming_report disarm_thread() {
    const arming_report report = disarm();
    OPENSSL_thread_stop();
    return report;
}

inline long run_unfailed(operation &op) {
    // A first call, unwatched, lets libcurl and OpenSSL set up what they keep
    // for the whole process (their first-use tables and caches).
    op.prepare();
    if (op.call() == FERNCOVE_OK)
        op.release();
    op.prepare();
    arm(0);
    const int32_t code = op.call();
    const arming_report report = disarm_thread();
    EXPECT_EQ(code, FERNCOVE_OK) << "ordinary result";
    if (code == FERNCOVE_OK) {
        EXPECT_TRUE(op.filled_right());
        op.release();
    }
    EXPECT_EQ(live_armed_blocks(), 0) << "blocks left after an unfailed call";
    return report.allocations;
}

// FERNCOVE_OOM_FIRST=k starts a sweep at point k, to look at one point;
// FERNCOVE_OOM_VERBOSE prints each point as it is tried.
inline long first_point() {
    const char *first = std::getenv("FERNCOVE_OOM_FIRST");
    return first != nullptr ? std::max(1L, std::atol(first)) : 1;
}

inline sweep_summary sweep(operation &op) {
    sweep_summary summary;
    summary.allocations = run_unfailed(op);
    const bool verbose = std::getenv("FERNCOVE_OOM_VERBOSE") != nullptr;
    for (long k = first_point(); k <= most_points; ++k) {
        op.prepare();
        const auto started = std::chrono::steady_clock::now();
        arm(k);
        const int32_t code = op.call();
        const arming_report report = disarm_thread();
        if (verbose)
            std::fprintf(
                stderr, "point %ld: %s, result %d, %lld ms\n", k, name_of(report.failed_origin),
                code,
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
            EXPECT_EQ(live_armed_blocks(), 0) << "point " << k;
            return summary;
        }
        ++summary.points;
        ++summary.codes[code];
        ++summary.by_origin[report.failed_origin];
        ++summary.codes_by_origin[report.failed_origin][code];
        const std::string where =
            "allocation " + std::to_string(k) + " (" + name_of(report.failed_origin) + ") failed";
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
        const long left = live_armed_blocks();
        EXPECT_EQ(left, 0) << where << ": blocks left behind";
        if (left != 0 || ::testing::Test::HasFailure())
            return summary; // the first fault is the one worth reading
    }
    ADD_FAILURE() << "the call still allocated at point " << most_points;
    return summary;
}

// The release functions neither allocate nor leave anything: checked on
// every record that a sweep gets back filled.
template <typename Record> void release_armed(void (*release)(Record *), Record *record) {
    arm(1);
    release(record);
    const arming_report report = disarm_thread();
    EXPECT_EQ(report.allocations, 0) << "a release function allocated";
}

// libcurl 7.88.1 frees a block twice when an allocation fails while it
// stores a TLS session in its session cache, from OpenSSL's new-session
// callback (in SSL_read, on the session ticket that follows the handshake);
// the process aborts. Allocations that libcurl makes when called back by
// OpenSSL are therefore counted but not failed; failures of libcurl's own
// calls into OpenSSL, and everything else, still are.
inline bool libcurl_called_back_by_openssl(stack_view stack) {
    auto in = [&](int i, const char *prefix) {
        return std::strncmp(object_name(stack.frames[i]), prefix, std::strlen(prefix)) == 0;
    };
    const char *exe = object_name(stack.frames[0]);
    int i = 0;
    while (i < stack.depth && std::strcmp(object_name(stack.frames[i]), exe) == 0)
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
            spare_if(libcurl_called_back_by_openssl);
    }

  protected:
    ferncove_test::tls_server server;
};

} // namespace ferncove_oom
