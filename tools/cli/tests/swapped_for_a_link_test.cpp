// What is sent is what was checked: a file swapped for a link after the
// walk never reaches the service.
#include "command_fixture.hpp"

#include <atomic>

using namespace ferncove_cli_command_test;

namespace {

// ---------------------------------------------------------------------------
// What is sent is what was checked

struct swap_case {
    const char *name;
    std::string entry;
    int at_request;          // 0: once every other file is hashed; 2: the upload that carries it
    std::string sent;        // what the site gets under the entry's name; "": nothing
    std::string reason = {}; // why it is skipped, when it is not sent
};

void PrintTo(const swap_case &c, std::ostream *out) {
    *out << c.name;
}

// Someone who can write into the pushed folder swaps an entry for a link
// to a file only the pushing user can read.
class SwappedForALink : public Commands, public ::testing::WithParamInterface<swap_case> {
  public:
    void SetUp() override {
        Commands::SetUp();
        site.write("inside.txt", "inside");
        site.write("plain.txt", "plain");
        std::filesystem::create_directories(site.path() / "lk");
        std::filesystem::create_symlink("../inside.txt", site.path() / "lk" / "z-alias.txt");
        // Hashed after every other file: the last by name (a dry run's
        // order) and the smallest (a push's, largest first).
        site.write("zz-last.txt", "z");
        outside.write("secret.txt", "private");
    }

    void swap(const std::string &entry) {
        std::filesystem::remove(site.path() / entry);
        std::filesystem::create_symlink(outside.path() / "secret.txt", site.path() / entry);
    }

    scratch_dir outside;
};

TEST_P(SwappedForALink, ThePrivateFileNeverReachesTheService) {
    const swap_case &c = GetParam();
    push_options p = push_of_site();
    p.jobs = 1; // files hashed one after the other, in path order
    session s = make_session();
    std::atomic<int> requests{0};
    if (c.at_request == 0) {
        // zz-last.txt is hashed last; nothing is sent before the hashing
        // ends, as the files do not fill a request.
        s.hashing_stop_signal = before_hashing_file(6, [&] { swap(c.entry); });
    } else {
        s.stop_signal = [&] {
            if (++requests == c.at_request)
                swap(c.entry);
            return 0;
        };
    }
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    EXPECT_EQ(status, 0) << err.str();
    const auto parts = parts_received(server);
    for (const auto &[name, part] : parts)
        EXPECT_NE(part.content, "private") << name;
    const std::string skipped_line = "ferncove: skipped " + c.entry + ": " + c.reason + "\n";
    if (c.sent.empty()) {
        EXPECT_EQ(parts.count(c.entry), 0u);
        EXPECT_NE(err.str().find(skipped_line), std::string::npos) << err.str();
    } else {
        // Opened just before the request; the library reads that open file.
        ASSERT_EQ(parts.count(c.entry), 1u);
        EXPECT_EQ(parts.at(c.entry).content, c.sent);
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_EQ(parts.at("inside.txt").content, "inside");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedForALink,
    ::testing::Values(swap_case{"link_after_hashing", "lk/z-alias.txt", 0, "",
                                "the link was changed since the folder was read"},
                      swap_case{"plain_file_after_hashing", "plain.txt", 0, "",
                                "changed into a link since the folder was read"},
                      swap_case{"link_once_opened_for_its_request", "lk/z-alias.txt", 2, "inside"},
                      swap_case{"plain_file_once_opened_for_its_request", "plain.txt", 2, "plain"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
