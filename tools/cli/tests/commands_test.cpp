// The sub-commands in-process, against the local TLS server: which
// requests they make, in what order, and how answers become failures.
// One scripted answer serves every request of a test, so an answer that is
// a success for list, upload and delete alike stands for a willing service.
#include "commands.hpp"
#include "content_hash.hpp"
#include "failure.hpp"
#include "failure_report.hpp"
#include "file_identity.hpp"
#include "json_values.hpp"
#include "push/cache.hpp"
#include "raw_tls_server.hpp"
#include "steering.hpp"
#include "temp_dir.hpp"
#include "throttled_proxy.hpp"
#include "tls_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

using namespace ferncove_cli;
using namespace ferncove_test;
using scratch_dir = ferncove_support::temp_dir;
using ferncove_cli_test::throttled_proxy;
using namespace ferncove_support;

namespace {

const std::string willing_service =
    R"({"result":"success","files":[{"path":"index.html"},{"path":"old.html"},)"
    R"({"path":"img"},{"path":"img/gone.png"},{"path":".well-known/x"}]})";

// The service's listing of exactly `paths`.
std::string listing_of(const std::vector<std::string> &paths) {
    std::string listing = R"({"result":"success","files":[)";
    for (const std::string &path : paths)
        listing +=
            (&path == &paths.front() ? "" : ",") + std::string(R"({"path":")") + path + "\"}";
    return listing + "]}";
}

class Commands : public ::testing::Test {
  public:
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
        s.state_folder = state.path();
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
    scratch_dir state;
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
    EXPECT_EQ(requests[1].parts[0].name, "index.html"); // the larger first
    EXPECT_EQ(requests[1].parts[1].name, "img/new.png");
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "img/gone.png"}, {"filenames[]", "old.html"}};
    EXPECT_EQ(requests[2].form, deleted);
    EXPECT_EQ(out.str(), "uploaded 2 files (9 B), deleted 2 paths\n"
                         "1 dot-file left out (--include-dotfiles sends it)\n");
}

TEST_F(Commands, PushSplitsRequestsByTheFileBound) {
    push_options p = push_of_site();
    p.limits.max_files = 1;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/api/list", "/api/upload", "/api/upload"}));
}

namespace {

// The files of an upload request, by site path.
std::vector<std::string> uploaded_names(const recorded_request &upload) {
    std::vector<std::string> names;
    for (const auto &part : upload.parts)
        names.push_back(part.name);
    return names;
}

} // namespace

// The largest files go first, so that a large one does not end the push
// alone; files of one size in path order. Until the link's rate is
// measured a request carries at most the probe's bytes: it starts at the
// largest file within them, or is the smallest file alone.
TEST_F(Commands, PushSendsTheLargestFilesFirst) {
    struct order_case {
        std::uintmax_t probe_bytes;
        std::vector<std::string> sent;
    };
    const std::vector<order_case> cases = {
        {1u << 20, {"index.html", "b.txt", "c.txt", "img/new.png", "a.txt"}},
        {4, {"b.txt", "c.txt", "img/new.png", "a.txt", "index.html"}},
        {2, {"a.txt", "img/new.png", "b.txt", "c.txt", "index.html"}},
    };
    site.write("a.txt", "1");
    site.write("b.txt", "4444");
    site.write("c.txt", "4444");
    for (const order_case &c : cases) {
        push_options p = push_of_site();
        p.full = true;
        p.jobs = 1;
        p.limits.max_files = 1;
        p.timing.probe_bytes = c.probe_bytes;
        const std::size_t before = server.requests().size();
        session s = make_session();
        run_push(s, p);
        std::vector<std::string> sent;
        const auto requests = server.requests();
        for (std::size_t i = before + 1; i < requests.size(); ++i)
            sent.push_back(uploaded_names(requests[i]).at(0));
        EXPECT_EQ(sent, c.sent) << "probe of " << c.probe_bytes << " bytes";
    }
}

