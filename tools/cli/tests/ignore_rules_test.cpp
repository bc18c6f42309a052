// Ignore rules: --exclude patterns and .ferncoveignore files, in the
// syntax of gitignore files, and checked against git itself.
#include "base/failure.hpp"
#include "sync/ignore_rules.hpp"
#include "sync/walk.hpp"
#include "temp_dir.hpp"
#include "thrown_failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

using namespace ferncove_cli;
using ferncove_cli_test::failure_of;
using scratch_dir = ferncove_support::temp_dir;
using namespace std::string_literals;

namespace {

// The rules of a root .ferncoveignore holding `lines`.
ignore_rules rules_of(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + '\n';
    scratch_dir dir;
    dir.write(std::string(ignore_file_name), text);
    return ignore_rules::for_folder(dir.path(), {});
}

struct rule_case {
    std::vector<std::string> lines;
    const char *path;
    bool is_folder;
    bool excluded;
};

void expect_verdicts(const std::vector<rule_case> &cases) {
    for (const rule_case &c : cases) {
        std::string lines;
        for (const std::string &line : c.lines)
            lines += " '" + line + "'";
        EXPECT_EQ(rules_of(c.lines).excluded_or_below(c.path, c.is_folder), c.excluded)
            << "lines" << lines << ", " << (c.is_folder ? "folder" : "file") << " '" << c.path
            << "'";
    }
}

} // namespace

// The rules of the PATTERN FORMAT section of gitignore(5) and its examples,
// as git decides for an entry (a path below an excluded folder is
// excluded).
TEST(IgnoreRules, FollowTheGitignoreManual) {
    expect_verdicts({
        // A blank line and a comment match nothing; "\#" is a '#'.
        {{"", "# notes"}, "# notes", false, false},
        {{"\\#notes"}, "#notes", false, true},
        {{"\\#notes"}, "notes", false, false},
        // Trailing spaces are dropped unless escaped with '\'.
        {{"draft   "}, "draft", false, true},
        {{"draft   "}, "draft   ", false, false},
        {{"draft\\ "}, "draft ", false, true},
        {{"draft\\ "}, "draft", false, false},
        // '!' takes back what an earlier pattern left out; the last match
        // decides; "\!" is a '!'.
        {{"*.html", "!index.html"}, "index.html", false, false},
        {{"*.html", "!index.html"}, "blog/index.html", false, false},
        {{"*.html", "!index.html"}, "page.html", false, true},
        {{"!index.html", "*.html"}, "index.html", false, true},
        {{"\\!important!.txt"}, "!important!.txt", false, true},
        {{"!important!.txt"}, "important!.txt", false, false},
        // Nothing below an excluded folder can be taken back.
        {{"build/", "!build/keep.txt"}, "build/keep.txt", false, true},
        {{"build/*", "!build/keep.txt"}, "build/keep.txt", false, false},
        {{"build/*", "!build/keep.txt"}, "build/out.js", false, true},
        // "exclude everything except directory foo/bar"
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "foo/bar/a.c", false, false},
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "foo/baz", false, true},
        {{"/*", "!/foo", "/foo/*", "!/foo/bar"}, "top.c", false, true},
        // A '/' at the start or inside anchors to the file's folder; without
        // one a pattern matches at any depth.
        {{"doc/frotz/"}, "doc/frotz", true, true},
        {{"doc/frotz/"}, "a/doc/frotz", true, false},
        {{"doc/frotz"}, "doc/frotz", true, true},
        {{"/doc/frotz"}, "doc/frotz/x.txt", false, true},
        {{"frotz/"}, "frotz", true, true},
        {{"frotz/"}, "a/frotz", true, true},
        {{"frotz/"}, "a/frotz/x.txt", false, true},
        {{"/*.c"}, "cat-file.c", false, true},
        {{"/*.c"}, "mozilla-sha1/sha1.c", false, false},
        {{"*.c"}, "mozilla-sha1/sha1.c", false, true},
        {{"hello.*"}, "a/hello.txt", false, true},
        // A trailing '/' is for folders only.
        {{"frotz/"}, "frotz", false, false},
        {{"foo/*"}, "foo/test.json", false, true},
        {{"foo/*"}, "foo/bar", true, true},
        {{"foo/*"}, "foo", true, false},
        // '*' and '?' do not match '/', a range is one byte.
        {{"docs/*.md"}, "docs/a.md", false, true},
        {{"docs/*.md"}, "docs/old/a.md", false, false},
        {{"a?b"}, "a/b", false, false},
        {{"a?b"}, "a-b", false, true},
        {{"[a-z].txt"}, "q.txt", false, true},
        {{"[a-z].txt"}, "Q.txt", false, false},
        {{"[!a-z].txt"}, "Q.txt", false, true},
        {{"[^a-z].txt"}, "q.txt", false, false},
        {{"[[:digit:]]*"}, "7up", false, true},
        {{"[]x]"}, "]", false, true},
        {{"a[/]b"}, "a/b", false, false},
        {{"[a-"}, "[a-", false, false}, // an unclosed set matches nothing
        {{"\\*.txt"}, "*.txt", false, true},
        {{"\\*.txt"}, "a.txt", false, false},
        {{"*~"}, ".index.html~", false, true},   // '*' takes a leading '.'
        {{"caf\xE9"}, "x/caf\xE9", false, true}, // bytes, not characters
        // "**": leading, trailing, in the middle; any other "**" is '*'.
        {{"**/foo"}, "foo", false, true},
        {{"**/foo"}, "a/b/foo", true, true},
        {{"**/foo/bar"}, "x/foo/bar", false, true},
        {{"**/foo/bar"}, "x/foo/y/bar", false, false},
        {{"abc/**"}, "abc/x/y.txt", false, true},
        {{"abc/**"}, "abc", true, false},
        {{"abc/**"}, "abcd/x", false, false},
        {{"a/**/b"}, "a/b", false, true},
        {{"a/**/b"}, "a/x/b", false, true},
        {{"a/**/b"}, "a/x/y/b", false, true},
        {{"a/**/b"}, "a/xb", false, false},
        {{"a**b/c"}, "axyb/c", false, true},
        {{"a**b/c"}, "ax/yb/c", false, false},
        {{"**"}, "any/thing", false, true},
        // A line that names nothing matches nothing.
        {{"/", "!", "//"}, "index.html", false, false},
    });
}

