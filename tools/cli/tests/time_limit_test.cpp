// Requests that reach the library's time limit on a slow link: labelled
// slow, as each waits for the limit.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

// Each of these waits for the library's 60 s limit: labelled slow.
class TimeLimit : public SlowLink {
  public:
    void SetUp() override {
        SlowLink::SetUp();
        // A request at the limit must not be tried again as it was.
        options.retry.retries = 2;
    }

    std::vector<std::string> names_uploaded() const {
        std::vector<std::string> names;
        for (const recorded_request &r : server.requests())
            for (const multipart_part &part : r.parts)
                if (r.path == "/api/upload")
                    names.push_back(part.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// 16 files of 500 kB through 1 Mbit/s: at that rate alone, a first request
// of every file (8 MB) would take 64 s. The first request is also slowed
// to 8 kB/s, so that it reaches the limit; the rest go at 1 Mbit/s.
TEST_F(TimeLimit, ARequestThatReachesItIsSentAgainAsSmallerRequestsUntilEveryFileArrives) {
    std::filesystem::remove_all(site.path());
    std::vector<std::string> names;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 16; ++i) {
        names.push_back("f" + std::to_string(10 + i) + ".bin");
        contents[names.back()] = std::string(500000, static_cast<char>('a' + i));
        site.write(names.back(), contents[names.back()]);
    }
    constexpr std::uint64_t one_megabit = 125000;
    proxy.set_rate(one_megabit);
    push_options p = push_of_site();
    p.jobs = 4;
    // Request 1 is the listing, 2 the first upload, 3 what follows it.
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number == 2)
                proxy.set_rate(8000);
            if (number == 3)
                proxy.set_rate(one_megabit);
            return 0;
        });
    ASSERT_EQ(status, 0) << err.str();
    EXPECT_NE(err.str().find("request 1 (2 files, 976.6 KiB) reached the time limit; its files "
                             "go again in requests of at most 488.3 KiB"),
              std::string::npos)
        << err.str();
    EXPECT_TRUE(pauses.empty()) << "not retried as it was";
    std::vector<std::string> uploaded = names_uploaded();
    uploaded.erase(std::unique(uploaded.begin(), uploaded.end()), uploaded.end());
    EXPECT_EQ(uploaded, names);
    // The request that reached the limit is reset: what the link had taken
    // of it still arrives, cut short, and is stored nowhere; or whole, late,
    // when the link had taken all of it before the limit.
    const std::vector<std::string> first_request = {"f10.bin", "f11.bin"};
    bool f10_alone = false;
    for (const recorded_request &r : server.requests()) {
        if (r.path != "/api/upload" || !r.whole)
            continue;
        std::vector<std::string> parts;
        std::uintmax_t bytes = 0;
        for (const multipart_part &part : r.parts) {
            EXPECT_EQ(part.content, contents[part.name]) << part.name;
            parts.push_back(part.name);
            bytes += part.content.size();
        }
        f10_alone |= parts == std::vector<std::string>{"f10.bin"};
        if (parts != first_request) {
            EXPECT_LE(bytes, 500000u) << "half the request that reached the limit";
        }
    }
    EXPECT_TRUE(f10_alone) << "the first file went again in a request of its own";
}

TEST_F(TimeLimit, AFileAloneThatReachesItIsNamedAsTooLargeForTheLink) {
    std::filesystem::remove_all(site.path());
    site.write("a.bin", std::string(2u << 20, 'a'));
    // Larger, so it would go after a.bin: the probe is the smaller alone.
    site.write("b.bin", std::string(3u << 20, 'b'));
    proxy.set_rate(16000); // 2 MiB would take 131 s
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, push_of_site()); }, [](int) { return 0; });
    EXPECT_EQ(status, exit_status(failure_kind::request_failed));
    EXPECT_NE(err.str().find("cannot send a.bin (2.0 MiB): the request reached the service's 60 s "
                             "limit at less than 34.1 KiB/s"),
              std::string::npos)
        << err.str();
    EXPECT_TRUE(pauses.empty()) << "not retried as it was";
    // The service may yet have got a.bin, as the link delivers what was
    // sent before the limit; b.bin was never sent.
    const std::vector<std::string> uploaded = names_uploaded();
    EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), "b.bin"), 0);
}

} // namespace
