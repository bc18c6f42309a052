// upload's arguments: which local file goes under which site name.
#include "base/failure.hpp"
#include "commands/upload_arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace ferncove_cli;

namespace {

// When nothing is thrown, the value returned is the very kind the caller expects, so its
// comparison passes: the failure added here is what fails the test.
template <typename Call> failure_kind kind_thrown(Call &&call) {
    try {
        call();
    } catch (const failure &e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure thrown";
    return failure_kind::usage;
}

struct argument_case {
    std::string argument;
    // Unset and empty are separate cases, though both put the file at the top of the site.
    std::optional<std::string> to_dir;
    std::string local;
    std::string remote;
};

} // namespace

TEST(UploadArguments, MapsFilesAndExplicitPairs) {
    // Stands in for the disk: one file exists, and its name holds a '='. An argument that names an
    // existing file is taken whole, so "odd=name.txt" is not split into a pair.
    const auto exists = [](const std::string &path) { return path == "odd=name.txt"; };
    // A pair is split at its first '=', so "a.txt=x=y" goes under "x=y". A pair's own name wins
    // over the folder given, and slashes around that folder make no difference: "js", "js/" and
    // "/js" all give "js/app.js".
    const std::vector<argument_case> cases = {
        {"index.html", std::nullopt, "index.html", "index.html"},
        {"build/out/app.js", std::nullopt, "build/out/app.js", "app.js"},
        {"build/app.js", "js", "build/app.js", "js/app.js"},
        {"build/app.js", "js/", "build/app.js", "js/app.js"},
        {"build/app.js", "", "build/app.js", "app.js"},
        {"build/app.js", "/js", "build/app.js", "js/app.js"},
        {"build/app.js", "/", "build/app.js", "app.js"},
        {"a.txt=docs/b.txt", std::nullopt, "a.txt", "docs/b.txt"},
        {"a.txt=docs/b.txt", "ignored", "a.txt", "docs/b.txt"},
        {"a.txt=x=y", std::nullopt, "a.txt", "x=y"},
        {"odd=name.txt", std::nullopt, "odd=name.txt", "odd=name.txt"},
    };
    for (const argument_case &c : cases) {
        const auto items = upload_items_for({c.argument}, c.to_dir, exists);
        // Stops the test here on a wrong count, as items[0] is read next.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].local_path, c.local) << c.argument;
        EXPECT_EQ(items[0].dest_name, c.remote) << c.argument;
    }
}

TEST(UploadArguments, TwoFilesUnderOneNameAreRefused) {
    const auto none = [](const std::string &) { return false; };
    // Names are compared as they end up on the site. In the last case the pair names "d/y.txt"
    // outright, and "other/y.txt" reaches the same name through the folder "d".
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"a/dup.txt", "b/dup.txt"}, std::nullopt},
        {{"dup.txt", "x.txt=dup.txt"}, std::nullopt},
        {{"x.txt=d/y.txt", "other/y.txt"}, "d"},
    };
    for (const auto &[arguments, to_dir] : cases) {
        try {
            upload_items_for(arguments, to_dir, none);
            ADD_FAILURE() << "not refused: " << arguments[0] << " " << arguments[1];
        } catch (const failure &e) {
            EXPECT_EQ(e.kind(), failure_kind::usage);
            EXPECT_NE(std::string(e.what()).find(" would be uploaded as "), std::string::npos)
                << e.what();
        }
    }
    // Different names from different folders pass, so the refusals above come from the clash
    // alone.
    EXPECT_EQ(upload_items_for({"a/one.txt", "b/two.txt"}, std::nullopt, none).size(), 2u);
}

TEST(UploadArguments, ArgumentsNamingNoFileAreUsageFailures) {
    const auto none = [](const std::string &) { return false; };
    // The first lacks the local side and the second the site name; the rest end in no file name.
    for (const char *argument : {"=remote", "local=", "dir/", ".", ".."})
        EXPECT_EQ(kind_thrown([&] { upload_items_for({argument}, std::nullopt, none); }),
                  failure_kind::usage)
            << argument;
}
