// A file is judged by the rate it would get alone, and that rate counts only
// the time requests spend in transfer: the default --jobs sends what
// --jobs 1 sends. fdatasync is wrapped in this program (see CMakeLists.txt),
// so that a test can make the record's sync slow.
#include "command_fixture.hpp"

#include <unistd.h>

using namespace ferncove_cli_command_test;

namespace {

std::atomic<int> sync_pause_ms{0};

} // namespace

extern "C" int __real_fdatasync(int fd);

extern "C" int __wrap_fdatasync(int fd) {
    if (const int pause = sync_pause_ms.load(); pause != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return __real_fdatasync(fd);
}

namespace {

constexpr std::size_t kib = 1024;

std::vector<std::vector<std::string>> uploads_received(const tls_server &server) {
    std::vector<std::vector<std::string>> uploads;
    for (const recorded_request &r : server.requests())
        if (r.path == "/api/upload")
            uploads.push_back(uploaded_names(r));
    return uploads;
}

// 1 MiB/s shared, a file may take 4.5 s: 1.5 MiB takes 1.5 s alone, but
// 6 s at a quarter of the link, which --jobs 4 gives each request. The
// first request (600 KiB; the 450 KiB file would pass 1 MiB beside it)
// measures the link alone; the link's rate is an upper bound of what it
// measures, so a quarter of it always refuses the large file. Alone, it
// goes through whenever the measure reaches a third of the link: also
// with 100 ms for each round trip, which the measure counts.
class SharedSlowLink : public SlowLink,
                       public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(SharedSlowLink, AFileTooSlowBesideOthersGoesAloneWithTheOthersHeldBack) {
    std::filesystem::remove_all(site.path());
    site.write("large.bin", std::string(1536 * kib, 'l'));
    site.write("first.bin", std::string(600 * kib, 'f'));
    site.write("after.bin", std::string(450 * kib, 'a'));
    proxy.set_rate(1u << 20);
    proxy.set_delay(GetParam());
    push_options p = push_of_site();
    p.jobs = default_jobs;
    p.timing.target_seconds = 1; // a request of 256 KiB beside three others
    p.timing.refusal_seconds = 4.5;
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; });
    ASSERT_EQ(status, 0) << err.str();
    // Received in the order sent: after.bin started only once large.bin
    // had arrived.
    EXPECT_EQ(uploads_received(server),
              (std::vector<std::vector<std::string>>{{"first.bin"}, {"large.bin"}, {"after.bin"}}))
        << err.str();
}

INSTANTIATE_TEST_SUITE_P(OneWayDelays, SharedSlowLink,
                         ::testing::Values(std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(50)),
                         [](const auto &param_info) {
                             return std::to_string(param_info.param.count()) + "ms";
                         });

// The record's sync before each request of a file it holds takes 0.75 s
// here. Counted as time on the link, it would make the loopback's rate at
// most 400 KiB/s (300 KiB in more than 0.75 s), 100 KiB/s a request at
// --jobs 4: 4 MiB would take 41 s, past the 20 s a file may take here.
TEST_F(Commands, TheRecordsSyncIsNoTimeOnTheLink) {
    std::filesystem::remove_all(site.path());
    site.write("small.bin", std::string(300 * kib, 's'));
    site.write("large.bin", std::string(4096 * kib, 'l'));
    push_options p = push_of_site();
    p.jobs = default_jobs;
    p.timing.refusal_seconds = 20;
    {
        session s = make_session();
        run_push(s, p); // the record now holds both
    }
    site.write("small.bin", std::string(300 * kib, 'S'));
    site.write("large.bin", std::string(4096 * kib, 'L'));
    const std::size_t before = uploads_received(server).size();
    sync_pause_ms = 750;
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; });
    sync_pause_ms = 0;
    ASSERT_EQ(status, 0) << err.str();
    const std::vector<std::vector<std::string>> uploads = uploads_received(server);
    ASSERT_EQ(uploads.size(), before + 2) << err.str();
    EXPECT_EQ(uploads[before], std::vector<std::string>{"small.bin"}) << "the probe";
    EXPECT_EQ(uploads[before + 1], std::vector<std::string>{"large.bin"});
    EXPECT_EQ(parts_received(server)["large.bin"].content, std::string(4096 * kib, 'L'));
}

} // namespace
