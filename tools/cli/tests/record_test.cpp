// The record of pushed files: what it lets push skip, what sends a file
// again, damaged records, what is on disk before a request and after a
// crash, one command at a time per site, and that the API key never
// reaches the disk.
#include "journal.hpp"
#include "site_path.hpp"
#include "sync/content_hash.hpp"
#include "sync/record.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

// Shared by the tests here, each with a scratch folder of its own, so that no two of them meet at
// one lock. Where another site is needed, a character is added to this key, which gives another
// fingerprint and so other file names.
const std::string key = "test-key-0f9e8d7c6b5a";

// The size is in bytes and the hash is SHA-1 in hex. An identity recorded next to such a digest
// must have the same size, or it is left out: for digest_of("abc") that is 3.
content_digest digest_of(const std::string &content) {
    return {content.size(), sha1_hex(content)};
}

// Reads the bytes as they are, so that journal text can be written back or compared exactly. A
// file that cannot be opened reads as an empty string, since the iterator is then at its end from
// the start.
std::string file_text(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The record as another command would find it if this one crashed now:
// the state folder's files copied, as they are on disk, into a folder of
// their own (with a lock of their own, so that the original stays held).
class disk_copy {
  public:
    // Only what has reached the disk is copied: answers the live record still holds in memory are
    // absent, so callers first make it write them. The record is built after the copying because
    // its constructor reads the files. Opening also folds the journal in, and that happens in the
    // copy, so the folder under test stays as it was.
    explicit disk_copy(const fs::path &state) {
        for (const auto &entry : fs::directory_iterator(state))
            if (entry.path().extension() != ".lock")
                fs::copy_file(entry.path(), dir_.path() / entry.path().filename());
        record_ = std::make_unique<record>(dir_.path(), key);
    }
    const record *operator->() const { return record_.get(); }
    const record &operator*() const { return *record_; }
    const fs::path &folder() const { return dir_.path(); }

  private:
    // Declared before the record, so it is destroyed after it: the record ends while its folder is
    // still there.
    scratch_dir dir_;
    std::unique_ptr<record> record_;
};

// Built from the shared key, so it fits only records opened with that key and not those opened
// with a longer one.
fs::path journal_of(const fs::path &state) {
    return state / (key_fingerprint(key) + ".journal");
}

} // namespace

TEST(StateFolder, FollowsXdgStateHomeThenHome) {
    struct state_case {
        const char *xdg;
        const char *home;
        std::optional<fs::path> folder;
    };
    // A variable counts only if it holds an absolute path. When XDG_STATE_HOME is unset, empty or
    // relative, HOME is taken with .local/state below it; when HOME fails in the same ways there
    // is no folder at all, and nothing relative to the working directory is made up.
    const std::vector<state_case> cases = {
        {"/x/state", "/home/u", fs::path("/x/state/ferncove")},
        {nullptr, "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {"", "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {"relative/state", "/home/u", fs::path("/home/u/.local/state/ferncove")},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
        {nullptr, "home/u", std::nullopt},
    };
    // The null pointers are replaced before they are streamed, since streaming a null const char *
    // is undefined.
    for (const state_case &c : cases)
        EXPECT_EQ(state_folder_from(c.xdg, c.home), c.folder)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST(Record, FileIsNamedByTheKeysFingerprint) {
    scratch_dir dir;
    const record rec(dir.path(), key);
    // These are the first 16 hex digits of the SHA-256 of "abc". The value is written out so that
    // a change of the fingerprint shows up here: under another file name, the records users
    // already have would no longer be found.
    EXPECT_EQ(key_fingerprint("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(rec.file(), dir.path() / (key_fingerprint(key) + ".json"));
    EXPECT_NE(key_fingerprint(key), key_fingerprint(key + "x"));
}

TEST(Record, SkipsOnlyWhatTheSiteHoldsWithTheSameContent) {
    scratch_dir dir;
    const auto local = dir.write("site/index.html", "<h1>hello</h1>");
    const content_digest sent = digest_of_file(local.string());
    {
        // The block ends this record before the next one with the same key is opened. Otherwise
        // the second would wait, on this same thread, for a lock that is never given up. Ending it
        // also saves the upload, as no write is asked for here.
        record first(dir.path() / "state", key);
        EXPECT_TRUE(first.load_warnings().empty());
        // The last argument says whether the site has the path. It is not enough by itself:
        // without an entry of the same content, the file is sent.
        EXPECT_FALSE(first.unchanged("index.html", sent, true)) << "never pushed";
        EXPECT_TRUE(first.record_uploads({{"index.html", sent}}).empty());
    }
    const record second(dir.path() / "state", key);
    EXPECT_TRUE(second.load_warnings().empty());
    EXPECT_TRUE(second.unchanged("index.html", sent, true)) << "the same content is skipped";
    EXPECT_TRUE(second.unchanged("/index.html", sent, true)) << "as the listing may name it";
    EXPECT_FALSE(second.unchanged("index.html", sent, false)) << "the site lost the path";

    dir.write("site/index.html", "<h1>hellO</h1>"); // same size, other bytes
    // Both contents are 14 bytes long, so only the hash can tell them apart. The newline added
    // below makes 15 bytes, and then the size differs too.
    EXPECT_FALSE(second.unchanged("index.html", digest_of_file(local.string()), true));
    dir.write("site/index.html", "<h1>hello</h1>\n");
    EXPECT_FALSE(second.unchanged("index.html", digest_of_file(local.string()), true));
    EXPECT_FALSE(second.unchanged("other.html", sent, true)) << "recorded under another path";
    // Can be opened while second still holds its lock, because the added character leads to
    // another record file and another lock.
    const record other_key(dir.path() / "state", key + "2");
    EXPECT_FALSE(other_key.unchanged("index.html", sent, true)) << "another key, another site";
}

TEST(Record, ALaterUploadReplacesTheEntry) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"a.txt", digest_of("one")}});
    rec.record_uploads({{"a.txt", digest_of("two")}});
    // record_uploads only queues the answers. Without this call the copy could be taken before
    // they are on disk and would find no entry.
    rec.write_answers();
    const disk_copy reread(dir.path());
    EXPECT_EQ(reread->recorded("a.txt"), digest_of("two"));
}