TEST_F(Commands, PushTakesTheRecordedDigestOfAFileWhoseIdentityHoldsAndFullReadsAll) {
    const std::string index = (site.path() / "index.html").string();
    {
        // As if an earlier push had sent other content of the same size,
        // from this very file as it is now.
        push_cache earlier(state.path(), "test-key");
        earlier.cache_uploads({{"index.html", {6, sha256_hex("stale!")}, identity_of(index)}});
    }
    push_options p = push_of_site();
    session s = make_session();
    run_push(s, p);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(uploaded_names(server.requests()[1]), std::vector<std::string>{"img/new.png"})
        << "index.html was not read, so its recorded digest stood for it";

    p.full = true;
    site.write("index.html", "<html>"); // the same content, written just now
    const std::int64_t written = wall_clock_ns();
    run_push(s, p);
    // The file's times may lag the wall clock by a tick of the file clock.
    const bool within_margin = wall_clock_ns() - written < racy_margin_ns / 2;
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(uploaded_names(server.requests()[3]),
              (std::vector<std::string>{"index.html", "img/new.png"}));
    const content_digest real{6, sha256_hex("<html>")};
    // Only a push that hashed it within the margin can be judged here.
    if (within_margin) {
        EXPECT_EQ(push_cache(state.path(), "test-key").entry("index.html"),
                  (cached_file{real, std::nullopt}))
            << "written just now: its times may not move at its next change, so no identity";
    }

    // Once its times are past the margin, a push records the file's identity.
    const std::int64_t settled_at = identity_of(index)->ctime_ns + racy_margin_ns;
    while (wall_clock_ns() <= settled_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run_push(s, p);
    EXPECT_EQ(push_cache(state.path(), "test-key").entry("index.html"),
              (cached_file{real, identity_of(index)}));
}

TEST_F(Commands, AFileFoundAsRecordedGetsItsIdentityRecordedButNotByADryRun) {
    const std::string index = (site.path() / "index.html").string();
    const content_digest real{6, sha256_hex("<html>")};
    // As if pushed by a tool that kept no identities, or rewritten since
    // with the same bytes.
    push_cache(state.path(), "test-key").cache_uploads({{"index.html", real}});
    const std::int64_t settled_at = identity_of(index)->ctime_ns + racy_margin_ns;
    while (wall_clock_ns() <= settled_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    push_options p = push_of_site();
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(push_cache(state.path(), "test-key").entry("index.html"),
              (cached_file{real, std::nullopt}))
        << "a dry run writes nothing";

    p.dry_run = false;
    run_push(s, p);
    EXPECT_EQ(uploaded_names(server.requests().back()), std::vector<std::string>{"img/new.png"});
    EXPECT_EQ(push_cache(state.path(), "test-key").entry("index.html"),
              (cached_file{real, identity_of(index)}))
        << "unchanged and not sent, yet the next push need not read it";
}

// Runs `command` as main() does and gives the exit status. `before_request`
// is called before each request with its number (1-based).
int run_as_main(Commands &fixture, const std::function<void(session &)> &command,
                const std::function<int(int)> &before_request);

// A stop check for the hashing that runs `change` just before the `nth`
// file is hashed: with --jobs 1 the files are hashed one after the other,
// in path order, so the files before it have been read by then. The site
// is listed while the files are hashed, so a change after hashing cannot
// wait for the listing.
std::function<int()> before_hashing_file(int nth, std::function<void()> change) {
    return [nth, change = std::move(change), begun = 0]() mutable {
        if (++begun == nth)
            change();
        return 0;
    };
}

// ---------------------------------------------------------------------------
// The cache says only what the site is known to hold

namespace {

// The uploads that carried `site_path`, and the content each sent for it.
std::vector<std::string> contents_sent_for(const std::vector<recorded_request> &requests,
                                           const std::string &site_path) {
    std::vector<std::string> contents;
    for (const recorded_request &r : requests)
        for (const multipart_part &part : r.parts)
            if (part.name == site_path)
                contents.push_back(part.content);
    return contents;
}

// A stream buffer that another thread can wait on for a text to appear.
// Recursive: the string buffer's xsputn may call its overflow.
class watched_buffer : public std::stringbuf {
  public:
    void wait_for(const std::string &text) {
        std::unique_lock lock(mutex_);
        grown_.wait(lock, [&] { return str().find(text) != std::string::npos; });
    }
    std::string text() {
        const std::lock_guard lock(mutex_);
        return str();
    }

  protected:
    std::streamsize xsputn(const char *data, std::streamsize count) override {
        const std::lock_guard lock(mutex_);
        const std::streamsize put = std::stringbuf::xsputn(data, count);
        grown_.notify_all();
        return put;
    }
    int_type overflow(int_type c) override {
        const std::lock_guard lock(mutex_);
        const int_type put = std::stringbuf::overflow(c);
        grown_.notify_all();
        return put;
    }

  private:
    std::recursive_mutex mutex_;
    std::condition_variable_any grown_;
};

} // namespace

// The service stored the draft but its answer was lost: the cache must not
// keep saying the site holds the release, or reverting to it would never
// be sent.
TEST_F(Commands, AFileWhoseAnswerWasLostIsSentAgainAfterARevert) {
    site.write("page.html", "release 1.0");
    options.retry.retries = 0;
    {
        session first = make_session();
        run_push(first, push_of_site());
    }

    raw_tls_server lost("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100\r\n\r\n{\"resu",
                        raw_ending::abrupt);
    steering::route_to(server.port());
    site.write("page.html", "DRAFT - do not publish");
    const int failed = run_as_main(
        *this, [&](session &s) { run_push(s, push_of_site()); },
        [&](int number) {
            if (number == 2) // the upload, after the listing
                steering::route_to(lost.port());
            return 0;
        });
    ASSERT_EQ(failed, exit_status(failure_kind::request_failed)) << err.str();
    ASSERT_EQ(lost.requests(), 1);

    steering::route_to(server.port());
    site.write("page.html", "release 1.0");
    session s = make_session();
    run_push(s, push_of_site());
    EXPECT_EQ(contents_sent_for(server.requests(), "page.html"),
              (std::vector<std::string>{"release 1.0", "release 1.0"}))
        << "the revert reached the site";
}

TEST_F(Commands, AnUploadOverAPushedPathMakesTheNextPushSendItAgain) {
    {
        session first = make_session();
        run_push(first, push_of_site());
    }
    scratch_dir elsewhere;
    const auto other = elsewhere.write("o.html", "other page");
    {
        session s = make_session();
        upload_options u;
        u.arguments = {other.string() + "=index.html"};
        run_upload(s, u);
    }
    session s = make_session();
    run_push(s, push_of_site());
    EXPECT_EQ(contents_sent_for(server.requests(), "index.html"),
              (std::vector<std::string>{"<html>", "other page", "<html>"}));
}

TEST_F(Commands, ADeletionForgetsWhatItRemovedSoAPushSendsItAgain) {
    {
        session first = make_session();
        run_push(first, push_of_site());
    }
    {
        session s = make_session();
        run_delete(s, {"img"});
    }
    session s = make_session();
    run_push(s, push_of_site());
    EXPECT_EQ(contents_sent_for(server.requests(), "img/new.png"),
              (std::vector<std::string>{"png", "png"}));
    EXPECT_EQ(contents_sent_for(server.requests(), "index.html"),
              (std::vector<std::string>{"<html>"}));
}

// Two pushes with one key never interleave: the second waits, says so,
// and makes its plan from what the first recorded.
TEST_F(Commands, APushWaitsForAnotherToTheSameSite) {
    std::optional<push_cache> other_push;
    other_push.emplace(state.path(), "test-key");
    watched_buffer watched;
    std::ostream watched_err(&watched);
    int status = -1;
    std::thread second([&] {
        session s{options, out, watched_err};
        s.state_folder = state.path();
        status = run_reported(s, [&](session &running) { run_push(running, push_of_site()); });
    });
    watched.wait_for("waiting for another push to this site to finish");
    EXPECT_TRUE(server.requests().empty()) << "nothing sent while the other push runs";
    other_push->cache_uploads({{"index.html", {6, sha256_hex("<html>")}}});
    other_push.reset();
    second.join();
    EXPECT_EQ(status, 0) << watched.text();
    EXPECT_EQ(contents_sent_for(server.requests(), "index.html"), std::vector<std::string>{})
        << "the first push had sent it";
    EXPECT_EQ(contents_sent_for(server.requests(), "img/new.png"), std::vector<std::string>{"png"});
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

// What changes comes first: unchanged files are counted, and listed with
// --verbose; what is left out is counted with the way to send it, and
// listed with --verbose where it was left out as asked; --quiet prints the
// changes alone.
TEST_F(Commands, ADryRunShowsWhatChangesAndCountsWhatIsLeftOut) {
    site.write(".ferncoveignore", "*.psd\n");
    site.write("art.psd", "psd");
    std::filesystem::create_symlink("nowhere", site.path() / "link");
    push_options p = push_of_site();
    p.delete_missing = true;
    {
        session s = make_session();
        run_push(s, p); // the site now holds both files as they are
    }
    site.write("img/new.png", "png2");
    p.dry_run = true;
    const std::string changes = "  upload img/new.png (4 B)\n  delete img/gone.png\n"
                                "  delete old.html\n";
    const std::string totals =
        "would upload 1 file (4 B) in 1 request, leave 1 unchanged and delete 2 paths\n"
        "1 dot-file left out (--include-dotfiles sends it), 1 excluded by .ferncoveignore or "
        "--exclude, 1 link left out\n";
    const std::string link = "ferncove: skipped link: a link that leads nowhere\n";
    const struct {
        verbosity output;
        std::string out;
        std::string err;
    } cases[] = {
        {verbosity::normal, "request 1: 1 file, 4 B\n" + changes + totals, link},
        {verbosity::verbose,
         "request 1: 1 file, 4 B\n  upload img/new.png (4 B)\n  unchanged index.html\n"
         "  delete img/gone.png\n  delete old.html\n" +
             totals,
         "ferncove: skipped .git: a dot-file (--include-dotfiles sends it)\n"
         "ferncove: skipped art.psd: excluded by .ferncoveignore or --exclude\n" +
             link},
        {verbosity::quiet, changes, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.output));
        out.str("");
        err.str("");
        options.output = c.output;
        session s = make_session();
        run_push(s, p);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
}

// The service answers a folder it does not hold with an empty list: the
// tool says so on stderr, but not to a script.
TEST_F(Commands, AnEmptyListingIsSaidOnStderrOnly) {
    server.reply(200, R"({"result":"success","files":[]})");
    const struct {
        std::optional<std::string> dir;
        verbosity output;
        bool json;
        const char *out;
        const char *err;
    } cases[] = {
        {"nosuchdir", verbosity::normal, false, "", "ferncove: no files under nosuchdir\n"},
        {std::nullopt, verbosity::normal, false, "", "ferncove: no files on your site\n"},
        {"nosuchdir", verbosity::quiet, false, "", ""},
        {"nosuchdir", verbosity::normal, true, "[]\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir.value_or("(root)") + (c.json ? " --json" : ""));
        out.str("");
        err.str("");
        options.output = c.output;
        options.json = c.json;
        session s = make_session();
        run_list(s, c.dir);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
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

// How the service answers every request of a case.
enum class answering {
    key_refused, // 401 invalid_auth, as for a wrong key
    refused,     // another error status with the service's error answer
    not_json,    // an error status from something in front of the service
    unreachable, // a certificate that does not verify: no request arrives
};

struct why_case {
    const char *name;
    const char *command;
    answering answer;
    bool key = true; // FERNCOVE_API_KEY set
    failure_kind kind;
    const char *message;
    std::vector<std::string> requests; // paths that reached the service
    std::size_t pauses;                // retries made
};

void PrintTo(const why_case &c, std::ostream *out) {
    *out << c.name;
}

class WhyItFailed : public Commands, public ::testing::WithParamInterface<why_case> {};

// info, list and delete fail in transfer alike for an outage and for an
// error status; one upload of no files tells them apart. A refusal makes
// that one request more and is never retried; an outage is retried.
TEST_P(WhyItFailed, ARefusalIsToldApartFromAnOutage) {
    const why_case &c = GetParam();
    if (!c.key)
        unsetenv("FERNCOVE_API_KEY");
    options.retry.retries = 2;
    switch (c.answer) {
    case answering::key_refused:
        server.reply(401, R"({"result":"error","error_type":"invalid_auth",)"
                          R"("message":"invalid API key or none given"})");
        break;
    case answering::refused:
        server.reply(404, R"({"result":"error","error_type":"not_found","message":"no"})");
        break;
    case answering::not_json:
        server.reply(503, "busy");
        break;
    case answering::unreachable:
        break;
    }
    std::optional<tls_server> untrusted;
    if (c.answer == answering::unreachable)
        untrusted.emplace(server_identity::wrong_host); // and steered to
    const std::map<std::string, std::function<void(session &)>> commands = {
        {"list", [](session &s) { run_list(s, std::nullopt); }},
        {"delete", [](session &s) { run_delete(s, {"index.html"}); }},
        {"push", [this](session &s) { run_push(s, push_of_site()); }},
        {"upload",
         [this](session &s) {
             upload_options u;
             u.arguments = {(site.path() / "index.html").string()};
             run_upload(s, u);
         }},
        {"info", [](session &s) { run_info(s, "alpha"); }},
    };
    EXPECT_EQ(kind_of_run(commands.at(c.command)), c.kind);
    EXPECT_EQ(last_message, c.message);
    EXPECT_EQ(paths_requested(), c.requests);
    EXPECT_EQ(pauses.size(), c.pauses);
    if (c.pauses != 0) {
        EXPECT_NE(err.str().find(std::string(c.message) + "; retry 2 of 2 in 2 s\n"),
                  std::string::npos)
            << err.str();
    }
}

const std::vector<std::string> listed_then_probed = {"/api/list", "/api/upload"};
const char *const key_refused = "the service refused the API key";
const char *const list_refused = "list failed: the service refused the request";

INSTANTIATE_TEST_SUITE_P(
    Cases, WhyItFailed,
    ::testing::Values(
        why_case{"list_wrong_key", "list", answering::key_refused, true, failure_kind::missing_key,
                 key_refused, listed_then_probed, 0},
        why_case{"delete_wrong_key", "delete", answering::key_refused, true,
                 failure_kind::missing_key, key_refused, listed_then_probed, 0},
        why_case{"push_wrong_key", "push", answering::key_refused, true, failure_kind::missing_key,
                 key_refused, listed_then_probed, 0},
        why_case{"upload_wrong_key",
                 "upload",
                 answering::key_refused,
                 true,
                 failure_kind::missing_key,
                 key_refused,
                 {"/api/upload"},
                 0},
        why_case{"info_wrong_key",
                 "info",
                 answering::key_refused,
                 true,
                 failure_kind::missing_key,
                 "no site named alpha, and the service refused the API key",
                 {"/api/info", "/api/upload"},
                 0},
        why_case{"list_refused", "list", answering::refused, true, failure_kind::refused,
                 list_refused, listed_then_probed, 0},
        why_case{"list_refused_not_json", "list", answering::not_json, true, failure_kind::refused,
                 list_refused, listed_then_probed, 0},
        why_case{"delete_refused", "delete", answering::refused, true, failure_kind::refused,
                 list_refused, listed_then_probed, 0},
        why_case{"push_refused", "push", answering::refused, true, failure_kind::refused,
                 list_refused, listed_then_probed, 0},
        why_case{"info_unknown_site",
                 "info",
                 answering::refused,
                 true,
                 failure_kind::refused,
                 "no site named alpha",
                 {"/api/info", "/api/upload"},
                 0},
        why_case{"info_without_a_key",
                 "info",
                 answering::refused,
                 false,
                 failure_kind::request_failed,
                 "info failed: the service could not be reached or refused the request (an "
                 "unknown site is refused this way; with an API key at hand the tool tells which)",
                 {"/api/info", "/api/info", "/api/info"},
                 2},
        why_case{"list_unreachable",
                 "list",
                 answering::unreachable,
                 true,
                 failure_kind::request_failed,
                 "list failed: cannot reach the service",
                 {},
                 2},
        why_case{"delete_unreachable",
                 "delete",
                 answering::unreachable,
                 true,
                 failure_kind::request_failed,
                 "list failed: cannot reach the service",
                 {},
                 2},
        why_case{"info_unreachable",
                 "info",
                 answering::unreachable,
                 true,
                 failure_kind::request_failed,
                 "info failed: cannot reach the service",
                 {},
                 2},
        why_case{"upload_unreachable",
                 "upload",
                 answering::unreachable,
                 true,
                 failure_kind::request_failed,
                 "upload failed: cannot reach the service",
                 {},
                 2}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The diagnostic upload is attempted after each failed attempt of an
// outage, so each retry is told apart too: an outage that ends in a
// refusal stops the retries there.
TEST_F(Commands, AnOutageThatEndsInARefusalIsNotRetriedFurther) {
    options.retry.retries = 5;
    server.reply(404, R"({"result":"error","error_type":"not_found","message":"no"})");
    tls_server untrusted(server_identity::wrong_host, false);
    const int status = run_as_main(
        *this, [](session &s) { run_list(s, std::nullopt); },
        [&](int number) {
            // 1: the listing, 2: the diagnostic, 3: the first retry
            steering::route_to(number < 3 ? untrusted.port() : server.port());
            return 0;
        });
    EXPECT_EQ(status, exit_status(failure_kind::refused));
    EXPECT_EQ(paths_requested(), listed_then_probed);
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(err.str(), "ferncove: list failed: cannot reach the service; retry 1 of 5 in 1 s\n"
                         "ferncove: list failed: the service refused the request\n");
}

TEST_F(Commands, DeleteRefusesNamesTheSiteDoesNotHoldBeforeDeletingAny) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"nosuch.html"}, "nosuch.html is not on your site; nothing was deleted"},
        {{"index.html", "gone.html", "img/x"},
         "gone.html and img/x are not on your site; nothing was deleted"},
        {{"a\033[2J", "b", "c", "d", "e", "f", "g"},
         "\"a\\033[2J\", b, c, d, e and 2 more are not on your site; nothing was deleted"},
    };
    for (const auto &[names, line] : cases) {
        const std::size_t before = server.requests().size();
        EXPECT_EQ(kind_of_run([&](session &s) { run_delete(s, names); }), failure_kind::refused);
        EXPECT_EQ(last_message, line);
        ASSERT_EQ(server.requests().size(), before + 1) << "no deletion is sent";
        EXPECT_EQ(server.requests().back().path, "/api/list");
    }
    EXPECT_TRUE(pauses.empty());
    // Folders count as held by what is listed below them.
    session s = make_session();
    run_delete(s, {"img", ".well-known", "/index.html"});
    EXPECT_EQ(paths_requested().back(), "/api/delete");
    EXPECT_EQ(out.str(), "deleted 3 paths\n");
}

// The progress line is wiped before a retry notice and drawn again after
// it; the notice names its request.
TEST_F(Commands, ARetryNoticeStandsOnALineOfItsOwn) {
    options.retry.retries = 1;
    push_options p = push_of_site();
    p.limits.max_files = 1;
    p.jobs = 1;
    tls_server untrusted(server_identity::wrong_host, false);
    const int status = run_as_main(
        *this,
        [&](session &s) {
            s.progress = true;
            run_push(s, p);
        },
        [&](int number) {
            // 1: the listing, 2 and 3: the uploads, 4: the retry of the second
            steering::route_to(number == 3 ? untrusted.port() : server.port());
            return 0;
        });
    EXPECT_EQ(status, 0) << err.str();
    const std::string text = err.str();
    const std::string notice =
        "ferncove: request 2 of 2: upload failed: cannot reach the service; retry 1 of 1 in 1 s\n";
    const std::size_t at = text.find(notice);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(notice, at + 1), std::string::npos) << "told once";
    const std::string before = text.substr(0, at);
    const bool wiped = before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\x1b[K") == 0;
    EXPECT_TRUE(before.empty() || before.back() == '\n' || wiped) << text;
    if (wiped) {
        EXPECT_EQ(text.compare(at + notice.size(), 11, "\rferncove: "), 0)
            << "drawn again: " << text;
    }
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

// The folder turned file "a" into a folder and folder "c" into a file;
// the site still holds them as pushed, and old.html besides.
class TypeSwap : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        std::filesystem::remove_all(site.path());
        site.write("a/b.html", "b");
        site.write("c", "c");
        server.reply(200, R"({"result":"success","files":[{"path":"a"},{"path":"c"},)"
                          R"({"path":"c/d.html"},{"path":"old.html"}]})");
        push_cache(state.path(), "test-key")
            .cache_uploads({{"a", {1, sha256_hex("a")}}, {"c/d.html", {1, sha256_hex("d")}}});
    }

    push_options swap_push() {
        push_options p = push_of_site();
        p.delete_missing = true;
        return p;
    }
};

std::vector<std::pair<std::string, std::string>> deletion_form(std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> form;
    for (std::string &name : names)
        form.emplace_back("filenames[]", std::move(name));
    return form;
}

TEST_F(TypeSwap, DeleteRemovesTheStalePathsBeforeTheUploadAndTheRestAfter) {
    session s = make_session();
    run_push(s, swap_push());
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/api/list", "/api/delete", "/api/upload", "/api/delete"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[1].form, deletion_form({"c/d.html", "a", "c"}));
    EXPECT_EQ(uploaded_names(requests[2]), (std::vector<std::string>{"a/b.html", "c"}));
    EXPECT_EQ(requests[3].form, deletion_form({"old.html"}));
    EXPECT_EQ(out.str(), "uploaded 2 files (2 B), deleted 4 paths\n");
    const push_cache cache(state.path(), "test-key");
    EXPECT_FALSE(cache.entry("a")) << "the deleted file is forgotten";
    EXPECT_TRUE(cache.entry("a/b.html"));
}

TEST_F(TypeSwap, WithoutDeleteNothingIsSentAndTheDryRunSaysTheSame) {
    push_options p = swap_push();
    p.delete_missing = false;
    const std::string refusal =
        "ferncove: the site holds a file at \"a\" where the folder has a folder and a folder at "
        "\"c\" where the folder has a file; push --delete replaces them (nothing was sent)\n";
    for (const bool dry_run : {false, true}) {
        p.dry_run = dry_run;
        out.str("");
        err.str("");
        EXPECT_EQ(run_as_main(
                      *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
                  exit_status(failure_kind::site_conflict));
        EXPECT_EQ(err.str(), refusal);
        EXPECT_EQ(out.str().find("  delete"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().empty(), !dry_run) << out.str();
    }
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/list", "/api/list"}));
}

TEST_F(TypeSwap, MaxDeleteCountsTheStalePathsAndAFoldersContents) {
    push_options p = swap_push();
    p.max_delete = 3;
    EXPECT_EQ(kind_of_run([&](session &s) { run_push(s, p); }), failure_kind::delete_limit);
    EXPECT_NE(last_message.find("would remove 4 paths"), std::string::npos) << last_message;
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
    p.max_delete = 4;
    session s = make_session();
    EXPECT_NO_THROW(run_push(s, p));
}

TEST_F(TypeSwap, TheDryRunShowsTheStaleDeletionsFirst) {
    push_options p = swap_push();
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(out.str(), "  delete c/d.html (before the uploads)\n"
                         "  delete a (before the uploads: a file where the folder has a folder)\n"
                         "  delete c (before the uploads: a folder where the folder has a file)\n"
                         "request 1: 2 files, 2 B\n"
                         "  upload a/b.html (1 B)\n"
                         "  upload c (1 B)\n"
                         "  delete old.html\n"
                         "would upload 2 files (2 B) in 1 request, leave 0 unchanged and delete 4 "
                         "paths\n");
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
}

TEST_F(TypeSwap, AFailedStaleDeletionIsReportedAndNothingIsUploaded) {
    options.retry.retries = 0;
    const push_options p = swap_push();
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number == 2)
                server.reply(200, R"({"result":"error","message":"no"})");
            return 0;
        });
    EXPECT_EQ(status, exit_status(failure_kind::refused));
    EXPECT_EQ(err.str(), "ferncove: delete refused by the service: no\n");
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/list", "/api/delete"}));
}

TEST_F(Commands, PushSkipsNamesAnUploadCannotCarryAndDeleteKeepsThem) {
    site.write("say \"hi\".html", "x");
    site.write("two\nlines.html", "x");
    site.write("latin1-\xE9.html", "x");
    server.reply(200, R"({"result":"success","files":[{"path":"index.html"},)"
                      R"({"path":"say \"hi\".html"},{"path":"two\nlines.html"},)"
                      R"({"path":"say %22hi%22.html"}]})");
    push_options p = push_of_site();
    p.delete_missing = true;
    session s = make_session();
    run_push(s, p);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_EQ(requests[1].parts.size(), 2u);
    EXPECT_EQ(requests[1].parts[0].name, "index.html"); // the larger first
    EXPECT_EQ(requests[1].parts[1].name, "img/new.png");
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "say %22hi%22.html"}};
    EXPECT_EQ(requests[2].form, deleted);
    for (const char *line :
         {"ferncove: skipped say \"hi\".html: the name holds",
          "ferncove: skipped \"two\\nlines.html\": the name holds",
          "ferncove: skipped \"latin1-\\351.html\": the name is not valid UTF-8"})
        EXPECT_NE(err.str().find(line), std::string::npos) << err.str();
}

