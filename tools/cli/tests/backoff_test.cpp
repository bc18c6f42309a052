// The retry policy: which failures are retried, how often, and the pauses.
#include "base/backoff.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;
using namespace std::chrono_literals;

namespace {

// Runs with_retries() on a scripted call that fails a set number of times, recording each pause
// instead of sleeping, so no case waits. A row gives the policy's retries, the failure code and
// the expected outcome; the parameterized test then compares calls, pauses and notices with it.
// The last test checks pause_before() alone, against the default policy.
struct retry_case {
    const char *name;
    int retries;
    int failures_before_success; // failures of the call before it succeeds
    std::int32_t code;           // the code each failure carries
    // The first try counts too: 3 retries that all fail make 4 calls.
    int expected_calls;
    bool expected_success;
    std::vector<std::chrono::milliseconds> expected_pauses;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// retry_case; failures then print the row's name.
void PrintTo(const retry_case &c, std::ostream *out) {
    *out << c.name;
}

class RetryPolicy : public ::testing::TestWithParam<retry_case> {};

TEST_P(RetryPolicy, RetriesOnlyTransferFailuresAsOftenAsAllowed) {
    const retry_case &c = GetParam();
    retry_policy policy;
    policy.retries = c.retries;
    policy.first_pause = 100ms;
    // Low enough to cut the third pause: 100, 200, then 250 ms instead of 400.
    policy.longest_pause = 250ms;
    std::vector<std::chrono::milliseconds> pauses;
    int notices = 0;
    int calls = 0;
    const auto call = [&] {
        ++calls;
        if (calls <= c.failures_before_success)
            throw ferncove::error(c.code, calls % 2 ? ferncove::operation::list
                                                    : ferncove::operation::info);
        return 7;
    };
    const auto run = [&] {
        return with_retries(
            policy, [&](std::chrono::milliseconds pause) { pauses.push_back(pause); },
            [&](int, std::chrono::milliseconds, const ferncove::error &) { ++notices; }, call);
    };
    if (c.expected_success) {
        EXPECT_EQ(run(), 7);
    } else {
        try {
            run();
            ADD_FAILURE() << "no failure thrown";
        } catch (const ferncove::error &e) {
            EXPECT_EQ(e.code(), c.code);
            // The last attempt's failure is the one reported.
            EXPECT_EQ(e.op(), calls % 2 ? ferncove::operation::list : ferncove::operation::info);
        }
    }
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(pauses, c.expected_pauses);
    // One notice goes with each pause, so the final failure, which no retry follows, gives none.
    EXPECT_EQ(notices, static_cast<int>(pauses.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryPolicy,
    ::testing::Values(
        retry_case{"first_try_succeeds", 2, 0, FERNCOVE_ERR_TRANSFER, 1, true, {}},
        retry_case{"succeeds_on_last_retry", 2, 2, FERNCOVE_ERR_TRANSFER, 3, true, {100ms, 200ms}},
        retry_case{"gives_up_after_retries", 2, 5, FERNCOVE_ERR_TRANSFER, 3, false, {100ms, 200ms}},
        retry_case{"pause_is_capped", 3, 9, FERNCOVE_ERR_TRANSFER, 4, false, {100ms, 200ms, 250ms}},
        retry_case{"no_retries", 0, 1, FERNCOVE_ERR_TRANSFER, 1, false, {}},
        retry_case{"resources_not_retried", 2, 1, FERNCOVE_ERR_RESOURCES, 1, false, {}},
        retry_case{"not_json_not_retried", 2, 1, FERNCOVE_ERR_NOT_JSON, 1, false, {}},
        retry_case{"content_not_retried", 2, 1, FERNCOVE_ERR_CONTENT, 1, false, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(RetryPauses, DoubleFromTheFirstUpToTheLongest) {
    const retry_policy policy; // 1 s, doubling, at most 30 s
    // Retry 6 would double to 32 s and is cut to 30 s; retry 40, which uncut would reach 2^39 s,
    // must stay at the cap as well.
    const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
        {1, 1000ms}, {2, 2000ms}, {3, 4000ms}, {5, 16000ms}, {6, 30000ms}, {40, 30000ms}};
    for (const auto &[retry, pause] : cases)
        EXPECT_EQ(pause_before(retry, policy), pause) << retry;
}

} // namespace
