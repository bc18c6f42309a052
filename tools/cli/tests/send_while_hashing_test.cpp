// Push sends while it hashes: what it sends whatever the files hold goes
// before the hashing ends, what the hashing finds changed follows in full
// requests, and the record still holds only what an answer confirmed.
#include "command_fixture.hpp"

#include <chrono>
#include <thread>

using namespace ferncove_cli_command_test;

namespace {

content_digest digest_of_text(const std::string &text) {
    return {text.size(), sha1_hex(text)};
}

class SendWhileHashing : public Commands {
  public:
    std::size_t uploads_received() const {
        const std::vector<std::string> paths = paths_requested();
        return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), "/api/upload"));
    }

    // Waits until the server has received `count` uploads, at most a
    // minute (under valgrind a request is slow); gives whether it has.
    bool wait_for_uploads(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (uploads_received() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A push of the site's files, each in a request of its own.
    push_options one_file_a_request() {
        push_options p = push_of_site();
        p.jobs = 1;
        p.limits.max_files = 1;
        return p;
    }

    int push(
        const push_options &p, std::function<int()> hashing_check = [] { return 0; }) {
        session s = make_session();
        s.hashing_stop_signal = std::move(hashing_check);
        return run_reported(s, [&](session &current) { run_push(current, p); });
    }
};

// The hashing is held before its second file until the first file's
// request has arrived: the push cannot have waited for the hashing to end.
// The file sent before its digest was in is recorded once it is.
TEST_F(SendWhileHashing, TheFirstRequestGoesBeforeTheHashingEnds) {
    bool sent_before_hashed = false;
    const int status =
        push(one_file_a_request(),
             before_hashing_file(2, [&] { sent_before_hashed = wait_for_uploads(1); }));
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_TRUE(sent_before_hashed);
    EXPECT_EQ(uploads_received(), 2u);
    const record rec(state.path(), "test-key");
    EXPECT_EQ(rec.recorded("index.html"), digest_of_text("<html>"));
    EXPECT_EQ(rec.recorded("img/new.png"), digest_of_text("png"));
}

// A file that cannot be read once sending has begun fails the push, which
// says what had been sent, and what was sent stays recorded.
TEST_F(SendWhileHashing, AFileUnreadableAfterTheFirstRequestEndsThePushWithWhatWasDone) {
    server.reply(200, listing_of({"index.html", "img/new.png"}));
    ASSERT_EQ(push(one_file_a_request()), 0) << err.str();
    // The new file goes whatever it holds, and is hashed first; the two the
    // record knows follow in path order, and index.html, changed, is gone
    // by its turn.
    site.write("a-new.txt", "new");
    site.write("index.html", "<html> v2");
    const int status = push(one_file_a_request(), before_hashing_file(3, [&] {
                                EXPECT_TRUE(wait_for_uploads(3));
                                std::filesystem::remove(site.path() / "index.html");
                            }));
    EXPECT_EQ(status, 5);
    EXPECT_NE(err.str().find((site.path() / "index.html").string() + ": No such file"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("ferncove: uploaded 1 of 1 file (3 B) before the failure"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(uploads_received(), 3u);
    const record rec(state.path(), "test-key");
    EXPECT_EQ(rec.recorded("a-new.txt"), digest_of_text("new"));
}

// Files the hashing finds changed come one by one, and still go in
// requests as full as the limits allow.
TEST_F(SendWhileHashing, ChangedFilesGoInFullRequests) {
    std::vector<std::string> listed;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "page" + std::to_string(1000 + i) + ".html";
        site.write(name, "v1");
        listed.push_back(name);
    }
    server.reply(200, listing_of(listed));
    push_options p = push_of_site();
    p.limits.max_files = 100;
    ASSERT_EQ(push(p), 0) << err.str();
    const std::size_t first_push = uploads_received();
    for (const std::string &name : listed)
        site.write(name, "v2");
    ASSERT_EQ(push(p), 0) << err.str();
    // img/new.png, not listed, goes first, alone: the only file that is
    // not a page. index.html, not listed either, and the 150 pages changed
    // then go in two full requests, not in one a page as each is hashed.
    EXPECT_EQ(uploads_received() - first_push, 3u);
    for (const auto &[name, part] : parts_received(server)) {
        if (name.rfind("page", 0) == 0) {
            EXPECT_EQ(part.content, "v2") << name;
        }
    }
}

} // namespace
