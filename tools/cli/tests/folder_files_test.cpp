// The safe open below a pushed folder, the walk at any depth, and hashing
// from descriptors: what is read is always inside the folder.
#include "base/failure.hpp"
#include "sync/batches.hpp"
#include "sync/folder_files.hpp"
#include "sync/hash.hpp"
#include "sync/plan.hpp"
#include "temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <map>

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

// What open() made of a path: "" for a regular file opened, else the
// reason, with "changed: " first for a changed_entry.
std::string outcome_of(const folder_files &folder, const std::string &path) {
    try {
        // The opened file is dropped at once, since only success or the reason for a failure is of
        // interest. An exception of another type passes through and fails the test.
        folder.open(path);
        return "";
    } catch (const changed_entry &e) {
        return std::string("changed: ") + e.what();
    } catch (const read_failure &e) {
        return e.what();
    }
}

} // namespace

TEST(SafeOpen, RefusesALinkAtEverySegmentAndDotSegments) {
    scratch_dir site;
    scratch_dir outside;
    site.write("a/b/file.txt", "inside");
    outside.write("secret.txt", "private");
    // The first three links stay inside the folder and the next two lead out of it. All are
    // refused alike: being a link is enough, wherever it points.
    fs::create_symlink("a", site.path() / "folder-link");
    fs::create_symlink("b", site.path() / "a" / "inner-link");
    fs::create_symlink("b/file.txt", site.path() / "a" / "file-link");
    fs::create_symlink(outside.path() / "secret.txt", site.path() / "a" / "b" / "out");
    fs::create_symlink(outside.path(), site.path() / "a" / "b" / "out-folder");
    // Opening a FIFO for reading normally blocks until something opens it for writing, so a plain
    // open of this entry would hang the test.
    ASSERT_EQ(mkfifo((site.path() / "pipe").c_str(), 0600), 0);
    const folder_files folder(site.path().string());
    const std::string link = "changed: " + std::string(became_a_link);
    const std::string dots = "the path holds an empty, '.' or '..' part";
    // The links in these paths lead to real files, and so do most of the dotted spellings:
    // "a/../a/b/file.txt" would reach a/b/file.txt if the system resolved it. They are refused for
    // how they are written. "a/b/" counts among them because nothing follows its last slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b/file.txt", ""},
        {"folder-link/b/file.txt", link},
        {"a/inner-link/file.txt", link},
        {"a/file-link", link},
        {"a/b/out", link},
        {"a/b/out-folder/secret.txt", link},
        {"../" + site.path().filename().string() + "/a/b/file.txt", dots},
        {"a/../a/b/file.txt", dots},
        {"./a/b/file.txt", dots},
        {"a//b/file.txt", dots},
        {"a/b/", dots},
        {"a/b", "not a regular file"},
        {"pipe", "not a regular file"}, // and the open does not wait for a writer
        {"a/absent", "No such file or directory"},
        {"a/b/file.txt/x", "Not a directory"},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(outcome_of(folder, path), expected) << path;
}

TEST(SafeOpen, TheFolderMustBeAFolder) {
    scratch_dir dir;
    const fs::path file = dir.write("file.txt", "x");
    // A regular file and a path that does not exist must both fail in the constructor, before any
    // file is asked for.
    for (const fs::path &path : {file, dir.path() / "absent"}) {
        try {
            folder_files folder(path.string());
            ADD_FAILURE() << path;
        } catch (const failure &e) {
            EXPECT_EQ(e.kind(), failure_kind::local_file);
        }
    }
}

