// The record of pushed files: what it lets push skip, what sends a file
// again, damaged records, updates from several pushes at once, and that the
// API key never reaches the disk.
#include "content_hash.hpp"
#include "push_record.hpp"
#include "temp_dir.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

// Drives push_record against a fresh temporary folder in each test and checks what ends up in
// memory and on disk. Most tests follow one path: a record is built from a folder and this key,
// changes go in through record_uploads, record_identities or forget, and a second record built
// from the same folder shows what was really written. A damaged or unreadable record and a failed
// write come back as warning strings, so the tests count warnings where other code might expect an
// exception. The later tests let several records, processes and threads update one file and check
// that no change is lost.
const std::string key = "test-key-0f9e8d7c6b5a";

// Pairs the byte count with the lower-case SHA-256, so an expected value can be compared whole:
// digest_of("abc") has size 3.
content_digest digest_of(const std::string &content) {
    return {content.size(), sha256_hex(content)};
}

// Stream buffer iterators copy the bytes as they are, white space included. A file that cannot be
// opened gives an empty string, not an error.
std::string file_text(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// page(7) is "page/7.html". The concurrency test uses this name both as the path and as the
// content, so each path has a digest of its own.
std::string page(int number) {
    return "page/" + std::to_string(number) + ".html";
}

} // namespace

