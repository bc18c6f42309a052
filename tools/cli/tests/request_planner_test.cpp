// Which files go in each request and when it may start, as the sending and
// the dry run both take them.
#include "sync/request_planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferncove_cli;

namespace {

constexpr std::uintmax_t kib = 1024;
constexpr std::uintmax_t mib = 1024 * kib;

// `count` files of `size`, named from `name`.
void add_files(std::vector<local_file> &files, int count, std::uintmax_t size,
               const std::string &name = "f", const std::string &suffix = ".bin") {
    for (int i = 0; i < count; ++i) {
        const std::string remote = name + std::to_string(files.size()) + suffix;
        files.push_back({remote, remote, size});
    }
}

std::vector<std::size_t> counts_of(const std::vector<std::vector<local_file>> &requests) {
    std::vector<std::size_t> counts;
    for (const auto &request : requests)
        counts.push_back(request.size());
    return counts;
}

struct plan_case {
    const char *name;
    std::vector<local_file> files; // in the order to send
    batch_limits limits;
    std::vector<std::size_t> counts;
};

void PrintTo(const plan_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<local_file> sized(std::initializer_list<std::pair<int, std::uintmax_t>> groups,
                              const char *suffix = ".bin") {
    std::vector<local_file> files;
    for (const auto &[count, size] : groups)
        add_files(files, count, size, "f", suffix);
    return files;
}

std::vector<local_file> with_pages(std::vector<local_file> files,
                                   std::initializer_list<std::pair<int, std::uintmax_t>> pages) {
    for (const auto &[count, size] : pages)
        add_files(files, count, size, "p", ".html");
    return files;
}

class Planned : public ::testing::TestWithParam<plan_case> {};

TEST_P(Planned, RequestsAreTheProbeThenAsLargeAsTheLimitsAllow) {
    const plan_case &c = GetParam();
    const auto requests = planned_requests(c.files, c.limits, {}, 4);
    EXPECT_EQ(counts_of(requests), c.counts);
    std::vector<std::string> order;
    for (const auto &request : requests)
        for (const local_file &file : request)
            order.push_back(file.remote_name);
    std::vector<std::string> names;
    for (const local_file &file : c.files)
        names.push_back(file.remote_name);
    std::sort(order.begin(), order.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(order, names) << "every file once";
    for (const auto &request : requests)
        EXPECT_TRUE(std::all_of(request.begin(), request.end(), [&](const local_file &f) {
            return is_page(f.remote_name) == is_page(request.front().remote_name);
        })) << "pages and other files in one request";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Planned,
    ::testing::Values(
        plan_case{"none", {}, {}, {}},
        // Two 586 KiB files pass the probe's 1 MiB.
        plan_case{"four_586_KiB_files", sized({{4, 600000}}), {}, {1, 3}},
        plan_case{"many_small_files", sized({{300, 12 * kib}}), {}, {85, 100, 100, 15}},
        // The probe starts at the first file within 1 MiB; the larger ones
        // go once the link is known, and a request takes files that lie
        // together in the queue.
        plan_case{"large_first_files_wait_for_the_rate",
                  sized({{2, 3 * mib}, {4, 300 * kib}}),
                  {},
                  {3, 2, 1}},
        // None within 1 MiB: the smallest alone.
        plan_case{"no_file_fits_the_probe", sized({{1, 3 * mib}, {1, 2 * mib}}), {}, {1, 1}},
        plan_case{"pages_alone_and_last",
                  with_pages(sized({{3, 10 * kib}}), {{2, 10 * kib}}),
                  {},
                  {3, 2}},
        plan_case{"at_most_max_bytes", sized({{6, 1 * mib}}), {100, 2 * mib}, {1, 2, 2, 1}},
        plan_case{"at_most_max_files", sized({{7, 1}}), {3, 16 * mib}, {3, 3, 1}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A request that will measure the link starts beside small ones, but no
// request is sized while it is in flight and no rate is known: the size
// of the next one waits on its rate, whichever request ends first.
TEST(RequestPlanner, NoRequestIsSizedWhileOneThatMeasuresTheLinkIsInFlight) {
    std::vector<local_file> files = sized({{1, 3 * mib}, {1, 2 * mib}, {150, kib}});
    request_planner planner({}, {}, 4);
    for (const local_file &file : files)
        planner.add(file);
    planner.close();
    auto probe = planner.next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->count, 100u) << "100 files of 1 KiB";
    planner.take(*probe);
    EXPECT_FALSE(planner.next()) << "the first request goes alone";
    planner.succeeded(*probe, 0.1); // too small to measure the link
    auto small = planner.next();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->count, 50u);
    planner.take(*small);
    auto measuring = planner.next();
    ASSERT_TRUE(measuring) << "beside the small one";
    EXPECT_EQ(measuring->bytes, 2 * mib) << "the smallest of those past the probe, alone";
    planner.take(*measuring);
    EXPECT_FALSE(planner.next());
    planner.succeeded(*small, 0.1);
    EXPECT_FALSE(planner.next()) << "still no rate";
    planner.succeeded(*measuring, 0.1);
    auto last = planner.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, 3 * mib);
    planner.take(*last);
    planner.succeeded(*last, 0.1);
    EXPECT_TRUE(planner.nothing_left());
    EXPECT_FALSE(planner.next());
}

// 150 kB/s shared by four requests is 37.5 kB/s each: 3 MiB would take 84 s,
// past the 50 s a file may take; alone it takes 21 s. It waits for the
// requests in flight, goes alone, and holds the others back.
TEST(RequestPlanner, AFileTooSlowBesideOthersGoesAloneWhenAloneItFits) {
    batch_limits one_file;
    one_file.max_files = 1;
    std::vector<local_file> files = sized({{3, 3 * mib}, {1, 600 * kib}, {1, 450 * kib}});
    const double slow = 150000.0;
    request_planner slow_link(one_file, {}, 4);
    for (const local_file &file : files)
        slow_link.add(file);
    slow_link.close();
    auto first = slow_link.next();
    ASSERT_TRUE(first);
    slow_link.take(*first);
    slow_link.succeeded(*first, static_cast<double>(first->bytes) / slow);
    auto alone = slow_link.next();
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->alone);
    EXPECT_EQ(alone->bytes, 3 * mib);
    EXPECT_FALSE(slow_link.refusal(*alone)) << "21 s alone";
    EXPECT_EQ(slow_link.rate_of(*alone), slow);
    slow_link.take(*alone);
    EXPECT_FALSE(slow_link.next()) << "the others are held back";
    slow_link.succeeded(*alone, static_cast<double>(alone->bytes) / slow);
    auto second = slow_link.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->alone);
    slow_link.take(*second);
    slow_link.succeeded(*second, static_cast<double>(second->bytes) / slow);
    auto third = slow_link.next();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->alone);
    slow_link.take(*third);
    EXPECT_FALSE(slow_link.next());
    slow_link.succeeded(*third, static_cast<double>(third->bytes) / slow);
    auto small = slow_link.next();
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->alone) << "450 KiB takes 12 s beside others";
}

