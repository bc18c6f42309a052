// The emulator's API, used through the ferncove library (and raw requests
// where the HTTP status matters), over TLS to a child process.
#include "fixture.hpp"

#include "base/service_time.hpp"
#include "ferncove.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

namespace emulator_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using api_test = emulator_fixture;

// The content has a NUL, a byte that is never valid in UTF-8 and a control byte, so a step that
// handles a page as text or as a C string would change it and fail the byte comparisons below. The
// space after \x01 ends that escape; a hex digit there would be read as part of it.
constexpr char binary_bytes[] = "<p>\0\xff\x01 bytes</p>\n";
// The length is given because a string made from the pointer alone would end at the NUL, after the
// three bytes of "<p>". Taking one off leaves out only the literal's own terminator, so 17 bytes
// remain.
const std::string binary_page(binary_bytes, sizeof binary_bytes - 1);

// The parsed document is a temporary that lives until the return expression is done, so the
// pointer from get() is good while text_of reads it, but must not be kept longer.
std::string result_of(const text_answer &answer) {
    return text_of(parse_json(answer.body).get(), "result");
}

std::string error_type_of(const text_answer &answer) {
    return text_of(parse_json(answer.body).get(), "error_type");
}

TEST_F(api_test, UploadedFilesAreListedAndStoredByteForByte) {
    const text_answer sent =
        upload(alpha_key, {{"index.html", binary_page}, {"docs/guide/a.txt", "guide"}}, scratch());
    ASSERT_EQ(sent.code, FERNCOVE_OK);
    EXPECT_EQ(result_of(sent), "success");
    EXPECT_EQ(text_of(parse_json(sent.body).get(), "message"),
              "your file(s) have been successfully uploaded");

    // The folders were never uploaded themselves: they appear because "docs/guide/a.txt" needs
    // them, each before what it holds. The files are then read from the site's folder too, so that
    // a listing cannot hide content stored wrongly.
    const listing all = list(alpha_key);
    ASSERT_EQ(all.code, FERNCOVE_OK);
    EXPECT_THAT(all.paths, ElementsAre("docs", "docs/guide", "docs/guide/a.txt", "index.html"));
    EXPECT_EQ(file_content(files_of("alpha") / "index.html"), binary_page);
    EXPECT_EQ(file_content(files_of("alpha") / "docs/guide/a.txt"), "guide");

    // A listing goes down through all levels but leaves out the folder asked for: "docs/" gives
    // "docs/guide" and the file in it, not "docs". A slash at the end is accepted here, though
    // uploads and deletions refuse "a/".
    EXPECT_THAT(list(alpha_key, "docs/guide").paths, ElementsAre("docs/guide/a.txt"));
    EXPECT_THAT(list(alpha_key, "docs/").paths, ElementsAre("docs/guide", "docs/guide/a.txt"));
    EXPECT_THAT(list(alpha_key, "nothing").paths, IsEmpty());
}

TEST_F(api_test, ListingReportsSizesAndHashes) {
    ASSERT_EQ(upload(alpha_key, {{"a/hello.txt", "hello\n"}}, scratch()).code, FERNCOVE_OK);
    // A raw request is used to read the JSON fields themselves. The pointers taken from the answer
    // below are borrowed from its body, so the answer has to outlive them.
    const http_answer answer = raw_get("/api/list", alpha_key);
    ASSERT_EQ(answer.status, 200);
    const json_t *files = json_object_get(answer.body.get(), "files");
    ASSERT_EQ(json_array_size(files), 2u);
    // The positions rely on the order of the listing: folder "a" comes at 0 and "a/hello.txt" at
    // 1.
    const json_t *directory = json_array_get(files, 0);
    const json_t *file = json_array_get(files, 1);
    EXPECT_TRUE(json_is_true(json_object_get(directory, "is_directory")));
    EXPECT_TRUE(json_is_false(json_object_get(file, "is_directory")));
    // Five letters and the newline make 6 bytes; the SHA-1 below is of the same 6 bytes, newline
    // included.
    EXPECT_EQ(json_integer_value(json_object_get(file, "size")), 6);
    EXPECT_EQ(text_of(file, "sha1_hash"), "f572d396fae9206628714fb2ce00f72e94f2258f");
    EXPECT_THAT(text_of(file, "updated_at"), Not(IsEmpty()));
}

