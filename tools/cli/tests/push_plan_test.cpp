// Planning of upload and push: names, the folder walk, request batches and
// the deletions that --delete makes.
#include "base/failure.hpp"
#include "base/numbers.hpp"
#include "sync/batches.hpp"
#include "sync/hash.hpp"
#include "sync/plan.hpp"
#include "sync/report.hpp"
#include "temp_dir.hpp"

#include "sync/record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

// `files`, in order, in requests as next_batch_size() takes them with
// these limits and nothing measured of the link.
std::vector<std::vector<local_file>> make_batches(const std::vector<local_file> &files,
                                                  const batch_limits &limits) {
    // The loop relies on next_batch_size() returning at least 1 while files remain, even for a
    // file over the byte limit. A return of 0 before the end would leave `first` where it is and
    // never finish.
    std::vector<std::vector<local_file>> batches;
    for (std::size_t first = 0; first < files.size();) {
        const std::size_t count = next_batch_size(files, first, limits.max_files, limits.max_bytes);
        const auto begin = files.begin() + static_cast<std::ptrdiff_t>(first);
        batches.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(count));
        first += count;
    }
    return batches;
}

// Keeps the order of the files, so a comparison with a vector of names checks the sorting as well
// as the selection.
std::vector<std::string> names_of(const std::vector<local_file> &files) {
    std::vector<std::string> names;
    for (const local_file &file : files)
        names.push_back(file.remote_name);
    return names;
}

// A set, so neither the order of the skipped entries nor a repeated name shows in the result. A
// test that cares about repeats has to check the size of folder.skipped as well.
std::set<std::string> skipped_names(const folder_contents &folder) {
    std::set<std::string> names;
    for (const skipped_entry &entry : folder.skipped)
        names.insert(entry.remote_name);
    return names;
}

// Runs the call and returns the kind of the failure it throws. Exceptions of other types are not
// caught here and fail the test through the framework.
template <typename Call> failure_kind kind_thrown(Call &&call) {
    try {
        call();
    } catch (const failure &e) {
        return e.kind();
    }
    // The mark made here fails the test whatever is returned; the value after it only satisfies
    // the return type, and no test in this file expects that kind.
    ADD_FAILURE() << "no failure thrown";
    return failure_kind::usage;
}

} // namespace

// ---------------------------------------------------------------------------
// Names

TEST(DotNames, RecognisesDotPartsAnywhereInAPath) {
    // A dot counts only at the start of a path part. In "a/b.c/d" and "a..b" it stands inside a
    // part, so both are ordinary names, while "/.well-known/x" is dotted although a slash comes
    // first.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"index.html", false}, {".env", true}, {"a/.git/config", true},  {"a/b.c/d", false},
        {"dir/.hidden", true}, {"", false},    {"/.well-known/x", true}, {"a..b", false},
    };
    for (const auto &[path, dotted] : cases)
        EXPECT_EQ(has_dot_part(path), dotted) << path;
}

TEST(RemoteName, KeepsEveryByteOfOddNames) {
    struct case_ {
        fs::path root;
        std::string file;
        std::string expected;
    };
    // The name is what remains of the path below the root, byte for byte: nothing is
    // percent-encoded, a backslash is not a separator, and bytes that are not UTF-8 pass through.
    // Judging whether such a name can be sent is a separate step, tested with
    // unsendable_name_reason().
    const std::vector<case_> cases = {
        {"/site", "/site/index.html", "index.html"},
        {"/site", "/site/a b/c d.txt", "a b/c d.txt"},
        {"/site", "/site/100%/#?&=+.txt", "100%/#?&=+.txt"},
        {"/site", "/site/caf\xC3\xA9/\xE2\x98\x83.png", "caf\xC3\xA9/\xE2\x98\x83.png"},
        {"/site", "/site/back\\slash", "back\\slash"},
        {"/site", "/site/-leading-dash", "-leading-dash"},
        {"/site", "/site/not-utf8-\xFF", "not-utf8-\xFF"},
        {"/site", "/site/deep/er/still/file", "deep/er/still/file"},
        // A trailing slash on the root is ignored.
        {"/site/", "/site/a/b", "a/b"},
        {"site", "site/a", "a"},
    };
    for (const case_ &c : cases)
        EXPECT_EQ(remote_name_for(c.root, c.file), c.expected) << c.root << " " << c.file;
}

// ---------------------------------------------------------------------------
// The folder walk

class FolderWalk : public ::testing::Test {
  protected:
    // Lays out one example of what the walk must tell apart: plain files, dot names at the top and
    // deeper down, a link to a file inside, a link to a file outside, a link to a folder, a link
    // to nothing and a FIFO. The tests below compare complete lists, so an entry added here
    // changes their expectations.
    void SetUp() override {
        site.write("index.html", "12345");
        site.write("css/site.css", "body{}");
        site.write("name with spaces & 100%.txt", "x");
        site.write(".env", "SECRET=1");
        site.write(".git/config", "[core]");
        site.write("css/.cache/x", "x");
        outside.write("secret.txt", "outside");
        fs::create_symlink("index.html", site.path() / "home.html");
        fs::create_symlink(outside.path() / "secret.txt", site.path() / "leak.txt");
        // The target climbs out of the folder and comes back by name, so it resolves to site/css,
        // inside the pushed folder. It is still skipped without link following, because it leads
        // to a folder.
        fs::create_symlink("../" + site.path().filename().string() + "/css",
                           site.path() / "css-again");
        fs::create_symlink("missing.html", site.path() / "dangling.html");
        ASSERT_EQ(mkfifo((site.path() / "pipe").c_str(), 0600), 0);
    }

    scratch_dir site;
    scratch_dir outside;
};

TEST_F(FolderWalk, UploadsFilesAndInsideLinksSortedByName) {
    const folder_contents folder = walk_folder(site.path(), {});
    EXPECT_EQ(names_of(folder.files),
              (std::vector<std::string>{"css/site.css", "home.html", "index.html",
                                        "name with spaces & 100%.txt"}));
    // Index 1 is home.html and index 2 is index.html, by the sorted order checked above. Both
    // count the 5 bytes of "12345"; the length of the link's own target text would be 10.
    EXPECT_EQ(folder.files[1].size, 5u) << "a link counts its target's size";
    EXPECT_EQ(folder.files[2].size, 5u);
    EXPECT_EQ(folder.files[2].local_path, (site.path() / "index.html").string());
}

TEST_F(FolderWalk, SkipsLinksOutFolderLinksDanglingLinksAndSpecialFiles) {
    const folder_contents folder = walk_folder(site.path(), {});
    // Only links and special files are reported here. The dot names made in SetUp() are missing
    // from the set: without the option they are passed over and not listed as skipped.
    EXPECT_EQ(skipped_names(folder),
              (std::set<std::string>{"css-again", "dangling.html", "leak.txt", "pipe"}));
}

TEST_F(FolderWalk, DotFilesAndFoldersOnlyWhenAskedFor) {
    walk_options with_dots;
    with_dots.include_dotfiles = true;
    // Turned into a set for the lookups below, which care only whether a name is there.
    const auto names = names_of(walk_folder(site.path(), with_dots).files);
    const std::set<std::string> all(names.begin(), names.end());
    for (const char *dotted : {".env", ".git/config", "css/.cache/x"}) {
        EXPECT_EQ(all.count(dotted), 1u) << dotted;
        // The same folder walked without the option must not give the name, which shows that the
        // option, not the file's position, makes the difference.
        const auto plain = names_of(walk_folder(site.path(), {}).files);
        EXPECT_EQ(std::count(plain.begin(), plain.end(), dotted), 0) << dotted;
    }
}

// ---------------------------------------------------------------------------
// The folder walk with links followed (--follow-links)

// Debian's packaged documentation: each doc folder's `_static` is a link to
// one shared folder outside the pushed folder, whose `jquery.js` is a link
// to a file further out.
class FollowedLinks : public ::testing::Test {
  protected:
    // Both doc folders link to one shared `_static`, so the walk must enter the same real folder
    // twice without taking the second visit for a loop. Each index.html holds the name of its own
    // doc folder, which lets contents() show that the files were not mixed up.
    void SetUp() override {
        outside.write("javascript/jquery/jquery.js", "jquery");
        outside.write("sphinx/_static/basic.css", "css");
        fs::create_symlink(outside.path() / "javascript/jquery/jquery.js",
                           outside.path() / "sphinx/_static/jquery.js");
        for (const char *doc : {"python3-doc", "python3.11-doc"}) {
            site.write(std::string(doc) + "/html/index.html", doc);
            fs::create_symlink(outside.path() / "sphinx/_static",
                               site.path() / doc / "html/_static");
        }
    }

    static walk_options following() {
        walk_options options;
        options.follow_links = true;
        return options;
    }

