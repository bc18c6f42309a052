// Files the service refuses one by one: too large for any request, and
// named by the refusal of their request, which then goes again without
// them.
#include "base/failure.hpp"
#include "base/session.hpp"
#include "sync/refused_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace ferncove_cli;

namespace {

std::vector<local_file> files_named(const std::vector<std::string> &names) {
    std::vector<local_file> files;
    for (const std::string &name : names)
        files.push_back({"local/" + name, name, 5120});
    return files;
}

std::vector<upload_part> items_of(const std::vector<local_file> &files) {
    std::vector<upload_part> items;
    for (const local_file &file : files)
        items.push_back({-1, file.remote_name, file.local_path});
    return items;
}

std::string refusal(const std::string &type, const std::string &message) {
    return R"({"result":"error","error_type":")" + type + R"(","message":")" + message + "\"}";
}

const std::string success = R"({"result":"success"})";

TEST(TooLargeForARequest, TheFileAndItsFormMustFitTheServicesLimit) {
    EXPECT_EQ(too_large_for_a_request("a.bin", std::uintmax_t{63} << 20), std::nullopt);
    // The limit itself leaves no room for the form around the file.
    EXPECT_EQ(too_large_for_a_request("a.bin", std::uintmax_t{64} << 20),
              "64.0 MiB (67108864 bytes), more than a request to the service may hold (67108864 "
              "bytes, the form around the file included)");
}

TEST(FileNamedBy, OnlyTheOneFileTheRefusalQuotes) {
    const struct {
        std::string message;
        std::vector<std::string> files;
        std::optional<std::size_t> named;
    } cases[] = {
        {R"("b.html" is not a valid file path)", {"a.html", "b.html"}, 1},
        // Quoted whole: "a.html" is not named by "x/a.html".
        {R"("x/a.html" is not a valid file path)", {"a.html", "x/a.html"}, 1},
        {R"("x/a.html" is not a valid file path)", {"a.html"}, std::nullopt},
        // Quoted as the service quotes, its control bytes escaped.
        {R"("t\x09b" is not a valid file path)", {"a.html", "t\tb"}, 1},
        {"quota exceeded", {"a.html"}, std::nullopt},
        {R"("a.html" and "b.html" clash)", {"a.html", "b.html"}, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_named_by(c.message, files_named(c.files)), c.named) << c.message;
}

// A fake service: the answers it gives in turn, and the names of each
// request it was sent.
struct scripted_service {
    explicit scripted_service(std::vector<std::string> given) : answers(std::move(given)) {}

    std::vector<std::string> answers;
    std::vector<std::vector<std::string>> sent;

    upload_attempt attempt() {
        return [this](const std::vector<upload_part> &items) {
            std::vector<std::string> names;
            for (const upload_part &item : items)
                names.push_back(item.dest_name);
            sent.push_back(names);
            return answers.at(sent.size() - 1);
        };
    }
};

TEST(UploadWithoutRefused, EachFileNamedIsLeftOutAndTheRestSentAgain) {
    scripted_service service{{refusal("invalid_path", R"(\"bad1\" is not a valid file path)"),
                              refusal("invalid_path", R"(\"bad2\" is not a valid file path)"),
                              success}};
    const auto files = files_named({"a", "bad1", "b", "bad2"});
    const answered_upload outcome =
        upload_without_refused(files, items_of(files), service.attempt());
    EXPECT_EQ(outcome.answer, success);
    const std::vector<refused_file> refused = {{"bad1", "\"bad1\" is not a valid file path"},
                                               {"bad2", "\"bad2\" is not a valid file path"}};
    EXPECT_EQ(outcome.refused, refused);
    const std::vector<std::vector<std::string>> sent = {
        {"a", "bad1", "b", "bad2"}, {"a", "b", "bad2"}, {"a", "b"}};
    EXPECT_EQ(service.sent, sent);
}

// Every refusal that is not one file's is the request's, answered as it
// came: the key's (whatever it names), one naming no file.
TEST(UploadWithoutRefused, ARefusalOfTheRequestIsItsAnswer) {
    const std::string refusals[] = {
        refusal("invalid_auth", R"(no key for \"a\")"),
        refusal("quota", "quota exceeded"),
    };
    for (const std::string &answer : refusals) {
        scripted_service service{{answer}};
        const auto files = files_named({"a", "b"});
        const answered_upload outcome =
            upload_without_refused(files, items_of(files), service.attempt());
        EXPECT_EQ(outcome.answer, answer);
        EXPECT_TRUE(outcome.refused.empty()) << answer;
        EXPECT_EQ(service.sent.size(), 1u);
    }
}

// The service names no file when a body is over its limit: a request of
// one file is that file's, named with its size and the service's words.
// Nothing is left to send then.
TEST(UploadWithoutRefused, ARequestOfOneFileTooLargeIsThatFilesRefusal) {
    scripted_service service{
        {refusal("request_too_large", "a request body may hold at most 4096 bytes")}};
    const auto files = files_named({"big.bin"});
    const answered_upload outcome =
        upload_without_refused(files, items_of(files), service.attempt());
    EXPECT_EQ(outcome.answer, std::nullopt);
    const std::vector<refused_file> refused = {
        {"big.bin", "5.0 KiB (5120 bytes), more than a request to the service may hold: a request "
                    "body may hold at most 4096 bytes"}};
    EXPECT_EQ(outcome.refused, refused);
    EXPECT_EQ(service.sent.size(), 1u);
}

// A request of several files over the limit goes again in halves, down
// to the file alone over it; a half that fails otherwise ends it there.
TEST(UploadWithoutRefused, ARequestOfSeveralFilesTooLargeGoesAgainInHalves) {
    const std::string too_large =
        refusal("request_too_large", "a request body may hold at most 4096 bytes");
    scripted_service service{{too_large, success, too_large, success, too_large}};
    const auto files = files_named({"a", "b", "c", "d"});
    const answered_upload outcome =
        upload_without_refused(files, items_of(files), service.attempt());
    EXPECT_EQ(outcome.answer, success);
    ASSERT_EQ(outcome.refused.size(), 1u);
    EXPECT_EQ(outcome.refused.front().remote_name, "d");
    const std::vector<std::vector<std::string>> sent = {
        {"a", "b", "c", "d"}, {"a", "b"}, {"c", "d"}, {"c"}, {"d"}};
    EXPECT_EQ(service.sent, sent);

    const std::string quota = refusal("quota", "quota exceeded");
    scripted_service failing{{too_large, quota}};
    const answered_upload failed =
        upload_without_refused(files, items_of(files), failing.attempt());
    EXPECT_EQ(failed.answer, quota);
    EXPECT_EQ(failing.sent.size(), 2u) << "the second half is not sent after the first failed";
}

TEST(RequireNoneRefused, TheFailureNamesTheFilesRefused) {
    work_done done;
    EXPECT_NO_THROW(require_none_refused(done));
    const auto message = [&done] {
        try {
            require_none_refused(done);
        } catch (const failure &e) {
            EXPECT_EQ(e.kind(), failure_kind::refused);
            return std::string(e.what());
        }
        ADD_FAILURE() << "no failure";
        return std::string();
    };
    done.refused = {{"a.html", "why a"}};
    EXPECT_EQ(message(),
              "upload of a.html refused by the service: why a; everything else was sent");
    done.refused = {{"a", "why a"}, {"b", "why b"}, {"c", "why c"}, {"d", "why d"}};
    EXPECT_EQ(message(), "uploads of 4 files refused by the service: a (why a), b (why b), c (why "
                         "c) and 1 more; everything else was sent");
}

} // namespace