TEST_F(api_test, UploadReplacesAFile) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "old"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(upload(alpha_key, {{"index.html", "new"}}, scratch()).code, FERNCOVE_OK);
    EXPECT_EQ(file_content(files_of("alpha") / "index.html"), "new");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
}

TEST_F(api_test, UploadThatCannotBeStoredWholeStoresNothing) {
    ASSERT_EQ(upload(alpha_key, {{"page", "a file"}}, scratch()).code, FERNCOVE_OK);
    // "page" is a file, so "page/x" cannot be made; "fine.html" must not be
    // stored alone either.
    const text_answer sent = upload(alpha_key, {{"fine.html", "x"}, {"page/x", "y"}}, scratch());
    // FERNCOVE_OK says only that an answer arrived, so the refusal has to be read from its body.
    // "fine.html" is named first in the request, which makes it the file that storing one by one
    // would leave behind.
    ASSERT_EQ(sent.code, FERNCOVE_OK);
    EXPECT_EQ(error_type_of(sent), "invalid_path");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("page"));
}

TEST_F(api_test, DeletedFilesAndFoldersLeaveTheListing) {
    ASSERT_EQ(
        upload(alpha_key, {{"index.html", "i"}, {"old/a.html", "a"}, {"keep.css", "k"}}, scratch())
            .code,
        FERNCOVE_OK);
    // One call takes a file and a folder; naming "old" is enough to delete "old/a.html" with it.
    const text_answer deleted = remove(alpha_key, {"index.html", "old"});
    ASSERT_EQ(deleted.code, FERNCOVE_OK);
    EXPECT_EQ(text_of(parse_json(deleted.body).get(), "message"), "file(s) have been deleted");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("keep.css"));
    // The listing alone could miss a folder left on the disk, so the disk is asked as well.
    EXPECT_FALSE(fs::exists(files_of("alpha") / "old"));
}

TEST_F(api_test, DeletingAMissingFileIsRefusedAndDeletesNothing) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    // The existing file is named before the missing one, so deleting in order without checking all
    // names first would lose "index.html". The final listing shows that it stays.
    EXPECT_EQ(remove(alpha_key, {"index.html", "ghost.html"}).code, FERNCOVE_ERR_TRANSFER);
    // The library reports one code for a refused deletion, so a raw request is needed to tell the
    // status and the error type. The form ends in "&", which is accepted: the error is about the
    // missing file, not about the form.
    const http_answer raw = raw_post("/api/delete", alpha_key, "application/x-www-form-urlencoded",
                                     "filenames[]=ghost.html&");
    EXPECT_EQ(raw.status, 400);
    EXPECT_EQ(raw.error_type(), "missing_files");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
}

TEST_F(api_test, MalformedDeletionsAreRefused) {
    struct form_case {
        const char *content_type;
        const char *body;
        const char *error_type;
    };
    // An empty form and one without the expected field both count as naming no files. A field
    // without "=" is a broken form, and so is a good body sent as text/plain: the content type is
    // judged, not only the body.
    const form_case cases[] = {
        {"application/x-www-form-urlencoded", "", "missing_filenames"},
        {"application/x-www-form-urlencoded", "names=index.html", "missing_filenames"},
        {"application/x-www-form-urlencoded", "filenames[]", "invalid_form"},
        {"text/plain", "filenames[]=index.html", "invalid_form"},
    };
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.content_type) + " " + c.body);
        const http_answer raw = raw_post("/api/delete", alpha_key, c.content_type, c.body);
        EXPECT_EQ(raw.status, 400);
        EXPECT_EQ(raw.error_type(), c.error_type);
    }
    // A call of the library that names no files must fail too, rather than succeed at doing
    // nothing. The listing after it covers this call and the four raw ones.
    EXPECT_EQ(remove(alpha_key, {}).code, FERNCOVE_ERR_TRANSFER);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
}