TEST_F(Commands, PushHoldsBackWhatGitignoreStyleRulesSayAtEveryDepth) {
    for (const char *name :
         {"secrets.json", "blog/secrets.json", "blog/2024/secrets.json", "page.html",
          "blog/index.html", "blog/draft.html", "blog/2024/post.html"})
        site.write(name, "x");
    site.write(".ferncoveignore", "**/secrets.json\n*.html\n!index.html\n");
    site.write("blog/.ferncoveignore", "!post.html\n");
    server.reply(200, R"({"result":"success","files":[{"path":"index.html"},)"
                      R"({"path":"secrets.json"},{"path":"blog/2024/secrets.json"},)"
                      R"({"path":"blog/old.html"},{"path":"blog/stale.txt"},)"
                      R"({"path":"blog/.ferncoveignore"},{"path":"old.txt"}]})");
    push_options p = push_of_site();
    p.excludes = {"!page.html"}; // after the root file's lines, so it decides
    p.delete_missing = true;
    p.walk.include_dotfiles = true; // and still no .ferncoveignore is sent
    session s = make_session();
    run_push(s, p);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The largest first, files of one size in path order.
    EXPECT_EQ(uploaded_names(requests[1]),
              (std::vector<std::string>{"index.html", ".git/HEAD", "img/new.png",
                                        "blog/2024/post.html", "blog/index.html", "page.html"}));
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "blog/stale.txt"}, {"filenames[]", "old.txt"}};
    EXPECT_EQ(requests[2].form, deleted) << "what the rules hold back stays on the site";
}

