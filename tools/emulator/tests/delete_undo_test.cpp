// A deletion whose renames fail part way, the store driven directly: the
// program is linked with renameat wrapped (-Wl,--wrap=renameat), so that
// the calls chosen by a case fail as a full or broken disk would make them.
// Whatever fails, the request is refused and the site stays as its record
// tells: every path moved away goes back, and one that cannot is logged
// with where it stays while the others still go back.
#include "store/site_store.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace {

// The calls to fail, counted from when the counter is armed.
std::set<int> failing_calls;
int calls_seen = 0;
bool armed = false;
std::vector<std::string> renamed_to; // the new name of each call, armed

} // namespace

extern "C" int __real_renameat(int from_folder, const char *from, int to_folder, const char *to);

extern "C" int __wrap_renameat(int from_folder, const char *from, int to_folder, const char *to) {
    if (armed)
        renamed_to.emplace_back(to);
    if (armed && failing_calls.count(++calls_seen) != 0) {
        errno = EIO;
        return -1;
    }
    return __real_renameat(from_folder, from, to_folder, to);
}

namespace {

namespace fs = std::filesystem;
using ferncove_emulator::file_entry;
using ferncove_emulator::site_store;
using ferncove_emulator::upload_staging;

// Arms the wrapper for the span of one call of the store.
struct failing_renames {
    explicit failing_renames(std::set<int> calls) {
        failing_calls = std::move(calls);
        calls_seen = 0;
        renamed_to.clear();
        armed = true;
    }
    ~failing_renames() { armed = false; }
    failing_renames(const failing_renames &) = delete;
    failing_renames &operator=(const failing_renames &) = delete;
};

using listing = std::vector<std::tuple<std::string, bool, uint64_t, std::string>>;

listing listed(const site_store &store) {
    listing result;
    for (const file_entry &entry : store.list("alpha", ""))
        result.emplace_back(entry.path, entry.is_directory, entry.size, entry.sha1_hash);
    return result;
}

// Every regular file below `folder` with its contents, by relative path.
std::map<std::string, std::string> files_below(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        files[fs::relative(entry.path(), folder).string()] = content.str();
    }
    return files;
}

const std::map<std::string, std::string> uploaded = {
    {"a.html", "<p>a</p>"}, {"b/c.html", "<p>c</p>"}, {"b/d.html", "<p>d</p>"}, {"e.txt", "e"}};

void upload(site_store &store) {
    upload_staging staging = store.begin_upload("alpha");
    for (const auto &[path, content] : uploaded) {
        staging.begin(path);
        staging.append(content.data(), content.size());
    }
    staging.finish();
    store.commit("alpha", staging);
}

struct undo_case {
    const char *name;
    // The moves are the calls 1 to 3 (a.html, b, e.txt, in path order),
    // then the moves back of those that went, first moved first.
    std::set<int> failing;
    const char *refused_path; // what the refusal names
    const char *left_out;     // what could not be put back, or null
};

// gtest would print the row byte by byte, its padding included.
void PrintTo(const undo_case &c, std::ostream *out) {
    *out << c.name;
}

class delete_undo_test : public ::testing::TestWithParam<undo_case> {};

TEST_P(delete_undo_test, SiteStaysAsItsRecordTells) {
    const undo_case &c = GetParam();
    ferncove_support::temp_dir folder("delete-undo");
    const fs::path state = folder.path() / "state";
    const fs::path files = state / "sites" / "alpha" / "files";
    const fs::path incoming = state / "sites" / "alpha" / "incoming";
    listing before;
    {
        site_store store(state);
        store.add_site("alpha");
        upload(store);
        before = listed(store);
        ASSERT_EQ(files_below(files), uploaded);

        testing::internal::CaptureStderr();
        try {
            failing_renames fail(c.failing);
            store.remove("alpha", {"e.txt", "b", "a.html", "b/c.html"});
            ADD_FAILURE() << "the deletion was not refused";
        } catch (const std::system_error &failure) {
            EXPECT_EQ(failure.code(), std::error_code(EIO, std::generic_category()));
            EXPECT_THAT(failure.what(),
                        testing::HasSubstr(std::string("cannot delete ") + c.refused_path));
        }
        const std::string log = testing::internal::GetCapturedStderr();

        std::map<std::string, std::string> expected = uploaded;
        listing expected_listing = before;
        if (c.left_out == nullptr) {
            EXPECT_EQ(log, "");
            EXPECT_TRUE(fs::is_empty(incoming)) << "nothing is left in incoming/";
        } else {
            expected.erase(c.left_out);
            std::erase_if(expected_listing,
                          [&](const auto &entry) { return std::get<0>(entry) == c.left_out; });
            EXPECT_THAT(log, testing::HasSubstr(std::string("a deletion could not be undone "
                                                            "whole: ") +
                                                c.left_out + " stays in " + incoming.string() +
                                                "/deleted"));
            EXPECT_THAT(
                log, testing::HasSubstr("until the next start: " +
                                        std::error_code(EIO, std::generic_category()).message()));
            // What was not put back is kept, whole, for the next start.
            std::map<std::string, std::string> kept;
            for (const auto &[path, content] : files_below(incoming))
                kept[fs::path(path).filename().string()] = content;
            EXPECT_EQ(kept, (std::map<std::string, std::string>{{"0", uploaded.at(c.left_out)}}));
        }
        EXPECT_EQ(files_below(files), expected);
        EXPECT_EQ(listed(store), expected_listing);
    }
    // A restart finds the record true to the files: nothing it lists is
    // missing, and nothing is left in incoming/.
    site_store again(state);
    listing expected_listing = before;
    if (c.left_out != nullptr)
        std::erase_if(expected_listing,
                      [&](const auto &entry) { return std::get<0>(entry) == c.left_out; });
    EXPECT_EQ(listed(again), expected_listing);
    EXPECT_TRUE(fs::is_empty(incoming));
}

const undo_case undo_cases[] = {
    {"FirstMoveFails", {1}, "a.html", nullptr},
    {"LastMoveFails", {3}, "e.txt", nullptr},
    {"FolderMoveFails", {2}, "b", nullptr},
    {"OneMoveBackFailsToo", {3, 4}, "e.txt", "a.html"},
};

INSTANTIATE_TEST_SUITE_P(Renames, delete_undo_test, ::testing::ValuesIn(undo_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// The wrapper's numbering is the one the cases assume: with nothing
// failing, the same deletion goes through whole.
TEST(delete_undo, WithNothingFailingEverythingGoes) {
    ferncove_support::temp_dir folder("delete-undo");
    const fs::path state = folder.path() / "state";
    site_store store(state);
    store.add_site("alpha");
    upload(store);
    {
        failing_renames fail({});
        store.remove("alpha", {"e.txt", "b", "a.html", "b/c.html"});
        // One rename per outermost path, into the trash under its index,
        // before site.json is replaced.
        ASSERT_GE(renamed_to.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(renamed_to.begin(), renamed_to.begin() + 3),
                  (std::vector<std::string>{"0", "1", "2"}));
    }
    EXPECT_EQ(listed(store), listing{});
    EXPECT_EQ(files_below(state / "sites" / "alpha" / "files"),
              (std::map<std::string, std::string>{}));
}

} // namespace