TEST(Record, DeletionsForgetThePathAndEverythingBelowIt) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"blog/a.html", digest_of("a")},
                        {"blog/old/b.html", digest_of("b")},
                        {"blogger.html", digest_of("c")},
                        {"blog.html", digest_of("d")},
                        {"x.html", digest_of("e")}});
    rec.forget_before_deleting({"/blog", "x.html", "never/recorded"});
    const disk_copy reread(dir.path());
    // Memory and disk are held to the same answers. The cast gives both pointers one type; a
    // record * beside a const record * would leave the list's element type undecided.
    for (const record *r : {static_cast<const record *>(&rec), &*reread}) {
        EXPECT_FALSE(r->recorded("blog/a.html"));
        EXPECT_FALSE(r->recorded("blog/old/b.html"));
        EXPECT_FALSE(r->recorded("x.html"));
        EXPECT_EQ(r->recorded("blogger.html"), digest_of("c"));
        EXPECT_EQ(r->recorded("blog.html"), digest_of("d"));
    }
}

// The service takes "blog/" for the folder blog: deleting it so forgets
// what is below it too, and a lookup with slashes around finds the file.
TEST(Record, SlashesAroundASitePathNameTheSamePath) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"blog/a.html", digest_of("a")}, {"x.html", digest_of("x")}});
    EXPECT_EQ(rec.recorded("/x.html/"), digest_of("x"));
    EXPECT_TRUE(rec.holds("/x.html/"));
    // No write_answers is needed before the copy: the forget puts the two uploads on disk ahead of
    // itself.
    rec.forget_before_deleting({"blog/"});
    const disk_copy reread(dir.path());
    for (const record *r : {static_cast<const record *>(&rec), &*reread}) {
        EXPECT_FALSE(r->recorded("blog/a.html"));
        EXPECT_FALSE(r->holds("blog/a.html"));
        EXPECT_EQ(r->recorded("x.html"), digest_of("x"));
    }
}

TEST(Record, NamesJsonCannotCarryStayUnrecordedAndTheRestIsKept) {
    scratch_dir dir;
    record rec(dir.path(), key);
    // A lone E9 byte is not valid UTF-8, so that name is passed over without a warning and without
    // holding back the other two in the same call. The last name needs its quotes and newline
    // escaped in JSON and must come back unchanged.
    EXPECT_TRUE(rec.record_uploads({{"caf\xE9.html", digest_of("latin-1")},
                                    {"caf\xC3\xA9.html", digest_of("utf-8")},
                                    {"say \"hi\"\n.html", digest_of("quoted")}})
                    .empty());
    // The live object must not hold the name either, or it would skip a file that the next command
    // sends again.
    EXPECT_FALSE(rec.recorded("caf\xE9.html"));
    rec.write_answers();
    const disk_copy reread(dir.path());
    EXPECT_TRUE(reread->load_warnings().empty());
    EXPECT_FALSE(reread->recorded("caf\xE9.html"));
    EXPECT_EQ(reread->recorded("caf\xC3\xA9.html"), digest_of("utf-8"));
    EXPECT_EQ(reread->recorded("say \"hi\"\n.html"), digest_of("quoted"));
}

TEST(Record, DamagedRecordIsReportedIgnoredAndThenReplaced) {
    const std::string hash = sha1_hex("x");
    const std::string old_hash = sha256_hex("x"); // what versions 1 and 2 recorded
    // A record of a.html in this version, with this text after its digest.
    const auto versioned = [&](int version, const std::string &after_digest) {
        // The digest text stops before its closing quote, which is added below ahead of
        // after_digest. What is passed as after_digest must therefore start with a comma, as
        // with_local's result does, or be empty.
        const std::string digest =
            version >= 3 ? R"("sha1": ")" + hash : R"("sha256": ")" + old_hash;
        return R"({"version": )" + std::to_string(version) +
               R"(, "files": {"a.html": {"size": 1, )" + digest + '"' + after_digest + "}}}";
    };
    const auto with_local = [](const std::string &members) {
        return R"(, "local": {)" + members + "}";
    };
    const std::string sound = versioned(3, "");
    // Each text is meant to have one thing wrong. "truncated", for example, loses just the three
    // closing braces of the sound text, and the entry before them is whole. Versions 1 and 2 can
    // still be read, so in the cases that carry them the trouble is another one: a missing or
    // extra member, a version given as text, a digest of the wrong kind, or a local that version 1
    // does not have.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"truncated", sound.substr(0, sound.size() - 3)},
        {"garbage", "\x89PNG\r\n\x1a\n\x00\x01"},
        {"an array", "[]"},
        {"no files", R"({"version": 1})"},
        {"another version", R"({"version": 4, "files": {}})"},
        {"version 0", R"({"version": 0, "files": {}})"},
        {"a SHA-256 in version 3",
         R"({"version": 3, "files": {"a.html": {"size": 1, "sha256": ")" + old_hash + R"("}}})"},
        {"a SHA-1 in version 2",
         R"({"version": 2, "files": {"a.html": {"size": 1, "sha1": ")" + hash + R"("}}})"},
        {"version as text", R"({"version": "1", "files": {}})"},
        {"an extra member", R"({"version": 1, "files": {}, "key": "x"})"},
        {"size as text",
         R"({"version": 3, "files": {"a.html": {"size": "1", "sha1": ")" + hash + R"("}}})"},
        {"negative size",
         R"({"version": 3, "files": {"a.html": {"size": -1, "sha1": ")" + hash + R"("}}})"},
        {"short hash", R"({"version": 3, "files": {"a.html": {"size": 1, "sha1": "abc"}}})"},
        {"upper-case hash", R"({"version": 3, "files": {"a.html": {"size": 1, "sha1": ")" +
                                std::string(40, 'A') + R"("}}})"},
        {"entry not an object", R"({"version": 3, "files": {"a.html": 1}})"},
        {"a path twice", R"({"version": 3, "files": {"a.html": {"size": 1, "sha1": ")" + hash +
                             R"("}, "a.html": {"size": 1, "sha1": ")" + hash + R"("}}})"},
        {"local in version 1", versioned(1, with_local(R"("device": 1, "inode": 2, )"
                                                       R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"local not an object", versioned(3, R"(, "local": [1, 2, 3, 4])")},
        {"local without ctime",
         versioned(3, with_local(R"("device": 1, "inode": 2, "mtime_ns": 3)"))},
        {"local with a member too many",
         versioned(3, with_local(R"("device": 1, "inode": 2, "mtime_ns": 3, "ctime_ns": 4, )"
                                 R"("size": 1)"))},
        {"negative device", versioned(3, with_local(R"("device": -1, "inode": 2, )"
                                                    R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"negative inode", versioned(3, with_local(R"("device": 1, "inode": -2, )"
                                                   R"("mtime_ns": 3, "ctime_ns": 4)"))},
        {"mtime as text", versioned(3, with_local(R"("device": 1, "inode": 2, )"
                                                  R"("mtime_ns": "3", "ctime_ns": 4)"))},
        {"ctime fractional", versioned(3, with_local(R"("device": 1, "inode": 2, )"
                                                     R"("mtime_ns": 3, "ctime_ns": 4.5)"))},
        {"an extra member in an entry", versioned(3, R"(, "mode": 420)")},
    };
    for (const auto &[name, text] : cases) {
        scratch_dir dir;
        // The stream is a temporary, closed at the end of this statement, so the whole text is on
        // disk before the record is opened.
        std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary) << text;

        record rec(dir.path(), key);
        // Asserted and not just expected, because the lines below read the first warning.
        ASSERT_EQ(rec.load_warnings().size(), 1u) << name;
        EXPECT_NE(rec.load_warnings()[0].find("is damaged"), std::string::npos) << name;
        EXPECT_NE(rec.load_warnings()[0].find(rec.file().string()), std::string::npos);
        // The digest is the one in the text and the path is given as on the site, so it is the
        // damage alone that makes this false.
        EXPECT_FALSE(rec.unchanged("a.html", {1, hash}, true)) << name << ": everything sent";

        EXPECT_TRUE(rec.record_uploads({{"b.html", {1, hash}}}).empty()) << name;
        // finish writes a new record file over the damaged one. The copy then has to load without
        // a warning and hold the new entry, so one damaged record costs one command its skipping
        // and not every later one.
        EXPECT_TRUE(rec.finish().empty()) << name;
        const disk_copy reread(dir.path());
        EXPECT_TRUE(reread->load_warnings().empty()) << name;
        EXPECT_EQ(reread->recorded("b.html"), (content_digest{1, hash})) << name;
    }
    // The sound texts themselves load: the cases above differ from them only
    // in what they break.
    const std::string local = R"("device": 1, "inode": 2, "mtime_ns": -3, "ctime_ns": 4)";
    for (const std::string &text : {sound, versioned(3, with_local(local))}) {
        scratch_dir dir;
        std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary) << text;
        const record rec(dir.path(), key);
        EXPECT_TRUE(rec.load_warnings().empty()) << text;
        EXPECT_TRUE(rec.unchanged("a.html", {1, hash}, true)) << text;
    }
}