    // Maps each skipped name to its reason text. A name skipped twice would appear once, with the
    // later reason.
    static std::map<std::string, std::string> reasons(const folder_contents &folder) {
        std::map<std::string, std::string> by_name;
        for (const skipped_entry &entry : folder.skipped)
            by_name[entry.remote_name] = entry.reason;
        return by_name;
    }

    // What each walked file holds, read as the push reads it.
    std::map<std::string, std::string> contents(const folder_contents &folder) const {
        // Reads through opener_below(), so the checks the push makes when opening a file apply
        // here too, not only the result of the walk.
        const folder_files below(site.path().string());
        const file_opener open = opener_below(below);
        std::map<std::string, std::string> read;
        for (const local_file &file : folder.files) {
            const opened_file opened = open(0, file);
            // The buffer is larger than the files of the test that uses this, whose longest
            // content is the 14 bytes of "python3.11-doc". It is then cut to the number of bytes
            // read; a file over 64 bytes would be compared by its beginning only.
            std::string text(64, '\0');
            text.resize(read_some(opened.fd.get(), text.data(), text.size()));
            read[file.remote_name] = text;
        }
        return read;
    }

    scratch_dir site;
    scratch_dir outside;
};

TEST_F(FollowedLinks, TheSharedStaticFolderArrivesUnderEveryLinkToIt) {
    const folder_contents folder = walk_folder(site.path(), following());
    EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{
                                    {"python3-doc/html/_static/basic.css", "css"},
                                    {"python3-doc/html/_static/jquery.js", "jquery"},
                                    {"python3-doc/html/index.html", "python3-doc"},
                                    {"python3.11-doc/html/_static/basic.css", "css"},
                                    {"python3.11-doc/html/_static/jquery.js", "jquery"},
                                    {"python3.11-doc/html/index.html", "python3.11-doc"},
                                }));
    EXPECT_TRUE(folder.skipped.empty());
    // Index 1 is jquery.js of the first doc folder, reached through two links: `_static` and then
    // the file's own link. The size is that of the text "jquery", and the local path keeps the
    // route through the links and is not replaced by the resolved one.
    EXPECT_EQ(folder.files[1].size, 6u) << "a link counts its target's size";
    EXPECT_EQ(folder.files[1].local_path,
              (site.path() / "python3-doc/html/_static/jquery.js").string());
}

TEST_F(FollowedLinks, WithoutTheOptionLinksOutOfTheFolderAreSkippedAsBefore) {
    // Default options do not follow links, so each `_static` is reported once as a whole and
    // nothing below it is named.
    const folder_contents folder = walk_folder(site.path(), {});
    EXPECT_EQ(names_of(folder.files), (std::vector<std::string>{"python3-doc/html/index.html",
                                                                "python3.11-doc/html/index.html"}));
    EXPECT_EQ(reasons(folder),
              (std::map<std::string, std::string>{
                  {"python3-doc/html/_static", "a link that leads out of the folder"},
                  {"python3.11-doc/html/_static", "a link that leads out of the folder"},
              }));
}