TEST(RequestPlanner, AFileWaitsToGoAloneUntilTheRequestsInFlightHaveEnded) {
    batch_limits one_file;
    one_file.max_files = 1;
    std::vector<local_file> files = sized({{3, 3 * mib}, {1, 600 * kib}});
    request_planner planner(one_file, {}, 4);
    for (const local_file &file : files)
        planner.add(file);
    planner.close();
    auto probe = planner.next();
    ASSERT_TRUE(probe);
    planner.take(*probe);
    planner.succeeded(*probe, 0.01);
    auto first = planner.next();
    auto second = first ? (planner.take(*first), planner.next()) : std::nullopt;
    ASSERT_TRUE(second);
    planner.take(*second);
    // The first large one finds the link slow: the last must go alone.
    planner.succeeded(*first, static_cast<double>(first->bytes) / 150000.0);
    EXPECT_FALSE(planner.next()) << "one is still in flight";
    planner.succeeded(*second, static_cast<double>(second->bytes) / 150000.0);
    auto last = planner.next();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->alone);
}

// One file that reached the time limit beside other requests goes again
// alone, as --jobs 1 would have sent it; one that had the link to itself
// does not go again.
TEST(RequestPlanner, AFileCutOffBesideOthersGoesAgainAloneButNotOneThatWasAlone) {
    batch_limits one_file;
    one_file.max_files = 1;
    // Kept for as long as the planner, which holds the files it is given.
    const std::vector<local_file> files = sized({{3, 3 * mib}, {1, 600 * kib}});
    request_planner planner(one_file, {}, 4);
    for (const local_file &file : files)
        planner.add(file);
    planner.close();
    auto probe = planner.next();
    ASSERT_TRUE(probe);
    planner.take(*probe);
    planner.succeeded(*probe, 0.01);
    auto first = planner.next();
    ASSERT_TRUE(first);
    planner.take(*first);
    EXPECT_FALSE(first->beside_others);
    auto second = planner.next();
    ASSERT_TRUE(second);
    planner.take(*second);
    EXPECT_TRUE(second->beside_others);
    ASSERT_TRUE(planner.goes_again(*first)) << "another started while it was in flight";
    planner.cut_off(*first);
    EXPECT_EQ(planner.ceiling(), 3 * mib / 2);
    EXPECT_FALSE(planner.next()) << "f0 waits for the one in flight, and holds f2 back";
    planner.succeeded(*second, 1.0);
    auto again = planner.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, 0u);
    EXPECT_TRUE(again->alone);
    planner.take(*again);
    EXPECT_FALSE(planner.next());
    EXPECT_FALSE(planner.goes_again(*again)) << "alone, it cannot do better";
    planner.succeeded(*again, 1.0);
    auto last = planner.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, 2u);
    EXPECT_FALSE(last->alone);
}