// XDG_STATE_HOME counts only when it is an absolute path; an empty or relative value falls back to
// HOME, which must be absolute too. When neither qualifies there is no folder, and the result is
// nullopt rather than a path relative to the working directory.
TEST(StateFolder, FollowsXdgStateHomeThenHome) {
    struct state_case {
        const char *xdg;
        const char *home;
        std::optional<fs::path> folder;
    };
    const std::vector<state_case> cases = {
        {"/x/state", "/home/u", fs::path("/x/state/ferncove")},
        {nullptr, "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {"", "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {"relative/state", "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
        {nullptr, "home/u", std::nullopt},
    };
    // The fallback text in the message is needed because streaming a null const char * is not
    // allowed, and several cases pass null.
    for (const state_case &c : cases)
        EXPECT_EQ(state_folder_from(c.xdg, c.home), c.folder)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

// The file name depends on the key through its fingerprint alone, so the same key finds its record
// again while a different key gets another file.
TEST(PushRecord, FileIsNamedByTheKeysFingerprint) {
    scratch_dir dir;
    const push_record record(dir.path(), key);
    // The SHA-256 of "abc" starts with these 16 hex digits. A fixed value catches a change of the
    // fingerprint, which would leave existing records under names that are no longer looked up.
    EXPECT_EQ(key_fingerprint("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(record.file(), dir.path() / (key_fingerprint(key) + ".json"));
    EXPECT_NE(key_fingerprint(key), key_fingerprint(key + "x"));
}

// A file is skipped when three things hold together: the path is recorded, the digest matches, and
// the caller says the site still has the path (the last argument). Each expectation below breaks
// one of them.
TEST(PushRecord, SkipsOnlyWhatTheSiteHoldsWithTheSameContent) {
    scratch_dir dir;
    const auto local = dir.write("site/index.html", "<h1>hello</h1>");
    const content_digest sent = digest_of_file(local.string());
    {
        // The inner scope ends this record before the next is built, so what the second one knows
        // can only have come from the disk.
        push_record first(dir.path() / "state", key);
        EXPECT_TRUE(first.load_warnings().empty());
        EXPECT_FALSE(first.unchanged("index.html", sent, true)) << "never pushed";
        EXPECT_TRUE(first.record_uploads({{"index.html", sent}}).empty());
    }
    const push_record second(dir.path() / "state", key);
    EXPECT_TRUE(second.load_warnings().empty());
    EXPECT_TRUE(second.unchanged("index.html", sent, true)) << "the same content is skipped";
    EXPECT_TRUE(second.unchanged("/index.html", sent, true)) << "as the listing may name it";
    EXPECT_FALSE(second.unchanged("index.html", sent, false)) << "the site lost the path";

    // Both texts are 14 bytes long, so only the hash can tell them apart; the later text with a
    // newline is 15 bytes and differs in size as well.
    dir.write("site/index.html", "<h1>hellO</h1>"); // same size, other bytes
    EXPECT_FALSE(second.unchanged("index.html", digest_of_file(local.string()), true));
    dir.write("site/index.html", "<h1>hello</h1>\n");
    EXPECT_FALSE(second.unchanged("index.html", digest_of_file(local.string()), true));
    EXPECT_FALSE(second.unchanged("other.html", sent, true)) << "recorded under another path";
    // The folder is the same but the key is not, so this record looks at another file name and
    // starts empty.
    const push_record other_key(dir.path() / "state", key + "2");
    EXPECT_FALSE(other_key.unchanged("index.html", sent, true)) << "another key, another site";
}

// The path is the key of an entry: a second upload overwrites the digest and does not add a second
// entry, which would make the file count as damaged when it is next loaded.
TEST(PushRecord, ALaterUploadReplacesTheEntry) {
    scratch_dir dir;
    push_record record(dir.path(), key);
    record.record_uploads({{"a.txt", digest_of("one")}});
    record.record_uploads({{"a.txt", digest_of("two")}});
    const push_record reread(dir.path(), key);
    EXPECT_EQ(reread.recorded("a.txt"), digest_of("two"));
}

// A deleted path takes with it the entries below it, matched by whole path components. Forgetting
// "/blog" removes blog/a.html and blog/old/b.html, while blogger.html and blog.html merely start
// with the same letters and stay. A plain prefix test would drop them too.
TEST(PushRecord, DeletionsForgetThePathAndEverythingBelowIt) {
    scratch_dir dir;
    push_record record(dir.path(), key);
    record.record_uploads({{"blog/a.html", digest_of("a")},
                           {"blog/old/b.html", digest_of("b")},
                           {"blogger.html", digest_of("c")},
                           {"blog.html", digest_of("d")},
                           {"x.html", digest_of("e")}});
    // The leading slash is ignored, as it is in unchanged, and a path that was never recorded is
    // not a problem: no warning comes back.
    EXPECT_TRUE(record.forget({"/blog", "x.html", "never/recorded"}).empty());
    const push_record reread(dir.path(), key);
    // The cast gives both pointers the same type, without which the braced list has no single
    // element type. Checking both objects shows that the deletion reached memory as well as the
    // file.
    for (const push_record *r : {static_cast<const push_record *>(&record), &reread}) {
        EXPECT_FALSE(r->recorded("blog/a.html"));
        EXPECT_FALSE(r->recorded("blog/old/b.html"));
        EXPECT_FALSE(r->recorded("x.html"));
        EXPECT_EQ(r->recorded("blogger.html"), digest_of("c"));
        EXPECT_EQ(r->recorded("blog.html"), digest_of("d"));
    }
}

// JSON text is UTF-8, and a lone byte E9 is not valid UTF-8, so that name is left out without a
// warning; the file is then simply not skipped by a later push. The same letter as C3 A9 is kept,
// and quotes and newlines must survive escaping and parsing.
TEST(PushRecord, NamesJsonCannotCarryStayUnrecordedAndTheRestIsKept) {
    scratch_dir dir;
    push_record record(dir.path(), key);
    EXPECT_TRUE(record
                    .record_uploads({{"caf\xE9.html", digest_of("latin-1")},
                                     {"caf\xC3\xA9.html", digest_of("utf-8")},
                                     {"say \"hi\"\n.html", digest_of("quoted")}})
                    .empty());
    EXPECT_FALSE(record.recorded("caf\xE9.html"));
    const push_record reread(dir.path(), key);
    EXPECT_TRUE(reread.load_warnings().empty());
    EXPECT_FALSE(reread.recorded("caf\xE9.html"));
    EXPECT_EQ(reread.recorded("caf\xC3\xA9.html"), digest_of("utf-8"));
    EXPECT_EQ(reread.recorded("say \"hi\"\n.html"), digest_of("quoted"));
}

// Loading is all or nothing: one bad entry or member discards the whole record, since a wrong
// entry could make push skip a file the site does not hold. The cost of discarding is only that
// files are sent again. The next update then writes a sound record over the damaged one and says
// so in a warning.
TEST(PushRecord, DamagedRecordIsReportedIgnoredAndThenReplaced) {
    const std::string hash = sha256_hex("x");
    // A record of a.html in this version, with this text after its SHA-256.
    const auto versioned = [&hash](int version, const std::string &after_sha256) {
        // The extra text goes in right after the closing quote of the hash, so it must be empty or
        // begin with a comma. Three braces then close the entry, the files object and the record.
        return R"({"version": )" + std::to_string(version) +
               R"(, "files": {"a.html": {"size": 1, "sha256": ")" + hash + '"' + after_sha256 +
               "}}}";
    };
    // Gives a local object with its leading comma, ready to be passed to versioned as the text
    // after the hash.
    const auto with_local = [](const std::string &members) {
        return R"(, "local": {)" + members + "}";
    };
    // Ends in three closing braces, so the truncated case below, which cuts three characters,
    // loses exactly those and leaves the JSON unclosed.
    const std::string sound =
        R"({"version": 1, "files": {"a.html": {"size": 1, "sha256": ")" + hash + R"("}}})";
    // Together the cases fix the format: the version is the number 1 or 2, unknown members are
    // refused at each level tried, sizes, devices and inodes are not negative, hashes are 64
    // lower-case hex digits, a path appears once, and local is allowed in version 2 only, with
    // exactly its four integer members.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"truncated", sound.substr(0, sound.size() - 3)},
        {"garbage", "\x89PNG\r\n\x1a\n\x00\x01"},
        {"an array", "[]"},
        {"no files", R"({"version": 1})"},
        {"another version", R"({"version": 3, "files": {}})"},
        {"version as text", R"({"version": "1", "files": {}})"},
        {"an extra member", R"({"version": 1, "files": {}, "key": "x"})"},
        {"size as text",
         R"({"version": 1, "files": {"a.html": {"size": "1", "sha256": ")" + hash + R"("}}})"},
        {"negative size",
         R"({"version": 1, "files": {"a.html": {"size": -1, "sha256": ")" + hash + R"("}}})"},
        {"short hash", R"({"version": 1, "files": {"a.html": {"size": 1, "sha256": "abc"}}})"},
        {"upper-case hash", R"({"version": 1, "files": {"a.html": {"size": 1, "sha256": ")" +
                                std::string(64, 'A') + R"("}}})"},
        {"entry not an object", R"({"version": 1, "files": {"a.html": 1}})"},
        {"a path twice", R"({"version": 1, "files": {"a.html": {"size": 1, "sha256": ")" + hash +
                             R"("}, "a.html": {"size": 1, "sha256": ")" + hash + R"("}}})"},
        {"local in version 1", versioned(1, with_local(R"("device": 1, "inode": 2, )"
                                                       R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"local not an object", versioned(2, R"(, "local": [1, 2, 3, 4])")},
        {"local without ctime",
         versioned(2, with_local(R"("device": 1, "inode": 2, "mtime_ns": 3)"))},
        {"local with a member too many",
         versioned(2, with_local(R"("device": 1, "inode": 2, "mtime_ns": 3, "ctime_ns": 4, )"
                                 R"("size": 1)"))},
        {"negative device", versioned(2, with_local(R"("device": -1, "inode": 2, )"
                                                    R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"negative inode", versioned(2, with_local(R"("device": 1, "inode": -2, )"
                                                   R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"mtime as text", versioned(2, with_local(R"("device": 1, "inode": 2, )"
                                                  R"("mtime_ns": "3", "ctime_ns": 4)"))},
        {"ctime fractional", versioned(2, with_local(R"("device": 1, "inode": 2, )"
                                                     R"("mtime_ns": 3, "ctime_ns": 4.5)"))},
        {"an extra member in an entry", versioned(2, R"(, "mode": 420)")},
    };
    for (const auto &[name, text] : cases) {
        scratch_dir dir;
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // flushed and closed before the record reads it.
        std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary) << text;

        push_record record(dir.path(), key);
        // An ASSERT, because the next lines index the first warning and must not run on an empty
        // list.
        ASSERT_EQ(record.load_warnings().size(), 1u) << name;
        EXPECT_NE(record.load_warnings()[0].find("is damaged"), std::string::npos) << name;
        EXPECT_NE(record.load_warnings()[0].find(record.file().string()), std::string::npos);
        // Many of the damaged texts still carry a readable entry for a.html with this very digest.
        // Being told to send it anyway shows that nothing is salvaged from a damaged file.
        EXPECT_FALSE(record.unchanged("a.html", {1, hash}, true)) << name << ": everything sent";

        // The one warning here reports the replacement, not a failure: the reread below loads
        // cleanly and has the new entry.
        const std::vector<std::string> warnings = record.record_uploads({{"b.html", {1, hash}}});
        ASSERT_EQ(warnings.size(), 1u) << name;
        EXPECT_NE(warnings[0].find("replaced"), std::string::npos) << name;
        const push_record reread(dir.path(), key);
        EXPECT_TRUE(reread.load_warnings().empty()) << name;
        EXPECT_EQ(reread.recorded("b.html"), (content_digest{1, hash})) << name;
    }
    // The sound texts themselves load: the cases above differ from them only
    // in what they break.
    const std::string local = R"("device": 1, "inode": 2, "mtime_ns": -3, "ctime_ns": 4)";
    for (const std::string &text : {sound, versioned(2, ""), versioned(2, with_local(local))}) {
        scratch_dir dir;
        std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary) << text;
        const push_record record(dir.path(), key);
        EXPECT_TRUE(record.load_warnings().empty()) << text;
        EXPECT_TRUE(record.unchanged("a.html", {1, hash}, true)) << text;
    }
}

// An identity is what the file system said about a file when its digest was taken. If a later look
// gives the same identity, digest_for returns the recorded digest without the content being read;
// otherwise it returns nothing and the caller has to hash the file.
TEST(PushRecord, LocalIdentityIsKeptAndOnlyTheSameIdentityStandsForTheContent) {
    scratch_dir dir;
    // The size 3 agrees with the content "abc", or the identity would not be kept. The times test
    // the number handling: one is negative and too large for 32 bits, the other lies above 2^53,
    // where passing through a double would lose its last digits.
    const file_identity seen{7, 1234567, 3, -5'000'000'123, 1'700'000'000'123'456'789};
    {
        push_record record(dir.path(), key);
        EXPECT_TRUE(
            record
                .record_uploads({{"a.html", digest_of("abc"), seen}, {"b.html", digest_of("def")}})
                .empty());
    }
    const push_record reread(dir.path(), key);
    EXPECT_TRUE(reread.load_warnings().empty());
    EXPECT_EQ(reread.entry("a.html"), (recorded_file{digest_of("abc"), seen}));
    EXPECT_EQ(reread.digest_for("a.html", seen), digest_of("abc"));
    EXPECT_EQ(reread.digest_for("/a.html", seen), digest_of("abc"));
    EXPECT_FALSE(reread.digest_for("b.html", seen)) << "recorded without an identity";
    EXPECT_FALSE(reread.digest_for("c.html", seen)) << "not recorded";
    // Any field that differs means the file is read.
    const std::vector<std::pair<const char *, void (*)(file_identity &)>> changes = {
        {"device", [](file_identity &i) { ++i.device; }},
        {"inode", [](file_identity &i) { ++i.inode; }},
        {"size", [](file_identity &i) { ++i.size; }},
        {"mtime", [](file_identity &i) { ++i.mtime_ns; }},
        {"ctime", [](file_identity &i) { ++i.ctime_ns; }},
    };
    // Each round starts from a fresh copy and changes one field by one, so a field left out of the
    // comparison shows up by name.
    for (const auto &[field, change] : changes) {
        file_identity other = seen;
        change(other);
        EXPECT_FALSE(reread.digest_for("a.html", other)) << field;
    }
}

// An identity that cannot be written faithfully is dropped without a warning, while the digest
// beside it is kept. The file is still skipped when its content matches; it just has to be read to
// find that out.
TEST(PushRecord, AnIdentityTheFormatCannotCarryIsLeftOut) {
    scratch_dir dir;
    push_record record(dir.path(), key);
    // 2^63 is one more than the largest signed 64-bit integer.
    const file_identity huge_inode{1, std::uintmax_t{1} << 63, 3, 1, 1};
    // The identity says 4 bytes where the digest of "abc" says 3. An entry stores a single size,
    // so the two cannot both be carried.
    const file_identity other_size{1, 2, 4, 1, 1};
    record.record_uploads(
        {{"a.html", digest_of("abc"), huge_inode}, {"b.html", digest_of("abc"), other_size}});
    const push_record reread(dir.path(), key);
    EXPECT_TRUE(reread.load_warnings().empty());
    EXPECT_EQ(reread.entry("a.html"), (recorded_file{digest_of("abc"), std::nullopt}));
    EXPECT_EQ(reread.entry("b.html"), (recorded_file{digest_of("abc"), std::nullopt}));
}

// record_identities adds to what is known about an upload but never records one: the digest that
// comes with the identity must equal the one already stored. "abc" and "xyz" are both 3 bytes
// long, so the refusal for other.html rests on the hash and not on the size.
TEST(PushRecord, AnIdentityIsAddedOnlyToAnEntryOfTheSameContent) {
    scratch_dir dir;
    const file_identity seen{1, 2, 3, 4, 5};
    {
        push_record record(dir.path(), key);
        record.record_uploads({{"same.html", digest_of("abc")}, {"other.html", digest_of("xyz")}});
        EXPECT_TRUE(record
                        .record_identities({{"same.html", digest_of("abc"), seen},
                                            {"other.html", digest_of("abc"), seen},
                                            {"unrecorded.html", digest_of("abc"), seen}})
                        .empty());
    }
    const push_record reread(dir.path(), key);
    EXPECT_EQ(reread.entry("same.html"), (recorded_file{digest_of("abc"), seen}));
    EXPECT_EQ(reread.entry("other.html"), (recorded_file{digest_of("xyz"), std::nullopt}))
        << "the site holds other content there: the identity would stand for the wrong digest";
    EXPECT_FALSE(reread.entry("unrecorded.html")) << "nothing says the site holds it";
}

// An older record stays usable: its entries load without an identity and without a warning, and
// the first update rewrites the file as version 2 with those entries still in it.
TEST(PushRecord, AVersionOneRecordIsReadAndRewrittenAsVersionTwo) {
    scratch_dir dir;
    const std::string hash = sha256_hex("x");
    std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary)
        << R"({"version": 1, "files": {"old.html": {"size": 1, "sha256": ")" + hash + R"("}}})";
    push_record record(dir.path(), key);
    EXPECT_TRUE(record.load_warnings().empty());
    EXPECT_EQ(record.entry("old.html"), (recorded_file{{1, hash}, std::nullopt}));
    const file_identity seen{1, 2, 1, 3, 4};
    EXPECT_TRUE(record.record_uploads({{"new.html", {1, hash}, seen}}).empty());

    const std::string text = file_text(record.file());
    EXPECT_NE(text.find(R"("version": 2)"), std::string::npos) << text;
    const push_record reread(dir.path(), key);
    EXPECT_TRUE(reread.load_warnings().empty());
    EXPECT_EQ(reread.entry("old.html"), (recorded_file{{1, hash}, std::nullopt}));
    EXPECT_EQ(reread.entry("new.html"), (recorded_file{{1, hash}, seen}));
}

// A regular file stands where a parent folder is needed, so creating the folder fails even for
// root, which a test based on permissions could not ensure.
TEST(PushRecord, AFolderThatCannotBeWrittenIsAWarningAndTheRunGoesOn) {
    scratch_dir dir;
    const auto in_the_way = dir.write("state", "a file where the folder would go");
    push_record record(in_the_way / "ferncove", key);
    EXPECT_TRUE(record.load_warnings().empty()) << "no record yet is not a problem";
    const std::vector<std::string> warnings = record.record_uploads({{"a", digest_of("a")}});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("cannot update the record of pushed files"), std::string::npos);
    EXPECT_EQ(record.recorded("a"), digest_of("a")) << "this run still knows what it sent";
}

// A directory under the record's name exists but cannot be read as a file. Unlike a missing record
// this is reported on loading, and the update that follows gives one warning as well.
TEST(PushRecord, ARecordThatCannotBeReadIsAWarningToo) {
    scratch_dir dir;
    fs::create_directory(dir.path() / (key_fingerprint(key) + ".json"));
    push_record record(dir.path(), key);
    ASSERT_EQ(record.load_warnings().size(), 1u);
    EXPECT_EQ(record.load_warnings()[0], "cannot read the record of pushed files " +
                                             record.file().string() +
                                             ": not a regular file; every file is sent");
    EXPECT_EQ(record.record_uploads({{"a", digest_of("a")}}).size(), 1u);
}

// An update applies its own change to what the file holds at that moment and does not write out
// the view it loaded earlier. Had other written its stale view, a.html would be lost; had one done
// so at the end, b.html would be lost and old.html would return.
TEST(PushRecord, TwoPushesWithStaleViewsBothEndUpRecorded) {
    scratch_dir dir;
    push_record first(dir.path(), key);
    first.record_uploads({{"old.html", digest_of("old")}});
    // Both pushes start from the same record...
    push_record one(dir.path(), key);
    push_record other(dir.path(), key);
    // ...then each records its own work, unaware of the other's.
    one.record_uploads({{"a.html", digest_of("a")}});
    other.record_uploads({{"b.html", digest_of("b")}});
    other.forget({"old.html"});
    one.record_uploads({{"c.html", digest_of("c")}});

    const push_record reread(dir.path(), key);
    EXPECT_EQ(reread.recorded("a.html"), digest_of("a"));
    EXPECT_EQ(reread.recorded("b.html"), digest_of("b"));
    EXPECT_EQ(reread.recorded("c.html"), digest_of("c"));
    EXPECT_FALSE(reread.recorded("old.html")) << "one's later write does not bring it back";
}

// The record's own memory still has a.html, but the file is what counts when the next update is
// merged. Truncating keeps the inode, so comparing inodes alone would miss the edit.
TEST(PushRecord, ARecordEditedInPlaceSinceThisPushWroteItIsReadAgain) {
    scratch_dir dir;
    push_record record(dir.path(), key);
    record.record_uploads({{"a.html", digest_of("a")}});
    {
        // The same inode, other content: as an editor that writes in place.
        std::ofstream edit(dir.path() / (key_fingerprint(key) + ".json"),
                           std::ios::binary | std::ios::trunc);
        edit << R"({"version": 2, "files": {"edited.html": {"size": 1, "sha256": ")" +
                    sha256_hex("e") + R"("}}})";
    }
    record.record_uploads({{"b.html", digest_of("b")}});

    const push_record reread(dir.path(), key);
    EXPECT_EQ(reread.recorded("edited.html"), digest_of("e"));
    EXPECT_EQ(reread.recorded("b.html"), digest_of("b"));
    EXPECT_FALSE(reread.recorded("a.html")) << "the edit removed it";
}

