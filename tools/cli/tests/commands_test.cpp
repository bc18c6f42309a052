// The sub-commands in-process, against the local TLS server: which
// requests they make, in what order, and how answers become failures.
// One scripted answer serves every request of a test, so an answer that is
// a success for list, upload and delete alike stands for a willing service.
#include "commands.hpp"
#include "failure.hpp"
#include "scratch_dir.hpp"
#include "tls_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

using namespace ferncove_cli;
using namespace ferncove_test;
using ferncove_cli_test::scratch_dir;

namespace {

const std::string willing_service =
    R"({"result":"success","files":[{"path":"index.html"},{"path":"old.html"},)"
    R"({"path":"img"},{"path":"img/gone.png"},{"path":".well-known/x"}]})";

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("FERNCOVE_API_KEY", "test-key\n", 1), 0);
        site.write("index.html", "<html>");
        site.write("img/new.png", "png");
        site.write(".git/HEAD", "ref");
        server.reply(200, willing_service);
    }
    void TearDown() override { unsetenv("FERNCOVE_API_KEY"); }

    session make_session() {
        session s{options, out, err};
        s.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        return s;
    }

    push_options push_of_site() {
        push_options p;
        p.folder = site.path().string();
        return p;
    }

    failure_kind kind_of_run(const std::function<void(session &)> &command) {
        session s = make_session();
        try {
            command(s);
        } catch (const failure &e) {
            last_message = e.what();
            return e.kind();
        } catch (const ferncove::error &e) {
            last_message = describe(e);
            return ferncove_cli::kind_of(e);
        }
        ADD_FAILURE() << "no failure";
        return failure_kind::usage;
    }

    std::vector<std::string> paths_requested() const {
        std::vector<std::string> paths;
        for (const recorded_request &r : server.requests())
            paths.push_back(r.path);
        return paths;
    }

    tls_server server;
    scratch_dir site;
    global_options options;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<std::chrono::milliseconds> pauses;
    std::string last_message;
};

TEST_F(Commands, PushWithDeleteListsUploadsThenDeletesWhatIsGone) {
    push_options p = push_of_site();
    p.delete_missing = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/api/list", "/api/upload", "/api/delete"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
    ASSERT_EQ(requests[1].parts.size(), 2u);
    EXPECT_EQ(requests[1].parts[0].name, "img/new.png");
    EXPECT_EQ(requests[1].parts[1].name, "index.html");
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "img/gone.png"}, {"filenames[]", "old.html"}};
    EXPECT_EQ(requests[2].form, deleted);
    EXPECT_EQ(out.str(), "uploaded 2 files (9 B), deleted 2 files\n");
}

TEST_F(Commands, PushSplitsRequestsByTheFileBound) {
    push_options p = push_of_site();
    p.limits.max_files = 1;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/upload", "/api/upload"}));
}

TEST_F(Commands, DryRunOnlyListsAndShowsThePlan) {
    push_options p = push_of_site();
    p.delete_missing = true;
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
    EXPECT_NE(out.str().find("  upload img/new.png (3 B)\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  delete old.html\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(".git"), std::string::npos) << out.str();
}

TEST_F(Commands, DeleteCapRefusesBeforeAnythingChanges) {
    push_options p = push_of_site();
    p.delete_missing = true;
    p.max_delete = 1;
    EXPECT_EQ(kind_of_run([&](session &s) { run_push(s, p); }), failure_kind::delete_limit);
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
}

TEST_F(Commands, UploadRefusalShowsTheServicesMessage) {
    server.reply(400, R"({"result":"error","message":"file type not allowed"})");
    upload_options u;
    u.arguments = {(site.path() / "index.html").string()};
    EXPECT_EQ(kind_of_run([&](session &s) { run_upload(s, u); }), failure_kind::refused);
    EXPECT_EQ(last_message, "upload refused by the service: file type not allowed");
    EXPECT_TRUE(pauses.empty()) << "a refusal is not retried";
}

TEST_F(Commands, UnreadableLocalFileIsNamedAndNothingSent) {
    upload_options u;
    u.arguments = {(site.path() / "absent.html").string()};
    EXPECT_EQ(kind_of_run([&](session &s) { run_upload(s, u); }), failure_kind::local_file);
    EXPECT_NE(last_message.find("absent.html"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Commands, TransferFailuresAreRetriedThenReported) {
    server.reply(503, "busy");
    options.retry.retries = 2;
    EXPECT_EQ(kind_of_run([&](session &s) { run_list(s, std::nullopt); }),
              failure_kind::request_failed);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(last_message,
              "list failed: cannot reach the service, or the service refused the request");
}

TEST_F(Commands, MissingKeyStopsBeforeAnyRequest) {
    unsetenv("FERNCOVE_API_KEY");
    EXPECT_EQ(kind_of_run([&](session &s) { run_delete(s, {"a"}); }), failure_kind::missing_key);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Commands, ListAndInfoPrintJsonForScripts) {
    options.json = true;
    session s = make_session();
    run_list(s, std::nullopt);
    EXPECT_EQ(out.str(), "[\n  \"index.html\",\n  \"old.html\",\n  \"img\",\n  \"img/gone.png\",\n"
                         "  \".well-known/x\"\n]\n");
    EXPECT_EQ(err.str(), "");
}

} // namespace