TEST(IgnoreRules, APatternJudgesTheEntryItself) {
    // "foo/*" does not match foo/bar/hello.c: the walk never asks, as it
    // does not enter foo/bar.
    const ignore_rules rules = rules_of({"foo/*", "!foo/bar/keep"});
    EXPECT_FALSE(rules.excluded("foo/bar/hello.c", false));
    EXPECT_TRUE(rules.excluded("foo/bar", true));
    EXPECT_TRUE(rules.excluded_or_below("foo/bar/keep", false));
}

TEST(IgnoreRules, EveryIgnoreFileIsAlwaysExcludedAndNothingElseWithoutRules) {
    const ignore_rules none;
    EXPECT_TRUE(none.excluded(".ferncoveignore", false));
    EXPECT_TRUE(none.excluded("blog/.ferncoveignore", false));
    EXPECT_TRUE(rules_of({"!.ferncoveignore"}).excluded(".ferncoveignore", false));
    EXPECT_FALSE(none.excluded(".ferncoveignore", true));
    EXPECT_FALSE(none.excluded("index.html", false));
    EXPECT_FALSE(none.excluded(".env", false)) << "dot-files are the walk's business";
}

TEST(IgnoreRules, SitePathsAreExcludedThroughAnyFolderAboveThem) {
    const ignore_rules rules = rules_of({"build/", "/private", "*.tmp"});
    const std::vector<std::pair<const char *, bool>> cases = {
        {"build/out/app.js", true}, {"/build/app.js", true},     {"src/build/x", true},
        {"private/a.html", true},   {"blog/private/a", false},   {"a/b.tmp/c.html", true},
        {"build", false}, // the leaf as a file: "build/" wants a folder
        {"index.html", false},      {"buildings/a.html", false},
    };
    for (const auto &[path, excluded] : cases)
        EXPECT_EQ(rules.excluded_or_below(path, false), excluded) << path;
    EXPECT_TRUE(rules.excluded_or_below("build", true));
}

