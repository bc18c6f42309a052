// Push judges "unchanged" by what the site holds: the listing's size and
// SHA-1 of each path. Against a local service that stores what it is sent
// and lists it back, so that what one push (or anything else) sends is
// what the next one sees.
#include "command_fixture.hpp"

#include <chrono>
#include <thread>

using namespace ferncove_cli_command_test;

namespace {

// A site held in memory: uploads store their parts, the listing gives each
// path with its size and (unless told otherwise) its SHA-1, deletions
// remove paths.
class stored_site {
  public:
    explicit stored_site(tls_server &server) {
        server.reply_by([this](const recorded_request &request) -> std::optional<scripted_reply> {
            return answer(request);
        });
    }

    void put(const std::string &path, const std::string &content) {
        const std::lock_guard lock(mutex_);
        files_[path] = content;
    }
    std::optional<std::string> get(const std::string &path) const {
        const std::lock_guard lock(mutex_);
        const auto found = files_.find(path);
        return found == files_.end() ? std::nullopt : std::optional(found->second);
    }
    // Whether the listing gives "sha1_hash", and "size".
    void list_sha1(bool given) { sha1_listed_ = given; }

  private:
    static scripted_reply success(std::string body) {
        scripted_reply reply;
        reply.body = std::move(body);
        return reply;
    }

    scripted_reply answer(const recorded_request &request) {
        const std::lock_guard lock(mutex_);
        if (request.path == "/api/upload") {
            for (const multipart_part &part : request.parts)
                files_[part.name] = part.content;
        } else if (request.path == "/api/delete") {
            for (const auto &[name, value] : request.form)
                files_.erase(value);
        } else if (request.path == "/api/list") {
            return success(listing_locked());
        }
        return success(R"({"result":"success"})");
    }

    std::string listing_locked() const {
        std::string text = R"({"result":"success","files":[)";
        const char *separator = "";
        for (const auto &[path, content] : files_) {
            text += separator;
            separator = ",";
            text += R"({"path":")" + path + R"(","size":)" + std::to_string(content.size());
            if (sha1_listed_)
                text += R"(,"sha1_hash":")" + sha1_hex(content) + '"';
            text += R"(,"is_directory":false,"updated_at":"Sat, 02 Jan 2027 18:00:00 -0000"})";
        }
        return text + "]}";
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::atomic<bool> sha1_listed_{true};
};

class SiteTruth : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        for (const char *name : {".git", "img", "index.html"})
            std::filesystem::remove_all(site.path() / name);
        site.write("a.txt", "alpha");
        site.write("b.css", "bravo");
        site.write("c.js", "charlie");
    }

    // What one push sent and left unchanged, by name.
    struct outcome {
        std::vector<std::string> uploaded;
        std::vector<std::string> unchanged;
        bool operator==(const outcome &) const = default;
        friend std::ostream &operator<<(std::ostream &out, const outcome &o) {
            out << "uploaded";
            for (const std::string &name : o.uploaded)
                out << ' ' << name;
            out << "; unchanged";
            for (const std::string &name : o.unchanged)
                out << ' ' << name;
            return out;
        }
    };

    outcome push(bool dry_run = false) {
        session s = make_session();
        push_options p = push_of_site();
        p.dry_run = dry_run;
        run_push(s, p);
        const auto names = [](const std::vector<uploaded_file> &files) {
            std::vector<std::string> sorted;
            for (const uploaded_file &file : files)
                sorted.push_back(file.remote_name);
            std::sort(sorted.begin(), sorted.end());
            return sorted;
        };
        std::vector<std::string> unchanged = s.done.unchanged;
        std::sort(unchanged.begin(), unchanged.end());
        return {names(s.done.uploaded), unchanged};
    }

    // The state folder as a fresh machine has it: none of it.
    void forget_the_record() {
        for (const auto &entry : std::filesystem::directory_iterator(state.path()))
            std::filesystem::remove_all(entry.path());
    }

    stored_site stored{server};
};

// A second machine, or a cleared state folder: the site's listing says what
// it holds, so only the file changed since is sent; the dry run says the
// same. The files it found unchanged are recorded, so the push after it
// has nothing to send either.
TEST_F(SiteTruth, AFreshStateFolderSendsOnlyTheFileChanged) {
    EXPECT_EQ(push(), (outcome{{"a.txt", "b.css", "c.js"}, {}}));
    forget_the_record();
    site.write("b.css", "bravo, changed");

    const std::string dry = [&] {
        push(true);
        return out.str();
    }();
    EXPECT_NE(dry.find("would upload 1 file (14 B) in 1 request, leave 2 unchanged"),
              std::string::npos)
        << dry;
    EXPECT_EQ(push(), (outcome{{"b.css"}, {"a.txt", "c.js"}}));
    EXPECT_EQ(stored.get("b.css"), "bravo, changed");
    EXPECT_EQ(push(), (outcome{{}, {"a.txt", "b.css", "c.js"}}));
}