TEST(Record, LocalIdentityIsKeptAndOnlyTheSameIdentityStandsForTheContent) {
    scratch_dir dir;
    // The fields are device, inode, size, mtime and ctime. The size is that of "abc", as it must
    // be for the identity to be kept. The ctime is far above 2^53, so it would lose digits if it
    // passed through a double on its way to the file and back.
    const file_identity seen{7, 1234567, 3, -5'000'000'123, 1'700'000'000'123'456'789};
    {
        record rec(dir.path(), key);
        EXPECT_TRUE(
            rec.record_uploads({{"a.html", digest_of("abc"), seen}, {"b.html", digest_of("def")}})
                .empty());
    }
    const disk_copy reread(dir.path());
    EXPECT_TRUE(reread->load_warnings().empty());
    EXPECT_EQ(reread->entry("a.html"), (recorded_file{digest_of("abc"), seen}));
    // digest_for answers only when the whole identity matches, which lets a file's digest be known
    // without reading the file. An entry without an identity gives nothing, though its digest is
    // recorded.
    EXPECT_EQ(reread->digest_for("a.html", seen), digest_of("abc"));
    EXPECT_EQ(reread->digest_for("/a.html", seen), digest_of("abc"));
    EXPECT_FALSE(reread->digest_for("b.html", seen)) << "recorded without an identity";
    EXPECT_FALSE(reread->digest_for("c.html", seen)) << "not recorded";
    // Any field that differs means the file is read.
    const std::vector<std::pair<const char *, void (*)(file_identity &)>> changes = {
        {"device", [](file_identity &i) { ++i.device; }},
        {"inode", [](file_identity &i) { ++i.inode; }},
        {"size", [](file_identity &i) { ++i.size; }},
        {"mtime", [](file_identity &i) { ++i.mtime_ns; }},
        {"ctime", [](file_identity &i) { ++i.ctime_ns; }},
    };
    for (const auto &[field, change] : changes) {
        // A fresh copy each time, so that exactly one field differs from the recorded identity in
        // each round.
        file_identity other = seen;
        change(other);
        EXPECT_FALSE(reread->digest_for("a.html", other)) << field;
    }
}

TEST(Record, AnIdentityTheFormatCannotCarryIsLeftOut) {
    scratch_dir dir;
    record rec(dir.path(), key);
    // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer jansson
    // holds.
    const file_identity huge_inode{1, std::uintmax_t{1} << 63, 3, 1, 1};
    // The size is 4 but "abc" has 3 bytes. The file format writes the size once, in the entry, and
    // a size inside local counts as damage, so an identity with a size of its own could not be
    // read back as it was.
    const file_identity other_size{1, 2, 4, 1, 1};
    rec.record_uploads(
        {{"a.html", digest_of("abc"), huge_inode}, {"b.html", digest_of("abc"), other_size}});
    rec.write_answers();
    const disk_copy reread(dir.path());
    EXPECT_TRUE(reread->load_warnings().empty());
    // Only the identity is lost. The digest stays, so the file can still be found unchanged once
    // it has been read.
    EXPECT_EQ(reread->entry("a.html"), (recorded_file{digest_of("abc"), std::nullopt}));
    EXPECT_EQ(reread->entry("b.html"), (recorded_file{digest_of("abc"), std::nullopt}));
}

TEST(Record, AnIdentityIsAddedOnlyToAnEntryOfTheSameContent) {
    scratch_dir dir;
    const file_identity seen{1, 2, 3, 4, 5};
    {
        record rec(dir.path(), key);
        rec.record_uploads({{"same.html", digest_of("abc")}, {"other.html", digest_of("xyz")}});
        // The digest passed along is a condition and not a new value: an entry gets the identity
        // only if it already holds that digest. "xyz" and "abc" are both 3 bytes long, so for
        // other.html the hash decides and not the size.
        EXPECT_TRUE(rec.record_identities({{"same.html", digest_of("abc"), seen},
                                           {"other.html", digest_of("abc"), seen},
                                           {"unrecorded.html", digest_of("abc"), seen}})
                        .empty());
    }
    const disk_copy reread(dir.path());
    EXPECT_EQ(reread->entry("same.html"), (recorded_file{digest_of("abc"), seen}));
    EXPECT_EQ(reread->entry("other.html"), (recorded_file{digest_of("xyz"), std::nullopt}))
        << "the site holds other content there: the identity would stand for the wrong digest";
    EXPECT_FALSE(reread->entry("unrecorded.html")) << "nothing says the site holds it";
}

// Versions 1 and 2 recorded SHA-256, which the listing's SHA-1 cannot be
// compared with: their entries load with the digest not known, so that
// each file is read and judged again and none is taken as unchanged on
// their word, and the next write leaves them out.
TEST(Record, AnOlderRecordLoadsWithItsDigestsUnknownAndIsRewrittenInThisVersion) {
    const std::string old_hash = sha256_hex("x");
    // Agrees with old_local in each of its fields, and its size is the 1 in the entry. When
    // digest_for gives nothing below, the reason is thus the unknown digest and not a different
    // identity.
    const file_identity seen{1, 2, 1, 3, 4};
    const std::string old_local = R"(, "local": {"device": 1, "inode": 2, "mtime_ns": 3, )"
                                  R"("ctime_ns": 4})";
    for (const auto &[version, local] :
         std::vector<std::pair<int, std::string>>{{1, ""}, {2, ""}, {2, old_local}}) {
        scratch_dir dir;
        std::ofstream(dir.path() / (key_fingerprint(key) + ".json"), std::ios::binary)
            << R"({"version": )" + std::to_string(version) +
                   R"(, "files": {"old.html": {"size": 1, "sha256": ")" + old_hash + '"' + local +
                   "}}}";
        record rec(dir.path(), key);
        EXPECT_TRUE(rec.load_warnings().empty()) << version;
        // Compare the copy at the end: the path is known for as long as this command runs, but it
        // is gone from the file once that has been rewritten.
        EXPECT_TRUE(rec.entry("old.html")) << "the path stays known: " << version;
        EXPECT_FALSE(rec.unchanged("old.html", digest_of("x"), true)) << version;
        EXPECT_FALSE(rec.digest_for("old.html", seen)) << "the file is read: " << version;
        EXPECT_TRUE(rec.record_uploads({{"new.html", digest_of("x"), seen}}).empty());
        EXPECT_TRUE(rec.finish().empty());

        // Reading the raw text shows what the parsed entries could not: that the version number
        // was raised, and that no old digest was carried over under its old name.
        const std::string text = file_text(rec.file());
        EXPECT_NE(text.find(R"("version": 3)"), std::string::npos) << text;
        EXPECT_EQ(text.find("sha256"), std::string::npos) << text;
        const disk_copy reread(dir.path());
        EXPECT_TRUE(reread->load_warnings().empty());
        EXPECT_FALSE(reread->entry("old.html"));
        EXPECT_EQ(reread->entry("new.html"), (recorded_file{digest_of("x"), seen}));
    }
}