TEST(IgnoreRules, ASubfolderFileAppliesBelowItAndDecidesOverTheFoldersAbove) {
    scratch_dir dir;
    dir.write(".ferncoveignore", "*.log\n/top.txt\nsub/x/\n");
    dir.write("sub/.ferncoveignore", "!keep.log\n/local.txt\nx/y\n*.tmp\n!/x/\n");
    dir.write("sub/deeper/.ferncoveignore", "*.html\n");
    ignore_rules rules = ignore_rules::for_folder(dir.path(), {"!*.log", "*.log"});
    rules.read_folder_file(dir.path(), "sub");
    rules.read_folder_file(dir.path(), "sub/deeper");
    rules.read_folder_file(dir.path(), "none"); // no file there: nothing
    const std::vector<std::tuple<const char *, bool, bool>> cases = {
        {"keep.log", false, true},        // the sub's '!' does not reach up
        {"sub/keep.log", false, false},   // taken back below sub
        {"sub/a/keep.log", false, false}, // at any depth below it
        {"sub/other.log", false, true},
        {"sub/local.txt", false, true}, // anchored to sub
        {"sub/a/local.txt", false, false},
        {"local.txt", false, false},
        {"sub/top.txt", false, false}, // the root's "/top.txt" is the root's
        {"sub/x/y", true, true},
        {"x/y", true, false},
        {"sub/a/x/y", true, false},
        {"sub/x", true, false}, // the sub's "!/x/" decides over the root's "sub/x/"
        {"tmp.tmp", false, false},
        {"sub/deeper/a.html", false, true},
        {"sub/a.html", false, false},
        {"sub/deeper/z.tmp", false, true},
        {"none/a.log", false, true},
    };
    for (const auto &[path, is_folder, excluded] : cases)
        EXPECT_EQ(rules.excluded_or_below(path, is_folder), excluded) << path;
}

TEST(IgnoreRules, ExcludeOptionsComeAfterTheRootFileLines) {
    scratch_dir dir;
    dir.write(".ferncoveignore", "!debug.log\n*.psd\n");
    const ignore_rules rules = ignore_rules::for_folder(dir.path(), {"*.log", "!keep.psd"});
    EXPECT_TRUE(rules.excluded("debug.log", false));
    EXPECT_FALSE(rules.excluded("keep.psd", false));
    EXPECT_TRUE(rules.excluded("other.psd", false));
    dir.write("sub/.ferncoveignore", "!debug.log\n");
    ignore_rules with_sub = rules;
    with_sub.read_folder_file(dir.path(), "sub");
    EXPECT_FALSE(with_sub.excluded("sub/debug.log", false))
        << "a subfolder's file decides over --exclude";
}

TEST(IgnoreFile, LinesBecomePatterns) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},                     // no final line end
        {"# comment\n\n*.psd\n   \n", {"*.psd"}}, // spaces only is blank
        {"\\#notes\n", {"\\#notes"}},
        {"dist/\r\nlogs\r\n", {"dist/", "logs"}},
        {"last\r", {"last"}},
        {"\xEF\xBB\xBF*.bak\n", {"*.bak"}},
        {"trailing   \nescaped\\ \n", {"trailing", "escaped\\ "}},
        {"a\\  \n", {"a\\ "}},               // only the spaces after the escaped one go
        {"b\\\\ \n", {"b\\\\"}},             // an escaped '\' escapes no space
        {"c\\\n", {"c\\"}},                  // a '\' at the end stays
        {"tab\t \n \t\n", {"tab\t", " \t"}}, // tabs are kept, as git keeps them
        {"  leading\n", {"  leading"}},
        {" # not a comment\n", {" # not a comment"}},
        {"/\n!\n", {"/", "!"}}, // kept, and they match nothing
    };
    for (const auto &[text, patterns] : cases)
        EXPECT_EQ(ignore_file_patterns(text, ".ferncoveignore"), patterns) << text;
}

