// Deletions: each request carries as many names as its form may hold, up
// to --jobs of them go at once, and they go after the uploads.
#include "command_fixture.hpp"

#include "sync/deletions.hpp"

using namespace ferncove_cli_command_test;

namespace {

// "n001", "n002", ...: each field, "filenames[]=n001&", is 17 bytes.
constexpr std::uintmax_t field_bytes = 17;

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i) {
        std::string digits = std::to_string(i);
        names.push_back("n" + std::string(3 - digits.size(), '0') + digits);
    }
    return names;
}

std::vector<std::string> names_in(const recorded_request &deletion) {
    std::vector<std::string> names;
    for (const auto &[field, value] : deletion.form)
        names.push_back(value);
    return names;
}

std::vector<recorded_request> deletions_at(const tls_server &server) {
    std::vector<recorded_request> deletions;
    for (const recorded_request &r : server.requests())
        if (r.path == "/api/delete")
            deletions.push_back(r);
    return deletions;
}

scripted_reply refusal(int status, const std::string &message) {
    scripted_reply reply;
    reply.status = status;
    reply.body = R"({"result":"error","message":")" + message + "\"}";
    return reply;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

class Deletions : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        options.retry.retries = 0;
        server.reply(200, listing_of(names));
    }

    push_options push_deleting() {
        push_options p = push_of_site();
        p.delete_missing = true;
        p.max_delete = names.size();
        p.jobs = 4;
        return p;
    }

    // Holds the first deletion's answer until a second deletion has
    // arrived: only requests that go beside each other get through. With
    // `failing`, the deletion that names it is refused.
    void hold_first_deletion_for_a_second(std::optional<std::string> failing = std::nullopt) {
        server.reply_by(
            [this, failing](const recorded_request &r) -> std::optional<scripted_reply> {
                if (r.path != "/api/delete")
                    return std::nullopt;
                std::unique_lock lock(mutex);
                const bool first = ++deletions_arrived == 1;
                arrived.notify_all();
                if (first && !arrived.wait_for(lock, std::chrono::seconds(60),
                                               [this] { return deletions_arrived >= 2; }))
                    return refusal(500, "one at a time");
                const std::vector<std::string> in = names_in(r);
                if (failing && std::find(in.begin(), in.end(), *failing) != in.end())
                    return refusal(200, "not found");
                return std::nullopt;
            });
    }

    int arrivals() {
        const std::lock_guard lock(mutex);
        return deletions_arrived;
    }

    const std::vector<std::string> names = numbered(250);
    std::mutex mutex;
    std::condition_variable arrived;
    int deletions_arrived = 0;
};