// A journal left by a crash of the older version (its entries' form) is
// replayed as its record is read: with the digests not known.
TEST(Record, AnOlderJournalReplaysWithItsDigestsUnknown) {
    // There is a journal but no record file, which is no damage: the entries then come from the
    // journal alone. Its line is bare JSON without the check in front that this version writes,
    // and it is accepted in that form.
    scratch_dir dir;
    std::ofstream(dir.path() / (key_fingerprint(key) + ".journal"), std::ios::binary)
        << R"({"set": {"old.html": {"size": 1, "sha256": ")" + sha256_hex("x") + R"("}}})" << '\n';
    const record rec(dir.path(), key);
    EXPECT_TRUE(rec.load_warnings().empty());
    EXPECT_TRUE(rec.entry("old.html"));
    EXPECT_FALSE(rec.unchanged("old.html", digest_of("x"), true));
}

TEST(Record, AFolderWhereItCannotBeWrittenMakesItUnusableWithOneWarning) {
    scratch_dir dir;
    // A regular file in the middle of the path makes creating the folder fail for any user. A
    // folder without write permission would not stop root, and the result would then depend on who
    // runs the tests.
    const auto in_the_way = dir.write("state", "a file where the folder would go");
    const record rec(in_the_way / "ferncove", key);
    EXPECT_FALSE(rec.usable());
    ASSERT_EQ(rec.load_warnings().size(), 1u);
    EXPECT_NE(rec.load_warnings()[0].find("cannot write the record of pushed files"),
              std::string::npos);
    EXPECT_NE(rec.load_warnings()[0].find("every file is sent and nothing is recorded"),
              std::string::npos);
}

