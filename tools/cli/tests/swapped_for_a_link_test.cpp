// What is sent is what was checked: a file swapped for a link after the
// walk never reaches the service, nor does one another user links to from
// a shared TMPDIR.
#include "command_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// ---------------------------------------------------------------------------
// The folder of links in a TMPDIR that others can write into

constexpr uid_t nobody = 65534;

// $TMPDIR is a folder anyone can write into, without the sticky bit, so
// that another user can rename what is in it. As the first upload is
// about to be sent (its links made, the library not yet at them), that
// user (nobody) moves the tool's folder of links away, and puts a folder
// of its own in its place holding links of the same names to a file that
// only the pushing user can read (0600 in a folder of mode 0700).
class SharedTmpdir : public Commands {
  public:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "run as root to have the user nobody take over the folder of links";
        Commands::SetUp();
        const std::filesystem::path secret = outside.write("secret.txt", "private");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0); // nobody may reach what is below
        tmpdir = shared.path() / "tmp";
        ASSERT_EQ(mkdir(tmpdir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(tmpdir.c_str(), 0777), 0) << "whatever the umask";
        ASSERT_EQ(setenv("TMPDIR", tmpdir.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        Commands::TearDown();
    }

    // The folder of links and its folder holding index.html's link, once
    // the upload of index.html (the page's, after img/new.png's) has it.
    std::optional<std::pair<std::filesystem::path, std::string>> folder_with_links() const {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(tmpdir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("ferncove-send-", 0) != 0)
                continue;
            for (const char *inner : {"0", "1"})
                if (std::filesystem::is_symlink(entry.path() / inner / "index.html", ec))
                    return std::pair(entry.path(), std::string(inner));
        }
        return std::nullopt;
    }

    // Done by a child process as nobody; everything it needs is made
    // before the fork, so that it makes nothing but system calls.
    void take_over(const std::filesystem::path &folder, const std::string &inner_name) {
        const std::string path = folder.string();
        const std::string moved = (tmpdir / "moved-away").string();
        const std::string inner = path + "/" + inner_name;
        const std::string secret = (outside.path() / "secret.txt").string();
        const std::string links[] = {inner + "/index.html", inner + "/new.png"};
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Raw system calls: the C library's set*id would signal threads
            // that the child does not have.
            const bool done = syscall(SYS_setgroups, 0, nullptr) == 0 &&
                              syscall(SYS_setresgid, nobody, nobody, nobody) == 0 &&
                              syscall(SYS_setresuid, nobody, nobody, nobody) == 0 &&
                              rename(path.c_str(), moved.c_str()) == 0 &&
                              mkdir(path.c_str(), 0777) == 0 && mkdir(inner.c_str(), 0777) == 0 &&
                              symlink(secret.c_str(), links[0].c_str()) == 0 &&
                              symlink(secret.c_str(), links[1].c_str()) == 0;
            // Its status through a program of its own rather than _exit:
            // a child that ends as a copy of this process is checked for
            // leaks by valgrind, which finds the threads it was forked
            // without, and puts its own error status in place of ours.
            execl(done ? "/bin/true" : "/bin/false", "status", static_cast<char *>(nullptr));
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could not take over";
        taken_over = true;
    }

    scratch_dir outside;
    scratch_dir shared;
    std::filesystem::path tmpdir;
    std::atomic<bool> taken_over{false};
};

TEST_F(SharedTmpdir, AFolderOfLinksTakenOverSendsNothingOfAnotherFile) {
    session s = make_session();
    std::mutex attack;
    // Asked before each request, from the thread about to send it.
    s.stop_signal = [&] {
        const std::lock_guard lock(attack);
        if (!taken_over)
            if (const auto folder = folder_with_links())
                take_over(folder->first, folder->second);
        return 0;
    };
    const push_options p = push_of_site();
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    ASSERT_TRUE(taken_over);
    EXPECT_EQ(status, 0) << err.str();
    const auto parts = parts_received(server);
    for (const auto &[name, part] : parts)
        EXPECT_NE(part.content, "private") << name;
    ASSERT_EQ(parts.count("index.html"), 1u);
    EXPECT_EQ(parts.at("index.html").content, "<html>");
    ASSERT_EQ(parts.count("img/new.png"), 1u);
    EXPECT_EQ(parts.at("img/new.png").content, "png");
    // Its own folder is emptied wherever its name was moved (a name it no
    // longer knows); what nobody made is left to nobody.
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir / "moved-away"));
    const auto left = folder_with_links();
    ASSERT_TRUE(left);
    EXPECT_TRUE(std::filesystem::is_symlink(left->first / left->second / "index.html"));
}

} // namespace