// The tool's diagnostic request: refused, storing nothing, and refused for
// the key first when the key is wrong.
TEST_F(api_test, UploadOfNoFilesIsRefused) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    const text_answer sent = upload(alpha_key, {}, scratch());
    ASSERT_EQ(sent.code, FERNCOVE_OK); // upload hands on every completed answer
    EXPECT_EQ(result_of(sent), "error");
    EXPECT_EQ(error_type_of(sent), "invalid_form");
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
    EXPECT_EQ(file_content(files_of("alpha") / "index.html"), "i");
    std::string wrong = alpha_key;
    // A last digit 0 becomes 1 and any other becomes 0, so the result never equals the real key.
    // Writing one fixed digit would leave the key unchanged whenever it ended in that digit
    // already.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(error_type_of(upload(wrong, {}, scratch())), "invalid_auth");
    // The key is right here and the body is not empty, so what is refused is a content type that
    // cannot carry an upload.
    const http_answer raw = raw_post("/api/upload", alpha_key, "text/plain", "index.html");
    EXPECT_EQ(raw.status, 400);
    EXPECT_EQ(raw.error_type(), "invalid_form");
}

TEST_F(api_test, WrongOrMissingKeyIsRefused) {
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    // Differs from the real key in its last digit, whatever that digit is.
    std::string wrong = alpha_key;
    wrong.back() = wrong.back() == '0' ? '1' : '0';

    // The calls differ in how they report a refusal: list and remove return an error code, while
    // upload returns FERNCOVE_OK with the error in the body, as checked below.
    EXPECT_EQ(list(wrong).code, FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(list("").code, FERNCOVE_ERR_TRANSFER);
    EXPECT_EQ(remove(wrong, {"index.html"}).code, FERNCOVE_ERR_TRANSFER);
    const text_answer sent = upload(wrong, {{"evil.html", "e"}}, scratch());
    ASSERT_EQ(sent.code, FERNCOVE_OK);
    EXPECT_EQ(result_of(sent), "error");
    EXPECT_EQ(error_type_of(sent), "invalid_auth");

    // The library's code does not tell a refused key from other refusals, so raw requests check
    // for 401 exactly. A missing key must get the same status and error type as a wrong one.
    for (const std::string &key : {wrong, std::string()}) {
        SCOPED_TRACE(key.empty() ? "no key" : "wrong key");
        const http_answer raw = raw_get("/api/list", key);
        EXPECT_EQ(raw.status, 401);
        EXPECT_EQ(raw.error_type(), "invalid_auth");
        EXPECT_EQ(raw_upload(key, "evil.html", "e").status, 401);
    }
    // Three uploads of "evil.html" were tried, one through the library and two raw; none may have
    // left a file.
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("index.html"));
}