// While it lives, no write makes a regular file of this process larger:
// write(2) fails with EFBIG, as a full file system fails with ENOSPC.
class no_file_growth {
  public:
    no_file_growth() {
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // returns an error that the code under test can handle.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit goes down. The hard limit is kept, because a process without
        // privileges can raise the soft limit again only as far as that. The limit holds for the
        // whole process, so it reaches the record's own thread as well.
        const rlimit none{0, previous_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    ~no_file_growth() {
        // The limit is lifted before the handler comes back. In the other order, a write from
        // another thread in between could end the process.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    // A copy would put the old limit back when it is destroyed, while the first object still
    // counts on the limit being in force.
    no_file_growth(const no_file_growth &) = delete;
    no_file_growth &operator=(const no_file_growth &) = delete;

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

// Whichever write fails, the record and its journal are removed and the
// object records and holds nothing more, with one warning: a request may
// then go without its drop on disk, and no later command finds the
// entries it would have dropped.
TEST(Record, AWriteThatFailsRemovesTheRecordAndTurnsItOffWithOneWarning) {
    const struct {
        const char *write;
        std::function<std::vector<std::string>(record &)> fails;
    } cases[] = {
        {"a drop", [](record &c) { return c.drop_before_sending({"a.html"}); }},
        {"a forget", [](record &c) { return c.forget_before_deleting({"b.html"}); }},
        {"the answers' lines",
         [](record &c) {
             // Queuing an answer writes nothing, so this call has no warning to give. The failure
             // comes out in finish, which has to write the line.
             EXPECT_TRUE(c.record_uploads({{"c.html", digest_of("c")}}).empty());
             return c.finish();
         }},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        // The temporary ends with this statement. That puts both entries on disk and frees the
        // lock for the record opened below.
        record(dir.path(), key)
            .record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
        std::vector<std::string> warnings;
        {
            record rec(dir.path(), key);
            ASSERT_TRUE(rec.usable()) << c.write;
            // Set after the record is opened, so that the opening itself succeeds. Being declared
            // later it is also destroyed first: the record then ends with writing possible again
            // and must still leave nothing behind, which the later record checks by looking for
            // d.html.
            const no_file_growth full;
            warnings = c.fails(rec);
            EXPECT_TRUE(rec.drop_before_sending({"b.html"}).empty()) << c.write;
            EXPECT_TRUE(rec.record_uploads({{"d.html", digest_of("d")}}).empty()) << c.write;
            EXPECT_TRUE(rec.finish().empty()) << c.write << ": said once";
            EXPECT_FALSE(rec.entry("b.html")) << c.write << ": nothing is skipped on its word";
            EXPECT_FALSE(fs::exists(rec.file())) << c.write;
            EXPECT_FALSE(fs::exists(journal_of(dir.path()))) << c.write;
        }
        ASSERT_EQ(warnings.size(), 1u) << c.write;
        // "File too large" is the C library's text for EFBIG. The path is built from the folder
        // and the fingerprint because the record is already gone here.
        EXPECT_EQ(warnings[0], "cannot update the record of pushed files " +
                                   (dir.path() / (key_fingerprint(key) + ".json")).string() +
                                   ": File too large; it is removed, and the rest of this command "
                                   "sends every file and records nothing")
            << c.write;
        const record later(dir.path(), key);
        EXPECT_TRUE(later.load_warnings().empty()) << c.write;
        // a.html was in the record before the failure. If it were still found here, a later
        // command could skip a file whose request went out without its drop on disk.
        EXPECT_FALSE(later.entry("a.html")) << c.write;
        EXPECT_FALSE(later.entry("b.html")) << c.write;
        EXPECT_FALSE(later.entry("d.html")) << c.write;
    }
}

TEST(Record, ARecordThatCannotBeReadIsAWarningToo) {
    scratch_dir dir;
    // A folder under the record's name cannot be read as a file by any user, root included, so no
    // permissions have to be changed for this case.
    fs::create_directory(dir.path() / (key_fingerprint(key) + ".json"));
    record rec(dir.path(), key);
    ASSERT_EQ(rec.load_warnings().size(), 1u);
    EXPECT_EQ(rec.load_warnings()[0], "cannot read the record of pushed files " +
                                          rec.file().string() +
                                          ": not a regular file; every file is sent");
    // The failed reading does not turn the record off: uploads are still taken, and the second
    // warning comes only when finish tries to write the file.
    EXPECT_TRUE(rec.record_uploads({{"a", digest_of("a")}}).empty());
    EXPECT_EQ(rec.finish().size(), 1u) << "the folder in its place cannot be replaced";
}

// What a crash leaves: a drop is on disk before a request is sent, an
// upload is on disk once recorded, and the journal replays to the same
// entries whether or not it was folded in.
TEST(Record, WhatACrashLeavesIsTrue) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
    rec.write_answers();
    // Each check takes a new copy, since a copy shows the disk as it was when it was made. One
    // kept from here would not see the drop below.
    EXPECT_EQ(disk_copy(dir.path())->recorded("a.html"), digest_of("a"));

    rec.drop_before_sending({"a.html", "never/recorded.html"});
    EXPECT_FALSE(rec.recorded("a.html"));
    EXPECT_FALSE(disk_copy(dir.path())->recorded("a.html")) << "the request may now go out";
    EXPECT_EQ(disk_copy(dir.path())->recorded("b.html"), digest_of("b"));

    rec.forget_before_deleting({"b.html"});
    EXPECT_FALSE(disk_copy(dir.path())->recorded("b.html"));
    rec.record_uploads({{"a.html", digest_of("A")}});
    rec.write_answers();
    EXPECT_EQ(disk_copy(dir.path())->recorded("a.html"), digest_of("A"));

    // Folded, then the journal of before the fold replayed over it again,
    // as after a crash between the record file's rename and the journal's end.
    const std::string journal = file_text(journal_of(dir.path()));
    EXPECT_TRUE(rec.finish().empty());
    EXPECT_EQ(fs::file_size(journal_of(dir.path())), 0u);
    std::ofstream(journal_of(dir.path()), std::ios::binary) << journal;
    // Replayed over a record that already has a.html as "A", the lines set a.html and b.html to
    // their first contents, drop a.html, forget b.html and set a.html to "A" again. Each line sets
    // or removes a path outright, whatever was there before, so running through them twice ends
    // where running through them once does.
    const disk_copy replayed(dir.path());
    EXPECT_TRUE(replayed->load_warnings().empty());
    EXPECT_EQ(replayed->recorded("a.html"), digest_of("A"));
    EXPECT_FALSE(replayed->recorded("b.html"));
}

// Answers are written to the journal later than they are recorded (by
// the object's own thread, about once a second); a drop or forget takes
// the answers recorded before it to the disk first, so that the journal
// holds the changes in the order they were made.
TEST(Record, ADropWritesTheAnswersBeforeItFirst) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
    // The identity waits behind the upload it belongs to. Its size of 1 is that of "b", without
    // which it would be left out.
    rec.record_identities({{"b.html", digest_of("b"), file_identity{1, 2, 1, 3, 4}}});
    // If the drop were written ahead of the queued upload, the journal would read drop, then set,
    // and a replay would bring a.html back although a request for it may have gone out.
    rec.drop_before_sending({"a.html"});
    const disk_copy after_drop(dir.path());
    EXPECT_FALSE(after_drop->recorded("a.html")) << "set, then dropped";
    EXPECT_EQ(after_drop->entry("b.html"),
              (recorded_file{digest_of("b"), file_identity{1, 2, 1, 3, 4}}));

    rec.record_uploads({{"a.html", digest_of("A")}, {"c/d.html", digest_of("d")}});
    // The same order matters for folders: written first, the forget of c would come before the
    // line that sets c/d.html, and the entry would survive it.
    rec.forget_before_deleting({"c"});
    const disk_copy after_forget(dir.path());
    EXPECT_EQ(after_forget->recorded("a.html"), digest_of("A"));
    EXPECT_FALSE(after_forget->recorded("c/d.html"));
}

TEST(Record, AJournalLineCutShortIsIgnoredAndADamagedOneDamagesTheRecord) {
    scratch_dir dir;
    {
        record rec(dir.path(), key);
        rec.record_uploads({{"a.html", digest_of("a")}});
    }
    // It stops inside a string and has no newline, as when a crash interrupts the append.
    const std::string cut = R"({"drop": ["a.ht)";
    std::ofstream(journal_of(dir.path()), std::ios::binary | std::ios::app) << cut;
    {
        const disk_copy reread(dir.path());
        EXPECT_TRUE(reread->load_warnings().empty());
        EXPECT_EQ(reread->recorded("a.html"), digest_of("a"))
            << "a drop never synced was not followed by its request";
    }
    // The same bytes, now closed by a newline and followed by another line. Only an unfinished
    // last line can be a write that was cut short, so here they count as damage and void the
    // record.
    std::ofstream(journal_of(dir.path()), std::ios::binary | std::ios::trunc) << cut << "\n"
                                                                              << R"({"set": {}})"
                                                                              << "\n";
    const disk_copy damaged(dir.path());
    ASSERT_EQ(damaged->load_warnings().size(), 1u);
    EXPECT_NE(damaged->load_warnings()[0].find("is damaged"), std::string::npos);
    EXPECT_FALSE(damaged->recorded("a.html"));
}

// The journal of this version: a check on each line, so that a line
// damaged in the middle of the journal cannot pass for a change.
TEST(Record, JournalLinesCarryAChecksumAndADamagedMiddleLineVoidsTheRecord) {
    scratch_dir dir;
    record rec(dir.path(), key);
    rec.record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
    // The drop first writes the answers queued so far, so the journal holds three lines in this
    // order: the set of a.html and b.html together, the drop, and later the set of c.html.
    rec.drop_before_sending({"b.html"});
    rec.record_uploads({{"c.html", digest_of("c")}});
    rec.write_answers();
    const std::string journal = file_text(journal_of(dir.path()));
    std::istringstream lines(journal);
    std::vector<std::string> changes;
    for (std::string line; std::getline(lines, line);) {
        // The first nine characters of a line stand before its JSON. Building the line again from
        // the JSON alone must give the same text, newline included, which shows that the check
        // depends on nothing but the change itself.
        ASSERT_EQ(ferncove_support::journal_line(line.substr(9)), line + "\n");
        // Keeps the JSON up to its first colon, which is enough to name the change.
        changes.push_back(line.substr(9, line.find(':') - 9));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{R"({"set")", R"({"drop")", R"({"set")"}));
    {
        const disk_copy whole(dir.path());
        EXPECT_TRUE(whole->load_warnings().empty());
        EXPECT_EQ(whole->recorded("c.html"), digest_of("c"));
        EXPECT_FALSE(whole->recorded("b.html"));
    }
    // The drop's path damaged: "b.html" read as "b.htm!" would leave b.html
    // recorded, which the site may no longer hold.
    std::string damaged = journal;
    // The search starts at the drop because b.html also stands in the first line. The offset 5 is
    // the "l" of "b.html". The line stays valid JSON with a plausible path, so parsing alone would
    // let it through and only the check can catch it.
    damaged[damaged.find("b.html", damaged.find("drop")) + 5] = '!';
    std::ofstream(journal_of(dir.path()), std::ios::binary | std::ios::trunc) << damaged;
    const disk_copy reread(dir.path());
    ASSERT_EQ(reread->load_warnings().size(), 1u);
    EXPECT_NE(reread->load_warnings()[0].find("is damaged (its journal's line 2 fails its check)"),
              std::string::npos)
        << reread->load_warnings()[0];
    // The line that recorded a.html is intact, yet its entry goes too: one failing line voids the
    // whole record, not just the changes from there on.
    EXPECT_FALSE(reread->recorded("a.html")) << "nothing is skipped on a damaged record's word";
    EXPECT_FALSE(reread->recorded("b.html"));
}