TEST(RequestPlanner, AFileTooSlowEvenAloneIsRefusedAtTheLinksWholeRate) {
    std::vector<local_file> files = sized({{1, 10 * mib}, {1, 600 * kib}});
    request_planner planner({}, {}, 4);
    for (const local_file &file : files)
        planner.add(file);
    planner.close();
    auto probe = planner.next();
    ASSERT_TRUE(probe);
    planner.take(*probe);
    // 150 kB/s: 10 MiB alone would take 70 s.
    planner.succeeded(*probe, static_cast<double>(probe->bytes) / 150000.0);
    auto large = planner.next();
    ASSERT_TRUE(large);
    const auto reason = planner.refusal(*large);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "cannot send f0.bin (10.0 MiB): at the rate one request has reached, "
                       "146.5 KiB/s, it would take about 70 s, past the service's limit of 60 s "
                       "for a request");
}

// The stream of a push: a request that does not fill up waits for the
// files still coming, unless nothing more comes.
TEST(RequestPlanner, ARequestNotFullWaitsForTheFilesStillComing) {
    // The planner holds the files it is given where they are.
    const std::vector<local_file> files{
        {"a", "a", 10}, {"b", "b", 10}, {"c", "c", 10}, {"d", "d", 10}};
    request_planner planner({3, 16 * mib}, {}, 4);
    planner.add(files[0]);
    planner.add(files[1]);
    EXPECT_FALSE(planner.next());
    planner.add(files[2]);
    auto full = planner.next();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count, 3u);
    planner.take(*full);
    planner.succeeded(*full, 0.01);
    planner.add(files[3]);
    EXPECT_FALSE(planner.next());
    planner.close();
    auto last = planner.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->count, 1u);
}

} // namespace