// Every link that cannot end in a file or folder is skipped with its
// reason, and what is walked beside it still goes: a link to the pushed
// folder or to a folder above the link, links that lead to each other, a
// loop reached outside the folder, a dangling link and a link to a FIFO.
TEST_F(FollowedLinks, LoopsDanglingLinksAndSpecialFilesAreSkippedWithTheirReasons) {
    const std::string loop = "a link to a folder it lies in (a loop, not followed)";
    const std::string endless =
        "a link that never ends in a file or folder (links that lead to each other)";
    // Leads to the pushed folder itself, so following it would walk the same tree without end.
    fs::create_symlink(".", site.path() / "self");
    // Resolved from python3-doc/html, two steps up is the pushed folder again, which lies above
    // the link.
    fs::create_symlink("../..", site.path() / "python3-doc/html/up");
    // These two name each other, so resolving either never arrives at a file or folder. That is a
    // different reason from a loop through a real folder, and the expected text differs
    // accordingly.
    fs::create_symlink("pong", site.path() / "ping");
    fs::create_symlink("ping", site.path() / "pong");
    outside.write("ring/page.html", "ring");
    // The loop lies wholly outside the pushed folder and is met only after `ring` has been
    // followed. The page beside it must still be sent, once.
    fs::create_symlink(outside.path() / "ring", outside.path() / "ring/again");
    fs::create_symlink(outside.path() / "ring", site.path() / "ring");
    fs::create_symlink(outside.path() / "missing.html", site.path() / "gone.html");
    ASSERT_EQ(mkfifo((outside.path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(outside.path() / "pipe", site.path() / "pipe");

    const folder_contents folder = walk_folder(site.path(), following());
    EXPECT_EQ(reasons(folder), (std::map<std::string, std::string>{
                                   {"gone.html", "a link that leads nowhere"},
                                   {"ping", endless},
                                   {"pipe", "a link to something that is not a regular file"},
                                   {"pong", endless},
                                   {"python3-doc/html/up", loop},
                                   {"ring/again", loop},
                                   {"self", loop},
                               }));
    const auto names = names_of(folder.files);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ring/page.html"), 1);
    EXPECT_EQ(names.size(), 7u) << "the doc folders' six files and the ring's page";
}

// The ignore rules judge a followed link by its own path, and a link to a
// folder as a folder.
TEST_F(FollowedLinks, IgnoreRulesJudgeTheLinksPathAsAFolder) {
    walk_options options = following();
    // The first pattern ends in a slash and so matches folders only; it applies because the link
    // leads to a folder. The second has no slash inside and matches the name at any depth.
    options.rules =
        ignore_rules::for_folder(site.path(), {"python3.11-doc/html/_static/", "jquery.js"});
    folder_contents folder = walk_folder(site.path(), options);
    // Sorted so that the comparison does not depend on the order in which the walk met the
    // excluded entries. The second doc folder's jquery.js is not listed by itself, since its whole
    // `_static` was left out.
    std::sort(folder.excluded.begin(), folder.excluded.end());
    EXPECT_EQ(names_of(folder.files), (std::vector<std::string>{
                                          "python3-doc/html/_static/basic.css",
                                          "python3-doc/html/index.html",
                                          "python3.11-doc/html/index.html",
                                      }));
    EXPECT_EQ(folder.excluded, (std::vector<std::string>{"python3-doc/html/_static/jquery.js",
                                                         "python3.11-doc/html/_static"}));
}

// What the walk found through a link is the only file opened by that path
// later: a shared file replaced since, or a link turned to another file, is
// left out, never read.
TEST_F(FollowedLinks, AFileReplacedBehindTheLinkAfterTheWalkIsNotOpened) {
    const folder_contents folder = walk_folder(site.path(), following());
    const folder_files below(site.path().string());
    const file_opener open = opener_below(below);
    // The changes have to come after the walk, which has already noted what stood behind each
    // link. The rename puts a different file at basic.css, and jquery.js is then made to lead to
    // that file. Both doc folders reach them, so four walked files are affected.
    outside.write("replacement", "other");
    fs::rename(outside.path() / "replacement", outside.path() / "sphinx/_static/basic.css");
    fs::remove(outside.path() / "sphinx/_static/jquery.js");
    fs::create_symlink(outside.path() / "sphinx/_static/basic.css",
                       outside.path() / "sphinx/_static/jquery.js");
    for (const local_file &file : folder.files) {
        // The two index.html files are not reached through a link and were not touched, so they
        // must still open. This shows that the refusals below come from the change and not from
        // the opener in general.
        if (file.remote_name.find("_static/") == std::string::npos) {
            EXPECT_TRUE(open(0, file)) << file.remote_name;
            continue;
        }
        // Only changed_entry is caught; a failure of another type would escape and fail the test,
        // so the refusal has to be of exactly this sort and carry exactly this text.
        try {
            open(0, file);
            ADD_FAILURE() << file.remote_name << " was opened";
        } catch (const changed_entry &e) {
            EXPECT_EQ(std::string(e.what()), link_changed) << file.remote_name;
        }
    }
}

// The key file, a copy of the key and the tool's state folder stay unsent
// when a followed link leads to them: a link to the key file, a folder
// holding a copy of it, the state folder, a folder inside it and a file of
// its record.
TEST_F(FollowedLinks, TheKeyAndTheStateFolderAreNeverReachedThroughALink) {
    // The key file ends in a line break while the copy and the key given to the guard do not.
    // Together with ok.txt they show that the guard picks out single files and does not drop the
    // whole folder they lie in.
    const fs::path key_file = outside.write("secrets/ferncove.key", "k3y\n");
    outside.write("secrets/copy.txt", "k3y");
    outside.write("secrets/ok.txt", "fine");
    outside.write("state/ferncove/0123.json", "{}");
    outside.write("state/ferncove/sub/x", "x");
    // The guard is given the key file's identity besides the key's text, so the file has to exist
    // and be examined before the guard is made.
    struct stat st {};
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    const never_sent guard("k3y", identity_from(st), outside.path() / "state/ferncove");
    fs::create_symlink(key_file, site.path() / "key.txt");
    fs::create_symlink(outside.path() / "secrets", site.path() / "secrets");
    fs::create_symlink(outside.path() / "state/ferncove", site.path() / "state");
    fs::create_symlink(outside.path() / "state/ferncove/sub", site.path() / "sub");
    fs::create_symlink(outside.path() / "state/ferncove/0123.json", site.path() / "record.json");

    walk_options options = following();
    // The options hold only a pointer, so the guard must live until the walk has returned.
    options.guard = &guard;
    const folder_contents folder = walk_folder(site.path(), options);
    // Compares kinds, not reason texts. `state` and `sub` appear once each because the folder is
    // left out whole, while `record.json` shows that a direct link to a single file inside the
    // state folder is recognised as well.
    std::map<std::string, left_out_kind> kinds;
    for (const skipped_entry &entry : folder.skipped)
        kinds[entry.remote_name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, left_out_kind>{
                         {"key.txt", left_out_kind::api_key},
                         {"record.json", left_out_kind::state_folder},
                         {"secrets/copy.txt", left_out_kind::api_key},
                         {"secrets/ferncove.key", left_out_kind::api_key},
                         {"state", left_out_kind::state_folder},
                         {"sub", left_out_kind::state_folder},
                     }));
    const auto names = names_of(folder.files);
    EXPECT_EQ(std::count(names.begin(), names.end(), "secrets/ok.txt"), 1);
}

// Each name an upload cannot carry is skipped, a folder's with everything
// in it, and named with its reason.
TEST(FolderWalkNames, SkipsNamesAnUploadCannotCarryWithTheReason) {
    // The written and the skipped name differ when the fault lies in a folder's name: then the
    // folder is reported and the file inside it is not.
    struct case_ {
        std::string written; // the file written below the folder
        std::string skipped; // the name skipped
        std::string reason;  // words of the reason
    };
    const std::vector<case_> cases = {
        {"say \"hi\".html", "say \"hi\".html", "CR or LF"},
        {"cr\rname", "cr\rname", "CR or LF"},
        {"lf\nname", "lf\nname", "CR or LF"},
        {"latin1-\xE9.txt", "latin1-\xE9.txt", "UTF-8"},
        {"quoted \"folder\"/inside.html", "quoted \"folder\"", "CR or LF"},
        {"tab\tname.html", "tab\tname.html", "control byte"},
        {"back\\slash.html", "back\\slash.html", "backslash"},
        {"back\\slash/inside.html", "back\\slash", "backslash"},
    };
    scratch_dir dir;
    dir.write("ok.html", "x");
    std::set<std::string> expected;
    for (const case_ &c : cases) {
        dir.write(c.written, "x");
        expected.insert(c.skipped);
    }
    const folder_contents folder = walk_folder(dir.path(), {});
    EXPECT_EQ(names_of(folder.files), std::vector<std::string>{"ok.html"});
    EXPECT_EQ(skipped_names(folder), expected);
    // The set compared above would hide a name reported twice; the count shows one entry for each
    // case.
    EXPECT_EQ(folder.skipped.size(), cases.size());
    for (const skipped_entry &entry : folder.skipped) {
        for (const case_ &c : cases) {
            if (c.skipped == entry.remote_name) {
                // Looks for a few words only, so the rest of the reason can be reworded without
                // touching the table.
                EXPECT_NE(entry.reason.find(c.reason), std::string::npos) << entry.reason;
            }
        }
    }
}

// What an upload cannot carry, and every path the service refuses
// (service_rules_test.cpp holds its rules one by one).
TEST(SendableNames, RefusesQuotesLineEndsAndWhatTheServiceRefuses) {
    // FF cannot occur in UTF-8, E9 alone is an unfinished character, and C0 AF is an overlong form
    // of the slash, which UTF-8 forbids. The last three names are well-formed text but break path
    // rules: a step upwards, an empty part and a leading slash.
    for (const char *name : {"a\"b", "a\rb", "a\nb", "a\tb", "esc\x1b[0m", "del\x7f", "\xFF",
                             "caf\xE9", "\xC0\xAF", "back\\slash", "../up", "a//b", "/abs"})
        EXPECT_NE(unsendable_name_reason(name), std::nullopt) << name;
    // Spaces, single quotes, a leading dash and an equals sign must pass, so the check may not
    // grow into a list of merely unusual characters.
    for (const char *name : {"a b", "caf\xC3\xA9", "x=y", "'single'", "-dash", "a/b/c.html"})
        EXPECT_EQ(unsendable_name_reason(name), std::nullopt) << name;
}

// A file larger than a request to the service may hold is skipped by its
// size, named with it and the limit, and never read: the file here is
// sparse and holds nothing.
TEST(FolderWalkSizes, SkipsAFileLargerThanARequestMayHold) {
    scratch_dir dir;
    dir.write("small.html", "x");
    const fs::path big = dir.write("big.bin", "");
    // 64 << 20 is 67108864, so the file is one byte over the limit. Growing it by resizing writes
    // no data.
    fs::resize_file(big, (std::uintmax_t{64} << 20) + 1);
    const folder_contents folder = walk_folder(dir.path(), {});
    EXPECT_EQ(names_of(folder.files), std::vector<std::string>{"small.html"});
    // Stops the test if the list is empty, where front() would be undefined.
    ASSERT_EQ(folder.skipped.size(), 1u);
    const skipped_entry &entry = folder.skipped.front();
    EXPECT_EQ(entry.remote_name, "big.bin");
    EXPECT_EQ(entry.kind, left_out_kind::too_large);
    // The size reads "64.0 MiB" after rounding, the same as the limit, so the exact byte counts in
    // the text are what makes the difference visible.
    EXPECT_EQ(entry.reason, "64.0 MiB (67108865 bytes), more than a request to the service may "
                            "hold (67108864 bytes, the form around the file included)");
}

TEST(FolderWalkFailure, MissingFolderOrAFileIsALocalFileFailure) {
    scratch_dir dir;
    const fs::path file = dir.write("file.txt", "x");
    // A missing folder and a path that is a plain file must fail in the same way; neither may come
    // back as an empty folder, which a push with deletion could take as a reason to delete.
    EXPECT_EQ(kind_thrown([&] { walk_folder(dir.path() / "absent", {}); }),
              failure_kind::local_file);
    EXPECT_EQ(kind_thrown([&] { walk_folder(file, {}); }), failure_kind::local_file);
}

TEST(Readability, NamesWhatIsWrongWithAFile) {
    scratch_dir dir;
    const fs::path file = dir.write("ok.txt", "x");
    // No value means that the file can be read; a value is the reason why it cannot.
    EXPECT_EQ(unreadable_reason(file.string()), std::nullopt);
    EXPECT_NE(unreadable_reason((dir.path() / "absent").string()), std::nullopt);
    EXPECT_EQ(unreadable_reason(dir.path().string()), "not a regular file");
}

// ---------------------------------------------------------------------------
// Batches

struct batch_case {
    // Describes files by their sizes alone. The limits are given as file count, then bytes, and
    // `expected` holds the number of files in each request, in the order sent.
    const char *name;
    std::vector<std::uintmax_t> sizes;
    batch_limits limits;
    std::vector<std::size_t> expected; // files per request
};

void PrintTo(const batch_case &c, std::ostream *out) {
    *out << c.name;
}

class Batching : public ::testing::TestWithParam<batch_case> {};

TEST_P(Batching, RespectsBothBoundsInOrder) {
    const batch_case &c = GetParam();
    std::vector<local_file> files;
    // Numbered names make the files distinct, so the order check below notices one that was lost,
    // repeated or moved, which the counts alone would not.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
        files.push_back({"f" + std::to_string(i), "f" + std::to_string(i), c.sizes[i]});
    const auto batches = make_batches(files, c.limits);
    std::vector<std::size_t> counts;
    std::vector<std::string> order;
    for (const auto &batch : batches) {
        counts.push_back(batch.size());
        for (const local_file &file : batch)
            order.push_back(file.remote_name);
    }
    EXPECT_EQ(counts, c.expected);
    EXPECT_EQ(order, names_of(files)) << "every file once, in order";
}

// Both limits are inclusive: 50 + 50 reaches 100 and fits, so the third file opens a new request,
// while 50 + 51 is split. A file over the byte limit travels alone, as 500 does between two files
// of 10. Empty files still use up the file count, and limits of zero are treated as one file for
// each request.
INSTANTIATE_TEST_SUITE_P(
    Cases, Batching,
    ::testing::Values(batch_case{"none", {}, {3, 100}, {}},
                      batch_case{"all_fit", {10, 20, 30}, {3, 100}, {3}},
                      batch_case{"file_bound", {1, 1, 1, 1, 1, 1, 1}, {3, 100}, {3, 3, 1}},
                      batch_case{"bytes_exactly_at_bound", {50, 50, 1}, {10, 100}, {2, 1}},
                      batch_case{"bytes_one_over", {50, 51}, {10, 100}, {1, 1}},
                      batch_case{"oversized_file_alone", {10, 500, 10}, {10, 100}, {1, 1, 1}},
                      batch_case{"oversized_first", {500, 10, 10}, {10, 100}, {1, 2}},
                      batch_case{"empty_files_count_too", {0, 0, 0, 0}, {2, 100}, {2, 2}},
                      batch_case{"zero_limits_mean_one", {1, 1}, {0, 0}, {1, 1}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Pages, AreToldByTheirSuffixInAnyCase) {
    // The suffix is looked for at the end of the whole path, in any letter case, and has to begin
    // with its dot. So ".html" alone counts, while "a.xhtml" and "folder.html/app.js" do not.
    for (const char *page : {"index.html", "a/b/about.HTML", "old.htm", "x.Htm", ".html"})
        EXPECT_TRUE(is_page(page)) << page;
    for (const char *other : {"style.css", "page.html.bak", "html", "a.xhtml", "a.shtml",
                              "folder.html/app.js", "notes.htmx", ""})
        EXPECT_FALSE(is_page(other)) << other;
}

// The other files before the pages, the largest first in each group, one
// size in the order given; a request never holds both.
TEST(Pages, GoAfterEveryOtherFileAndNeverInTheirRequest) {
    std::vector<local_file> files = {{"a", "index.html", 50}, {"b", "big.png", 40},
                                     {"c", "style.css", 9},   {"d", "about.htm", 60},
                                     {"e", "app.js", 9},      {"f", "faq.HTML", 50}};
    // style.css and app.js are both 9 bytes and keep their given order, as do index.html and
    // faq.HTML at 50, so the sort has to be stable.
    in_sending_order(files);
    EXPECT_EQ(names_of(files), (std::vector<std::string>{"big.png", "style.css", "app.js",
                                                         "about.htm", "index.html", "faq.HTML"}));
    std::vector<std::size_t> counts;
    // All six files together are 218 bytes and would fit one request under these limits. The split
    // into 3 and 3 therefore comes only from the step from other files to pages.
    for (const auto &batch : make_batches(files, {100, 1000}))
        counts.push_back(batch.size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3}));
}

// ---------------------------------------------------------------------------
// Deletions

struct deletion_case {
    // `site` is the service's listing, where an entry may lack a path. `skipped` holds local names
    // that the walk left out: they are not uploaded, but their counterparts on the site must be
    // kept.
    const char *name;
    std::vector<std::string> local_files;
    std::vector<std::string> skipped;
    bool include_dotfiles;
    std::vector<std::optional<std::string>> site;
    std::vector<std::string> expected; // in the order sent
};

void PrintTo(const deletion_case &c, std::ostream *out) {
    *out << c.name;
}

class DeletionPlan : public ::testing::TestWithParam<deletion_case> {};

TEST_P(DeletionPlan, RemovesExactlyWhatIsShownAndKeepsFoldersOfKeptPaths) {
    const deletion_case &c = GetParam();
    folder_contents folder;
    // No file is created: the deletions are worked out from names, so the local path and the size
    // of 1 are only there to fill the structure.
    for (const std::string &name : c.local_files)
        folder.files.push_back({"local/" + name, name, 1});
    for (const std::string &name : c.skipped)
        folder.skipped.push_back({name, "skipped"});
    walk_options options;
    options.include_dotfiles = c.include_dotfiles;
    EXPECT_EQ(paths_to_delete(c.site, folder, options), c.expected);
}

// The expected order is deepest first, so a folder goes after its contents, and byte order within
// one depth. With "blog", "blog/.draft" and ".env" that gives "blog/.draft", ".env", "blog". A
// leading slash does not add to the depth, but paths are sent as listed: "/gone.html" and
// "gone.html" both go, while "x" listed twice goes once. A folder stays if something below it is
// kept, so "blog" survives because of "blog/.draft" although "blog/post.html" is deleted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionPlan,
    ::testing::Values(
        // A dot-file and a skipped entry keep their folders, and the service
        // would delete a folder with all that is in it.
        deletion_case{
            "kept_entries_keep_their_folders",
            {"index.html"},
            {"media/movie.mp4"},
            false,
            {"index.html", "blog", "blog/.draft", "blog/post.html", "media", "media/movie.mp4"},
            {"blog/post.html"}},
        deletion_case{"a_gone_folder_goes_with_its_contents_shown",
                      {"index.html"},
                      {},
                      false,
                      {"index.html", "old", "old/a.html", "old/deep", "old/deep/b.html"},
                      {"old/deep/b.html", "old/a.html", "old/deep", "old"}},
        deletion_case{"dot_paths_go_when_dot_files_are_pushed",
                      {"index.html"},
                      {},
                      true,
                      {"index.html", "blog", "blog/.draft", ".env"},
                      {"blog/.draft", ".env", "blog"}},
        deletion_case{"a_dot_folder_is_kept_whole",
                      {},
                      {},
                      false,
                      {".well-known", ".well-known/acme", ".well-known/x/y"},
                      {}},
        deletion_case{"a_skipped_folder_keeps_what_is_below_it",
                      {"a.html"},
                      {"css-again"},
                      false,
                      {"a.html", "css-again", "css-again/site.css", "css-again2"},
                      {"css-again2"}},
        deletion_case{"folders_of_new_files_are_kept_though_not_listed_below",
                      {"img/new.png"},
                      {},
                      false,
                      {"img", "img/gone.png"},
                      {"img/gone.png"}},
        deletion_case{"a_kept_deep_path_keeps_every_folder_above",
                      {},
                      {"a/b/c/skipped.txt"},
                      false,
                      {"a", "a/b", "a/b/c", "a/b/c/skipped.txt", "a/b/other", "a/x"},
                      {"a/b/other", "a/x"}},
        deletion_case{"leading_slashes_and_missing_paths",
                      {"index.html"},
                      {"leak.txt"},
                      false,
                      {"/index.html", "/gone.html", std::nullopt, "", "/leak.txt", "/old", "/old/x",
                       "gone.html"},
                      {"/old/x", "/gone.html", "/old", "gone.html"}},
        deletion_case{"a_folder_listed_with_a_slash_is_still_a_folder",
                      {},
                      {},
                      false,
                      {"blog/", "blog/.draft", "/old/", "/old/x"},
                      {"/old/x", "/old/"}},
        deletion_case{"a_listing_given_twice_deletes_once", {}, {}, false, {"x", "x"}, {"x"}},
        deletion_case{"a_prefix_that_is_not_a_folder_does_not_keep",
                      {"ab/c"},
                      {},
                      false,
                      {"a", "ab", "ab/c"},
                      {"a"}},
        deletion_case{
            "nothing_when_the_site_matches", {"a", "b/c"}, {}, false, {"a", "b", "b/c"}, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Stale paths: a site file where the folder has a folder, or the reverse

struct stale_case {
    // A stale path is one that is a file on one side and a folder on the other. The listing, the
    // upload record and the local files are given separately because each supplies a different
    // part of the evidence.
    const char *name;
    std::vector<std::optional<std::string>> site;
    std::vector<std::string> recorded; // files this tool uploaded
    std::vector<std::string> local_files;
    std::vector<stale_path> expected;
};

void PrintTo(const stale_case &c, std::ostream *out) {
    *out << c.name;
}

// Makes a walk result from names alone, with nothing on disk; finding stale paths compares names.
folder_contents folder_of(const std::vector<std::string> &names) {
    folder_contents folder;
    for (const std::string &name : names)
        folder.files.push_back({"local/" + name, name, 1});
    return folder;
}

cached_file_test recorded_among(const std::vector<std::string> &recorded) {
    // Captures a copy, since callers pass a temporary list that is gone before the returned test
    // is called.
    return [recorded](std::string_view path) {
        return std::find(recorded.begin(), recorded.end(), path) != recorded.end();
    };
}

class StalePaths : public ::testing::TestWithParam<stale_case> {};

TEST_P(StalePaths, AreFoundFromTheListingTheRecordAndTheFolder) {
    const stale_case &c = GetParam();
    EXPECT_EQ(find_stale_paths(c.site, folder_of(c.local_files), recorded_among(c.recorded)),
              c.expected);
}

// Short names for the tables below, where the value says what the site holds, not what the local
// folder holds.
constexpr auto site_file = stale_path::on_site::file;
constexpr auto site_folder = stale_path::on_site::folder;

// A listed path counts as a folder when something is listed below it, even if the path itself is
// not listed, and as a file when the record knows it. In the case of the empty site folder neither
// holds for "a", so it is not reported. Slashes around site paths are dropped, "/a/" becoming "a".
// Comparison goes by whole parts: "a/bc" does not make "a/b" a folder, and the local "abc" is not
// below "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, StalePaths,
    ::testing::Values(
        stale_case{"a_file_where_the_folder_has_a_folder",
                   {"a", "index.html"},
                   {"a", "index.html"},
                   {"a/b.html", "index.html"},
                   {{"a", site_file}}},
        stale_case{"a_folder_where_the_folder_has_a_file",
                   {"a", "a/b.html"},
                   {"a/b.html"},
                   {"a"},
                   {{"a", site_folder}}},
        stale_case{"a_folder_known_only_by_what_is_below_it",
                   {"a/b/c.html"},
                   {},
                   {"a"},
                   {{"a", site_folder}}},
        stale_case{"a_file_above_a_deeper_folder",
                   {"a"},
                   {"a"},
                   {"a/b/c.html", "a/b/d.html", "a/e.html"},
                   {{"a", site_file}}},
        stale_case{"an_empty_site_folder_is_left_alone", {"a"}, {}, {"a/b.html"}, {}},
        stale_case{"nested_below_folders_that_match",
                   {"docs", "docs/a", "docs/keep.html", "x", "x/y", "x/y/z.html"},
                   {"docs/a", "docs/keep.html", "x/y/z.html"},
                   {"docs/a/b.html", "docs/keep.html", "x/y"},
                   {{"docs/a", site_file}, {"x/y", site_folder}}},
        stale_case{"slashes_around_site_paths",
                   {"/a/", "/a/b.html", "/c"},
                   {"c"},
                   {"a", "c/d.html"},
                   {{"a", site_folder}, {"c", site_file}}},
        stale_case{"nothing_when_the_types_match",
                   {"a", "a/b.html", "f", std::nullopt, ""},
                   {"a/b.html", "f"},
                   {"a/b.html", "f", "new/x.html"},
                   {}},
        stale_case{
            "a_prefix_is_not_a_folder", {"ab", "a/bc", "a"}, {"ab", "a/bc"}, {"a/b", "abc"}, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StalePaths, NoRecordFindsOnlyFolders) {
    // Without a record nothing proves that "a" is a file, so it is not reported although the local
    // folder has "a/x.html". "b" is known to be a folder from "b/c.html" alone.
    const std::vector<std::optional<std::string>> site = {"a", "b", "b/c.html"};
    EXPECT_EQ(find_stale_paths(site, folder_of({"a/x.html", "b"}), {}),
              (std::vector<stale_path>{{"b", site_folder}}));
}

// What delete checks before it sends anything: a folder is held through
// what is listed below it, even when the listing does not name it.
TEST(NamesNotHeld, AreThoseTheListingHasNeitherAsAPathNorAbove) {
    const std::vector<std::optional<std::string>> site = {"index.html", std::nullopt,
                                                          "/blog/2024/post.html", "img/"};
    // "blog" and "blog/2024" are held only through the post below them. "blog/20" is the beginning
    // of a part and not a folder, "img/x.png" lies below a listed folder but is not listed, and
    // letter case matters. An empty name or a lone slash is never held.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"index.html", true}, {"/index.html/", true}, {"blog", true},        {"blog/2024", true},
        {"img", true},        {"blog/20", false},     {"index", false},      {"img/x.png", false},
        {"", false},          {"/", false},           {"Index.html", false},
    };
    // Asks for one name at a time, so an empty result means that the name is held.
    for (const auto &[name, held] : cases)
        EXPECT_EQ(names_not_held({name}, site).empty(), held) << name;
    // A name given twice is reported twice; nothing is sorted or merged.
    EXPECT_EQ(names_not_held({"b", "index.html", "a", "b"}, site),
              (std::vector<std::string>{"b", "a", "b"}))
        << "in the order given";
}

TEST(StalePaths, AreDeletedFirstWithAFoldersContentsAndTheRestAfter) {
    // Three paths clash with the local folder: "a" is a recorded file where a folder is needed,
    // "c" is a folder where a file is needed, and "g" is a folder known only through "/g/h.html".
    // "old.html" has no local counterpart and is an ordinary deletion.
    const std::vector<std::optional<std::string>> site = {
        "a", "c", "c/d.html", "c/e", "c/e/f.html", "old.html", "/g/h.html"};
    const folder_contents folder = folder_of({"a/b.html", "c", "g"});
    std::vector<hashed_file> hashed;
    // The content digest is made up from the name and no identity is given, since the planning
    // here passes them on without reading a file.
    for (const local_file &file : folder.files)
        hashed.push_back({file, {1, file.remote_name}, std::nullopt});
    std::vector<std::pair<std::string, bool>> judged;
    // Notes how plan_push() describes each file and calls unchanged whatever is said to be listed.
    // "c" is in the listing, yet must arrive here as not listed, because a folder stands there and
    // will be deleted first; otherwise the file would count as unchanged and never be sent.
    const unchanged_test judge = [&](std::string_view path, const content_digest &, bool listed) {
        judged.emplace_back(path, listed);
        return listed;
    };
    const push_plan plan =
        plan_push(folder, hashed, site, judge, true, walk_options{}, recorded_among({"a"}));
    // Contents come before their folders, deepest first. These deletions are kept apart from the
    // ordinary ones because they have to be done before the uploads that need the paths.
    EXPECT_EQ(plan.stale_deletions, (std::vector<std::string>{"c/e/f.html", "/g/h.html", "c/d.html",
                                                              "c/e", "a", "c", "g"}))
        << "an unlisted stale folder is deleted too";
    EXPECT_EQ(plan.deletions, std::vector<std::string>{"old.html"});
    // Both lists count: seven stale deletions and one ordinary one. A limit on deletions that
    // looked at one list alone would be too low.
    EXPECT_EQ(deletion_count(plan), 8u);
    EXPECT_EQ(judged, (std::vector<std::pair<std::string, bool>>{
                          {"a/b.html", false}, {"c", false}, {"g", false}}))
        << "a file at a stale folder is not on the site, whatever the listing says";
    EXPECT_EQ(plan.to_send.size(), 3u);
}

TEST(StalePaths, WithoutDeleteAreFoundAndNothingIsDeleted) {
    // With deletion off the clash is still reported, so that the caller can refuse the push
    // through refuse_stale_paths(). "old.html" is neither stale nor deleted.
    const push_plan plan = plan_push(
        folder_of({"a/b.html"}), {}, {"a", "old.html"}, [](auto, auto &, bool) { return false; },
        false, walk_options{}, recorded_among({"a"}));
    EXPECT_EQ(plan.stale, (std::vector<stale_path>{{"a", site_file}}));
    EXPECT_TRUE(plan.stale_deletions.empty());
    EXPECT_TRUE(plan.deletions.empty());
}

// Returns the message so that a test can compare its full text, and checks the failure's kind on
// the way. The text returned when nothing was thrown matches no expected message, so a missing
// refusal fails the comparison readably.
std::string refusal_of(const std::vector<stale_path> &stale) {
    try {
        refuse_stale_paths(stale);
    } catch (const failure &e) {
        EXPECT_EQ(e.kind(), failure_kind::site_conflict);
        return e.what();
    }
    return "(no refusal)";
}

TEST(StalePaths, TheRefusalNamesThemAndTheWayOut) {
    EXPECT_NO_THROW(refuse_stale_paths({}));
    EXPECT_EQ(refusal_of({{"a", site_file}}),
              "the site holds a file at \"a\" where the folder has a folder; push --delete "
              "replaces it (nothing was sent)");
    // Two paths are joined by "and", and "it" becomes "them". The escape byte in the second name
    // is shown as \033, so the name cannot act on the terminal.
    EXPECT_EQ(refusal_of({{"a", site_folder}, {"b\x1b[2J", site_file}}),
              "the site holds a folder at \"a\" where the folder has a file and a file at "
              "\"b\\033[2J\" where the folder has a folder; push --delete replaces them "
              "(nothing was sent)");
    // Seven paths are more than the message spells out: the first five are named and the remaining
    // 2 are only counted, which keeps it readable when a large folder clashes.
    std::vector<stale_path> many;
    for (const char *name : {"p1", "p2", "p3", "p4", "p5", "p6", "p7"})
        many.push_back({name, site_folder});
    EXPECT_EQ(refusal_of(many),
              "the site holds a folder at \"p1\" where the folder has a file, a folder at "
              "\"p2\" where the folder has a file, a folder at \"p3\" where the folder has a "
              "file, a folder at \"p4\" where the folder has a file, a folder at \"p5\" where "
              "the folder has a file and 2 more such paths; push --delete replaces them (nothing "
              "was sent)");
}

TEST(DeleteCap, RefusesOnlyPastTheLimit) {
    // The limit itself is allowed: 20 deletions pass a limit of 20 and 21 do not. A limit of 0
    // forbids deletion but must let a push with nothing to delete go through.
    EXPECT_NO_THROW(check_delete_cap(0, 0));
    EXPECT_NO_THROW(check_delete_cap(20, 20));
    EXPECT_EQ(kind_thrown([] { check_delete_cap(21, 20); }), failure_kind::delete_limit);
    EXPECT_EQ(kind_thrown([] { check_delete_cap(1, 0); }), failure_kind::delete_limit);
}

// ---------------------------------------------------------------------------
// Progress

TEST(Progress, ShowsFilesAndBytesDoneOfTotal) {
    // 1536 / 1024 gives 1.5 KiB. Values below 1024 are printed as whole bytes without a decimal,
    // so 1023 stays in bytes and 1024 is the first to change unit.
    EXPECT_EQ(progress_line({3, 10, 1536, 3u * 1024u * 1024u, std::nullopt}),
              "3/10 files, 1.5 KiB of 3.0 MiB");
    EXPECT_EQ(human_bytes(0), "0 B");
    EXPECT_EQ(human_bytes(1023), "1023 B");
    EXPECT_EQ(human_bytes(1024), "1.0 KiB");
    EXPECT_EQ(human_bytes(5ull << 30), "5.0 GiB");
}

// ---------------------------------------------------------------------------
// Ignore rules in the walk and in --delete

namespace {

// Gives the local files, the rules and the site's listing, and expects both what is sent and what
// is deleted, since one set of rules must govern the two sides alike.
struct ignore_case {
    const char *name;
    std::vector<std::string> local_files;
    std::vector<std::string> excludes;
    const char *ignore_file; // the text of .ferncoveignore, or none
    bool include_dotfiles;
    std::vector<std::optional<std::string>> site;
    std::vector<std::string> sent;
    std::vector<std::string> deleted;
};

void PrintTo(const ignore_case &c, std::ostream *out) {
    *out << c.name;
}

class IgnoredEntries : public ::testing::TestWithParam<ignore_case> {};

} // namespace

TEST_P(IgnoredEntries, AreNotSentAndAreKeptWithTheFoldersAboveThem) {
    const ignore_case &c = GetParam();
    scratch_dir dir;
    for (const std::string &name : c.local_files)
        dir.write(name, "x");
    // The file has to be written before for_folder() below, which reads it along with the patterns
    // from the command line. A null pointer means that the folder has no such file.
    if (c.ignore_file != nullptr)
        dir.write(std::string(ignore_file_name), c.ignore_file);
    walk_options options;
    options.include_dotfiles = c.include_dotfiles;
    options.rules = ignore_rules::for_folder(dir.path(), c.excludes);
    const folder_contents folder = walk_folder(dir.path(), options);
    EXPECT_EQ(names_of(folder.files), c.sent);
    // Gets the same options as the walk, because the rules also protect paths that exist only on
    // the site.
    EXPECT_EQ(paths_to_delete(c.site, folder, options), c.deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredEntries,
    ::testing::Values(ignore_case{"a_name_pattern_matches_at_any_depth",
                                  {"a.psd", "art/b.psd", "index.html"},
                                  {"*.psd"},
                                  nullptr,
                                  false,
                                  {"a.psd", "art", "art/b.psd", "index.html", "old.html"},
                                  {"index.html"},
                                  {"old.html"}},
                      ignore_case{
                          "a_pattern_with_a_slash_matches_the_path_alone",
                          {"docs/a.md", "docs/old/a.md"},
                          {"docs/*.md"},
                          nullptr,
                          false,
                          {"docs", "docs/a.md", "docs/b.md", "docs/old", "docs/old/gone.md"},
                          {"docs/old/a.md"},
                          {"docs/old/gone.md"}},
                      ignore_case{"a_trailing_slash_matches_folders_only",
                                  {"cache/data.bin", "x/cache"},
                                  {"cache/"},
                                  nullptr,
                                  false,
                                  {"cache", "cache/old.bin", "x", "x/cache", "x/gone"},
                                  {"x/cache"},
                                  {"x/gone"}},
                      ignore_case{"an_excluded_folder_keeps_the_folders_above_it",
                                  {"a/b/secret/k.txt", "a/b/keep.txt"},
                                  {"secret/"},
                                  nullptr,
                                  false,
                                  {"a", "a/b", "a/b/secret", "a/b/secret/k.txt", "a/gone"},
                                  {"a/b/keep.txt"},
                                  {"a/gone"}},
                      ignore_case{"the_ignore_file_is_read_and_never_sent",
                                  {"index.html", "debug.log", "logs/x.log", ".htaccess"},
                                  {},
                                  "# left out\n\n*.log\n",
                                  true,
                                  {".ferncoveignore", "debug.log", "index.html", "stale.html"},
                                  {".htaccess", "index.html"},
                                  {"stale.html"}},
                      ignore_case{"rules_of_the_file_and_the_command_line_add_up",
                                  {"a.tmp", "b.bak", "c.html"},
                                  {"*.bak"},
                                  "*.tmp\n",
                                  false,
                                  {},
                                  {"c.html"},
                                  {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Requests sized to the link

TEST(RequestSizing, TheBudgetFollowsTheRateSeenUpToMaxBytes) {
    // The budget is 15 seconds' worth of the measured rate, held between 1 byte and the maximum:
    // 100 KiB/s gives 102400 * 15 = 1536000. At 0.01 bytes a second the product is 0.15 and is
    // raised to 1.
    const std::uintmax_t max = 16u << 20;
    const std::vector<std::pair<request_rate, std::uintmax_t>> cases = {
        {std::nullopt, 1 << 20}, // nothing measured yet: a probe
        {0.0, 1 << 20},          // nothing to go by
        {2.0 * (1 << 20), max},  // 30 MiB in 15 s: capped
        {100.0 * 1024, 1536000}, // 100 KiB/s: 15 s worth
        {0.01, 1},               // never 0
    };
    for (const auto &[rate, budget] : cases)
        EXPECT_EQ(request_byte_budget(max, rate), budget) << (rate ? *rate : -1.0);
}

TEST(RequestSizing, BeforeAnyRateARequestIsAProbeOfOneMebibyteOrOneLargerFile) {
    const std::uintmax_t max = 16u << 20;
    const std::uintmax_t probe = request_byte_budget(max, std::nullopt);
    std::vector<local_file> files;
    for (int i = 0; i < 40; ++i)
        files.push_back({"f", "f" + std::to_string(i), 500000});
    // The probe is 1048576 bytes: two files make 1000000 and fit, a third would make 1500000.
    EXPECT_EQ(next_batch_size(files, 0, 100, probe), 2u) << "1 MB of 500 kB files";
    files.insert(files.begin(), {"big", "big", 5u << 20});
    EXPECT_EQ(next_batch_size(files, 0, 100, probe), 1u) << "a larger first file goes alone";
    // A maximum below the usual probe wins, so the first request also respects the user's limit.
    EXPECT_EQ(request_byte_budget(512u * 1024, std::nullopt), 512u * 1024) << "--max-bytes rules";
    link_timing small_probe;
    // A probe size of zero is raised to 1 byte, just as a very low rate is.
    small_probe.probe_bytes = 0;
    EXPECT_EQ(request_byte_budget(max, std::nullopt, small_probe), 1u);
}

TEST(RequestSizing, ARequestAtTheTimeLimitIsFollowedByHalfItsBytesNeverLessThanOneFile) {
    // The halving is a whole-number division, so 1000001 gives 500000 and 3 gives 1. Where it
    // would give 0, for 1 and 0, the budget becomes 1.
    const std::vector<std::pair<std::uintmax_t, std::uintmax_t>> halvings = {
        {1000000, 500000}, {1000001, 500000}, {3, 1}, {1, 1}, {0, 1}};
    for (const auto &[bytes, budget] : halvings)
        EXPECT_EQ(budget_after_time_limit(bytes), budget) << bytes;
    std::vector<local_file> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f", "f" + std::to_string(i), 300000});
    // 900 kB reached the limit: 450 kB go next, one 300 kB file.
    EXPECT_EQ(next_batch_size(files, 0, 100, budget_after_time_limit(900000)), 1u);
    // Half of 1200000 is 600000, which two files of 300000 fill exactly.
    EXPECT_EQ(next_batch_size(files, 0, 100, budget_after_time_limit(1200000)), 2u);
    // A budget of 1 byte is below the file's size, yet one file still goes. Without that rule the
    // halving could end in requests that carry nothing.
    EXPECT_EQ(next_batch_size(files, 2, 100, budget_after_time_limit(1)), 1u);
}

TEST(RequestSizing, AnAttemptReachedTheTimeLimitWhenItLastedAboutAsLong) {
    link_timing short_limit;
    // With a limit of 10 s and a margin of 1 s the threshold is 9 s, itself included: 9.0 counts
    // as reached and 8.9 does not. The cases with default timing put that threshold above 56.5 s
    // and no higher than 57 s.
    short_limit.limit_seconds = 10.0;
    short_limit.limit_margin_seconds = 1.0;
    const std::vector<std::tuple<double, link_timing, bool>> cases = {
        {60.02, {}, true},        {59.5, {}, true},          {57.0, {}, true},
        {56.5, {}, false},        {0.1, {}, false},          {10.0, short_limit, true},
        {9.0, short_limit, true}, {8.9, short_limit, false}, {60.0, short_limit, true},
    };
    for (const auto &[seconds, timing, reached] : cases)
        EXPECT_EQ(reached_time_limit(seconds, timing), reached)
            << seconds << " s of " << timing.limit_seconds;
}

TEST(RequestSizing, AFileCutOffAtTheTimeLimitIsNamedWithTheRateThatExplainsIt) {
    const local_file big{"/site/big.bin", "media/big.bin", 5u << 20};
    const std::string start =
        "cannot send media/big.bin (5.0 MiB): the request reached the service's 60 s limit at ";
    // 5 MiB in 60 s would have been 85.3 KiB/s.
    EXPECT_EQ(cut_off_at_time_limit(big, std::nullopt), start + "less than 85.3 KiB/s");
    // 40 KiB/s is below the 85.3 that would have been needed, so the measured rate explains the
    // cut-off and is named. A rate above that cannot explain it, and the message falls back to the
    // computed bound.
    EXPECT_EQ(cut_off_at_time_limit(big, 40.0 * 1024), start + "about 40.0 KiB/s");
    EXPECT_EQ(cut_off_at_time_limit(big, 1024.0 * 1024), start + "less than 85.3 KiB/s")
        << "a rate that would have carried it is out of date";
    link_timing short_limit;
    // The limit in the message and in the division must be the same one: 10240 bytes in 10 s is
    // 1024 bytes a second.
    short_limit.limit_seconds = 10.0;
    EXPECT_EQ(cut_off_at_time_limit({"b", "b", 10240}, std::nullopt, short_limit),
              "cannot send b (10.0 KiB): the request reached the service's 10 s limit at less "
              "than 1.0 KiB/s");
}

TEST(RequestSizing, BatchesShrinkAsTheRateFalls) {
    std::vector<local_file> files;
    for (int i = 0; i < 40; ++i)
        files.push_back({"f", "f" + std::to_string(i), 100 * 1024});
    const std::uintmax_t max = 16u << 20;
    // At 1 MiB/s a request carries 15 MiB: every file fits, up to the count bound.
    EXPECT_EQ(next_batch_size(files, 0, 100, request_byte_budget(max, 1024.0 * 1024)), 40u);
    // At 20 KiB/s, 300 KiB: three files.
    EXPECT_EQ(next_batch_size(files, 0, 100, request_byte_budget(max, 20.0 * 1024)), 3u);
    // At 1 KiB/s not one whole file: it still goes, alone.
    EXPECT_EQ(next_batch_size(files, 5, 100, request_byte_budget(max, 1024.0)), 1u);
    // Only two files are left from index 38, so the count ends with the list. Starting at the end
    // gives 0, the one situation in which no file is returned.
    EXPECT_EQ(next_batch_size(files, 38, 100, max), 2u);
    EXPECT_EQ(next_batch_size(files, 40, 100, max), 0u);
}

TEST(RequestSizing, AFileTooLargeForTheLinkIsNamedWithItsSizeAndTheRate) {
    const local_file big{"/site/movie.mp4", "media/movie.mp4", 50u << 20};
    // 50 MiB is 51200 KiB, and at 640 KiB/s that takes 80 s. A reason is returned only if a rate
    // is known and the time it gives is too long; otherwise the file may be tried.
    const auto reason = too_large_for_link(big, 640.0 * 1024);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "cannot send media/movie.mp4 (50.0 MiB): at the rate one request has "
                       "reached, 640.0 KiB/s, it would take about 80 s, past the service's "
                       "limit of 60 s for a request");
    EXPECT_FALSE(too_large_for_link(big, 2.0 * (1 << 20))) << "25 s is within the limit";
    EXPECT_FALSE(too_large_for_link(big, std::nullopt)) << "no rate seen yet";
}

// ---------------------------------------------------------------------------
// What the site already holds

TEST(PushPlanning, OnlyListedFilesTheRecordJudgesUnchangedAreLeftOut) {
    folder_contents folder;
    std::vector<hashed_file> hashed;
    for (const char *name : {"same.html", "changed.html", "unlisted.html"}) {
        folder.files.push_back({name, name, 1});
        hashed.push_back({{name, name, 1}, {1, name}, std::nullopt});
    }
    // The leading slash of "/same.html" must not hide the match with the local name. "gone" has no
    // local file and becomes the only deletion.
    const std::vector<std::optional<std::string>> site = {"/same.html", "changed.html", "gone"};
    // Looks at `listed` first, so "unlisted.html" is sent although nothing speaks of a change, and
    // "changed.html" is sent although it is listed.
    const unchanged_test judge = [](std::string_view path, const content_digest &, bool listed) {
        return listed && path != "changed.html";
    };
    const push_plan plan = plan_push(folder, hashed, site, judge, true, walk_options{});
    EXPECT_EQ(names_of(plan.unchanged), std::vector<std::string>{"same.html"});
    std::vector<std::string> sent;
    for (const hashed_file &file : plan.to_send)
        sent.push_back(file.file.remote_name);
    EXPECT_EQ(sent, (std::vector<std::string>{"changed.html", "unlisted.html"}));
    EXPECT_EQ(plan.deletions, std::vector<std::string>{"gone"});
}

TEST(Hashing, EveryFileIsHashedInOrderOverSeveralThreads) {
    scratch_dir dir;
    std::vector<local_file> files;
    for (int i = 0; i < 50; ++i) {
        // Each file contains its own name, so a digest stored at another file's position would not
        // match. The size is given as 0 to show that hash_files() replaces it with the number of
        // bytes read.
        const std::string name = "f" + std::to_string(i);
        files.push_back({dir.write(name, name).string(), name, 0});
    }
    const std::vector<hashed_file> hashed = hash_files(files, 8);
    // Stops here if results are missing, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(hashed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(hashed[i].file.remote_name, files[i].remote_name);
        EXPECT_EQ(hashed[i].content.sha1, sha1_hex(files[i].remote_name));
        EXPECT_EQ(hashed[i].file.size, files[i].remote_name.size()) << "the size read is kept";
        EXPECT_TRUE(hashed[i].identity);
    }
    // A single unreadable file makes the whole call fail, and the failure has to reach the caller
    // whichever thread met it.
    files.push_back({(dir.path() / "missing").string(), "missing", 0});
    EXPECT_EQ(kind_thrown([&] { hash_files(files, 8); }), failure_kind::local_file);
}

namespace {

constexpr std::int64_t an_hour_ns = 3600LL * 1'000'000'000;

// A clock an hour ahead: every file the test writes is settled by it.
std::int64_t an_hour_later() {
    return wall_clock_ns() + an_hour_ns;
}

// The wall clock as read now, whenever the hashing asks: a slow machine
// that takes seconds from the write to the hashing cannot make a file
// written just before this look settled.
wall_clock wall_clock_read_now() {
    return [now = wall_clock_ns()] { return now; };
}

void set_mtime(const fs::path &file, std::int64_t mtime_ns) {
    // The access time is left alone. The time is split by division and remainder, which suits
    // moments since 1970 only: a negative value would leave a negative nanosecond part, which
    // utimensat() rejects.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Returns once the file system's clock, seen on a probe file in `dir`, has
// moved past `ctime_ns`: any change made after that moves a file's ctime.
// A clock that stays still for seconds is a failure of the test's ground.
void wait_for_file_clock_past(const scratch_dir &dir, std::int64_t ctime_ns) {
    // Ten seconds is the bound on waiting, so a file system whose clock stands still ends in a
    // failure and not in a hang.
    const std::int64_t give_up = wall_clock_ns() + 10 * 1'000'000'000LL;
    for (int i = 0; wall_clock_ns() < give_up; ++i) {
        // Rewriting the probe with new content makes the file system stamp it again. Its own
        // stamps are compared, not the wall clock, because they may advance in coarser steps.
        if (identity_of(dir.write(".probe", std::to_string(i)).string())->ctime_ns > ctime_ns)
            return;
        std::this_thread::yield();
    }
    // Ends only this helper; the test that called it goes on, already marked as failed.
    FAIL() << "the file system's clock did not move past " << ctime_ns;
}

local_file file_in(const scratch_dir &dir, const std::string &name, const std::string &content) {
    // The size of 0 is a placeholder, since hashing records the size it reads.
    return {dir.write(name, content).string(), name, 0};
}

} // namespace

TEST(Hashing, OnlyTimesOlderThanTheMarginBeforeHashingAreSettled) {
    constexpr std::int64_t began = 100 * 1'000'000'000LL;
    // The last moment that still counts as settled. Both times must be at or before it: one
    // nanosecond later in either of them is enough to make the identity unsettled.
    constexpr std::int64_t latest = began - racy_margin_ns;
    struct times_case {
        std::int64_t mtime_ns;
        std::int64_t ctime_ns;
        bool settled;
    };
    const std::vector<times_case> cases = {
        {latest, latest, true}, {0, -1, true},         {latest + 1, 0, false},
        {0, latest + 1, false}, {began, began, false}, {began + 1, 0, false},
    };
    for (const times_case &c : cases)
        EXPECT_EQ(identity_is_settled({1, 2, 3, c.mtime_ns, c.ctime_ns}, began), c.settled)
            << c.mtime_ns << " " << c.ctime_ns;
}

TEST(Hashing, AFileWhoseIdentityIsRecordedIsNotRead) {
    scratch_dir dir;
    // Both contents are 4 bytes long, the same as the recorded digest's size, so only the hash can
    // show whether a file was read.
    const std::vector<local_file> files = {file_in(dir, "a.html", "real"),
                                           file_in(dir, "b.html", "read")};
    const file_identity a = *identity_of(files[0].local_path);
    // A digest the file's content cannot have: taking it shows the file was
    // not read.
    const content_digest recorded{4, sha1_hex("not the content")};
    // Atomic because two hashing threads may call the lookup at the same time.
    std::atomic<int> asked{0};
    const cached_digest_lookup lookup = [&](std::string_view path, const file_identity &now) {
        ++asked;
        // Answers only if the path and the present identity both match, as a record must: a digest
        // for a changed file would be wrong. For b.html it returns nothing, and that file is read.
        return path == "a.html" && now == a ? std::optional(recorded) : std::nullopt;
    };
    const std::vector<hashed_file> hashed = hash_files(files, 2, lookup);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(hashed[0].content, recorded);
    EXPECT_EQ(hashed[0].identity, a);
    EXPECT_TRUE(hashed[0].settled) << "it was settled when recorded and has not moved";
    EXPECT_EQ(hashed[1].content, (content_digest{4, sha1_hex("read")}));
}

TEST(Hashing, AFileJustWrittenIsNotSettledAndNoRecordMeansEveryFileIsRead) {
    scratch_dir dir;
    const std::vector<local_file> files = {file_in(dir, "a.html", "fresh")};
    const std::vector<hashed_file> now = hash_files(files, 1, {}, wall_clock_read_now());
    ASSERT_TRUE(now[0].identity);
    EXPECT_FALSE(now[0].settled) << "its times are within the margin of the wall clock";
    // The same file, unchanged, is settled by a clock an hour ahead. Only the distance between its
    // times and the clock decides, not its content.
    const std::vector<hashed_file> later = hash_files(files, 1, {}, an_hour_later);
    EXPECT_EQ(later[0].content, (content_digest{5, sha1_hex("fresh")}));
    EXPECT_TRUE(later[0].settled);
}

TEST(Hashing, AnOldMtimeWithAFreshCtimeIsNotSettled) {
    scratch_dir dir;
    const std::vector<local_file> files = {file_in(dir, "a.html", "x")};
    // A program can set the modification time but not the change time, which the system moves to
    // the present by this very call. That is why both are judged.
    set_mtime(files[0].local_path, wall_clock_ns() - an_hour_ns); // moves the ctime to now
    const std::vector<hashed_file> hashed = hash_files(files, 1, {}, wall_clock_read_now());
    ASSERT_TRUE(hashed[0].identity);
    // Confirms that the modification time really is old, with half an hour to spare. Otherwise the
    // next check could hold merely because the file looked new in both times.
    EXPECT_LT(hashed[0].identity->mtime_ns, wall_clock_ns() - an_hour_ns / 2);
    EXPECT_FALSE(hashed[0].settled);
}

TEST(Hashing, ContentChangedWithItsMtimeRestoredIsReadAgain) {
    scratch_dir dir;
    record rec(dir.path() / "state", "key");
    const std::vector<local_file> files = {file_in(dir, "a.html", "one")};
    // The clock ahead makes the fresh file count as settled, so the test need not wait for the
    // margin to pass before recording it.
    const hashed_file first = hash_files(files, 1, {}, an_hour_later)[0];
    ASSERT_TRUE(first.settled);
    rec.record_uploads({{"a.html", first.content, first.identity}});
    const cached_digest_lookup lookup = [&rec](std::string_view path, const file_identity &now) {
        return rec.digest_for(path, now);
    };
    EXPECT_EQ(hash_files(files, 1, lookup)[0].content, first.content) << "taken from the record";

    // Without the wait the rewrite could fall into the same clock step as the first write and
    // leave the change time equal, and the record would then rightly see no difference.
    wait_for_file_clock_past(dir, first.identity->ctime_ns);
    dir.write("a.html", "two"); // the same size, in the same inode
    set_mtime(files[0].local_path, first.identity->mtime_ns);
    const file_identity now = *identity_of(files[0].local_path);
    // These three checks establish the situation under test: the modification time and the inode
    // are as recorded, and the change time is the only part of the identity seen to differ.
    EXPECT_EQ(now.mtime_ns, first.identity->mtime_ns);
    EXPECT_EQ(now.inode, first.identity->inode);
    EXPECT_NE(now.ctime_ns, first.identity->ctime_ns);
    // The lookup must now find nothing, so the file is read again and gives the digest of "two",
    // not the recorded one of "one".
    EXPECT_EQ(hash_files(files, 1, lookup)[0].content, (content_digest{3, sha1_hex("two")}));
}

// What the listing says of a path decides when it gives a SHA-1; a size
// that differs says the site holds something else even without one.
TEST(JudgedBySite, TheListingsSizeAndSha1) {
    // "alpha" and "bravo" are both 5 bytes, so the case with another SHA-1 differs by the hash
    // alone.
    const content_digest local{5, sha1_hex("alpha")};
    const std::string other = sha1_hex("bravo");
    struct judged_case {
        const char *name;
        std::optional<listed_file> listed;
        // Three answers are possible: the site holds this content, it holds something else, or the
        // listing cannot tell. The last is an empty value and must not be taken for "changed".
        std::optional<bool> judged;
    };
    const std::vector<judged_case> cases = {
        {"not listed", std::nullopt, false},
        {"the same size and SHA-1", listed_file{5, local.sha1}, true},
        {"the same SHA-1, no size", listed_file{std::nullopt, local.sha1}, true},
        {"another SHA-1", listed_file{5, other}, false},
        {"the same SHA-1, another size", listed_file{6, local.sha1}, false},
        {"no SHA-1, the same size", listed_file{5, std::nullopt}, std::nullopt},
        {"no SHA-1, another size", listed_file{4, std::nullopt}, false},
        {"nothing but the path", listed_file{}, std::nullopt},
    };
    // A path that is not listed is passed as a null pointer, which is different from a listed file
    // with neither size nor SHA-1: the first gives false, the second no answer.
    for (const judged_case &c : cases)
        EXPECT_EQ(judged_by_site(local, c.listed ? &*c.listed : nullptr), c.judged) << c.name;
}

// A folder the listing marks as one holds no file at its path; a path
// listed twice is judged by its last entry.
TEST(ListedPaths, FromTheListingsEntries) {
    using ferncove::internal::listed_entry;
    // The entry without a path must be passed over without disturbing the rest. "b/" carries no
    // folder mark, so it counts as a file in spite of its trailing slash and is found as "b";
    // "/docs/" is marked as a folder and is not held.
    const std::vector<listed_entry> listing = {
        {"/docs/", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
        {"a.txt", 1, sha1_hex("a"), false, std::nullopt, std::nullopt},
        {"a.txt", 2, sha1_hex("aa"), false, std::nullopt, std::nullopt},
        {std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"b/", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    const listed_paths listed(listing, {});
    EXPECT_FALSE(listed.holds("docs"));
    // Checked first because find() is dereferenced right after it.
    ASSERT_TRUE(listed.holds("a.txt"));
    EXPECT_EQ(listed.find("a.txt")->size, 2u);
    EXPECT_EQ(listed.find("a.txt")->sha1, sha1_hex("aa"));
    ASSERT_TRUE(listed.holds("b"));
    // The entry is there but gives no SHA-1, so the hash stays unset and does not become an empty
    // text.
    EXPECT_FALSE(listed.find("b")->sha1);
}