TEST_F(Commands, UploadRefusesADestinationItCannotCarryBeforeSending) {
    const std::string local = (site.path() / "index.html").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"we\"ird.txt", "we\"ird.txt"},
        {"a\rb", "\"a\\rb\""},
        {"a\nb", "\"a\\nb\""},
        {"caf\xE9", "\"caf\\351\""},
    };
    for (const auto &[name, shown_as] : cases) {
        upload_options u;
        u.arguments = {(site.path() / "img/new.png").string(), local + "=" + name};
        EXPECT_EQ(kind_of_run([&](session &s) { run_upload(s, u); }), failure_kind::local_file);
        EXPECT_EQ(last_message.rfind("cannot upload as " + shown_as + ": ", 0), 0u) << last_message;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A file that goes away after it was hashed: the dry run fails as the
// real run would.
TEST_F(Commands, DryRunEndsWithTheStatusOfTheRealRun) {
    site.write("z.html", "z"); // hashed after index.html
    push_options p = push_of_site();
    p.delete_missing = true;
    p.dry_run = true;
    p.jobs = 1;
    session s = make_session();
    s.hashing_stop_signal = before_hashing_file(3, [this] { // z.html
        std::filesystem::remove(site.path() / "index.html");
    });
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    EXPECT_EQ(status, 5);
    EXPECT_NE(out.str().find("  upload index.html"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("index.html: No such file"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("before the failure"), std::string::npos) << "nothing was sent";
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
}

struct part_way_case {
    const char *name;
    bool json;
    int status;
    std::string failure_line;
    std::string summary_line;
};

void PrintTo(const part_way_case &c, std::ostream *out) {
    *out << c.name;
}

class PartWay : public Commands, public ::testing::WithParamInterface<part_way_case> {};

// Two requests of one file each: the first (the larger file) is stored,
// then the second meets the failure.
TEST_P(PartWay, AFailureAfterARequestSaysWhatWasDone) {
    const part_way_case &c = GetParam();
    options.json = c.json;
    options.retry.retries = 0;
    push_options p = push_of_site();
    p.limits.max_files = 1;
    p.jobs = 1;
    // The listing is request 1.
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number != 3)
                return 0;
            if (c.status == 3)
                server.reply(400, R"({"result":"error","message":"quota\u001b[2J exceeded"})");
            if (c.status == 2)
                tls_server gone; // routes to a port where nothing listens any more
            return c.status == 130 ? SIGINT : c.status == 143 ? SIGTERM : 0;
        });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.str(), "ferncove: " + c.failure_line + "\nferncove: " + c.summary_line + "\n");
    EXPECT_EQ(server.requests().size(), c.status == 3 ? 3u : 2u);
    if (!c.json) {
        EXPECT_EQ(out.str(), "");
        return;
    }
    std::string escaped;
    for (const char ch : c.failure_line)
        escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    EXPECT_EQ(out.str(), "{\n  \"uploaded\": [\n    \"index.html\"\n  ],\n  \"unchanged\": [],\n"
                         "  \"deleted\": [],\n"
                         "  \"error\": {\n    \"status\": " +
                             std::to_string(c.status) + ",\n    \"message\": \"" + escaped +
                             "\"\n  }\n}\n");
}