// Folders on the way are kept open between files. A kept folder is read
// as the folder it was when opened, even once its path leads elsewhere; a
// folder no longer kept (more folders were opened since) is reached again
// step by step, so a link put in its place is refused.
TEST(SafeOpen, AKeptFolderIsTheOneOpenedAndOneLetGoIsReachedAgain) {
    scratch_dir site;
    scratch_dir outside;
    constexpr int folders = 100; // more than are kept open
    for (int i = 0; i < folders; ++i)
        site.write("f" + std::to_string(i) + "/sub/x.txt", "inside " + std::to_string(i));
    outside.write("sub/x.txt", "private");
    const folder_files folder(site.path().string());
    // Reads through the descriptor that open() returned, not by path, so the text shows which file
    // was really opened. The longest content, "inside 99", fits the buffer easily.
    const auto content = [&](const std::string &path) {
        const opened_file opened = folder.open(path);
        char buffer[64];
        return std::string(buffer, read_some(opened.fd.get(), buffer, sizeof buffer));
    };
    // Opening f0 to f99 in turn leaves the last folders kept and the first ones let go, which the
    // two swaps below rely on.
    for (int i = 0; i < folders; ++i)
        ASSERT_EQ(content("f" + std::to_string(i) + "/sub/x.txt"), "inside " + std::to_string(i));
    // Renaming leaves the folder itself alive for any descriptor open on it. The link put in its
    // place leads to a folder that also has sub/x.txt, so following it would read "private"
    // instead of failing.
    const auto swap_for_link = [&](const std::string &name) {
        fs::rename(site.path() / name, site.path() / (name + "-old"));
        fs::create_symlink(outside.path(), site.path() / name);
    };
    const std::string last = "f" + std::to_string(folders - 1);
    swap_for_link(last);
    swap_for_link("f0");
    // Still "inside 99": the kept descriptor refers to the renamed folder, and the link now at its
    // old path is not looked at.
    EXPECT_EQ(content(last + "/sub/x.txt"), "inside " + std::to_string(folders - 1));
    EXPECT_EQ(outcome_of(folder, "f0/sub/x.txt"), "changed: " + std::string(became_a_link));
    // f1 was let go as f0 was but not swapped, so it can be reached again. The identity must match
    // what stat says of the path.
    const opened_file opened = folder.open("f1/sub/x.txt");
    struct stat st {};
    ASSERT_EQ(stat((site.path() / "f1/sub/x.txt").c_str(), &st), 0);
    EXPECT_EQ(opened.identity, identity_from(st)) << "the identity of the open file";
}

TEST(SafeOpen, TheWalkGivesALinkThePathOfItsTarget) {
    scratch_dir site;
    site.write("docs/guide.html", "guide");
    fs::create_directories(site.path() / "lk");
    // The target is relative to the folder lk, so it resolves to docs/guide.html below the site.
    fs::create_symlink("../docs/guide.html", site.path() / "lk" / "alias.html");
    const folder_files folder(site.path().string());
    const folder_contents contents = walk_folder(folder, {});
    ASSERT_EQ(contents.files.size(), 2u);
    EXPECT_EQ(contents.files[0].remote_name, "docs/guide.html");
    EXPECT_EQ(contents.files[0].path_in_folder, "docs/guide.html");
    // The link is published under its own name, while path_in_folder names the file to read.
    EXPECT_EQ(contents.files[1].remote_name, "lk/alias.html");
    EXPECT_EQ(contents.files[1].local_path, (site.path() / "lk" / "alias.html").string());
    EXPECT_EQ(contents.files[1].path_in_folder, "docs/guide.html") << "no link in it";
    // open() refuses links at every step, so a walked link can be read only because the walk
    // stored its resolved path.
    EXPECT_EQ(outcome_of(folder, contents.files[1].path_in_folder), "");

    const file_opener open = opener_below(folder);
    EXPECT_TRUE(open(1, contents.files[1]));
    fs::remove(site.path() / "lk" / "alias.html");
    // This leads to the same file as before, but the text of the link differs. That alone must be
    // noticed: the opener checks the link as well as the file it reaches.
    fs::create_symlink("../docs/./guide.html", site.path() / "lk" / "alias.html");
    try {
        open(1, contents.files[1]);
        ADD_FAILURE() << "a link other than the one walked was taken";
    } catch (const changed_entry &e) {
        EXPECT_EQ(e.what(), link_changed);
    }
}

