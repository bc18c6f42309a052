// The JSON that --json prints, as the README documents it.
#include "command_fixture.hpp"

using namespace ferncove_cli_command_test;

namespace {

// ---------------------------------------------------------------------------
// The JSON that --json prints, as the README documents it

json_ptr parsed_json(const std::string &text) {
    // Null on failure, and callers check for it: an ASSERT cannot be used in a function that
    // returns a value, so the EXPECT below only records the failure and the caller has to stop.
    json_error_t error{};
    // JSON_REJECT_DUPLICATES makes a member printed twice an error, where jansson would otherwise
    // keep the last one. Text after the first document is an error too, so two values printed in a
    // row do not pass.
    json_t *value = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
    EXPECT_NE(value, nullptr) << "not one JSON document (" << error.text << "): " << text;
    return json_ptr(value);
}

std::string shown_json(const json_t &value) {
    // json_dumps returns memory from malloc, or null when it fails, so the pointer is released
    // with free and tested before it becomes a string.
    const std::unique_ptr<char, decltype(&std::free)> text(json_dumps(&value, JSON_INDENT(2)),
                                                           &std::free);
    return text ? text.get() : "(cannot show)";
}

// Every documented member with its type and value, and nothing else.
void expect_documented(const std::string &printed, const json_ptr &documented) {
    const json_ptr value = parsed_json(printed);
    // This ends only the helper. The calling test goes on, with the failure already recorded.
    ASSERT_NE(value, nullptr);
    // json_equal ignores the order of an object's members but not the order of an array's
    // elements, so the lists of names below must be printed in exactly the documented order.
    EXPECT_TRUE(json_equal(value.get(), documented.get())) << "printed:\n"
                                                           << printed << "documented:\n"
                                                           << shown_json(*documented);
}

// Parses the documented text first, so that spacing and member order in the literals do not
// matter.
void expect_documented(const std::string &printed, const std::string &documented) {
    expect_documented(printed, parsed_json(documented));
}

json_ptr names_array(const std::vector<std::string> &names) {
    json_ptr array = new_array();
    for (const std::string &name : names)
        append(*array, json_text(name));
    return array;
}

// The "error" member of a command that failed: the number is the process's exit status for that
// kind, and the message is the stderr line without its "ferncove: " prefix.
json_ptr error_member(failure_kind kind, const std::string &message) {
    json_ptr error = new_object();
    set(*error, "status", owned(json_integer(exit_status(kind))));
    set(*error, "message", json_text(message));
    return error;
}

// "f0", "f1" and so on up to count - 1. The names grow by a character at f10 and at f100, which
// the request size in DeleteFailingPartWay depends on.
std::vector<std::string> numbered_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("f" + std::to_string(i));
    return names;
}

// The command fixture switched to JSON output. The base SetUp has to run before the options are
// changed, so that these settings are the ones the commands see.
class DocumentedJson : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        options.json = true;
        // A scripted refusal is then final: no second attempt can turn a failing case into a
        // success or add requests to those counted.
        options.retry.retries = 0;
    }

    // Two files with at most one file a request, so the upload takes two requests and the second
    // can be refused after the first has succeeded.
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
    // The names are the last parts of the local paths, so img/new.png is uploaded as new.png. They
    // are not in the order of sending, since the page index.html is sent last.
    expect_documented(out.str(), R"({"uploaded": ["index.html", "new.png"], "deleted": []})");
}

TEST_F(DocumentedJson, UploadFailingPartWay) {
    const upload_options u = upload_of_two();
    // The second request is refused, which gives exit status 3. What the first one sent must still
    // be reported, beside the error.
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_upload(s, u); }, refused_from(2)),
              3);
    // The page goes last: the request refused is index.html's.
    json_ptr documented = parsed_json(R"({"uploaded": ["new.png"], "deleted": []})");
    set(*documented, "error",
        error_member(failure_kind::refused, "upload refused by the service: quota exceeded"));
    expect_documented(out.str(), documented);
}

TEST_F(DocumentedJson, Delete) {
    const std::vector<std::string> names = numbered_names(150);
    // The site's listing, which holds every name to be deleted.
    server.reply(200, listing_of(names));
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_delete(s, names); }, [](int) { return 0; }),
              0)
        << err.str();
    // A deletion that succeeds prints a bare array of names. Only one that fails prints an object,
    // as the next test shows.
    expect_documented(out.str(), names_array(names));
}

TEST_F(DocumentedJson, DeleteFailingPartWay) {
    const std::vector<std::string> names = numbered_names(150);
    server.reply(200, listing_of(names));
    // Two requests, f0 to f99 and the rest, which is refused.
    refuse_deletion_starting_at("f100", "quota exceeded");
    // A name costs its length plus 13 here: 15 for each of the 10 names f0 to f9 and 16 for each
    // of the 90 names f10 to f99, 1590 in all. As the limit of a request, that is filled exactly
    // by the first hundred names, and f100 has to start the next one.
    const std::uintmax_t fields_of_f0_to_f99 = 10 * 15 + 90 * 16;
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_delete(s, names, fields_of_f0_to_f99); },
                  [](int) { return 0; }),
              3);
    // With an error to report the output becomes an object, and "uploaded" is there even though a
    // deletion never uploads. "deleted" holds just the hundred names of the request that
    // succeeded.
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
    // The same in both runs: these two are on the site but not in the folder, and the scripted
    // listing still names them at the second push.
    const std::string deleted = R"("deleted": ["img/gone.png", "old.html"])";
    const auto push = [&](session &s) { run_push(s, p); };
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    expect_documented(out.str(),
                      R"({"uploaded": ["img/new.png", "index.html"], "unchanged": [], )" + deleted +
                          "}");
    // The stream keeps the first run's document. Left there, it would make the output two
    // documents, which parsed_json refuses.
    out.str("");
    ASSERT_EQ(run_as_main(*this, push, [](int) { return 0; }), 0) << err.str();
    // img/new.png goes up again, since the listing does not name it. Only index.html moves to
    // "unchanged".
    expect_documented(out.str(), R"({"uploaded": ["img/new.png"], "unchanged": ["index.html"], )" +
                                     deleted + "}");
}

