// What the service refuses by name, against the local TLS server: a name
// its rules refuse is skipped before sending, and a file the service
// refuses by a rule the tool does not know goes out of its request, which
// is sent again without it.
#include "command_fixture.hpp"
#include "service_rules.hpp"
#include "sync/refused_files.hpp"

using namespace ferncove_cli_command_test;

namespace {

scripted_reply refusal_of(const std::string &type, const std::string &message) {
    json_ptr body = new_object();
    set(*body, "result", ferncove_cli::json_text("error"));
    set(*body, "error_type", ferncove_cli::json_text(type));
    set(*body, "message", ferncove_cli::json_text(message));
    scripted_reply reply;
    reply.status = 400;
    reply.body = ferncove_cli::dump(*body);
    return reply;
}

// An upload holding a part of this name is refused as the service
// refuses a path, naming it.
tls_server::reply_rule refusing_part(const std::string &name) {
    return [name](const recorded_request &request) -> std::optional<scripted_reply> {
        for (const multipart_part &part : request.parts)
            if (part.name == name)
                return refusal_of("invalid_path", ferncove_support::invalid_path_message(name));
        return std::nullopt;
    };
}

// The service's own path rules, as the emulator refuses by them.
tls_server::reply_rule refusing_as_the_service_does() {
    return [](const recorded_request &request) -> std::optional<scripted_reply> {
        for (const multipart_part &part : request.parts)
            if (ferncove_support::refused_path_reason(part.name))
                return refusal_of("invalid_path",
                                  ferncove_support::invalid_path_message(part.name));
        return std::nullopt;
    };
}

std::vector<std::vector<std::string>> uploads_received(const tls_server &server) {
    std::vector<std::vector<std::string>> uploads;
    for (const recorded_request &request : server.requests())
        if (request.path == "/api/upload")
            uploads.push_back(uploaded_names(request));
    return uploads;
}

std::vector<std::string> names_of(const std::vector<uploaded_file> &files) {
    std::vector<std::string> names;
    for (const uploaded_file &file : files)
        names.push_back(file.remote_name);
    std::sort(names.begin(), names.end());
    return names;
}

class RefusedFiles : public Commands {
  public:
    void SetUp() override {
        Commands::SetUp();
        options.retry.retries = 0;
    }
};

// One name the service refuses sinks nothing: it is left out before
// sending, with the reason, and everything else arrives (exit 0).
TEST_F(RefusedFiles, ANameTheServiceRefusesIsSkippedBeforeSending) {
    server.reply_by(refusing_as_the_service_does());
    site.write("back\\slash.html", "x");
    push_options p = push_of_site();
    p.jobs = 1;
    session s = make_session();
    run_push(s, p);
    EXPECT_EQ(names_of(s.done.uploaded), (std::vector<std::string>{"img/new.png", "index.html"}));
    for (const auto &upload : uploads_received(server))
        EXPECT_EQ(std::count(upload.begin(), upload.end(), "back\\slash.html"), 0);
    EXPECT_NE(err.str().find("ferncove: skipped back\\slash.html: the name holds a backslash, "
                             "which the service refuses in a file path\n"),
              std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find("1 name that cannot be carried"), std::string::npos) << out.str();
}

// A file the service refuses by name, by a rule the tool does not know:
// its request goes again without it, the other requests and the deletions
// go on (the site's copy of the refused path is kept), and the push ends
// naming it (exit 3), in --json too.
TEST_F(RefusedFiles, ARequestRefusedForOneFileGoesAgainWithoutIt) {
    server.reply(200, listing_of({"index.html", "weird.html", "old.html"}));
    server.reply_by(refusing_part("weird.html"));
    site.write("weird.html", "w");
    options.json = true;
    push_options p = push_of_site();
    p.jobs = 1;
    p.delete_missing = true;
    session s = make_session();
    EXPECT_EQ(run_reported(s, [&](session &running) { run_push(running, p); }),
              exit_status(failure_kind::refused));
    const std::vector<std::vector<std::string>> uploads = {
        {"img/new.png"}, {"index.html", "weird.html"}, {"index.html"}};
    EXPECT_EQ(uploads_received(server), uploads);
    EXPECT_EQ(names_of(s.done.uploaded), (std::vector<std::string>{"img/new.png", "index.html"}));
    EXPECT_EQ(s.done.deleted, std::vector<std::string>{"old.html"});
    const std::string refused = "\"weird.html\" is not a valid file path";
    EXPECT_EQ(s.done.refused, (std::vector<refused_file>{{"weird.html", refused}}));
    EXPECT_NE(err.str().find("ferncove: refused weird.html: " + refused + "\n"), std::string::npos)
        << err.str();
    const std::string failure_line =
        "upload of weird.html refused by the service: " + refused + "; everything else was sent";
    EXPECT_NE(err.str().find("ferncove: " + failure_line + "\n"), std::string::npos) << err.str();
    json_error_t error{};
    const json_ptr printed(json_loads(out.str().c_str(), 0, &error));
    ASSERT_NE(printed, nullptr) << out.str();
    const json_t *first = json_array_get(json_object_get(printed.get(), "refused"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "path")), "weird.html") << out.str();
    EXPECT_STREQ(json_string_value(json_object_get(first, "reason")), refused.c_str());
    EXPECT_STREQ(
        json_string_value(json_object_get(json_object_get(printed.get(), "error"), "message")),
        failure_line.c_str());
}

// upload sends the rest the same way, and ends the same.
TEST_F(RefusedFiles, UploadLeavesOutTheFileRefusedByName) {
    server.reply_by(refusing_part("img/new.png"));
    upload_options u;
    u.arguments = {(site.path() / "img/new.png").string() + "=img/new.png",
                   (site.path() / "index.html").string()};
    EXPECT_EQ(kind_of_run([&](session &s) { run_upload(s, u); }), failure_kind::refused);
    EXPECT_EQ(last_message, "upload of img/new.png refused by the service: \"img/new.png\" is "
                            "not a valid file path; everything else was sent");
    const std::vector<std::vector<std::string>> uploads = {{"img/new.png"}, {"index.html"}};
    EXPECT_EQ(uploads_received(server), uploads);
}

// upload refuses by name, before anything is sent, a file larger than a
// request may hold (sparse here: it is never read).
TEST_F(RefusedFiles, UploadRefusesAFileLargerThanARequestBeforeSending) {
    const std::filesystem::path big = site.write("big.bin", "");
    std::filesystem::resize_file(big, (std::uintmax_t{64} << 20) + 1);
    upload_options u;
    u.arguments = {(site.path() / "index.html").string(), big.string()};
    EXPECT_EQ(kind_of_run([&](session &s) { run_upload(s, u); }), failure_kind::local_file);
    EXPECT_EQ(last_message, "cannot upload " + big.string() +
                                ": 64.0 MiB (67108865 bytes), more than a request to the service "
                                "may hold (67108864 bytes, the form around the file included); "
                                "nothing was sent");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
