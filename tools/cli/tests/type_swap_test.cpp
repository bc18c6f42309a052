// push over a site that holds a file where the folder has a folder, or
// the reverse.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

// The folder turned file "a" into a folder and folder "c" into a file;
// the site still holds them as pushed, and old.html besides.
class TypeSwap : public Commands {
  public:
    // The listing names "c" and "c/d.html", which is how the folder on the site shows. The record
    // knows "a" and "c/d.html" as earlier uploads, while old.html is on the site alone.
    void SetUp() override {
        Commands::SetUp();
        std::filesystem::remove_all(site.path());
        site.write("a/b.html", "b");
        site.write("c", "c");
        server.reply(200, R"({"result":"success","files":[{"path":"a"},{"path":"c"},)"
                          R"({"path":"c/d.html"},{"path":"old.html"}]})");
        record(state.path(), "test-key")
            .record_uploads({{"a", {1, sha1_hex("a")}}, {"c/d.html", {1, sha1_hex("d")}}});
    }

    // Each test starts from these options, with deletion on, and changes what it is about.
    push_options swap_push() {
        push_options p = push_of_site();
        p.delete_missing = true;
        return p;
    }
};

// Takes the names by value so that they can be moved into the form. Order is kept, and the tests
// compare it.
std::vector<std::pair<std::string, std::string>> deletion_form(std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> form;
    for (std::string &name : names)
        form.emplace_back("filenames[]", std::move(name));
    return form;
}

TEST_F(TypeSwap, DeleteRemovesTheStalePathsBeforeTheUploadAndTheRestAfter) {
    session s = make_session();
    run_push(s, swap_push());
    // Three paths stand in the way of the uploads: the file "a" blocks "a/b.html", and the folder
    // "c" with its content blocks the file "c". They go first; old.html blocks nothing and waits
    // until both uploads are done.
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/api/list", "/api/delete", "/api/upload", "/api/upload",
                                        "/api/delete"}));
    const auto requests = server.requests();
    // "c/d.html" comes before "c", so the folder's content is named before the folder.
    EXPECT_EQ(requests[1].form, deletion_form({"c/d.html", "a", "c"}));
    EXPECT_EQ(uploaded_names(requests[2]), std::vector<std::string>{"c"});
    EXPECT_EQ(uploaded_names(requests[3]), std::vector<std::string>{"a/b.html"}); // pages last
    EXPECT_EQ(requests[4].form, deletion_form({"old.html"}));
    // The 4 paths are the three deleted before the uploads and old.html after them.
    EXPECT_EQ(out.str(), "uploaded 2 files (2 B), deleted 4 paths\n");
    // Read anew from the state folder, so this checks what the push saved and not what it held in
    // memory.
    const record rec(state.path(), "test-key");
    EXPECT_FALSE(rec.entry("a")) << "the deleted file is forgotten";
    EXPECT_TRUE(rec.entry("a/b.html"));
}

TEST_F(TypeSwap, WithoutDeleteNothingIsSentAndTheDryRunSaysTheSame) {
    push_options p = swap_push();
    p.delete_missing = false;
    const std::string refusal =
        "ferncove: the site holds a file at \"a\" where the folder has a folder and a folder at "
        "\"c\" where the folder has a file; push --delete replaces them (nothing was sent)\n";
    // The real run and the dry run must fail alike, with the same status and text. The streams are
    // emptied each time, as both runs write to the same ones.
    for (const bool dry_run : {false, true}) {
        p.dry_run = dry_run;
        out.str("");
        err.str("");
        EXPECT_EQ(run_as_main(
                      *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
                  exit_status(failure_kind::site_conflict));
        EXPECT_EQ(err.str(), refusal);
        EXPECT_EQ(out.str().find("  delete"), std::string::npos) << out.str();
        // The dry run still prints something before it fails, though no deletion; the real run
        // prints nothing.
        EXPECT_EQ(out.str().empty(), !dry_run) << out.str();
    }
    // One listing for each of the two runs, and nothing after it.
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/list", "/api/list"}));
}

TEST_F(TypeSwap, MaxDeleteCountsTheStalePathsAndAFoldersContents) {
    push_options p = swap_push();
    // One less than the 4 paths to go: c/d.html, a, c and old.html. A limit of exactly 4, tried
    // below, lets the push through.
    p.max_delete = 3;
    EXPECT_EQ(kind_of_run([&](session &s) { run_push(s, p); }), failure_kind::delete_limit);
    EXPECT_NE(last_message.find("would remove 4 paths"), std::string::npos) << last_message;
    // The limit is checked across both rounds of deletion before the first is sent, so a refused
    // push leaves the site as it was.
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
    // The order printed is the order of a real push: stale paths, uploads, then the remaining
    // deletion. The total of 4 counts both groups.
    EXPECT_EQ(out.str(), "  delete c/d.html (before the uploads)\n"
                         "  delete a (before the uploads: a file where the folder has a folder)\n"
                         "  delete c (before the uploads: a folder where the folder has a file)\n"
                         "request 1: 1 file, 1 B\n"
                         "  upload c (1 B)\n"
                         "request 2: 1 file, 1 B\n"
                         "  upload a/b.html (1 B)\n"
                         "  delete old.html\n"
                         "would upload 2 files (2 B) in 2 requests, leave 0 unchanged and delete 4 "
                         "paths\n");
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/api/list"});
}

TEST_F(TypeSwap, AFailedStaleDeletionIsReportedAndNothingIsUploaded) {
    // Without retries the refused deletion is sent once, so the paths requested below are exact.
    options.retry.retries = 0;
    const push_options p = swap_push();
    const int status = run_as_main(
        *this, [&](session &s) { run_push(s, p); }, refused_from(2, "no"));
    EXPECT_EQ(status, exit_status(failure_kind::refused));
    EXPECT_EQ(err.str(), "ferncove: delete refused by the service: no\n");
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/list", "/api/delete"}));
}

} // namespace
