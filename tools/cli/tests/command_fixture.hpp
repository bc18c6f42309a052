// The fixtures of the command tests: a local TLS server answering every
// request, a site folder and a state folder, and the session the commands
// run in.
#pragma once

#include "base/failure.hpp"
#include "base/file_identity.hpp"
#include "commands/commands.hpp"
#include "json_values.hpp"
#include "output/failure_report.hpp"
#include "raw_tls_server.hpp"
#include "steering.hpp"
#include "sync/content_hash.hpp"
#include "sync/record.hpp"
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace ferncove_cli_command_test {

using namespace ferncove_cli;
using namespace ferncove_test;
using scratch_dir = ferncove_support::temp_dir;
using ferncove_cli_test::throttled_proxy;
using namespace ferncove_support;

inline const std::string willing_service =
    R"({"result":"success","files":[{"path":"index.html"},{"path":"old.html"},)"
    R"({"path":"img"},{"path":"img/gone.png"},{"path":".well-known/x"}]})";

// The service's listing of exactly `paths`.
inline std::string listing_of(const std::vector<std::string> &paths) {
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
        const std::optional<told_failure> failed = failure_of([&] { command(s); });
        if (!failed) {
            ADD_FAILURE() << "no failure";
            return failure_kind::usage;
        }
        last_message = failed->message;
        return failed->kind;
    }

    std::vector<std::string> paths_requested() const {
        std::vector<std::string> paths;
        for (const recorded_request &r : server.requests())
            paths.push_back(r.path);
        return paths;
    }

    // A before_request for run_as_main(): from request `failing` on
    // (1-based; a push's listing is request 1), the service refuses with
    // `message` (written into the JSON as it is), at a status of 200 so
    // that a deletion is refused too rather than failed.
    std::function<int(int)> refused_from(int failing, std::string message = "quota exceeded") {
        return [this, failing, message = std::move(message)](int number) {
            if (number == failing)
                server.reply(200, R"({"result":"error","message":")" + message + "\"}");
            return 0;
        };
    }

    // The service refuses (with `message`, as refused_from() does) the
    // deletion request whose first name is `first`, and answers every other
    // request as scripted: deletions go beside each other, so a request is
    // told by its names, not by its number.
    void refuse_deletion_starting_at(std::string first, std::string message) {
        server.reply_by([first = std::move(first), message = std::move(message)](
                            const recorded_request &r) -> std::optional<scripted_reply> {
            if (r.path != "/api/delete" || r.form.empty() || r.form.front().second != first)
                return std::nullopt;
            scripted_reply refused;
            refused.body = R"({"result":"error","message":")" + message + "\"}";
            return refused;
        });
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

// Runs `command` as main() does and gives the exit status. `before_request`
// is called before each request with its number (1-based).
inline int run_as_main(Commands &fixture, const std::function<void(session &)> &command,
                       const std::function<int(int)> &before_request) {
    session s = fixture.make_session();
    // Asked from each sending thread of a push.
    std::atomic<int> requests{0};
    s.stop_signal = [&] { return before_request(++requests); };
    return run_reported(s, command);
}

// A stop check for the hashing that runs `change` just before the `nth`
// file is hashed: with --jobs 1 the files are hashed one after the other,
// so the files before it have been read by then. A dry run hashes in path
// order; a push hashes the files it sends whatever they hold first,
// largest first, then the others in path order.
inline std::function<int()> before_hashing_file(int nth, std::function<void()> change) {
    return [nth, change = std::move(change), begun = 0]() mutable {
        if (++begun == nth)
            change();
        return 0;
    };
}

// The parts the server received over every upload, by site path.
inline std::map<std::string, multipart_part> parts_received(const tls_server &server) {
    std::map<std::string, multipart_part> parts;
    for (const recorded_request &request : server.requests()) {
        for (const multipart_part &part : request.parts)
            parts[part.name] = part;
    }
    return parts;
}

// A list, then the upload that tells a refusal from an outage.
inline const std::vector<std::string> listed_then_probed = {"/api/list", "/api/upload"};

// The files of an upload request, by site path.
inline std::vector<std::string> uploaded_names(const recorded_request &upload) {
    std::vector<std::string> names;
    for (const auto &part : upload.parts)
        names.push_back(part.name);
    return names;
}

} // namespace ferncove_cli_command_test