const std::string upload_summary = "uploaded 1 of 2 files (6 B) before ";

INSTANTIATE_TEST_SUITE_P(
    Cases, PartWay,
    ::testing::Values(
        part_way_case{"refused", false, 3,
                      "upload refused by the service: \"quota\\033[2J exceeded\"",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"refused_json", true, 3,
                      "upload refused by the service: \"quota\\033[2J exceeded\"",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"unreachable", false, 2, "upload failed: cannot reach the service",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"unreachable_json", true, 2, "upload failed: cannot reach the service",
                      upload_summary + "the failure; nothing deleted"},
        part_way_case{"sigint", false, 130, "stopped by SIGINT; no further request was started",
                      upload_summary + "stopping; nothing deleted"},
        part_way_case{"sigterm_json", true, 143,
                      "stopped by SIGTERM; no further request was started",
                      upload_summary + "stopping; nothing deleted"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Commands, DeleteFailingPartWaySaysHowManyWereDeleted) {
    std::vector<std::string> paths;
    for (int i = 0; i < 150; ++i)
        paths.push_back("f" + std::to_string(i));
    server.reply(200, listing_of(paths));
    options.retry.retries = 0;
    // 1: the listing, 2 and 3: the deletions
    const int status = run_as_main(
        *this, [&](session &s) { run_delete(s, paths); },
        [&](int n) {
            if (n == 3)
                server.reply(200, R"({"result":"error","message":"not found"})");
            return 0;
        });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err.str(), "ferncove: delete refused by the service: not found\n"
                         "ferncove: deleted 100 of 150 paths before the failure\n");
}

TEST_F(Commands, AFailureBeforeAnyRequestCameBackPrintsNoSummary) {
    options.json = true;
    upload_options u;
    u.arguments = {(site.path() / "index.html").string()};
    server.reply(400, R"({"result":"error","message":"no"})");
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_upload(s, u); }, [](int) { return 0; }),
              3);
    EXPECT_EQ(err.str(), "ferncove: upload refused by the service: no\n");
    EXPECT_EQ(out.str(), "{\n  \"uploaded\": [],\n  \"deleted\": [],\n  \"error\": {\n"
                         "    \"status\": 3,\n    \"message\": \"upload refused by the service: "
                         "no\"\n  }\n}\n");
}