// Every update has to read, change and replace the file under one lock. If two writers read the
// same state, the later one would wipe out the earlier one's page, and the loop at the end would
// name it.
TEST(PushRecord, ProcessesAndThreadsUpdatingAtOnceLoseNothing) {
    constexpr int writers = 4;
    constexpr int pages_each = 25;
    scratch_dir dir;
    // Processes first (while this one has no other threads), then threads,
    // each with its own record object, as separate pushes would have.
    const auto write_pages = [&dir](int writer) {
        // Writer w covers the numbers from 25w to 25w + 24: processes 0 to 3 write pages 0 to 99,
        // threads 4 to 7 write pages 100 to 199. No two writers share a path, so a missing page is
        // a lost update.
        push_record record(dir.path(), key);
        for (int i = 0; i < pages_each; ++i) {
            const int number = writer * pages_each + i;
            if (!record.record_uploads({{page(number), digest_of(page(number))}}).empty())
                return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    std::fflush(nullptr); // so that no child writes this process's pending output again
    for (int writer = 0; writer < writers; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must leave here: returning would let it run the rest of the tests as a second
        // copy. _exit also skips exit handlers and static destructors that belong to the parent.
        if (child == 0)
            _exit(write_pages(writer) ? 0 : 1);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::thread> threads;
    // Elements of vector<char> are separate objects that threads may write at once; vector<bool>
    // packs its flags into shared words, and the same code would be a data race.
    std::vector<char> ok(writers, 0);
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    for (int writer = 0; writer < writers; ++writer)
        threads.emplace_back([&, writer] { ok[writer] = write_pages(writers + writer); });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<char>(writers, 1));

    const push_record reread(dir.path(), key);
    EXPECT_TRUE(reread.load_warnings().empty());
    for (int number = 0; number < 2 * writers * pages_each; ++number)
        EXPECT_EQ(reread.recorded(page(number)), digest_of(page(number))) << number;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "the record and its lock file, no temporary file left behind";
}

// Whether some process waits in flock(2) for the file with this inode:
// /proc/locks shows a waiter as "-> ..." before the lock's own fields.
bool someone_waits_for_lock_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos)
            return true;
    }
    return false;
}