namespace {

// Folders nested deeper than PATH_MAX, made and removed through
// descriptors, since no path can name the bottom one. Their site path
// stays just under the 4096 bytes the service takes, but for that of a
// file with a longer name beside deep.txt.
class DeepFolder : public ::testing::Test {
  protected:
    // Each level adds 204 bytes, the 203 of the name and a slash, so 20 levels make 4080. With
    // deep.txt that is 4088, below 4096, and with the 20 bytes of the longer name it is 4100,
    // above it.
    static constexpr int levels = 20;
    const std::string part = std::string(203, 'd');
    const std::string too_deep = "a-name-past-4096.txt";

    void SetUp() override {
        // The first check makes sure that the full local path is too long for the system, the
        // other two that the site paths fall on either side of 4096. A change to the names or
        // levels that breaks the setup stops here.
        ASSERT_GE(site.path().string().size() + 1 + deep_name("deep.txt").size(),
                  static_cast<std::size_t>(PATH_MAX));
        ASSERT_LT(deep_name("deep.txt").size(), 4096u);
        ASSERT_GE(deep_name(too_deep).size(), 4096u);
        unique_fd at(open(site.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < levels; ++i) {
            ASSERT_EQ(mkdirat(at.get(), part.c_str(), 0700), 0);
            // openat runs on the parent's descriptor before reset replaces it, so one variable is
            // enough to go down all the levels.
            at.reset(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at);
        }
        const unique_fd file(openat(at.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(write(file.get(), "deep", 4), 4);
        ASSERT_EQ(symlinkat("deep.txt", at.get(), "alias.txt"), 0);
        ASSERT_TRUE(
            unique_fd(openat(at.get(), too_deep.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    }

    // Has to run before the scratch folder is destroyed, which happens with the fixture's members,
    // after TearDown.
    void TearDown() override {
        const unique_fd top(open(site.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        remove_below(top.get(), part, levels);
    }

    // Removes the folder called name in at, contents first, since a folder must be empty to be
    // removed. Every level has the same name, so only depth tells the bottom one, at 1, where the
    // files are.
    void remove_below(int at, const std::string &name, int depth) {
        {
            const unique_fd inner(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // Setup may have stopped part way down. Where there is no further folder the recursion
            // ends, and the callers remove those above.
            if (!inner)
                return;
            if (depth > 1) {
                remove_below(inner.get(), name, depth - 1);
            } else {
                unlinkat(inner.get(), "deep.txt", 0);
                unlinkat(inner.get(), "alias.txt", 0);
                unlinkat(inner.get(), too_deep.c_str(), 0);
            }
        }
        // Reached once the block above has closed the inner folder and emptied it.
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
    }

    std::string deep_name(const std::string &leaf) const {
        std::string name;
        for (int i = 0; i < levels; ++i)
            name += part + "/";
        return name + leaf;
    }

    scratch_dir site;
};

} // namespace

TEST_F(DeepFolder, AFileDeeperThanPathMaxIsWalkedHashedAndALinkThereIsTooLong) {
    const folder_files folder(site.path().string());
    folder_contents contents = walk_folder(folder, {});
    ASSERT_EQ(contents.files.size(), 1u);
    EXPECT_EQ(contents.files[0].remote_name, deep_name("deep.txt"));
    EXPECT_EQ(contents.files[0].size, 4u);
    // The link's target is too long a path to resolve; the file of the
    // longer name has a site path the service refuses.
    std::map<std::string, std::string> skipped;
    // Collected in a map, so that the comparison does not depend on the order in which the walk
    // met the entries.
    for (const skipped_entry &entry : contents.skipped)
        skipped[entry.remote_name] = entry.reason;
    const std::map<std::string, std::string> expected = {
        {deep_name("alias.txt"), std::string(path_too_long)},
        {deep_name(too_deep), "the path is 4096 bytes or longer, which the service refuses"}};
    EXPECT_EQ(skipped, expected);

    hash_source source;
    // The local path is too long to open by name, so hashing has to go through the folder's
    // descriptors.
    source.open = opener_below(folder);
    const std::vector<hashed_file> hashed =
        hash_files(contents.files, 1, {}, wall_clock_ns, source);
    ASSERT_EQ(hashed.size(), 1u);
    EXPECT_EQ(hashed[0].content, (content_digest{4, sha1_hex("deep")}));
}

namespace {

// Runs the call and gives the kind of the failure it throws. If it throws none, the test is marked
// failed and the value returned is a mere filler, one that no caller here expects.
failure_kind kind_of_failure(const std::function<void()> &call) {
    try {
        call();
    } catch (const failure &e) {
        return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return failure_kind::usage;
}

// A stop that comes at its `after`th check, as a signal would.
std::function<void()> stop_at_check(int after, std::atomic<int> &checks) {
    // Counts before comparing, so with 3 the first two checks pass and the third throws, as does
    // each one after it. The counter is held by reference: it must outlive the function returned,
    // and can be read and reset by the test.
    return [after, &checks] {
        if (++checks >= after)
            throw failure(failure_kind::interrupted, "stopped");
    };
}

} // namespace

TEST(HashingFromDescriptors, AStopEndsHashingBetweenFilesAndInsideALargeFile) {
    scratch_dir dir;
    std::vector<local_file> files;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        files.push_back({dir.write(name, name).string(), name, 0});
    }
    std::atomic<int> opened{0};
    std::atomic<int> checks{0};
    hash_source source;
    // Opens files as usual but counts them, to show how far hashing got before the stop.
    source.open = [&](std::size_t index, const local_file &file) {
        ++opened;
        return open_as_named(index, file);
    };
    // A check comes before each of these small files: the first two let f0 and f1 be opened, and
    // the third stops f2.
    source.check_stop = stop_at_check(3, checks);
    EXPECT_EQ(kind_of_failure([&] { hash_files(files, 1, {}, wall_clock_ns, source); }),
              failure_kind::interrupted);
    EXPECT_EQ(opened, 2) << "the third file was not begun";

    // One file of 3 MiB: checked after its first MiB, before its end.
    const std::vector<local_file> large = {
        {dir.write("large", std::string(3 << 20, 'x')).string(), "large", 0}};
    // The counter stands at 3 from the part above and would stop the large file at its first
    // check.
    checks = 0;
    source.check_stop = stop_at_check(2, checks);
    EXPECT_EQ(kind_of_failure([&] { hash_files(large, 1, {}, wall_clock_ns, source); }),
              failure_kind::interrupted);
    // One check before the file and one after its first MiB, which throws. A higher count would
    // mean that hashing went on after the stop.
    EXPECT_EQ(checks, 2);
}

TEST(HashingFromDescriptors, AFileTurnedIntoALinkSinceTheWalkIsLeftOutWithItsReason) {
    scratch_dir site;
    scratch_dir outside;
    site.write("kept.txt", "kept");
    site.write("swapped.txt", "mine");
    outside.write("secret.txt", "private");
    const folder_files folder(site.path().string());
    const folder_contents contents = walk_folder(folder, {});
    // Swapped between the walk and the hashing: the walk recorded a regular file, and the link now
    // there leads out of the folder.
    fs::remove(site.path() / "swapped.txt");
    fs::create_symlink(outside.path() / "secret.txt", site.path() / "swapped.txt");

    std::vector<skipped_entry> skipped;
    hash_source source;
    source.open = opener_below(folder);
    // With a list to fill, a file that has changed is recorded there and hashing goes on with the
    // others.
    source.skipped = &skipped;
    const std::vector<hashed_file> hashed =
        hash_files(contents.files, 2, {}, wall_clock_ns, source);
    ASSERT_EQ(hashed.size(), 1u);
    EXPECT_EQ(hashed[0].file.remote_name, "kept.txt");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].remote_name, "swapped.txt");
    EXPECT_EQ(skipped[0].reason, became_a_link);

    // Without a list there is nowhere to report the file, so the same change makes the whole call
    // fail.
    source.skipped = nullptr;
    EXPECT_EQ(kind_of_failure([&] { hash_files(contents.files, 2, {}, wall_clock_ns, source); }),
              failure_kind::local_file);
}