TEST(DeletionSizing, EachRequestHoldsAsManyFieldsAsItsBodyMay) {
    EXPECT_EQ(deletion_field_bytes("n001"), field_bytes);
    // Every byte but a letter, a digit and "-._~" goes as %XX.
    EXPECT_EQ(deletion_field_bytes("a-._~Z9"), 12u + 7u + 1u);
    EXPECT_EQ(deletion_field_bytes("a b/\xc3\xa9"), 12u + 1u + 3u + 1u + 3u + 6u + 1u);
    const auto sizes = [](const std::vector<std::string> &names, std::uintmax_t bytes) {
        std::vector<std::size_t> counts;
        for (const std::vector<std::string> &request : deletion_requests(names, bytes))
            counts.push_back(request.size());
        return counts;
    };
    const struct {
        const char *name;
        std::vector<std::string> names;
        std::uintmax_t bytes;
        std::vector<std::size_t> counts;
    } cases[] = {
        {"none", {}, 100, {}},
        {"exactly full", numbered(6), 3 * field_bytes, {3, 3}},
        {"a byte short", numbered(6), 3 * field_bytes - 1, {2, 2, 2}},
        {"a name larger than the body goes alone",
         {"n001", std::string(40, 'x'), "n002"},
         2 * field_bytes,
         {1, 1, 1}},
        {"no more than the service takes", numbered(3), std::uintmax_t{1} << 40, {3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes(c.names, c.bytes), c.counts);
        std::vector<std::string> joined;
        for (const std::vector<std::string> &request : deletion_requests(c.names, c.bytes))
            joined.insert(joined.end(), request.begin(), request.end());
        EXPECT_EQ(joined, c.names) << "in order, each once";
    }
}

// A folder's request goes once the requests holding what is in it (or
// around it) have ended, and every request before those.
TEST(DeletionOrder, ARequestFollowsThoseHoldingAPathBelowOrAboveItsOwn) {
    using requests = std::vector<std::vector<std::string>>;
    const struct {
        const char *name;
        requests in;
        std::vector<std::size_t> follows;
    } cases[] = {
        {"unrelated", {{"a/x", "b"}, {"c"}, {"d/e"}}, {0, 0, 0}},
        {"a folder after its contents",
         {{"old/deep/b.html", "x"}, {"y"}, {"old/deep", "old"}},
         {0, 0, 1}},
        {"a folder before its contents", {{"img"}, {"z"}, {"img/a.png"}}, {0, 0, 1}},
        {"the last of several", {{"a/1"}, {"b/1"}, {"c"}, {"b", "a"}}, {0, 0, 0, 2}},
        {"a trailing slash", {{"blog/"}, {"blog/post.html"}}, {0, 1}},
        {"a name that only starts alike", {{"old"}, {"older/x", "old.html"}}, {0, 0}},
        {"in one request", {{"old/a", "old"}}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requests_to_follow(c.in), c.follows);
    }
}

// The bytes counted for a name are those the library's form holds for it.
TEST_F(Commands, ADeletionFieldIsCountedAsTheLibraryEncodesIt) {
    const std::vector<std::string> names = {"a b/\xc3\xa9.html", "x&y=z+%#~-_.css"};
    server.reply(200, listing_of(names));
    session s = make_session();
    run_delete(s, names);
    const std::vector<recorded_request> deletions = deletions_at(server);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(names_in(deletions[0]), names);
    EXPECT_EQ(deletions[0].body.size(),
              deletion_field_bytes(names[0]) + deletion_field_bytes(names[1]));
}

// Not 100 a request: as many as --max-bytes of form holds (16 MiB by
// default), for push --delete after its uploads and for delete.
TEST_F(Deletions, GoInAsFewRequestsAsTheirFormsAllow) {
    const struct {
        const char *name;
        bool push;
        std::uintmax_t max_bytes;
        std::vector<std::size_t> per_request; // sorted: they go at once
    } cases[] = {
        {"push, the default limit", true, batch_limits{}.max_bytes, {250}},
        {"push, 120 fields a request", true, 120 * field_bytes, {10, 120, 120}},
        {"delete, the default limit", false, batch_limits{}.max_bytes, {250}},
        {"delete, 120 fields a request", false, 120 * field_bytes, {10, 120, 120}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requests().size();
        session s = make_session();
        if (c.push) {
            push_options p = push_deleting();
            p.limits.max_bytes = c.max_bytes;
            run_push(s, p);
        } else {
            run_delete(s, names, c.max_bytes);
        }
        const std::vector<recorded_request> all = server.requests();
        std::vector<std::size_t> per_request;
        std::vector<std::string> deleted;
        std::size_t last_upload = 0;
        std::size_t first_deletion = all.size();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].path == "/api/upload")
                last_upload = i;
            if (all[i].path != "/api/delete")
                continue;
            first_deletion = std::min(first_deletion, i);
            const std::vector<std::string> in = names_in(all[i]);
            per_request.push_back(in.size());
            deleted.insert(deleted.end(), in.begin(), in.end());
        }
        std::sort(per_request.begin(), per_request.end());
        EXPECT_EQ(per_request, c.per_request);
        EXPECT_EQ(sorted(deleted), names);
        EXPECT_EQ(sorted(s.done.deleted), names);
        if (c.push) {
            EXPECT_LT(last_upload, first_deletion) << "the deletions go after the uploads";
        }
    }
}

