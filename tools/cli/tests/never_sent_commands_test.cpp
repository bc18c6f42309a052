// The API key is never sent: push and upload leave out the key file and
// any file that holds the key, and push leaves out the tool's own state
// folder, wherever they lie in the folder.
#include "command_fixture.hpp"

#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ferncove_cli_command_test;

namespace {

class NeverSent : public Commands {
  public:
    // The site paths of the files uploaded by the requests from the
    // `first`th on.
    std::vector<std::string> names_uploaded(std::size_t first = 0) const {
        std::vector<std::string> names;
        const std::vector<recorded_request> requests = server.requests();
        for (std::size_t i = first; i < requests.size(); ++i)
            for (const multipart_part &part : requests[i].parts)
                names.push_back(part.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    int run(const std::function<void(session &)> &command) {
        err.str("");
        out.str("");
        session s = make_session();
        return run_reported(s, command);
    }
    int upload(std::vector<std::string> arguments) {
        upload_options u;
        u.arguments = std::move(arguments);
        return run([&](session &s) { run_upload(s, u); });
    }
    int push(const push_options &p) {
        return run([&](session &s) { run_push(s, p); });
    }
    void use_key_file(const std::string &name, const std::string &text) {
        site.write(name, text);
        ASSERT_EQ(chmod((site.path() / name).c_str(), 0600), 0);
        options.key_file = (site.path() / name).string();
        unsetenv("FERNCOVE_API_KEY");
    }
    bool said(const std::string &line) const {
        return err.str().find(line + "\n") != std::string::npos;
    }
};

// The key as read, line endings dropped, from the environment or from a
// key file beside index.html: every copy of it, with or without a line
// ending, is known by its content, and the key file itself by its device
// and inode (here it ends with more line endings than copies are looked
// for with). A file of the key's size that is not the key goes.
TEST_F(NeverSent, PushLeavesOutTheKeyFileAndEveryCopyOfTheKey) {
    struct key_case {
        const char *what;
        std::optional<std::string> key_file_text; // none: FERNCOVE_API_KEY
        std::vector<std::string> left_out;
    };
    const std::vector<key_case> cases = {
        {"the environment", std::nullopt, {"copy-crlf.txt", "copy-nl.txt", "notes.txt"}},
        {"--key-file",
         "test-key\n\n\n",
         {"copy-crlf.txt", "copy-nl.txt", "ferncove.key", "notes.txt"}},
    };
    site.write("notes.txt", "test-key");
    site.write("copy-nl.txt", "test-key\n");
    site.write("copy-crlf.txt", "test-key\r\n");
    site.write("like-it.txt", "test-kez\n");
    site.write("shorter.txt", "test-ke");
    for (const key_case &c : cases) {
        if (c.key_file_text)
            use_key_file("ferncove.key", *c.key_file_text);
        const std::size_t before = server.requests().size();
        push_options p = push_of_site();
        p.full = true;
        ASSERT_EQ(push(p), 0) << c.what << ": " << err.str();
        EXPECT_EQ(names_uploaded(before), (std::vector<std::string>{"img/new.png", "index.html",
                                                                    "like-it.txt", "shorter.txt"}))
            << c.what;
        for (const std::string &name : c.left_out)
            EXPECT_TRUE(said("ferncove: skipped " + name + ": holds the API key"))
                << c.what << ": " << err.str();
        EXPECT_NE(out.str().find(std::to_string(c.left_out.size()) +
                                 " files holding the API key left out"),
                  std::string::npos)
            << c.what << ": " << out.str();
    }
}

// The dry run shows what is left out, in its plan and in its JSON, and
// --delete keeps the site's copy of a path left out, as for any entry
// skipped.
TEST_F(NeverSent, TheDryRunShowsItAndDeleteKeepsTheSiteCopy) {
    use_key_file("ferncove.key", "test-key\n");
    site.write("notes.txt", "test-key");
    server.reply(200, listing_of({"index.html", "notes.txt", "ferncove.key", "gone.html"}));
    push_options p = push_of_site();
    p.dry_run = true;
    p.delete_missing = true;
    ASSERT_EQ(push(p), 0) << err.str();
    EXPECT_TRUE(said("ferncove: skipped ferncove.key: holds the API key")) << err.str();
    EXPECT_EQ(out.str().find("upload ferncove.key"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("upload notes.txt"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("delete gone.html"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("delete notes.txt"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("2 files holding the API key left out"), std::string::npos)
        << out.str();

    options.json = true;
    ASSERT_EQ(push(p), 0) << err.str();
    json_error_t error{};
    const json_ptr plan(json_loads(out.str().c_str(), 0, &error));
    ASSERT_TRUE(plan) << out.str();
    std::vector<std::pair<std::string, std::string>> skipped;
    std::size_t i = 0;
    json_t *entry = nullptr;
    json_array_foreach(json_object_get(plan.get(), "skipped"), i, entry)
        skipped.emplace_back(json_string_value(json_object_get(entry, "path")),
                             json_string_value(json_object_get(entry, "reason")));
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {".git", "a dot-file (--include-dotfiles sends it)"},
                           {"ferncove.key", "holds the API key"},
                           {"notes.txt", "holds the API key"}}));

    options.json = false;
    p.dry_run = false;
    const std::size_t before = server.requests().size();
    ASSERT_EQ(push(p), 0) << err.str();
    EXPECT_EQ(names_uploaded(before), (std::vector<std::string>{"img/new.png", "index.html"}));
    const recorded_request deletion = server.requests().back();
    ASSERT_EQ(deletion.path, "/api/delete");
    EXPECT_EQ(deletion.form,
              (std::vector<std::pair<std::string, std::string>>{{"filenames[]", "gone.html"}}));
}

// upload of the key file, or of a copy of the key under another name, is
// refused by name before anything is sent.
TEST_F(NeverSent, UploadRefusesTheKeyByNameBeforeSendingAnything) {
    site.write("notes.txt", "test-key\r\n");
    const std::string copy = (site.path() / "notes.txt").string();
    const std::string index = (site.path() / "index.html").string();
    EXPECT_EQ(upload({index, copy}), 5);
    EXPECT_TRUE(
        said("ferncove: cannot upload " + copy + ": it holds the API key; nothing was sent"))
        << err.str();

    use_key_file("ferncove.key", "other-key\n");
    const std::string key_file = (site.path() / "ferncove.key").string();
    EXPECT_EQ(upload({index, key_file + "=public.txt"}), 5);
    EXPECT_TRUE(
        said("ferncove: cannot upload " + key_file + ": it holds the API key; nothing was sent"))
        << err.str();
    EXPECT_TRUE(server.requests().empty());
}

// The state folder inside the pushed folder is left out whole, and so is a
// link to its record; a push after the first (which made the record) does
// not send the record either.
TEST_F(NeverSent, PushLeavesOutTheStateFolderInsideTheFolder) {
    const std::filesystem::path inside = site.path() / "state" / "ferncove";
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = server.requests().size();
        push_options p = push_of_site();
        p.full = true;
        session s = make_session();
        s.state_folder = inside;
        err.str("");
        out.str("");
        ASSERT_EQ(run_reported(s, [&](session &current) { run_push(current, p); }), 0) << err.str();
        EXPECT_EQ(names_uploaded(before), (std::vector<std::string>{"img/new.png", "index.html"}))
            << "round " << round;
        if (round == 0) {
            EXPECT_TRUE(said("ferncove: skipped state/ferncove: the tool's own state folder"))
                << err.str();
            std::filesystem::create_symlink(std::filesystem::path("state/ferncove") /
                                                (key_fingerprint("test-key") + ".json"),
                                            site.path() / "record.json");
        } else {
            EXPECT_TRUE(said("ferncove: skipped record.json: the tool's own state folder"))
                << err.str();
            EXPECT_NE(out.str().find("the tool's own state folder left out"), std::string::npos)
                << out.str();
        }
    }
}

// With --follow-links, a link to the key file kept outside the folder, or
// to a folder holding it, sends nothing of it, as the key file in the
// folder itself would not be sent.
TEST_F(NeverSent, PushFollowingLinksLeavesOutTheKeyFileReachedThroughALink) {
    scratch_dir home;
    const std::filesystem::path key_file = home.write("keys/ferncove.key", "test-key\n");
    home.write("keys/readme.txt", "keys");
    ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
    options.key_file = key_file.string();
    unsetenv("FERNCOVE_API_KEY");
    std::filesystem::create_symlink(key_file, site.path() / "key.txt");
    std::filesystem::create_symlink(home.path() / "keys", site.path() / "keys");
    push_options p = push_of_site();
    p.walk.follow_links = true;
    ASSERT_EQ(push(p), 0) << err.str();
    EXPECT_EQ(names_uploaded(),
              (std::vector<std::string>{"img/new.png", "index.html", "keys/readme.txt"}));
    EXPECT_TRUE(said("ferncove: skipped key.txt: holds the API key")) << err.str();
    EXPECT_TRUE(said("ferncove: skipped keys/ferncove.key: holds the API key")) << err.str();
}

} // namespace