// The record cannot vouch for what it did not see: a file replaced on the
// site by another client (here a direct call of the library) is sent
// again, though this machine's record says it sent that content.
TEST_F(SiteTruth, AFileChangedOnTheSiteBehindTheRecordIsSentAgain) {
    push();
    scratch_dir elsewhere;
    const auto other = elsewhere.write("a.txt", "another machine's alpha");
    ferncove::upload("test-key", {{other.string(), "a.txt"}});
    ASSERT_EQ(stored.get("a.txt"), "another machine's alpha");

    EXPECT_EQ(push(), (outcome{{"a.txt"}, {"b.css", "c.js"}}));
    EXPECT_EQ(stored.get("a.txt"), "alpha");
}

// An older request still in flight (a push stopped over a slow link) lands
// after a newer push has sent its content and recorded it: the site then
// holds the older content, which the next push sees in the listing and
// mends. The relay holds the older request until the newer push is done.
TEST_F(SiteTruth, ALateRequestLandingAfterAPushIsMendedByTheNext) {
    throttled_proxy relay(server.port(), 64u << 20);
    relay.hold_to_target_after(0);
    steering::route_to(relay.port());
    scratch_dir older;
    const auto old_copy = older.write("c.js", "charlie, as it was");
    std::thread late([&] {
        try {
            ferncove::upload("test-key", {{old_copy.string(), "c.js"}});
        } catch (const ferncove::error &e) {
            ADD_FAILURE() << "the late request failed: " << e.what();
        }
    });
    // Its connection is open and held before the newer push starts.
    relay.wait_until_held(1);
    steering::route_to(server.port());

    EXPECT_EQ(push(), (outcome{{"a.txt", "b.css", "c.js"}, {}}));
    relay.release();
    late.join();
    ASSERT_EQ(stored.get("c.js"), "charlie, as it was") << "the late request landed";

    EXPECT_EQ(push(), (outcome{{"c.js"}, {"a.txt", "b.css"}}));
    EXPECT_EQ(stored.get("c.js"), "charlie");
}

// A listing without SHA-1s leaves the judgement to the record, as before:
// a fresh state folder sends everything, the next push nothing; a size that
// differs from the local file's is still the site's word that it holds
// something else.
TEST_F(SiteTruth, AListingWithoutSha1LeavesItToTheRecord) {
    stored.list_sha1(false);
    push();
    forget_the_record();
    EXPECT_EQ(push(), (outcome{{"a.txt", "b.css", "c.js"}, {}})) << "nothing to judge by";
    EXPECT_EQ(push(), (outcome{{}, {"a.txt", "b.css", "c.js"}})) << "the record decides";
    stored.put("a.txt", "alpha!"); // another size behind the record
    stored.put("b.css", "BRAVO");  // the same size: the record cannot tell
    EXPECT_EQ(push(), (outcome{{"a.txt"}, {"b.css", "c.js"}}));
}

// The record spares reading: a file whose identity is the one recorded is
// not read when the listing gives its recorded SHA-1. Here the record holds
// another content of the same size for the file as it is, so that the
// outcome shows which was compared: the recorded one, unread. Once the site
// holds something else, the file is sent (read for its request) and left
// unrecorded, so that the next push reads it and records what it holds.
TEST_F(SiteTruth, AFileWhoseIdentityIsRecordedIsNotReadAndItsRecordedSha1IsJudged) {
    const std::string a = (site.path() / "a.txt").string();
    {
        record earlier(state.path(), "test-key");
        earlier.record_uploads({{"a.txt", {5, sha1_hex("ALPHA")}, identity_of(a)}});
    }
    stored.put("a.txt", "ALPHA");
    stored.put("b.css", "bravo");
    stored.put("c.js", "charlie");
    EXPECT_EQ(push(), (outcome{{}, {"a.txt", "b.css", "c.js"}}))
        << "the site agrees with the record";
    stored.put("a.txt", "other"); // and now it does not
    EXPECT_EQ(push(), (outcome{{"a.txt"}, {"b.css", "c.js"}}));
    EXPECT_EQ(stored.get("a.txt"), "alpha");
    EXPECT_FALSE(record(state.path(), "test-key").recorded("a.txt"))
        << "sent on the record's word, which the site contradicted: not recorded";
    EXPECT_EQ(push(), (outcome{{}, {"a.txt", "b.css", "c.js"}})) << "read, and held by the site";
    EXPECT_EQ(record(state.path(), "test-key").recorded("a.txt"),
              (content_digest{5, sha1_hex("alpha")}));
}

} // namespace