// Three requests with --jobs 4 (and with delete's own jobs): the first is
// answered only once another has arrived.
TEST_F(Deletions, GoBesideEachOther) {
    hold_first_deletion_for_a_second();
    for (const bool push : {true, false}) {
        SCOPED_TRACE(push ? "push" : "delete");
        session s = make_session();
        {
            const std::lock_guard lock(mutex);
            deletions_arrived = 0;
        }
        if (push) {
            push_options p = push_deleting();
            p.limits.max_bytes = 100 * field_bytes;
            run_push(s, p);
        } else {
            run_delete(s, names, 100 * field_bytes);
        }
        EXPECT_EQ(sorted(s.done.deleted), names);
        EXPECT_EQ(arrivals(), 3);
    }
}

// A folder goes after what is in it, each name in a request of its own
// with --jobs 4: the service never finds a path gone with its folder.
TEST_F(Commands, AFolderIsDeletedOnceWhatIsInItIs) {
    server.reply(200, listing_of({"index.html", "img/new.png", "old", "old/a.html", "old/b.html",
                                  "old/deep", "old/deep/c.html"}));
    std::mutex mutex;
    std::vector<std::string> answered;
    std::vector<std::string> out_of_order;
    server.reply_by([&](const recorded_request &r) -> std::optional<scripted_reply> {
        if (r.path != "/api/delete")
            return std::nullopt;
        const std::lock_guard lock(mutex);
        for (const auto &[field, name] : r.form) {
            for (const char *inside : {"old/a.html", "old/b.html", "old/deep", "old/deep/c.html"}) {
                if (std::string_view(inside).starts_with(name + "/") &&
                    std::find(answered.begin(), answered.end(), inside) == answered.end())
                    out_of_order.push_back(name + " before " + inside);
            }
            answered.push_back(name);
        }
        return std::nullopt;
    });
    push_options p = push_of_site();
    p.delete_missing = true;
    p.jobs = 4;
    p.limits.max_bytes = 1; // a name a request
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(deletions_at(server).size(), 5u);
    EXPECT_EQ(sorted(s.done.deleted),
              sorted({"old", "old/a.html", "old/b.html", "old/deep", "old/deep/c.html"}));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(out_of_order, std::vector<std::string>{});
}

// What was deleted before a failure is named: the request in flight beside
// the one that failed ends and counts; after a stop signal no further
// request starts.
TEST_F(Deletions, AFailureEndsThemSayingWhatWasDeleted) {
    options.output = verbosity::verbose;
    push_options p = push_deleting();
    p.limits.max_bytes = 125 * field_bytes; // two requests
    hold_first_deletion_for_a_second("n126");
    session s = make_session();
    EXPECT_EQ(run_reported(s, [&](session &current) { run_push(current, p); }), 3);
    EXPECT_EQ(arrivals(), 2);
    const std::vector<std::string> first(names.begin(), names.begin() + 125);
    EXPECT_EQ(s.done.deleted, first);
    for (const char *line :
         {"ferncove: deletion request 1: 125 paths: deleted\nferncove:   n001\n",
          "ferncove: deletion request 2: 125 paths: failed: delete refused by the service: not "
          "found\nferncove:   n126\n",
          "uploaded 2 of 2 files (9 B) before the failure; deleted 125 of 250 paths\n"})
        EXPECT_NE(err.str().find(line), std::string::npos) << line << " in:\n" << err.str();
}

TEST_F(Deletions, AStopSignalStartsNoFurtherOne) {
    push_options p = push_deleting();
    p.jobs = 2;
    p.limits.max_bytes = 50 * field_bytes; // five requests
    // Every attempt asks first, from the thread that makes it. Those once
    // both uploads are in are the deletions': the two taken first, then
    // the third, which a job takes once one of those has ended.
    std::atomic<int> deletion_attempts{0};
    session s = make_session();
    s.stop_signal = [&] {
        std::size_t uploads = 0;
        for (const recorded_request &r : server.requests())
            uploads += r.path == "/api/upload";
        return uploads == 2 && ++deletion_attempts >= 3 ? SIGINT : 0; // as a signal stays
    };
    EXPECT_EQ(run_reported(s, [&](session &current) { run_push(current, p); }), 130);
    EXPECT_EQ(deletions_at(server).size(), 2u);
    EXPECT_NE(err.str().find("before stopping; deleted 100 of 250 paths\n"), std::string::npos)
        << err.str();
}

} // namespace