// The listing changes nothing: a push that fails after it, before any
// upload or deletion succeeded, says only what failed, in text and JSON
// (where nothing is in each array).
TEST_F(Commands, APushFailingAfterOnlyTheListingPrintsNoSummary) {
    options.json = true;
    const auto nothing_done = [](int status, const std::string &message) {
        return "{\n  \"uploaded\": [],\n  \"unchanged\": [],\n  \"deleted\": [],\n"
               "  \"error\": {\n    \"status\": " +
               std::to_string(status) + ",\n    \"message\": \"" + message + "\"\n  }\n}\n";
    };
    push_options capped = push_of_site();
    capped.delete_missing = true;
    capped.max_delete = 1;
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, capped); }, [](int) { return 0; }),
              8);
    EXPECT_EQ(err.str(), "ferncove: push --delete would remove 2 paths (a folder's contents "
                         "counted), more than --max-delete 1 allows; nothing was changed (raise "
                         "--max-delete to go ahead)\n");
    EXPECT_EQ(out.str(), nothing_done(8, "push --delete would remove 2 paths (a folder's "
                                         "contents counted), more than --max-delete 1 allows; "
                                         "nothing was changed (raise --max-delete to go ahead)"));

    err.str("");
    out.str("");
    const push_options plain = push_of_site();
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, plain); },
        [&](int n) {
            if (n == 2)
                server.reply(200, R"({"result":"error","message":"no"})");
            return 0;
        });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err.str(), "ferncove: upload refused by the service: no\n");
    EXPECT_EQ(out.str(), nothing_done(3, "upload refused by the service: no"));
}

TEST_F(Commands, ListedPathsHoldingControlsArePrintedQuoted) {
    server.reply(200, R"({"result":"success","files":[{"path":"a\u001b]0;x\u0007"},)"
                      R"({"path":"two\nlines"},{"path":"c1\u009b2J"},{"path":"plain \"q\""}]})");
    session s = make_session();
    run_list(s, std::nullopt);
    EXPECT_EQ(out.str(), "\"a\\033]0;x\\a\"\n\"two\\nlines\"\n\"c1\\302\\2332J\"\nplain \"q\"\n");
}

TEST_F(Commands, ListedPathsHoldingFormatControlsArePrintedQuoted) {
    server.reply(200, R"({"result":"success","files":[{"path":"rtl\u202Elmth.exe"},)"
                      R"({"path":"zero\u200Bwidth"},{"path":"caf\u00e9 \u4e2d.html"}]})");
    session s = make_session();
    run_list(s, std::nullopt);
    EXPECT_EQ(out.str(),
              "\"rtl\\u202Elmth.exe\"\n\"zero\\u200Bwidth\"\ncaf\xC3\xA9 \xE4\xB8\xAD.html\n");
}

TEST_F(Commands, DryRunShowsNamesThatLookAlikeByteForByte) {
    site.write("caf\xC3\xA9.html", "nfc");
    server.reply(200, R"({"result":"success","files":[{"path":"index.html"},)"
                      R"({"path":"cafe\u0301.html"},{"path":"old.html"}]})");
    push_options p = push_of_site();
    p.delete_missing = true;
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    for (const char *line :
         {"  upload \"caf\\303\\251.html\" (3 B)\n", "  delete \"cafe\\314\\201.html\"\n",
          "  upload index.html (6 B)\n", "  delete old.html\n"})
        EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
}

TEST_F(Commands, InfoNeedsASiteName) {
    EXPECT_EQ(kind_of_run([&](session &s) { run_info(s, std::nullopt); }), failure_kind::usage);
    EXPECT_NE(last_message.find("SITE"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// What is sent is what was checked

// The parts the server received over every upload, by site path.
std::map<std::string, multipart_part> parts_received(const tls_server &server) {
    std::map<std::string, multipart_part> parts;
    for (const recorded_request &request : server.requests()) {
        for (const multipart_part &part : request.parts)
            parts[part.name] = part;
    }
    return parts;
}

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
        site.write("zz-last.txt", "hashed last"); // its turn comes after every other file's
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
        // img/new.png, index.html, inside.txt, lk/z-alias.txt, plain.txt,
        // then zz-last.txt: hashed while the listing may still be running.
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

TEST_F(Commands, EachPartCarriesTheFilesOwnBaseName) {
    site.write("docs/guide.html", "guide");
    site.write("docs/index.html", "docs index"); // a base name twice in one request
    std::filesystem::create_symlink("docs/guide.html", site.path() / "alias.html");
    session s = make_session();
    run_push(s, push_of_site());
    const auto parts = parts_received(server);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"alias.html", "alias.html"}, // the link's name, with its target's content
        {"docs/guide.html", "guide.html"},
        {"docs/index.html", "index.html"},
        {"img/new.png", "new.png"},
        {"index.html", "index.html"}};
    ASSERT_EQ(parts.size(), expected.size());
    for (const auto &[name, filename] : expected)
        EXPECT_EQ(parts.at(name).filename, filename) << name;
    EXPECT_EQ(parts.at("alias.html").content, "guide");
    EXPECT_EQ(parts.at("docs/index.html").content, "docs index");
    EXPECT_NE(parts.at("index.html").content, "docs index");

    upload_options u;
    u.arguments = {(site.path() / "index.html").string() + "=renamed/page.html"};
    run_upload(s, u);
    EXPECT_EQ(server.requests().back().parts.at(0).filename, "index.html");
}

// A file renamed over after hashing is sent as it is then (it is inside the
// folder), but its digest is not that of what was sent, so it is not
// recorded.
TEST_F(Commands, AFileReplacedAfterHashingIsSentButNotRecorded) {
    site.write("z.html", "z"); // hashed after index.html
    push_options p = push_of_site();
    p.jobs = 1;
    session s = make_session();
    s.hashing_stop_signal = before_hashing_file(3, [this] { // z.html
        site.write("index.new", "<html> v2");
        std::filesystem::rename(site.path() / "index.new", site.path() / "index.html");
    });
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(parts_received(server).at("index.html").content, "<html> v2");
    const push_cache cache(state.path(), "test-key");
    EXPECT_EQ(cache.entry("index.html"), std::nullopt);
    EXPECT_NE(cache.entry("img/new.png"), std::nullopt);
}

// The hook runs once the request's files have been opened and checked, and
// before the library reads them: to the tool, the file changed size during
// the send. The refusal stands for the service finding the form cut short.
TEST_F(Commands, AFailedRequestWhoseFileChangedSizeNamesThatFile) {
    options.retry.retries = 0;
    const push_options p = push_of_site();
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); },
        [&](int number) {
            if (number == 2) {
                std::filesystem::resize_file(site.path() / "index.html", 2);
                server.reply(400, R"({"result":"error","message":"the form could not be read"})");
            }
            return 0;
        });
    EXPECT_EQ(status, 5);
    EXPECT_EQ(err.str(), "ferncove: " + (site.path() / "index.html").string() +
                             " changed size while it was sent\n");
    EXPECT_EQ(push_cache(state.path(), "test-key").entry("index.html"), std::nullopt);
}