// A watch records for hours: its journal is folded in once it has grown
// past the record file (and a mebibyte), not only when it ends.
TEST(Record, AJournalGrownPastItsBoundIsFoldedInWhileTheCommandRuns) {
    scratch_dir dir;
    record rec(dir.path(), key);
    // A mebibyte spread over 16000 entries is about 66 bytes for each. The name, the 40 hex digits
    // and the member names take more than that, so the journal is past the bound after this one
    // batch.
    std::vector<recorded_upload> many;
    for (int i = 0; i < 16000; ++i)
        many.push_back({"page" + std::to_string(i) + ".html", digest_of(std::to_string(i))});
    rec.record_uploads(many);
    rec.write_answers();
    // finish has not been called, so the folding was done by write_answers.
    EXPECT_EQ(fs::file_size(journal_of(dir.path())), 0u) << "folded in";
    EXPECT_EQ(disk_copy(dir.path())->recorded("page15999.html"), digest_of("15999"));
    rec.record_uploads({{"one-more.html", digest_of("x")}});
    rec.write_answers();
    EXPECT_GT(fs::file_size(journal_of(dir.path())), 0u) << "smaller than the record file";
    EXPECT_EQ(disk_copy(dir.path())->recorded("one-more.html"), digest_of("x"));
}

TEST(Record, OpeningFoldsTheJournalInAndRemovesACrashedWritesTemporaries) {
    scratch_dir dir;
    {
        record rec(dir.path(), key);
        rec.record_uploads({{"a.html", digest_of("a")}});
        const std::string journal = file_text(journal_of(dir.path()));
        EXPECT_TRUE(rec.finish().empty());
        std::ofstream(journal_of(dir.path()), std::ios::binary) << journal;
    }
    // The temporary's name begins with the key's fingerprint. Opening takes that key's lock, so no
    // running command can still be writing this file and it may be removed. For the other
    // fingerprint that lock says nothing.
    const fs::path crashed = dir.path() / (key_fingerprint(key) + ".json.tmp-Ab12Cd");
    const fs::path others = dir.path() / (key_fingerprint(key + "x") + ".json.tmp-Ab12Cd");
    std::ofstream(crashed) << "half a record";
    std::ofstream(others) << "another site's";
    const record rec(dir.path(), key);
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(others)) << "another key's writer may be at work";
    EXPECT_EQ(fs::file_size(journal_of(dir.path())), 0u);
    EXPECT_EQ(rec.recorded("a.html"), digest_of("a"));
}

