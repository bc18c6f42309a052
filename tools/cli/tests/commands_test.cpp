// The sub-commands in-process, against the local TLS server: which
// requests they make, in what order, and how answers become failures.
// One scripted answer serves every request of a test, so an answer that is
// a success for list, upload and delete alike stands for a willing service.
#include "command_fixture.hpp"

#include <chrono>
#include <thread>

using namespace ferncove_cli_command_test;

namespace {

TEST_F(Commands, PushWithDeleteListsUploadsThenDeletesWhatIsGone) {
    push_options p = push_of_site();
    p.delete_missing = true;
    session s = make_session();
    run_push(s, p);
    // The page goes in a request of its own, after the other files.
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/api/list", "/api/upload", "/api/upload", "/api/delete"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
    EXPECT_EQ(uploaded_names(requests[1]), std::vector<std::string>{"img/new.png"});
    EXPECT_EQ(uploaded_names(requests[2]), std::vector<std::string>{"index.html"});
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "img/gone.png"}, {"filenames[]", "old.html"}};
    EXPECT_EQ(requests[3].form, deleted);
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

// The files that are not pages go first, then the pages; in each group the
// largest first, so that a large one does not end the push alone, and files
// of one size in path order. Until the link's rate is measured a request
// carries at most the probe's bytes: it starts at the largest file within
// them, or is the smallest file alone.
TEST_F(Commands, PushSendsTheLargestFilesFirst) {
    struct order_case {
        std::uintmax_t probe_bytes;
        std::vector<std::string> sent;
    };
    const std::vector<order_case> cases = {
        {1u << 20, {"b.txt", "c.txt", "img/new.png", "a.txt", "index.html"}},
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

// No page is served before what it links to: every other file is stored
// before any page's request starts (the service records a request once it
// has received it, and a page's request starts only once every other
// file's has been answered), whatever the requests sent at once; the
// deletions go last; and the dry run shows that order. Pages are told by
// their suffix, in any case.
TEST_F(Commands, PagesGoAfterEveryOtherFileAndDeletionsLast) {
    site.write("style.css", "body{color:red}");
    site.write("index.html", "<html>v2, a page larger than any other file");
    site.write("about.HTM", "<p>about, also a page");
    site.write("js/app.js", "app();");
    server.reply(200, listing_of({"index.html", "style.css", "old.css", "img/new.png"}));
    const auto is_page_named = [](const std::string &name) {
        return name.ends_with(".html") || name.ends_with(".HTM");
    };
    for (const std::size_t jobs : {1u, 4u}) {
        for (const std::size_t max_files : {1u, 100u}) {
            SCOPED_TRACE("--jobs " + std::to_string(jobs) + ", " + std::to_string(max_files) +
                         " files a request");
            push_options p = push_of_site();
            p.full = true;
            p.delete_missing = true;
            p.jobs = jobs;
            p.limits.max_files = max_files;
            const std::size_t before = server.requests().size();
            session s = make_session();
            run_push(s, p);
            const auto requests = server.requests();
            std::vector<std::string> sent; // as the service received them
            for (std::size_t i = before; i < requests.size(); ++i) {
                if (requests[i].path != "/api/upload")
                    continue;
                const std::vector<std::string> names = uploaded_names(requests[i]);
                EXPECT_TRUE(std::all_of(names.begin(), names.end(), is_page_named) ||
                            std::none_of(names.begin(), names.end(), is_page_named))
                    << "pages and other files in one request";
                sent.insert(sent.end(), names.begin(), names.end());
            }
            ASSERT_EQ(sent.size(), 5u);
            const auto first_page = std::find_if(sent.begin(), sent.end(), is_page_named);
            EXPECT_EQ(first_page - sent.begin(), 3) << "the other files first";
            EXPECT_TRUE(std::all_of(first_page, sent.end(), is_page_named));
            if (jobs == 1) {
                EXPECT_EQ(sent, (std::vector<std::string>{"style.css", "js/app.js", "img/new.png",
                                                          "index.html", "about.HTM"}))
                    << "in each group the largest first";
            }
            EXPECT_EQ(requests.back().path, "/api/delete");
            EXPECT_EQ(requests.back().form, (std::vector<std::pair<std::string, std::string>>{
                                                {"filenames[]", "old.css"}}));
        }
    }

    out.str("");
    push_options p = push_of_site();
    p.full = true;
    p.delete_missing = true;
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(out.str(), "request 1: 3 files, 24 B\n"
                         "  upload style.css (15 B)\n"
                         "  upload js/app.js (6 B)\n"
                         "  upload img/new.png (3 B)\n"
                         "request 2: 2 files, 64 B\n"
                         "  upload index.html (43 B)\n"
                         "  upload about.HTM (21 B)\n"
                         "  delete old.css\n"
                         "would upload 5 files (88 B) in 2 requests, leave 0 unchanged and delete "
                         "1 path\n"
                         "1 dot-file left out (--include-dotfiles sends it)\n");
}

// A request of other files that fails starts no page's: the site keeps its
// pages as they were, whatever else went through.
TEST_F(Commands, AFailureBeforeThePagesSendsNoPage) {
    options.retry.retries = 0;
    site.write("style.css", "body{color:red}");
    site.write("js/app.js", "app();");
    server.reply(200, listing_of({}));
    for (const std::size_t jobs : {1u, 4u}) {
        push_options p = push_of_site();
        p.jobs = jobs;
        p.limits.max_files = 1;
        const std::size_t before = server.requests().size();
        // The listing is request 1; the second upload is refused.
        EXPECT_EQ(run_as_main(
                      *this, [&](session &s) { run_push(s, p); }, refused_from(3)),
                  3);
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            for (const std::string &name : uploaded_names(requests[i]))
                EXPECT_FALSE(name.ends_with(".html")) << name << " sent, --jobs " << jobs;
        server.reply(200, listing_of({}));
    }
}

TEST_F(Commands, PushTakesTheRecordedDigestOfAFileWhoseIdentityHoldsAndFullReadsAll) {
    const std::string index = (site.path() / "index.html").string();
    {
        // As if an earlier push had sent other content of the same size,
        // from this very file as it is now.
        record earlier(state.path(), "test-key");
        earlier.record_uploads({{"index.html", {6, sha1_hex("stale!")}, identity_of(index)}});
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
    ASSERT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(uploaded_names(server.requests()[3]), std::vector<std::string>{"img/new.png"});
    EXPECT_EQ(uploaded_names(server.requests()[4]), std::vector<std::string>{"index.html"});
    const content_digest real{6, sha1_hex("<html>")};
    // Only a push that hashed it within the margin can be judged here.
    if (within_margin) {
        EXPECT_EQ(record(state.path(), "test-key").entry("index.html"),
                  (recorded_file{real, std::nullopt}))
            << "written just now: its times may not move at its next change, so no identity";
    }

    // Once its times are past the margin, a push records the file's identity.
    const std::int64_t settled_at = identity_of(index)->ctime_ns + racy_margin_ns;
    while (wall_clock_ns() <= settled_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run_push(s, p);
    EXPECT_EQ(record(state.path(), "test-key").entry("index.html"),
              (recorded_file{real, identity_of(index)}));
}

TEST_F(Commands, AFileFoundAsRecordedGetsItsIdentityRecordedButNotByADryRun) {
    const std::string index = (site.path() / "index.html").string();
    const content_digest real{6, sha1_hex("<html>")};
    // As if pushed by a tool that kept no identities, or rewritten since
    // with the same bytes.
    record(state.path(), "test-key").record_uploads({{"index.html", real}});
    const std::int64_t settled_at = identity_of(index)->ctime_ns + racy_margin_ns;
    while (wall_clock_ns() <= settled_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    push_options p = push_of_site();
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(record(state.path(), "test-key").entry("index.html"),
              (recorded_file{real, std::nullopt}))
        << "a dry run writes nothing";

    p.dry_run = false;
    run_push(s, p);
    EXPECT_EQ(uploaded_names(server.requests().back()), std::vector<std::string>{"img/new.png"});
    EXPECT_EQ(record(state.path(), "test-key").entry("index.html"),
              (recorded_file{real, identity_of(index)}))
        << "unchanged and not sent, yet the next push need not read it";
}

// ---------------------------------------------------------------------------
// The record says only what the site is known to hold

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

// The service stored the draft but its answer was lost: the record must not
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
    std::optional<record> other_push;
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
    other_push->record_uploads({{"index.html", {6, sha1_hex("<html>")}}});
    other_push.reset();
    second.join();
    EXPECT_EQ(status, 0) << watched.text();
    EXPECT_EQ(contents_sent_for(server.requests(), "index.html"), std::vector<std::string>{})
        << "the first push had sent it";
    EXPECT_EQ(contents_sent_for(server.requests(), "img/new.png"), std::vector<std::string>{"png"});
}

// push --follow-links with Debian's packaged documentation: two doc
// folders whose `_static` links to one shared folder outside, whose
// jquery.js links to a file further out. With the option, the shared files
// arrive, with their content, under each doc folder's path, and a dry run
// shows them; without it, the links are skipped and --delete keeps the
// site's copies below them.
TEST_F(Commands, PushFollowLinksSendsTheSharedStaticFolderUnderEachLink) {
    scratch_dir shared;
    shared.write("javascript/jquery/jquery.js", "jquery");
    shared.write("sphinx/_static/basic.css", "css");
    std::filesystem::create_symlink(shared.path() / "javascript/jquery/jquery.js",
                                    shared.path() / "sphinx/_static/jquery.js");
    for (const char *doc : {"python3-doc", "python3.11-doc"}) {
        site.write(std::string(doc) + "/html/index.html", doc);
        std::filesystem::create_symlink(shared.path() / "sphinx/_static",
                                        site.path() / doc / "html/_static");
    }
    const std::vector<std::string> sent_through_links = {
        "python3-doc/html/_static/basic.css", "python3-doc/html/_static/jquery.js",
        "python3.11-doc/html/_static/basic.css", "python3.11-doc/html/_static/jquery.js"};
    server.reply(200, listing_of(sent_through_links));

    push_options p = push_of_site();
    p.walk.follow_links = true;
    p.dry_run = true;
    session s = make_session();
    run_push(s, p);
    EXPECT_NE(out.str().find("  upload python3.11-doc/html/_static/jquery.js (6 B)\n"),
              std::string::npos)
        << out.str();

    p.dry_run = false;
    run_push(s, p);
    const auto parts = parts_received(server);
    EXPECT_EQ(parts.at("python3-doc/html/_static/jquery.js").content, "jquery");
    EXPECT_EQ(parts.at("python3.11-doc/html/_static/basic.css").content, "css");
    EXPECT_EQ(parts.at("python3.11-doc/html/index.html").content, "python3.11-doc");
    EXPECT_EQ(parts.size(), 8u) << "the four shared files, three pages and img/new.png";

    err.str("");
    push_options plain = push_of_site();
    plain.delete_missing = true;
    plain.dry_run = true;
    session again = make_session();
    run_push(again, plain);
    EXPECT_NE(err.str().find("ferncove: skipped python3-doc/html/_static: a link that leads out "
                             "of the folder\n"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(out.str().find("delete python3"), std::string::npos) << out.str();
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

// -v names each path uploaded and each path deleted, as its request ends.
TEST_F(Commands, VerboseNamesEachPathUploadedAndDeleted) {
    options.output = verbosity::verbose;
    push_options p = push_of_site();
    p.delete_missing = true;
    upload_options u;
    u.arguments = {(site.path() / "img/new.png").string() + "=up/new.png"};
    const struct {
        const char *command;
        std::function<void(session &)> run;
        std::vector<std::string> lines;
    } cases[] = {
        {"push --delete",
         [&](session &s) { run_push(s, p); },
         {"ferncove: request 1: 1 file, 3 B: uploaded\nferncove:   img/new.png (3 B)\n",
          "ferncove:   index.html (6 B)\n",
          "ferncove: deletion request 1: 2 paths: deleted\nferncove:   img/gone.png\n"
          "ferncove:   old.html\n"}},
        {"upload",
         [&](session &s) { run_upload(s, u); },
         {"ferncove: request 1: 1 file, 3 B: uploaded\nferncove:   up/new.png (3 B)\n"}},
        {"delete",
         [&](session &s) {
             run_delete(s, {"old.html", "img"});
         },
         {"ferncove: deletion request 1: 2 paths: deleted\nferncove:   old.html\n"
          "ferncove:   img\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        err.str("");
        session s = make_session();
        c.run(s);
        for (const std::string &line : c.lines)
            EXPECT_NE(err.str().find(line), std::string::npos) << line << "in:\n" << err.str();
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
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(uploaded_names(requests[1]), std::vector<std::string>{"img/new.png"});
    EXPECT_EQ(uploaded_names(requests[2]), std::vector<std::string>{"index.html"});
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "say %22hi%22.html"}};
    EXPECT_EQ(requests[3].form, deleted);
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
    ASSERT_EQ(requests.size(), 4u);
    // The other files, then the pages; the largest first, files of one size
    // in path order.
    EXPECT_EQ(uploaded_names(requests[1]), (std::vector<std::string>{".git/HEAD", "img/new.png"}));
    EXPECT_EQ(uploaded_names(requests[2]),
              (std::vector<std::string>{"index.html", "blog/2024/post.html", "blog/index.html",
                                        "page.html"}));
    const std::vector<std::pair<std::string, std::string>> deleted = {
        {"filenames[]", "blog/stale.txt"}, {"filenames[]", "old.txt"}};
    EXPECT_EQ(requests[3].form, deleted) << "what the rules hold back stays on the site";
}

TEST_F(Commands, UploadRefusesADestinationItCannotCarryBeforeSending) {
    const std::string local = (site.path() / "index.html").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"we\"ird.txt", "we\"ird.txt"},
        {"a\rb", "\"a\\rb\""},
        {"a\nb", "\"a\\nb\""},
        {"caf\xE9", "\"caf\\351\""},
        // What the service refuses, by its own rules.
        {"back\\slash.html", "back\\slash.html"},
        {"../up.html", "../up.html"},
        {"/abs.html", "/abs.html"},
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

TEST_F(Commands, DeleteFailingPartWaySaysHowManyWereDeleted) {
    std::vector<std::string> paths;
    for (int i = 0; i < 150; ++i)
        paths.push_back("f" + std::to_string(i));
    server.reply(200, listing_of(paths));
    options.retry.retries = 0;
    // Two requests, f0 to f99 and the rest, which is refused.
    refuse_deletion_starting_at("f100", "not found");
    const std::uintmax_t fields_of_f0_to_f99 = 10 * 15 + 90 * 16;
    const int status = run_as_main(
        *this, [&](session &s) { run_delete(s, paths, fields_of_f0_to_f99); },
        [](int) { return 0; });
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

// list --long over the library's internal layer: every member as the
// service gave it, a folder marked, odd members shown as not given.
TEST_F(Commands, ListLongShowsEachEntryAsLsDoes) {
    server.reply(200, R"({"result":"success","files":[)"
                      R"({"path":"_downloads","is_directory":true,)"
                      R"("updated_at":"Tue, 04 Jun 2024 10:20:30 -0000"},)"
                      R"({"path":"_downloads/a\u001b.zip","size":3000,"is_directory":false,)"
                      R"("sha1_hash":"0123456789ABCDEF0123456789abcdef01234567",)"
                      R"("updated_at":"Tue, 04 Jun 2024 12:20:30 +0200"},)"
                      R"({"path":"odd","size":-4,"is_directory":"no","updated_at":7}]})");
    session s = make_session();
    run_list(s, std::string("_downloads"), {true, size_units::bytes});
    EXPECT_EQ(out.str(), "d     -  2024-06-04 10:20:30  _downloads\n"
                         "-  3000  2024-06-04 10:20:30  \"_downloads/a\\033.zip\"\n"
                         "?     -  -                    odd\n");
    EXPECT_EQ(err.str(), "");
    const recorded_request seen = server.requests().back();
    EXPECT_EQ(seen.target, "/api/list?path=_downloads");

    out.str("");
    options.json = true;
    session js = make_session();
    run_list(js, std::nullopt, {true, size_units::human});
    EXPECT_EQ(out.str(), "[\n"
                         "  {\n"
                         "    \"path\": \"_downloads\",\n"
                         "    \"is_directory\": true,\n"
                         "    \"updated_at\": \"Tue, 04 Jun 2024 10:20:30 -0000\"\n"
                         "  },\n"
                         "  {\n"
                         "    \"path\": \"_downloads/a\\u001B.zip\",\n"
                         "    \"size\": 3000,\n"
                         "    \"sha1_hash\": \"0123456789abcdef0123456789abcdef01234567\",\n"
                         "    \"is_directory\": false,\n"
                         "    \"updated_at\": \"Tue, 04 Jun 2024 12:20:30 +0200\"\n"
                         "  },\n"
                         "  {\n"
                         "    \"path\": \"odd\"\n"
                         "  }\n"
                         "]\n");
}

// A refused or empty listing is told as it is without --long.
TEST_F(Commands, ListLongFailsAndSaysNothingListedAsListDoes) {
    server.reply(200, R"({"result":"success","files":[]})");
    session s = make_session();
    run_list(s, std::string("nosuchdir"), {true, size_units::bytes});
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "ferncove: no files under nosuchdir\n");

    server.reply(200, "not json");
    EXPECT_EQ(kind_of_run([](session &t) {
                  run_list(t, std::nullopt, {true, size_units::bytes});
              }),
              failure_kind::unexpected_answer);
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
    const record rec(state.path(), "test-key");
    EXPECT_EQ(rec.entry("index.html"), std::nullopt);
    EXPECT_NE(rec.entry("img/new.png"), std::nullopt);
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
            if (number == 3) { // the page's request, after img/new.png's
                std::filesystem::resize_file(site.path() / "index.html", 2);
                server.reply(400, R"({"result":"error","message":"the form could not be read"})");
            }
            return 0;
        });
    EXPECT_EQ(status, 5);
    EXPECT_EQ(err.str(), "ferncove: " + (site.path() / "index.html").string() +
                             " changed size while it was sent\n"
                             "ferncove: uploaded 1 of 2 files (3 B) before the failure; "
                             "nothing deleted\n");
    EXPECT_EQ(record(state.path(), "test-key").entry("index.html"), std::nullopt);
}

TEST_F(Commands, AStopSignalWhileHashingStartsNoFurtherRequest) {
    for (int i = 0; i < 20; ++i)
        site.write("many/f" + std::to_string(i), "x");
    session s = make_session();
    std::atomic<int> checks{0};
    s.hashing_stop_signal = [&] { return ++checks >= 3 ? SIGINT : 0; };
    // Push hashes while it lists and sends: past the listing's check, the
    // sending thread is held at its check until the hashing has seen the
    // signal, as both would see one signal.
    std::atomic<int> request_checks{0};
    s.stop_signal = [&] {
        if (request_checks++ == 0)
            return 0; // the listing's
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (checks < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return SIGINT;
    };
    push_options p = push_of_site();
    p.jobs = 1;
    const int status = run_reported(s, [&](session &current) { run_push(current, p); });
    EXPECT_EQ(status, 130);
    EXPECT_EQ(err.str(),
              "ferncove: stopped by SIGINT; no further request was started\n"
              "ferncove: uploaded 0 of 22 files (0 B) before stopping; nothing deleted\n");
    EXPECT_EQ(checks, 3) << "hashing ended at the stop, before the other files";
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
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
    EXPECT_EQ(err.str(), "ferncove: stopped by SIGINT; no further request was started\n");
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

} // namespace