TEST(IgnoreFile, AZeroByteIsRefusedWithItsLine) {
    EXPECT_EQ(failure_of([&] { ignore_file_patterns("a\n\nb\0c\n"s, "site/.ferncoveignore"); }),
              std::make_pair(failure_kind::usage,
                             "site/.ferncoveignore line 3: a pattern cannot hold a zero byte"s));
}

TEST(IgnoreRules, AnExcludeOptionThatNamesNothingIsRefused) {
    for (const char *pattern : {"", "/", "//", "!", "!/"}) {
        ignore_rules rules;
        EXPECT_EQ(
            failure_of([&] { rules.add(pattern, "--exclude"); }),
            std::make_pair(failure_kind::usage, "--exclude: the pattern names no file or folder"s))
            << pattern;
    }
}

TEST(IgnoreFile, ReadFromTheFolderBeforeTheExcludeOptions) {
    scratch_dir dir;
    EXPECT_FALSE(ignore_rules::for_folder(dir.path(), {}).excluded("a.psd", false))
        << "no file, no rules";
    dir.write(".ferncoveignore", "# art sources\n*.psd\r\n/drafts/\n");
    const ignore_rules rules = ignore_rules::for_folder(dir.path(), {"*.log"});
    EXPECT_TRUE(rules.excluded("a/b.psd", false));
    EXPECT_TRUE(rules.excluded("drafts", true));
    EXPECT_TRUE(rules.excluded("x.log", false));
    EXPECT_FALSE(rules.excluded("index.html", false));
}

TEST(IgnoreFile, OneThatExistsButCannotBeReadStopsThePush) {
    scratch_dir dir;
    std::filesystem::create_directories(dir.path() / "sub" / ".ferncoveignore");
    const std::string sub_file = (dir.path() / "sub" / ".ferncoveignore").string();
    const std::pair<failure_kind, std::string> unreadable = {
        failure_kind::local_file, "cannot read " + sub_file + ": not a regular file"};
    EXPECT_EQ(failure_of([&] { ignore_rules::for_folder(dir.path() / "sub", {}); }), unreadable);
    walk_options options;
    EXPECT_EQ(failure_of([&] { walk_folder(dir.path(), options); }), unreadable)
        << "the walk reads each subfolder's file";
    std::filesystem::remove(sub_file);
    dir.write("sub/.ferncoveignore", "ok\nx\0y\n"s);
    EXPECT_EQ(failure_of([&] { walk_folder(dir.path(), options); }),
              std::make_pair(failure_kind::usage,
                             sub_file + " line 2: a pattern cannot hold a zero byte"));
}

// ---------------------------------------------------------------------------
// Against git: a tree with the same lines in .gitignore and .ferncoveignore
// files; what push would send is what git would track.

