// The dry run shows the requests that the push after it makes: the same
// files in the same requests, the first a probe.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

struct folder_shape {
    const char *name;
    // Files of each size: how many, the size, and whether they are pages.
    struct group {
        int count;
        std::size_t size;
        bool pages = false;
    };
    std::vector<group> files;
    std::uintmax_t max_bytes = 16u << 20;
    std::size_t requests; // as planned, which the old plan missed
    // Whether the plan says a slower link would make them differ: a
    // request that measures the link is followed by one of several files.
    bool may_differ;
};

void PrintTo(const folder_shape &shape, std::ostream *out) {
    *out << shape.name;
}

// Each request as "request N: ...", then its files as "NAME (SIZE)", in
// request order: from the dry run's plan on out, or from the lines of -v
// on err.
std::vector<std::string> requests_in(const std::string &text, bool planned) {
    std::map<std::size_t, std::vector<std::string>> requests;
    std::vector<std::string> *current = nullptr;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!planned && line.starts_with("ferncove: "))
            line.erase(0, 10);
        if (line.starts_with("request ")) {
            current = nullptr;
            const std::string::size_type outcome = line.find(": uploaded");
            if (planned == (outcome == std::string::npos)) {
                std::vector<std::string> &request = requests[std::stoul(line.substr(8))];
                request = {line.substr(0, outcome)};
                current = &request;
            }
        } else if (current != nullptr && line.starts_with(planned ? "  upload " : "  ")) {
            current->push_back(line.substr(planned ? 9 : 2));
        } else {
            current = nullptr;
        }
    }
    std::vector<std::string> all;
    for (const auto &[number, request] : requests)
        all.insert(all.end(), request.begin(), request.end());
    return all;
}

class DryRun : public Commands, public ::testing::WithParamInterface<folder_shape> {};

TEST_P(DryRun, ShowsTheRequestsThePushAfterItMakes) {
    const folder_shape &shape = GetParam();
    std::filesystem::remove_all(site.path());
    int number = 0;
    for (const folder_shape::group &files : shape.files) {
        for (int i = 0; i < files.count; ++i, ++number)
            site.write("f" + std::to_string(1000 + number) + (files.pages ? ".html" : ".bin"),
                       std::string(files.size, static_cast<char>('a' + number % 26)));
    }
    options.output = verbosity::verbose;
    push_options p = push_of_site();
    p.jobs = default_jobs;
    p.limits.max_bytes = shape.max_bytes;
    // A request would take 15 s at about 4.3 MiB/s; a slow machine's
    // loopback could be slower than that, and size the later requests
    // down. Any rate carries the largest request in this target.
    p.timing.target_seconds = 1e9;

    push_options dry = p;
    dry.dry_run = true;
    {
        session s = make_session();
        run_push(s, dry);
    }
    const std::vector<std::string> planned = requests_in(out.str(), true);
    EXPECT_EQ(std::count_if(planned.begin(), planned.end(),
                            [](const std::string &line) { return line.starts_with("request "); }),
              shape.requests)
        << out.str();
    EXPECT_EQ(out.str().find("\nthe requests after the first are sized for a link of ") !=
                  std::string::npos,
              shape.may_differ)
        << out.str();

    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              0)
        << err.str();
    EXPECT_EQ(requests_in(err.str(), false), planned) << out.str() << err.str();
}

constexpr std::size_t kib = 1024;

INSTANTIATE_TEST_SUITE_P(
    Shapes, DryRun,
    ::testing::Values(
        // A probe of one 586 KiB file (two would pass 1 MiB), then the rest.
        folder_shape{"four_586_KiB_files", {{4, 600000}}, 16u << 20, 2, true},
        // A probe of 85 files (1 MiB), then 100 a request.
        folder_shape{"many_small_files", {{300, 12 * kib}}, 16u << 20, 4, true},
        // Too small to measure the link: requests of 100 side by side,
        // then the pages.
        folder_shape{
            "tiny_files_and_pages", {{250, kib}, {30, 2 * kib, true}}, 16u << 20, 4, false},
        // With at most 2 MiB a request: the probe takes the small files
        // that fit 1 MiB, then each large file goes alone, the 1.5 MiB
        // one with small files, and the pages after every other file.
        folder_shape{"large_files_among_small_ones",
                     {{2, 2560 * kib},
                      {1, 1536 * kib},
                      {20, 100 * kib},
                      {1, 1200 * kib, true},
                      {3, 200 * kib, true}},
                     2u << 20,
                     6,
                     true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