TEST_F(Commands, AStopSignalWhileHashingEndsThePushBeforeAnyRequest) {
    for (int i = 0; i < 20; ++i)
        site.write("many/f" + std::to_string(i), "x");
    session s = make_session();
    std::atomic<int> checks{0};
    s.hashing_stop_signal = [&] { return ++checks >= 3 ? SIGINT : 0; };
    push_options p = push_of_site();
    p.jobs = 1;
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    EXPECT_EQ(status, 130);
    EXPECT_EQ(err.str(),
              "ferncove: stopped by SIGINT while the files were hashed; nothing was sent\n");
    EXPECT_EQ(checks, 3) << "hashing ended at the stop, before the other files";
    // The listing may have been asked for meanwhile: it changes nothing.
    for (const std::string &path : paths_requested())
        EXPECT_EQ(path, "/api/list");
}

// A failure to hash is told, whatever became of the listing asked for
// meanwhile.
TEST_F(Commands, AStopWhileHashingIsToldBeforeARefusedListing) {
    server.reply(404, R"({"result":"error","error_type":"not_found","message":"no"})");
    options.retry.retries = 0;
    session s = make_session();
    s.hashing_stop_signal = [] { return SIGINT; };
    const push_options p = push_of_site();
    EXPECT_EQ(run_reported(s, [&](session &current) { run_push(current, p); }), 130);
    EXPECT_EQ(err.str(),
              "ferncove: stopped by SIGINT while the files were hashed; nothing was sent\n");
}

// Upload hashes each file from the descriptor it opened first and sends
// from that same descriptor, whatever is renamed over its path meanwhile.
TEST_F(Commands, UploadSendsTheFileItOpened) {
    const std::string index = (site.path() / "index.html").string();
    upload_options u;
    u.arguments = {index};
    const int status = run_as_main(
        *this, [&](session &s) { run_upload(s, u); },
        [&](int) {
            site.write("index.new", "replaced");
            std::filesystem::rename(site.path() / "index.new", index);
            return 0;
        });
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(server.only_request().parts.at(0).content, "<html>");
}

// ---------------------------------------------------------------------------
// The JSON that --json prints, as the README documents it

json_ptr parsed_json(const std::string &text) {
    json_error_t error{};
    json_t *value = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
    EXPECT_NE(value, nullptr) << "not one JSON document (" << error.text << "): " << text;
    return json_ptr(value);
}

std::string shown_json(const json_t &value) {
    const std::unique_ptr<char, decltype(&std::free)> text(json_dumps(&value, JSON_INDENT(2)),
                                                           &std::free);
    return text ? text.get() : "(cannot show)";
}

// Every documented member with its type and value, and nothing else.
void expect_documented(const std::string &printed, const json_ptr &documented) {
    const json_ptr value = parsed_json(printed);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(json_equal(value.get(), documented.get())) << "printed:\n"
                                                           << printed << "documented:\n"
                                                           << shown_json(*documented);
}

void expect_documented(const std::string &printed, const std::string &documented) {
    expect_documented(printed, parsed_json(documented));
}

json_ptr names_array(const std::vector<std::string> &names) {
    json_ptr array = new_array();
    for (const std::string &name : names)
        append(*array, json_text(name));
    return array;
}

json_ptr error_member(failure_kind kind, const std::string &message) {
    json_ptr error = new_object();
    set(*error, "status", owned(json_integer(exit_status(kind))));
    set(*error, "message", json_text(message));
    return error;
}

std::vector<std::string> numbered_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("f" + std::to_string(i));
    return names;
}

class DocumentedJson : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        options.json = true;
        options.retry.retries = 0;
    }

    // From request `failing` on (1-based), the service refuses (with a status
    // of 200, so that a deletion is refused too rather than failed).
    std::function<int(int)> refused_from(int failing) {
        return [this, failing](int number) {
            if (number == failing)
                server.reply(200, R"({"result":"error","message":"quota exceeded"})");
            return 0;
        };
    }

    upload_options upload_of_two() const {
        upload_options u;
        u.arguments = {(site.path() / "index.html").string(),
                       (site.path() / "img/new.png").string()};
        u.limits.max_files = 1;
        return u;
    }
};

TEST_F(DocumentedJson, Upload) {
    const upload_options u = upload_of_two();
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_upload(s, u); }, [](int) { return 0; }),
              0)
        << err.str();
    expect_documented(out.str(), R"({"uploaded": ["index.html", "new.png"], "deleted": []})");
}

TEST_F(DocumentedJson, UploadFailingPartWay) {
    const upload_options u = upload_of_two();
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_upload(s, u); }, refused_from(2)),
              3);
    json_ptr documented = parsed_json(R"({"uploaded": ["index.html"], "deleted": []})");
    set(*documented, "error",
        error_member(failure_kind::refused, "upload refused by the service: quota exceeded"));
    expect_documented(out.str(), documented);
}

TEST_F(DocumentedJson, Delete) {
    const std::vector<std::string> names = numbered_names(150);
    server.reply(200, listing_of(names));
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_delete(s, names); }, [](int) { return 0; }),
              0)
        << err.str();
    expect_documented(out.str(), names_array(names));
}

TEST_F(DocumentedJson, DeleteFailingPartWay) {
    const std::vector<std::string> names = numbered_names(150);
    server.reply(200, listing_of(names));
    // 1: the listing, 2 and 3: the deletions
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_delete(s, names); }, refused_from(3)),
              3);
    json_ptr documented = new_object();
    set(*documented, "uploaded", new_array());
    set(*documented, "deleted",
        names_array(std::vector<std::string>(names.begin(), names.begin() + 100)));
    set(*documented, "error",
        error_member(failure_kind::refused, "delete refused by the service: quota exceeded"));
    expect_documented(out.str(), documented);
}

// The second push finds index.html listed and recorded: unchanged.
TEST_F(DocumentedJson, Push) {
    push_options p = push_of_site();
    p.delete_missing = true;
    const std::string deleted = R"("deleted": ["img/gone.png", "old.html"])";
    const auto push = [&](session &s) { run_push(s, p); };
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    expect_documented(out.str(),
                      R"({"uploaded": ["img/new.png", "index.html"], "unchanged": [], )" + deleted +
                          "}");
    out.str("");
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    expect_documented(out.str(), R"({"uploaded": ["img/new.png"], "unchanged": ["index.html"], )" +
                                     deleted + "}");
}