namespace {

// The paths of a NUL-separated list.
std::set<std::string> split_at_nul(const std::string &text) {
    std::set<std::string> paths;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        paths.insert(text.substr(start, end - start));
    return paths;
}

// The output of a shell command, or nothing when it fails.
std::optional<std::string> output_of(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    return pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

std::string quoted(const std::filesystem::path &path) {
    return "'" + path.string() + "'"; // the scratch folders hold no quote
}

// The files below `tree` that git would add, with its own folder and
// configuration kept away so that no other ignore file counts.
std::optional<std::set<std::string>> files_git_tracks(const std::filesystem::path &tree,
                                                      const std::filesystem::path &elsewhere) {
    const std::string environment = "HOME=" + quoted(elsewhere) +
                                    " XDG_CONFIG_HOME=" + quoted(elsewhere) +
                                    " GIT_CONFIG_NOSYSTEM=1 ";
    const std::string git = environment + "git --git-dir=" + quoted(elsewhere / "repo.git") +
                            " --work-tree=" + quoted(tree) + " ";
    if (!output_of(environment + "git init -q --bare " + quoted(elsewhere / "repo.git")))
        return std::nullopt;
    const auto listed = output_of(git + "ls-files -z --others --exclude-standard");
    if (!listed)
        return std::nullopt;
    return split_at_nul(*listed);
}

const char *const root_lines = "**/secrets.json\n"
                               "*.html\n"
                               "!index.html\n"
                               "doc/frotz/\n"
                               "frotz/\n"
                               "/*.c\n"
                               "abc/**\n"
                               "a/**/b\n"
                               "build/\n"
                               "!build/keep.txt\n"
                               "vendor/\n"
                               "cache/*\n"
                               "!cache/keep/\n"
                               "\\!important\n"
                               "\\#notes\n"
                               "# a comment\n"
                               "trail\\ \n"
                               "spaced   \n"
                               "[a-c]?.txt\n"
                               "*.log\n"
                               "/\n";
const char *const sub_lines = "!debug.log\n"
                              "/local.txt\n"
                              "x/y\n"
                              "!*.html\n"
                              "deeper/\n"
                              "!deeper/\n";

const char *const tree_files[] = {
    "secrets.json",
    "a/secrets.json",
    "q/r/s/secrets.json",
    "index.html",
    "page.html",
    "blog/index.html",
    "blog/post.html",
    "doc/frotz/x.txt",
    "a/doc/frotz/y.txt",
    "frotz/z.txt",
    "deep/frotz/w.txt",
    "main.c",
    "lib/util.c",
    "abc/def/g.txt",
    "abcx/h.txt",
    "a/x/y/b",
    "a/b/c/d.txt",
    "a/bb",
    "build/keep.txt",
    "build/out.js",
    "vendor/lib.js",
    "vendor/.gitignore",
    "vendor/.ferncoveignore",
    "cache/a.txt",
    "cache/keep/k.txt",
    "!important",
    "important",
    "#notes",
    "notes",
    "trail ",
    "trail",
    "spaced",
    "spaced   ",
    "ab.txt",
    "d1.txt",
    "debug.log",
    "sub/debug.log",
    "sub/other/debug.log",
    "sub/other.log",
    "sub/local.txt",
    "sub/deeper/local.txt",
    "local.txt",
    "sub/x/y/z.txt",
    "sub/q/x/y/z.txt",
    "x/y/top.txt",
    "sub/page.html",
    "sub/deeper/p.html",
    ".env",
    ".well-known/a.txt",
    "plain.txt",
};

} // namespace

TEST(IgnoreRules, PushSendsWhatGitWouldTrack) {
    if (!output_of("git --version >/dev/null 2>&1"))
        GTEST_SKIP() << "git is not installed";
    scratch_dir tree;
    scratch_dir elsewhere;
    for (const char *name : tree_files)
        tree.write(name, "x");
    for (const char *name : {".gitignore", ".ferncoveignore"}) {
        tree.write(name, root_lines);
        tree.write("sub/"s + name, sub_lines);
        tree.write("vendor/"s + name, "!lib.js\n");
    }
    const auto tracked = files_git_tracks(tree.path(), elsewhere.path());
    ASSERT_TRUE(tracked) << "git failed";
    std::set<std::string> expected;
    for (const std::string &path : *tracked) {
        if (!path.ends_with(ignore_file_name))
            expected.insert(path);
    }
    ASSERT_TRUE(expected.count("index.html") && expected.count("sub/debug.log"))
        << "git saw the tree";

    walk_options options;
    options.include_dotfiles = true;
    options.rules = ignore_rules::for_folder(tree.path(), {});
    const folder_contents folder = walk_folder(tree.path(), options);
    std::set<std::string> sent;
    for (const local_file &file : folder.files)
        sent.insert(file.remote_name);
    EXPECT_EQ(sent, expected);

    // --delete keeps the site's copy of each path git would not track,
    // subfolders' files included.
    for (const char *name : tree_files) {
        const std::string path = name;
        EXPECT_EQ(folder.rules.excluded_or_below(path, false), expected.count(path) == 0) << path;
    }
}