TEST_F(api_test, EachKeyReachesItsOwnSiteOnly) {
    ASSERT_EQ(upload(alpha_key, {{"alpha.html", "a"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(upload(beta_key, {{"beta.html", "b"}}, scratch()).code, FERNCOVE_OK);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("alpha.html"));
    EXPECT_THAT(list(beta_key).paths, ElementsAre("beta.html"));
    // To beta's key, "alpha.html" is simply a file that beta does not have. The check on alpha's
    // disk matters because a deletion could fail in its answer and still have removed the file.
    EXPECT_EQ(remove(beta_key, {"alpha.html"}).code, FERNCOVE_ERR_TRANSFER);
    EXPECT_TRUE(fs::exists(files_of("alpha") / "alpha.html"));
}

// The fixture is a test class already, so only the parameter interface is added. TestWithParam
// would bring in a second base of the test class.
class escaping_path_test : public emulator_fixture,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(escaping_path_test, IsRefusedAndNothingChanges) {
    const std::string &name = GetParam();
    // The site holds "x" and "a/b" so that names such as "x/." and "a//b" would hit a real file if
    // they were tidied up instead of refused.
    ASSERT_EQ(upload(alpha_key, {{"x", "inside"}, {"a/b", "inside"}}, scratch()).code, FERNCOVE_OK);
    // Decoys one and two levels out of the site's files, where an escape
    // would land.
    std::ofstream(state() / "sites" / "alpha" / "x") << "decoy";
    // Each stream is a temporary, closed at the end of its statement, so both decoys are fully
    // written before the snapshot is taken.
    std::ofstream(state() / "sites" / "b") << "decoy";
    // The snapshot starts at the temporary folder, not at the site's files, so that a change
    // outside the site counts as well.
    const auto before = snapshot(folder.path());

    // A C string ends at its first NUL, so the bytes a, NUL, b would be cut to the harmless name
    // "a" on their way through the library. Such a name is tested by the raw requests only, which
    // carry its full length.
    if (name.find('\0') == std::string::npos) {
        const text_answer sent = upload(alpha_key, {{name, "escaped"}}, scratch());
        ASSERT_EQ(sent.code, FERNCOVE_OK);
        EXPECT_EQ(error_type_of(sent), "invalid_path") << sent.body;
        EXPECT_EQ(remove(alpha_key, {name}).code, FERNCOVE_ERR_TRANSFER);
    }
    // The raw requests go around whatever the library might refuse on its own, so it is the
    // emulator's answer that is tested. In the deletion the name is percent-encoded, which lets
    // control bytes and NUL travel in a form.
    const http_answer raw_sent = raw_upload(alpha_key, name, "escaped");
    EXPECT_EQ(raw_sent.status, 400);
    const http_answer raw_deleted =
        raw_post("/api/delete", alpha_key, "application/x-www-form-urlencoded",
                 "filenames[]=" + percent_encoded(name) + "&");
    EXPECT_EQ(raw_deleted.status, 400);
    EXPECT_EQ(raw_deleted.error_type(), "invalid_path");

    EXPECT_EQ(snapshot(folder.path()), before);
}

// Test names spell the path: letters and digits as they are, any other
// byte as _XX in hex.
std::string spelled(const ::testing::TestParamInfo<std::string> &test) {
    // The index keeps the names unique and gives the empty path a name too: it is the eleventh
    // value, so "p10_". "a\x01", at index 14, becomes "p14_a_01". GoogleTest takes only letters,
    // digits and underscores here.
    return "p" + std::to_string(test.index) + "_" + hex_escaped(test.param, '_');
}

// "a/../../b" starts inside the site and climbs out later, so looking at the start of a path is
// not enough. "a/.." and "x/." stay inside and are refused all the same. The last value needs its
// length given, or it would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Names, escaping_path_test,
                         ::testing::Values("../x", "../../b", "/abs", "/x", "a//b", "a/../../b",
                                           "a/..", "x/.", "a\\b", "..\\x", "", ".", "..", "a/",
                                           "a\x01", "a\tb", "a\x7f", std::string("a\0b", 3)),
                         spelled);

TEST_F(api_test, ListingOutsideTheSiteIsRefused) {
    for (const char *path : {"..", "../beta", "/etc", "a//b", "a\\b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(list(alpha_key, path).code, FERNCOVE_ERR_TRANSFER);
        // The query is encoded so that the path arrives as written. A bad path is an error with
        // status 400, unlike an unknown but proper one, for which the first test gets an empty
        // list.
        const http_answer raw = raw_get("/api/list?path=" + percent_encoded(path), alpha_key);
        EXPECT_EQ(raw.status, 400);
        EXPECT_EQ(raw.error_type(), "invalid_path");
    }
}

TEST_F(api_test, InfoCountsHitsAndShowsTheSiteSettings) {
    // Tags and the domain come from sites.json, which an operator edits.
    emulator->stop(SIGTERM);
    // The process has to be gone before sites.json is edited, since a running one may save its own
    // state over the change. The edit takes effect with the start below.
    emulator.reset();
    const json_ptr settings = parse_json(file_content(state() / "sites.json"));
    // Both pointers are borrowed from the settings, which must live until the file is written.
    // Position 0 relies on alpha being the first site in the file, and the name check guards that.
    json_t *alpha = json_array_get(json_object_get(settings.get(), "sites"), 0);
    ASSERT_EQ(text_of(alpha, "name"), "alpha");
    ASSERT_NE(alpha, nullptr);
    ferncove_support::set(*alpha, "tags",
                          ferncove_support::owned(json_pack("[ss]", "art", "music")));
    ferncove_support::set(*alpha, "domain", ferncove_support::json_text("alpha.example"));
    ASSERT_EQ(json_dump_file(settings.get(), (state() / "sites.json").c_str(), 0), 0);
    start({});

    const information first = info("alpha");
    ASSERT_EQ(first.code, FERNCOVE_OK);
    EXPECT_EQ(first.sitename, "alpha");
    // The request being answered is counted already, so the first answer says 1, not 0. No upload
    // has been made yet, which is why last_updated is absent while created_at is there.
    EXPECT_EQ(first.hits, 1);
    EXPECT_THAT(first.tags, ElementsAre("art", "music"));
    EXPECT_EQ(first.domain, "alpha.example");
    EXPECT_TRUE(first.created_at.has_value());
    EXPECT_FALSE(first.last_updated.has_value());

    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    const information second = info("alpha");
    EXPECT_EQ(second.hits, 2);
    EXPECT_TRUE(second.last_updated.has_value());
    // Hits are counted for each site alone: alpha's two requests leave beta at its first. The
    // order of these two lines matters, as the second one asks again and raises beta's count to 2.
    EXPECT_EQ(info("beta").hits, 1);
    EXPECT_FALSE(info("beta").domain.has_value());
}

TEST_F(api_test, InfoNeedsAKnownSite) {
    EXPECT_EQ(info("nobody").code, FERNCOVE_ERR_TRANSFER);
    // No key is sent, so this information is open to anyone who knows a site's name; an unknown
    // name gets 404, not an error about the key.
    EXPECT_EQ(raw_get("/api/info?sitename=nobody", "").status, 404);
    EXPECT_EQ(info(nullptr).code, FERNCOVE_ERR_TRANSFER);
    // With neither a name nor a key there is nothing to look up, which has an error type of its
    // own.
    EXPECT_EQ(raw_get("/api/info", "").error_type(), "missing_sitename");
    // Without a name, a key tells which site is meant.
    const http_answer by_key = raw_get("/api/info", beta_key);
    EXPECT_EQ(by_key.status, 200);
    EXPECT_EQ(text_of(json_object_get(by_key.body.get(), "info"), "sitename"), "beta");
}

TEST_F(api_test, UnknownEndpointsAnswer404) {
    // A valid key is sent, so the key cannot be the cause. "/api/upload" exists for POST only, and
    // a GET is answered as if it did not exist; "/api/info/extra" shows that a known path with
    // more after it does not match.
    for (const char *target : {"/api/nothing", "/", "/api/upload", "/api/info/extra"}) {
        SCOPED_TRACE(target);
        const http_answer raw = raw_get(target, alpha_key);
        EXPECT_EQ(raw.status, 404);
        EXPECT_EQ(raw.error_type(), "not_found");
    }
}

TEST_F(api_test, StateSurvivesARestart) {
    ASSERT_EQ(upload(alpha_key, {{"docs/index.html", binary_page}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(info("alpha").hits, 1);
    // The certificate authority must stay the same over a restart, or clients set up to trust the
    // old file would refuse the new process.
    const std::string ca_before = file_content(emulator->ca_file());

    restart();
    EXPECT_EQ(file_content(emulator->ca_file()), ca_before);
    EXPECT_THAT(list(alpha_key).paths, ElementsAre("docs", "docs/index.html"));
    EXPECT_EQ(file_content(files_of("alpha") / "docs/index.html"), binary_page);
    // The count goes on from the 1 seen before the restart, so hits are saved too, not only files.
    EXPECT_EQ(info("alpha").hits, 2);
}

TEST_F(api_test, SiteWithAKeyFileIsServedAndRemembered) {
    const fs::path key_file = folder.path() / "gamma.key";
    // The key file ends in a newline, but the uploads use the key without it: the line end is not
    // part of the key.
    std::ofstream(key_file) << "gamma-secret-key\n";
    restart({"--site", "gamma:" + key_file.string()});
    ASSERT_EQ(upload("gamma-secret-key", {{"g.html", "g"}}, scratch()).code, FERNCOVE_OK);
    // This start does not name gamma, so the site and its key must come from the state folder.
    // Alpha's key is tried afterwards to show that adding a site leaves the earlier ones in place.
    restart();
    EXPECT_THAT(list("gamma-secret-key").paths, ElementsAre("g.html"));
    EXPECT_EQ(list(alpha_key).code, FERNCOVE_OK);
}

TEST_F(api_test, KeysAreKeptPrivateAndNeverLogged) {
    struct stat st {};
    ASSERT_EQ(stat((state() / "keys" / "alpha.key").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be reading and writing for
    // the owner and nothing for others; sites.json is held to the same.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((state() / "sites.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(alpha_key.size(), 64u);
    EXPECT_NE(alpha_key, beta_key);

    const std::string wrong = "wrong-key-0123456789";
    ASSERT_EQ(upload(alpha_key, {{"index.html", "i"}}, scratch()).code, FERNCOVE_OK);
    ASSERT_EQ(list(wrong).code, FERNCOVE_ERR_TRANSFER);
    // The log is read after the process has ended, so that it is complete. The two request lines
    // are looked for first: without them, an empty log would pass the checks that no key is in it.
    emulator->stop(SIGTERM);
    emulator.reset();
    const std::string log = file_content(log_file());
    EXPECT_THAT(log, HasSubstr("POST /api/upload 200"));
    EXPECT_THAT(log, HasSubstr("GET /api/list 401"));
    EXPECT_THAT(log, Not(HasSubstr(alpha_key)));
    EXPECT_THAT(log, Not(HasSubstr(wrong)));
}

// Each line starts with the time it was written, in UTC to the millisecond;
// the request's line shows a time between those read around the request.
TEST_F(api_test, EachRequestIsLoggedWithItsTime) {
    // The emulator's own formatting function is used, so these times have the same form and
    // precision as those in the log and can be compared as text.
    const auto now = [] { return ferncove_emulator::log_time(std::chrono::system_clock::now()); };
    const std::string before = now();
    ASSERT_EQ(info("alpha").code, FERNCOVE_OK);
    const std::string after = now();
    emulator->stop(SIGTERM);
    emulator.reset();

    const std::regex timed(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z (.*)");
    std::istringstream log(file_content(log_file()));
    std::vector<std::string> entries;
    for (std::string line; std::getline(log, line);) {
        std::smatch parts;
        // Every line has to match, including those not about requests. Group 1 is the text after
        // the time, and only that is kept for the comparison at the end.
        ASSERT_TRUE(std::regex_match(line, parts, timed)) << line;
        entries.push_back(parts[1]);
        // The time is checked only if this line turns up; the list of entries expected below makes
        // sure that it does.
        if (parts[1] == "GET /api/info 200") {
            // The stamp has a fixed width of 24 characters with the largest unit first, so
            // comparing text compares times. Equal stamps are allowed, because all three can fall
            // within one millisecond.
            const std::string stamp = line.substr(0, before.size());
            EXPECT_LE(before, stamp);
            EXPECT_LE(stamp, after);
        }
    }
    // The connection first, when it is accepted, then the request on it.
    EXPECT_THAT(entries, ElementsAre(::testing::MatchesRegex("connection 127\\.0\\.0\\.1:[0-9]+"),
                                     "GET /api/info 200", "ferncove-emulator: stopped"));
}

TEST_F(api_test, StopsCleanlyOnSigint) {
    // SIGINT must lead to an orderly exit with code 0, as SIGTERM does in the command line tests.
    EXPECT_EQ(emulator->stop(SIGINT), 0);
    emulator.reset();
}

} // namespace
} // namespace emulator_test
