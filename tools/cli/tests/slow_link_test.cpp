// Requests sized to the link, through a slow loopback link.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

TEST_F(SlowLink, RequestsShrinkWhenTheLinkSlowsDown) {
    std::filesystem::remove_all(site.path());
    for (int i = 0; i < 48; ++i)
        site.write("f" + std::to_string(100 + i) + ".bin", std::string(64 * 1024, 'x'));
    push_options p = slow_push();
    // Request 1 is the listing, 2 the first upload: from the second upload
    // on, the link carries 512 KiB/s.
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number == 3)
                proxy.set_rate(512u * 1024);
            return 0;
        });
    ASSERT_EQ(status, 0) << err.str();
    const std::vector<std::size_t> counts = files_per_upload();
    ASSERT_GE(counts.size(), 3u);
    // 1 MiB before any rate is known (and while the link is fast, unless
    // the machine is slower than the link); once the second request has
    // met the slow link, at most what 512 KiB/s carries in 1 s: eight files.
    EXPECT_EQ(counts[0], 16u);
    EXPECT_LE(counts[2], 8u);
    std::size_t sent = 0;
    for (const std::size_t count : counts)
        sent += count;
    EXPECT_EQ(sent, 48u);
}

TEST_F(SlowLink, AFileTooLargeForTheLinkIsRefusedByNameBeforeItIsSent) {
    std::filesystem::remove_all(site.path());
    site.write("a.bin", std::string(512 * 1024, 'a'));
    site.write("b.bin", std::string(4u << 20, 'b'));
    proxy.set_rate(512u * 1024);
    push_options p = slow_push();
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; });
    EXPECT_EQ(status, exit_status(failure_kind::request_failed));
    EXPECT_EQ(files_per_upload(), std::vector<std::size_t>{1u}) << "b.bin was not sent";
    EXPECT_NE(err.str().find("cannot send b.bin (4.0 MiB): at the rate one request has reached, "),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("uploaded 1 of 2 files (512.0 KiB) before the failure"),
              std::string::npos)
        << err.str();
}

TEST_F(SlowLink, TheFirstRequestGoesAloneWithAtMostOneMebibyte) {
    std::filesystem::remove_all(site.path());
    for (int i = 0; i < 12; ++i)
        site.write("f" + std::to_string(10 + i) + ".bin", std::string(300000, 'x'));
    push_options p = push_of_site();
    p.jobs = 4;
    // Request 1 is the listing, 2 the first upload: the third starts once
    // the first upload is done, not beside it.
    std::size_t uploads_before_the_second = 0;
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number == 3)
                uploads_before_the_second = files_per_upload().size();
            return 0;
        });
    ASSERT_EQ(status, 0) << err.str();
    EXPECT_EQ(uploads_before_the_second, 1u);
    const std::vector<std::size_t> counts = files_per_upload();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts[0], 3u) << "900 kB: a fourth file would pass 1 MiB";
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::size_t{0}), 12u);
}

} // namespace