// A second command with the same key waits for the first to end, then
// sees all it recorded; another key's does not wait.
TEST(Record, OneCommandAtATimePerSite) {
    scratch_dir dir;
    std::mutex mutex;
    std::condition_variable told;
    bool waiting_told = false;
    // In an optional, so that the record can be ended at a chosen moment, between the second
    // command's wait and the join.
    std::optional<record> first;
    first.emplace(dir.path(), key);
    first->record_uploads({{"a.html", digest_of("a")}});

    std::optional<content_digest> seen_by_second;
    std::vector<bool> calls;
    std::thread second([&] {
        // Called on the second thread while it waits, with true the first time. The mutex is
        // needed because this thread watches waiting_told meanwhile.
        const record rec(dir.path(), key, [&](bool first_call) {
            const std::lock_guard lock(mutex);
            calls.push_back(first_call);
            waiting_told = true;
            told.notify_all();
        });
        seen_by_second = rec.recorded("b.html");
    });
    {
        std::unique_lock lock(mutex);
        // Without this wait the first record might end before the second thread had reached the
        // lock, and the test would pass with nobody having waited.
        told.wait(lock, [&] { return waiting_told; });
    }
    // Opened on this thread while the first record is still held. If the two sites shared a lock,
    // this line would not return.
    const record other_site(dir.path(), key + "2"); // does not wait
    EXPECT_TRUE(other_site.usable());
    // Recorded only after the second command has begun to wait. That it sees b.html shows that the
    // files are read after the lock is won and not before.
    first->record_uploads({{"b.html", digest_of("b")}});
    // Has to come before the join: the second thread cannot finish while this record holds the
    // lock. After the join, what that thread wrote can be read without the mutex.
    first.reset();
    second.join();
    EXPECT_EQ(seen_by_second, digest_of("b"));
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.front());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), true), 1) << "told once";
}

TEST(Record, AWaitCanBeGivenUp) {
    scratch_dir dir;
    const record holder(dir.path(), key);
    // The exception passes from the callback out through the constructor, which is how a caller
    // stops waiting. The holder lives to the end of the test, so the lock would not come free by
    // itself.
    EXPECT_THROW(record(dir.path(), key, [](bool) { throw std::runtime_error("stopped"); }),
                 std::runtime_error);
}

TEST(Record, TheKeyNeverReachesTheDiskAndTheFilesArePrivate) {
    scratch_dir dir;
    // Neither level exists yet, so the record creates both, and both are checked for their
    // permissions at the end.
    const fs::path state = dir.path() / "state" / "ferncove";
    record rec(state, key);
    rec.record_uploads({{"a.html", digest_of("a")}, {"b.html", digest_of("b")}});
    // Puts the queued uploads and the forget on disk, so that the walk below has a journal with
    // content to search. The record is still open, which brings its lock file into the walk as
    // well.
    rec.forget_before_deleting({"b.html"});
    for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(key), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(file_text(entry.path()).find(key), std::string::npos) << entry.path();
            // The comparison is exact: after masking, the mode must be 0600, so a bit too few
            // fails as well as a bit too many.
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << entry.path();
        }
    }
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

namespace {

// What each reader makes of `text`: the entries, or that it is damaged.
struct reading {
    // Has the transparent comparison of the readers' own map, so that their entries can be moved
    // in without being converted.
    std::map<std::string, recorded_file, std::less<>> entries;
    bool damaged;
    bool operator==(const reading &) const = default;
};

// Serves as the yardstick for the quick reader, because it gives a verdict on any text where the
// quick reader may decline. Only whether there is damage is kept, not the words for it, as the
// readers need to agree on no more than that.
reading read_with_jansson(const std::string &text) {
    parsed_record parsed = parse_record_with_jansson(text);
    return {std::move(parsed.entries), parsed.damage.has_value()};
}

} // namespace

TEST(RecordReader, OddNamesGoThroughTheWriterAndTheQuickReaderUnchanged) {
    const std::vector<std::string> names = {
        "plain.html",
        "with \"quotes\".html",
        "back\\slash\\.txt",
        "caf\xc3\xa9/na\xc3\xafve.html",             // two-byte UTF-8
        "\xe6\x97\xa5\xe6\x9c\xac/\xe2\x82\xac.txt", // three-byte
        "\xf0\x9f\x8c\xbf.png",                      // four-byte: a surrogate pair in \u form
        "rtl\xe2\x80\xaelmth.exe",
        "tab\there, new\nline, bell\a, escape\x1b, del\x7f",
        "/slash/",
        " spaced ",
    };
    scratch_dir dir;
    {
        record rec(dir.path(), key);
        std::vector<recorded_upload> uploads;
        std::int64_t n = 0;
        for (const std::string &name : names) {
            ++n;
            // Every second name gets an identity, so entries with and without one stand side by
            // side in the file. The size is the name's length because the name is also the
            // content; any other size would have the identity left out. For n = 2 the mtime is
            // -2000000014, which takes a negative number through as well.
            uploads.push_back({name, digest_of(name),
                               n % 2 == 0
                                   ? std::optional(file_identity{static_cast<std::uintmax_t>(n), 7,
                                                                 name.size(), -n * 1000000007, n})
                                   : std::nullopt});
        }
        EXPECT_TRUE(rec.record_uploads(uploads).empty());
        EXPECT_TRUE(rec.finish().empty());
    }
    const std::string text = file_text(dir.path() / (key_fingerprint(key) + ".json"));
    const std::optional<parsed_record> quick = parse_record_quickly(text);
    ASSERT_TRUE(quick) << "the quick reader reads what the tool writes:\n" << text;
    EXPECT_FALSE(quick->damage);
    EXPECT_EQ((reading{quick->entries, false}), read_with_jansson(text));
    // Equal counts mean that no name was refused and that no two of them fell together when they
    // were brought to their recorded form.
    ASSERT_EQ(quick->entries.size(), names.size());
    for (const std::string &name : names) {
        // "/slash/" is recorded without the slashes around it, so looking for the raw name would
        // miss that entry.
        const std::string path(ferncove_support::normal_site_path(name)); // as recorded
        const auto found = quick->entries.find(path);
        ASSERT_NE(found, quick->entries.end()) << path;
        EXPECT_EQ(found->second.content, digest_of(name)) << path;
    }
}