// Threads of one push share its record: a request that ends while another
// writes the file does not wait for the disk, and that writer writes its
// change too before it returns.
TEST(PushRecord, AChangeMadeDuringAWriteIsWrittenByTheWriter) {
    if (!fs::exists("/proc/locks"))
        GTEST_SKIP() << "no /proc/locks to see the writer wait";
    scratch_dir dir;
    push_record record(dir.path(), key);
    // This first update also creates the lock file, which the open below needs because it does not
    // pass O_CREAT.
    ASSERT_TRUE(record.record_uploads({{"first.html", digest_of("first")}}).empty());
    const fs::path lock_file = dir.path() / (key_fingerprint(key) + ".lock");
    // flock locks belong to the open file description, so a separate open conflicts with the
    // record's own lock even within one process.
    ferncove_support::unique_fd held(open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0); // as another push in the middle of its write
    struct stat lock_info {};
    ASSERT_EQ(fstat(held.get(), &lock_info), 0);

    std::vector<std::string> writer_warnings;
    std::thread writer([&] {
        writer_warnings = record.record_uploads({{"a.html", digest_of("a")}});
    });
    // The writer must be waiting before the main thread makes its own change. Otherwise the main
    // thread could become the writer itself and wait forever for the lock it holds.
    while (!someone_waits_for_lock_on(lock_info.st_ino))
        std::this_thread::yield();
    // The writer holds the right to write and waits for the file lock: this
    // call returns at once, its change in memory.
    EXPECT_TRUE(record.record_uploads({{"b.html", digest_of("b")}}).empty());
    EXPECT_EQ(record.recorded("b.html"), digest_of("b"));
    // Building this record while the lock is held also shows that loading does not wait for the
    // lock.
    EXPECT_EQ(push_record(dir.path(), key).recorded("b.html"), std::nullopt) << "not written yet";

    // The lock has to go before the join, as the writer cannot finish without it. Its warnings are
    // read only after the join, when no other thread touches them.
    held.reset();
    writer.join();
    EXPECT_TRUE(writer_warnings.empty());
    const push_record reread(dir.path(), key);
    for (const char *name : {"first", "a", "b"})
        EXPECT_EQ(reread.recorded(std::string(name) + ".html"), digest_of(name)) << name;
}

// Both names and contents are searched, since the record's file name is derived from the key. The
// two updates before the walk make sure that a rewritten file is checked too, and the lock file is
// held to the same rules.
TEST(PushRecord, TheKeyNeverReachesTheDiskAndTheFilesArePrivate) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state" / "ferncove";
    push_record record(state, key);
    record.record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
    record.forget({"b.html"});
    for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(key), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(file_text(entry.path()).find(key), std::string::npos) << entry.path();
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << entry.path();
        }
    }
    // Neither folder existed before, so the record created both, and both must be open to the
    // owner alone, not just the innermost one.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}