TEST_F(DocumentedJson, PushDryRun) {
    // A link to a name that does not exist, to get an entry in "skipped" with its reason.
    std::filesystem::create_symlink("nowhere", site.path() / "link");
    push_options p = push_of_site();
    p.delete_missing = true;
    p.limits.max_files = 1;
    // A real push first, so that index.html is on record and the dry run can call it unchanged.
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              0)
        << err.str();
    const std::size_t requests_before = server.requests().size();
    p.dry_run = true;
    out.str("");
    // New content of four bytes, the "bytes" value expected below.
    site.write("img/new.png", "png2");
    ASSERT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              0)
        << err.str();
    json_ptr request = new_object();
    set(*request, "local", json_text((site.path() / "img/new.png").string()));
    set(*request, "remote", json_text("img/new.png"));
    set(*request, "bytes", owned(json_integer(4)));
    // "requests" is an array of arrays, one inner array for each request and in it one object for
    // each file. Here that is a single request with a single file.
    json_ptr requests = new_array();
    append(*requests, new_array());
    // json_array_get lends its result: the inner array still belongs to requests and must not be
    // released here.
    append(*json_array_get(requests.get(), 0), std::move(request));
    // The raw strings with the delimiter x are needed because the reason's text holds a
    // parenthesis followed by a quote, which would end a plain raw string early.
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
    // The site lists "a" both as a file and as a folder holding b.html, while the local folder has
    // only the file "a". The plan deletes the deeper entry first, then "a" itself, and uploads "a"
    // as well.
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

    // The lambda holds p by reference, so the same push now runs for real. It must delete the
    // names in the order that the dry run gave.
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
    // One less than the two files the push would delete, so the plan is refused with exit status
    // 8.
    p.max_delete = 1;
    EXPECT_EQ(run_as_main(
                  *this, [&](session &s) { run_push(s, p); }, [](int) { return 0; }),
              8);
    const json_ptr plan = parsed_json(out.str());
    ASSERT_NE(plan, nullptr);
    // The four members of a dry run, "requests", "delete", "unchanged" and "skipped", and "error"
    // as the fifth.
    EXPECT_EQ(json_object_size(plan.get()), 5u) << out.str();
    // jansson returns null for a member of null and 0 for the integer value of null, so a plan
    // without "error" fails this comparison instead of crashing.
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(plan.get(), "error"), "status")),
              8)
        << out.str();
    // Both names are listed although the cap is 1: the plan is shown whole, not cut down to what
    // is allowed.
    EXPECT_EQ(json_array_size(json_object_get(plan.get(), "delete")), 2u) << out.str();
}

// Every command that fails before it has done anything prints one JSON
// value too: its own members, empty, and "error" with the exit status and
// the line said on stderr.
TEST_F(DocumentedJson, EveryCommandFailingBeforeAnythingWasDone) {
    const std::string index = (site.path() / "index.html").string();
    push_options dry = push_of_site();
    dry.dry_run = true;
    // The cases keep pointers into this string, so it has to outlive them and stay unchanged.
    const std::string work = R"("uploaded": [], "deleted": [])";
    const struct {
        const char *name;
        std::function<void(session &)> command;
        const char *members; // besides "error"
        // False takes the key out of the environment for that case alone, so the command fails for
        // want of a key instead of on the service's answer.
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
             // No such file exists, so this upload fails on the local side, yet prints the same
             // members as a refused one.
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
        // Both streams are shared by all the cases and must hold only this case's text when they
        // are compared.
        out.str("");
        err.str("");
        if (!c.with_key)
            unsetenv("FERNCOVE_API_KEY");
        const int status = run_as_main(*this, c.command, [](int) { return 0; });
        // Put back before anything is checked, so that the case after one without a key has it
        // again.
        ASSERT_EQ(setenv("FERNCOVE_API_KEY", "test-key\n", 1), 0);
        EXPECT_NE(status, 0);
        // The failure is the last line said.
        std::string said = err.str();
        // Cuts everything up to and including the last prefix, and the next line drops the final
        // newline: "ferncove: x\n" leaves "x".
        said.erase(0, said.rfind("ferncove: ") + std::string("ferncove: ").size());
        said.pop_back();
        json_ptr documented = parsed_json("{" + std::string(c.members) + "}");
        set(*documented, "error", error_member(static_cast<failure_kind>(status), said));
        // The expected error is built from the returned status and the stderr line, so this holds
        // the exit status, the line said and the JSON to one another.
        expect_documented(out.str(), documented);
    }
}

} // namespace