// Each text is read by jansson alone and by the quick reader (which may
// decline it); whenever the quick reader reads one, it gives jansson's
// entries, and a text jansson finds damaged is never read quickly.
TEST(RecordReader, BothReadersAgreeOnEveryText) {
    const std::string a = sha1_hex("a");
    const std::string b = sha1_hex("b");
    const std::string old = sha256_hex("a"); // the digest of versions 1 and 2
    struct text_case {
        std::string text;
        // false covers two different things: a sound text laid out in another way, and a damaged
        // one. Which of them it is follows from jansson's reading and is not stated in the table.
        bool quick; // read by the quick reader, rather than passed to jansson
    };
    // The quick reader expects version before files and size before sha1, while white space is
    // free. Some cases sit at a limit: the size 9223372036854775807 is read and one more is
    // damage; -0 is read, but 01 is not a JSON number. The hash with an "A" at its end still has
    // 40 characters, so only the upper case is wrong.
    const std::vector<text_case> cases = {
        // as the tool writes it, and the same with other white space
        {"{\n  \"version\": 3,\n  \"files\": {\n    \"a.html\": {\"size\": 1, \"sha1\": \"" + a +
             "\", \"local\": {\"device\": 5, \"inode\": 6, \"mtime_ns\": -7, \"ctime_ns\": 8}},\n"
             "    \"b.html\": {\"size\": 1, \"sha1\": \"" +
             b + "\"}\n  }\n}\n",
         true},
        {"{\"version\":3,\"files\":{\"b.html\":{\"size\":1,\"sha1\":\"" + b +
             "\"},\"a.html\":{\"size\":1,\"sha1\":\"" + a +
             "\",\"local\":{\"device\":5,\"inode\":6,\"mtime_ns\":-7,\"ctime_ns\":8}}}}",
         true},
        {"\r\n\t{ \"version\" :\t3 , \"files\" : {\r\n} }\n\n", true},
        {"{\"version\": 3, \"files\": {\"\\u00e9\\ud83c\\udf3f\\/\\\"\\\\\\b\\f\\n\\r\\t\": "
         "{\"size\": 0, \"sha1\": \"" +
             a + "\"}}}",
         true},
        {"{\"version\": 3, \"files\": {\"big\": {\"size\": 9223372036854775807, \"sha1\": \"" + a +
             "\", \"local\": {\"device\": 0, \"inode\": 0, \"mtime_ns\": "
             "-9223372036854775808, \"ctime_ns\": -0}}}}",
         true},
        // laid out otherwise, but sound: jansson reads them
        {"{\"files\": {}, \"version\": 3}", false},
        {"{\"version\": 3, \"files\": {\"a\": {\"sha1\": \"" + a + "\", \"size\": 1}}}", false},
        {"{\"version\": 3, \"files\": {\"\\u0041\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         true},
        // an older version: jansson reads it, its digests not known
        {"{\"version\": 2, \"files\": {\"a\": {\"size\": 1, \"sha256\": \"" + old + "\"}}}", false},
        // damaged: the quick reader declines, jansson says why
        {"", false},
        {"{\"version\": 3, \"files\": {}} trailing", false},
        {"{\"version\": 4, \"files\": {}}", false},
        {"{\"version\": 3.0, \"files\": {}}", false},
        {"{\"version\": 1, \"files\": {\"a\": {\"size\": 1, \"sha256\": \"" + old +
             "\", \"local\": {\"device\": 1, \"inode\": 1, \"mtime_ns\": 1, \"ctime_ns\": 1}}}}",
         false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": 1, \"sha1\": \"" + a +
             "\"}, \"a\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": -1, \"sha1\": \"" + a + "\"}}}", false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": 01, \"sha1\": \"" + a + "\"}}}", false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": 9223372036854775808, \"sha1\": \"" + a +
             "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": 1, \"sha1\": \"" + a.substr(1) + "A\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"a\\u0000b\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"\\udc00\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"\xc0\xaf\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"\xed\xa0\x80\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"tab\there\": {\"size\": 1, \"sha1\": \"" + a + "\"}}}",
         false},
        {"{\"version\": 3, \"files\": {\"a\": {\"size\": 1, \"sha1\": \"" + a + "\"}}", false},
    };
    for (const text_case &c : cases) {
        const reading full = read_with_jansson(c.text);
        const std::optional<parsed_record> quick = parse_record_quickly(c.text);
        // Checked in both directions. Declining a text it should read would give the right entries
        // by the slower way, and nothing else here would notice.
        EXPECT_EQ(quick.has_value(), c.quick) << c.text;
        if (quick) {
            EXPECT_FALSE(full.damaged) << c.text;
            EXPECT_EQ((reading{quick->entries, false}), full) << c.text;
        }
        // parse_record chooses between the readers. Whatever it chooses, the outcome must be
        // jansson's, on damaged texts too.
        parsed_record chosen = parse_record(c.text);
        EXPECT_EQ((reading{std::move(chosen.entries), chosen.damage.has_value()}), full) << c.text;
    }
}

TEST(RecordReader, BothReadersAgreeOnTheirOwnRecordFile) {
    // The sound cases above include hand-written files; here, whatever
    // the tool writes for a site with every kind of entry.
    scratch_dir dir;
    {
        record rec(dir.path(), key);
        std::vector<recorded_upload> uploads;
        // The 300 files are spread over seven folders, and every third has no identity. The
        // content is the number as text, so the identity's size is its count of digits: 1 for file
        // 5 and 3 for file 299.
        for (int i = 0; i < 300; ++i)
            uploads.push_back(
                {"folder" + std::to_string(i % 7) + "/file" + std::to_string(i),
                 digest_of(std::to_string(i)),
                 i % 3 == 0 ? std::nullopt
                            : std::optional(file_identity{1, static_cast<std::uintmax_t>(i),
                                                          std::to_string(i).size(), i * -3, i})});
        EXPECT_TRUE(rec.record_uploads(uploads).empty());
        EXPECT_TRUE(rec.finish().empty());
    }
    const std::string text = file_text(dir.path() / (key_fingerprint(key) + ".json"));
    const std::optional<parsed_record> quick = parse_record_quickly(text);
    ASSERT_TRUE(quick);
    // Each name contains its own number, so no two uploads share a path and all 300 must be there.
    EXPECT_EQ(quick->entries.size(), 300u);
    EXPECT_EQ((reading{quick->entries, false}), read_with_jansson(text));
}
