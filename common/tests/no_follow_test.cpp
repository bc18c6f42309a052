// Opening below a folder without following links, the folders kept open on
// the way, the names in a folder, and removing trees.
#include "no_follow.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace ferncove_support;

class no_follow_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // root/ holds the tree; outside/ is where links lead.
        fs::create_directories(root() / "a" / "b");
        fs::create_directories(outside());
        std::ofstream(root() / "a" / "b" / "file") << "inside";
        std::ofstream(outside() / "file") << "outside";
        fs::create_directory_symlink(outside(), root() / "a" / "folder-link");
        fs::create_symlink(outside() / "file", root() / "a" / "file-link");
        ASSERT_EQ(mkfifo((root() / "a" / "fifo").c_str(), 0644), 0);
        std::error_code error;
        base = open_trusted_folder(root(), error);
        ASSERT_TRUE(base) << error.message();
    }
    fs::path root() const { return folder.path() / "root"; }
    fs::path outside() const { return folder.path() / "outside"; }

    temp_dir folder;
    unique_fd base;
};

TEST_F(no_follow_test, OpensRegularFilesOnly) {
    struct lookup {
        const char *path;
        std::errc error; // std::errc() for success
    };
    const lookup cases[] = {
        {"a/b/file", std::errc()},
        {"a/file-link", std::errc::invalid_argument},
        {"a/folder-link/file", std::errc::too_many_symbolic_link_levels},
        {"a/fifo", std::errc::invalid_argument},
        {"a/b", std::errc::invalid_argument},
        {"a/missing", std::errc::no_such_file_or_directory},
        {"a/b/file/more", std::errc::not_a_directory},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code error;
        const unique_fd file = open_regular_file_below(base.get(), c.path, error);
        EXPECT_EQ(static_cast<bool>(file), c.error == std::errc());
        if (c.error != std::errc()) {
            EXPECT_EQ(error, std::make_error_code(c.error)) << error.message();
        }
    }
}

TEST_F(no_follow_test, FoldersAndParentsAreNeverLinks) {
    std::error_code error;
    EXPECT_TRUE(open_folder_below(base.get(), "a/b", error));
    EXPECT_TRUE(open_folder_below(base.get(), "", error));
    EXPECT_FALSE(open_folder_below(base.get(), "a/folder-link", error));
    // O_DIRECTORY sees a link as no folder (ENOTDIR); it is told as the link
    // it is, as O_NOFOLLOW tells a file step.
    EXPECT_EQ(error, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    EXPECT_FALSE(open_folder_below(base.get(), "a/b/file", error));
    EXPECT_EQ(error, std::make_error_code(std::errc::not_a_directory));

    const parent_folder parent = open_parent_below(base.get(), "a/b/new-name", error);
    ASSERT_TRUE(parent.folder);
    EXPECT_EQ(parent.name, "new-name");
    EXPECT_FALSE(open_parent_below(base.get(), "a/folder-link/x", error).folder);

    struct stat info {};
    ASSERT_TRUE(stat_below(base.get(), "a/file-link", info, error));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(no_follow_test, CachedFoldersAreFoundWithoutLinksAndStayTheFoldersFound) {
    const kept_folders folders(base.get());
    struct stat info {};
    std::error_code error;
    ASSERT_TRUE(folders.stat("a/b/file", info, error)) << error.message();
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A link at the end is described; one on the way is no folder, whether
    // the folder before it was open already or not.
    ASSERT_TRUE(folders.stat("a/folder-link", info, error));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    for (const char *through : {"a/folder-link/file", "a/folder-link/x/y"}) {
        SCOPED_TRACE(through);
        error.clear();
        EXPECT_FALSE(folders.stat(through, info, error));
        EXPECT_EQ(error, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    std::string name;
    EXPECT_EQ(folders.parent("top-level", name, error).get(), base.get());
    EXPECT_EQ(name, "top-level");
    EXPECT_EQ(folders.folder("", error).get(), base.get());

    // The folder found stays the one used, even once its path leads
    // through a link: nothing outside is reached through it.
    const held_folder held = folders.folder("a/b", error);
    ASSERT_TRUE(held);
    fs::rename(root() / "a" / "b", root() / "moved");
    fs::create_directory_symlink(outside(), root() / "a" / "b");
    EXPECT_EQ(folders.parent("a/b/file", name, error).get(), held.get());
    ASSERT_TRUE(folders.stat("a/b/file", info, error));
    EXPECT_EQ(info.st_size, 6); // "inside", not "outside"
    const kept_folders fresh(base.get());
    EXPECT_FALSE(fresh.stat("a/b/file", info, error));
}

// With a bound, the oldest folder is let go of first and reached again step
// by step, so a link put in its place since is refused; one held by its
// finder stays open and stays the folder it was.
TEST_F(no_follow_test, AFolderLetGoOfIsReachedAgainAndOneHeldStaysOpen) {
    const kept_folders folders(base.get(), 1);
    std::error_code error;
    const held_folder first = folders.folder("a/b", error);
    ASSERT_TRUE(first) << error.message();
    ASSERT_TRUE(folders.folder("a", error)); // opened again, and kept in place of "a/b"
    fs::rename(root() / "a" / "b", root() / "moved");
    fs::create_directory_symlink(outside(), root() / "a" / "b");
    struct stat info {};
    EXPECT_FALSE(folders.stat("a/b/file", info, error));
    EXPECT_EQ(error, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    ASSERT_EQ(::fstatat(first.get(), "file", &info, 0), 0) << "still open";
    EXPECT_EQ(info.st_size, 6); // "inside"
}

TEST_F(no_follow_test, ASegmentIsOneNameAndNoStepUp) {
    for (const char *name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        std::error_code error;
        EXPECT_FALSE(open_segment(base.get(), name, no_follow_folder_flags, error));
        EXPECT_EQ(error, std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code error;
    EXPECT_TRUE(open_segment(base.get(), "a", no_follow_folder_flags, error));
}

TEST_F(no_follow_test, SubfolderNamesLeaveOutLinksFilesAndFifos) {
    std::error_code error;
    const unique_fd a = open_folder_below(base.get(), "a", error);
    ASSERT_TRUE(a);
    std::vector<std::string> all;
    std::vector<std::string> folders;
    ASSERT_EQ(read_folder_names(a.get(), all), 0);
    ASSERT_EQ(read_subfolder_names(a.get(), folders), 0);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"b", "fifo", "file-link", "folder-link"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"b"}));
    folders.clear();
    ASSERT_EQ(read_subfolder_names(a.get(), folders), 0);
    EXPECT_EQ(folders, (std::vector<std::string>{"b"})) << "read again from the start";
}

TEST_F(no_follow_test, RemovingATreeRemovesLinksNotWhatTheyLeadTo) {
    std::error_code error;
    remove_tree_at(base.get(), "a", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(fs::exists(root() / "a"));
    EXPECT_TRUE(fs::exists(outside() / "file"));
    remove_tree_at(base.get(), "a", error); // already gone
    EXPECT_FALSE(error);
}

TEST_F(no_follow_test, WalkVisitsEverythingAndEntersNoLink) {
    std::vector<std::string> seen;
    std::error_code error;
    walk_below(
        base.get(), [&](const std::string &path, const struct stat &) { seen.push_back(path); },
        error);
    EXPECT_FALSE(error);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/file", "a/fifo", "a/file-link",
                                              "a/folder-link"}));
}

} // namespace