TEST_F(DocumentedJson, PushDryRun) {
    std::filesystem::create_symlink("nowhere", site.path() / "link");
    push_options p = push_of_site();
    p.delete_missing = true;
    p.limits.max_files = 1;
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              0)
        << err.str();
    const std::size_t requests_before = server.requests().size();
    p.dry_run = true;
    out.str("");
    site.write("img/new.png", "png2");
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              0)
        << err.str();
    json_ptr request = new_object();
    set(*request, "local", json_text((site.path() / "img/new.png").string()));
    set(*request, "remote", json_text("img/new.png"));
    set(*request, "bytes", owned(json_integer(4)));
    json_ptr requests = new_array();
    append(*requests, new_array());
    append(*json_array_get(requests.get(), 0), std::move(request));
    json_ptr documented =
        parsed_json(R"({"delete": ["img/gone.png", "old.html"], "unchanged": ["index.html"],)"
                    R"x( "skipped": [{"path": ".git", "reason": "a dot-file (--include-dotfiles )x"
                    R"x(sends it)"}, {"path": "link", "reason": "a link that leads nowhere"}]})x");
    set(*documented, "requests", std::move(requests));
    expect_documented(out.str(), documented);
    EXPECT_EQ(server.requests().size(), requests_before + 1) << "the dry run only lists";
}

TEST_F(DocumentedJson, PushOverAStalePath) {
    std::filesystem::remove_all(site.path());
    site.write("a", "a");
    server.reply(200, R"({"result":"success","files":[{"path":"a"},{"path":"a/b.html"},)"
                      R"({"path":"old.html"}]})");
    push_options p = push_of_site();
    p.delete_missing = true;
    p.dry_run = true;
    const auto push = [&](session &s) { run_push(s, p); };
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    json_ptr request = new_object();
    set(*request, "local", json_text((site.path() / "a").string()));
    set(*request, "remote", json_text("a"));
    set(*request, "bytes", owned(json_integer(1)));
    json_ptr requests = new_array();
    append(*requests, new_array());
    append(*json_array_get(requests.get(), 0), std::move(request));
    json_ptr documented =
        parsed_json(R"({"delete": ["a/b.html", "a", "old.html"], "unchanged": [], "skipped": []})");
    set(*documented, "requests", std::move(requests));
    expect_documented(out.str(), documented);

    p.dry_run = false;
    out.str("");
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    expect_documented(out.str(), R"({"uploaded": ["a"], "unchanged": [], )"
                                 R"("deleted": ["a/b.html", "a", "old.html"]})");
}

// A dry run refused by --max-delete prints its plan with the error of the
// real run.
TEST_F(DocumentedJson, PushDryRunPastTheDeleteCap) {
    push_options p = push_of_site();
    p.delete_missing = true;
    p.dry_run = true;
    p.max_delete = 1;
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              8);
    const json_ptr plan = parsed_json(out.str());
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(json_object_size(plan.get()), 5u) << out.str();
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(plan.get(), "error"), "status")),
              8)
        << out.str();
    EXPECT_EQ(json_array_size(json_object_get(plan.get(), "delete")), 2u) << out.str();
}

// Every command that fails before it has done anything prints one JSON
// value too: its own members, empty, and "error" with the exit status and
// the line said on stderr.
TEST_F(DocumentedJson, EveryCommandFailingBeforeAnythingWasDone) {
    const std::string index = (site.path() / "index.html").string();
    push_options dry = push_of_site();
    dry.dry_run = true;
    const std::string work = R"("uploaded": [], "deleted": [])";
    const struct {
        const char *name;
        std::function<void(session &)> command;
        const char *members; // besides "error"
        bool with_key = true;
    } cases[] = {
        {"info", [](session &s) { run_info(s, std::string("nosuchsite")); }, ""},
        {"list", [](session &s) { run_list(s, std::nullopt); }, ""},
        {"list without a key", [](session &s) { run_list(s, std::string("blog")); }, "", false},
        {"delete", [](session &s) { run_delete(s, {"nosuch.html"}); }, work.c_str()},
        {"upload",
         [&](session &s) {
             run_upload(s, {{index}, {}, {}});
         },
         work.c_str()},
        {"upload of a missing file",
         [&](session &s) {
             run_upload(s, {{index + ".gone"}, {}, {}});
         },
         work.c_str()},
        {"push", [&](session &s) { run_push(s, push_of_site()); },
         R"("uploaded": [], "unchanged": [], "deleted": [])"},
        {"push without a key", [&](session &s) { run_push(s, push_of_site()); },
         R"("uploaded": [], "unchanged": [], "deleted": [])", false},
        {"push --dry-run", [&](session &s) { run_push(s, dry); },
         R"("requests": [], "delete": [], "unchanged": [], "skipped": [])"},
    };
    // A wrong key, as the service answers it.
    server.reply(401, R"({"result":"error","error_type":"invalid_auth",)"
                      R"("message":"invalid API key or none given"})");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        err.str("");
        if (!c.with_key)
            unsetenv("FERNCOVE_API_KEY");
        const int status = run_as_main(*this, c.command, [](int) { return 0; });
        ASSERT_EQ(setenv("FERNCOVE_API_KEY", "test-key\n", 1), 0);
        EXPECT_NE(status, 0);
        // The failure is the last line said.
        std::string said = err.str();
        said.erase(0, said.rfind("ferncove: ") + std::string("ferncove: ").size());
        said.pop_back();
        json_ptr documented = parsed_json("{" + std::string(c.members) + "}");
        set(*documented, "error", error_member(static_cast<failure_kind>(status), said));
        expect_documented(out.str(), documented);
    }
}

// ---------------------------------------------------------------------------
// Requests sized to the link, through a slow loopback link

// The tool's transfers go through a throttled proxy to the test server.
// The service's limits are shortened (a target of 1 s a request, a refusal
// past 4 s) so that the link can be fast enough for a quick test.
class SlowLink : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        steering::route_to(proxy.port());
        options.retry.retries = 0;
    }

    push_options slow_push() {
        push_options p = push_of_site();
        p.jobs = 1;
        p.limits.max_bytes = 1u << 20;
        p.timing = {1.0, 4.0};
        return p;
    }

    std::vector<std::size_t> files_per_upload() const {
        std::vector<std::size_t> counts;
        for (const recorded_request &r : server.requests())
            if (r.path == "/api/upload")
                counts.push_back(r.parts.size());
        return counts;
    }

    // A small burst, so that the rate set is the rate a request sees.
    throttled_proxy proxy{server.port(), 8u << 20, 32u * 1024};
};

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
    // The request that reached the limit may yet have reached the service
    // too, late, as the link delivers what was sent before the limit.
    const std::vector<std::string> first_request = {"f10.bin", "f11.bin"};
    bool f10_alone = false;
    for (const recorded_request &r : server.requests()) {
        if (r.path != "/api/upload")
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

int run_as_main(Commands &fixture, const std::function<void(session &)> &command,
                const std::function<int(int)> &before_request) {
    session s = fixture.make_session();
    // Asked from each sending thread of a push.
    std::atomic<int> requests{0};
    s.stop_signal = [&] { return before_request(++requests); };
    return run_reported(s, command);
}

} // namespace
