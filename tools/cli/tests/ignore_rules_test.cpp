// Ignore rules: --exclude patterns and .ferncoveignore.
#include "failure.hpp"
#include "ignore_rules.hpp"
#include "temp_dir.hpp"
#include "thrown_failure.hpp"

#include <gtest/gtest.h>

using namespace ferncove_cli;
using ferncove_cli_test::failure_of;
using scratch_dir = ferncove_support::temp_dir;
using namespace std::string_literals;

namespace {

ignore_rules rules_of(const std::vector<std::string> &patterns) {
    ignore_rules rules;
    for (const std::string &pattern : patterns)
        rules.add(pattern, "--exclude");
    return rules;
}

} // namespace

TEST(IgnoreRules, Table) {
    struct rule_case {
        const char *pattern;
        const char *path;
        bool is_folder;
        bool excluded;
    };
    const std::vector<rule_case> cases = {
        // A name pattern matches at any depth, files and folders alike.
        {"*.psd", "art.psd", false, true},
        {"*.psd", "a/b/art.psd", false, true},
        {"*.psd", "art.psd.html", false, false},
        {"drafts", "drafts", true, true},
        {"drafts", "blog/drafts", true, true},
        {"drafts", "drafts.html", false, false},
        {"*~", ".index.html~", false, true}, // no FNM_PERIOD: '*' takes a leading dot
        {"?.txt", "a.txt", false, true},
        {"?.txt", "ab.txt", false, false},
        {"[ab].txt", "b.txt", false, true},
        {"\\*.txt", "*.txt", false, true}, // an escaped '*' is a plain '*'
        {"\\*.txt", "a.txt", false, false},
        {"!keep.html", "keep.html", false, false}, // no negation
        {"!keep.html", "!keep.html", false, true},
        {"-rf", "a/-rf", false, true},
        {"say \"hi\".html", "say \"hi\".html", false, true},
        {"caf\xE9", "x/caf\xE9", false, true}, // bytes, not characters
        // A trailing '/' means folders only.
        {"build/", "build", true, true},
        {"build/", "build", false, false},
        {"build/", "src/build", true, true},
        // A pattern holding '/' matches the whole relative path, and its
        // wildcards stop at '/'.
        {"docs/*.md", "docs/a.md", false, true},
        {"docs/*.md", "docs/old/a.md", false, false},
        {"docs/*.md", "x/docs/a.md", false, false},
        {"docs/*", "docs/old", true, true},
        {"*/tmp", "a/tmp", true, true},
        {"*/tmp", "a/b/tmp", true, false},
        {"a/**/b", "a/x/b", false, true}, // "**" is just two '*'
        {"a/**/b", "a/x/y/b", false, false},
        {"/index.html", "index.html", false, true}, // a leading '/' anchors
        {"/index.html", "blog/index.html", false, false},
        {"/drafts/", "drafts", true, true},
        {"/drafts/", "blog/drafts", true, false},
        {"blog/drafts/", "blog/drafts", true, true},
        {"blog/drafts/", "blog/drafts", false, false},
    };
    for (const rule_case &c : cases)
        EXPECT_EQ(rules_of({c.pattern}).excluded(c.path, c.is_folder), c.excluded)
            << "pattern '" << c.pattern << "', " << (c.is_folder ? "folder" : "file") << " '"
            << c.path << "'";
}

TEST(IgnoreRules, TheRootIgnoreFileIsAlwaysExcludedAndNothingElseWithoutRules) {
    const ignore_rules none;
    EXPECT_TRUE(none.excluded(".ferncoveignore", false));
    EXPECT_FALSE(none.excluded("blog/.ferncoveignore", false)) << "only the root's is the rules";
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

TEST(IgnoreFile, LinesBecomePatterns) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},                      // no final line end
        {"# comment\n\n*.psd\n \t \n", {"*.psd"}}, // blanks only is blank
        {"\\#notes\n", {"\\#notes"}},
        {"dist/\r\nlogs\r\n", {"dist/", "logs"}},
        {"\xEF\xBB\xBF*.bak\n", {"*.bak"}},
        {"trailing \t \nescaped\\ \n", {"trailing", "escaped\\ "}},
        {"  leading\n", {"  leading"}},
        {" # not a comment\n", {" # not a comment"}},
    };
    for (const auto &[text, patterns] : cases)
        EXPECT_EQ(ignore_file_patterns(text, ".ferncoveignore"), patterns) << text;
}

TEST(IgnoreFile, AnEscapedTrailingSpaceMatchesASpace) {
    ignore_rules rules;
    for (const std::string &pattern : ignore_file_patterns("draft\\ \n", "f"))
        rules.add(pattern, "f");
    EXPECT_TRUE(rules.excluded("draft ", false));
    EXPECT_FALSE(rules.excluded("draft", false));
}

TEST(IgnoreFile, PatternsThatNameNothingAreRefusedWithTheirLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok\n/\n", "site/.ferncoveignore line 2: the pattern names no file or folder"},
        {"//\n", "site/.ferncoveignore line 1: the pattern names no file or folder"},
        {"a\n\nb\0c\n"s, "site/.ferncoveignore line 3: a pattern cannot hold a zero byte"},
    };
    for (const auto &[text, message] : cases)
        EXPECT_EQ(failure_of([&] { ignore_file_patterns(text, "site/.ferncoveignore"); }),
                  std::make_pair(failure_kind::usage, message));
    for (const char *pattern : {"", "/", "//"})
        EXPECT_EQ(failure_of([&] { rules_of({pattern}); }).first, failure_kind::usage) << pattern;
}

TEST(IgnoreFile, ReadFromTheFolderBesideTheExcludeOptions) {
    scratch_dir dir;
    EXPECT_FALSE(ignore_rules::for_folder(dir.path(), {}).excluded("a.psd", false))
        << "no file, no rules";
    dir.write(".ferncoveignore", "# art sources\n*.psd\r\n/drafts/\n");
    const ignore_rules rules = ignore_rules::for_folder(dir.path(), {"*.log"});
    EXPECT_TRUE(rules.excluded("a/b.psd", false));
    EXPECT_TRUE(rules.excluded("drafts", true));
    EXPECT_TRUE(rules.excluded("x.log", false));
    EXPECT_FALSE(rules.excluded("index.html", false));
    EXPECT_TRUE(rules.excluded(".ferncoveignore", false));
}

TEST(IgnoreFile, OneThatExistsButCannotBeReadStopsThePush) {
    scratch_dir dir;
    std::filesystem::create_directory(dir.path() / ".ferncoveignore");
    const auto [kind, message] = failure_of([&] { ignore_rules::for_folder(dir.path(), {}); });
    EXPECT_EQ(kind, failure_kind::local_file);
    EXPECT_EQ(message,
              "cannot read " + (dir.path() / ".ferncoveignore").string() + ": not a regular file");
    const auto bad_line = failure_of([&] {
        dir.write("sub/.ferncoveignore", "/\n");
        ignore_rules::for_folder(dir.path() / "sub", {});
    });
    EXPECT_EQ(bad_line.first, failure_kind::usage);
    EXPECT_NE(bad_line.second.find("sub/.ferncoveignore line 1"), std::string::npos);
}
