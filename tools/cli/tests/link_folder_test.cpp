// The folder of links to the files sent: where it is made, what it falls
// back to, and the folders left behind by a process that is gone.
#include "failure.hpp"
#include "link_folder.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

using namespace ferncove_cli;
using ferncove_support::temp_dir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LinkPlaces, TmpdirWhenSetAndNotEmptyElseDevShmThenTmp) {
    struct places_case {
        const char *tmpdir;
        std::string first;
        bool from_tmpdir;
    };
    const places_case cases[] = {
        {nullptr, "/dev/shm", false}, {"", "/dev/shm", false}, {"/var/tmp", "/var/tmp", true}};
    for (const places_case &c : cases) {
        const std::vector<link_place> places = link_places(c.tmpdir);
        ASSERT_EQ(places.size(), 2u);
        EXPECT_EQ(places[0].path, c.first);
        EXPECT_EQ(places[0].from_tmpdir, c.from_tmpdir);
        EXPECT_EQ(places[1].path, "/tmp");
    }
}

// The folder is private, reached through its descriptor, and gone with
// everything in it once its owner goes.
TEST(LinkFolder, IsPrivateReachedThroughItsDescriptorAndLeavesNothing) {
    const temp_dir place;
    {
        const link_folder folder({{place.path().string(), false}});
        EXPECT_EQ(folder.place(), place.path().string());
        EXPECT_FALSE(folder.fallback());
        EXPECT_EQ(folder.through(), "/proc/self/fd/" + std::to_string(folder.descriptor()));
        struct stat st {};
        ASSERT_EQ(fstat(folder.descriptor(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(mkdirat(folder.descriptor(), "0", 0700), 0);
        ASSERT_EQ(symlinkat("/nowhere", folder.descriptor(), "0/a.html"), 0);
        ASSERT_EQ(names_in(place.path()).size(), 1u);
        EXPECT_TRUE(fs::is_symlink(folder.through() + "/0/a.html"));
    }
    EXPECT_TRUE(names_in(place.path()).empty());
}

// A place that cannot hold the folder is passed over with one notice
// naming it and why; when none can, the failure names each.
TEST(LinkFolder, FallsBackFromAPlaceThatCannotHoldItAndFailsNamingEach) {
    const temp_dir scratch;
    const fs::path file = scratch.write("file", "x");
    const fs::path fallback = scratch.path() / "fallback";
    fs::create_directory(fallback);
    struct place_case {
        fs::path path;
        std::string reason;
    };
    std::vector<place_case> cases = {{scratch.path() / "missing", "No such file or directory"},
                                     {file, "Not a directory"}};
    if (geteuid() != 0) { // root writes anywhere (a read-only mount: tests/e2e)
        const fs::path locked = scratch.path() / "locked";
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({locked, "Permission denied"});
    }
    for (const place_case &c : cases) {
        const link_folder folder({{c.path.string(), true}, {fallback.string(), false}});
        EXPECT_EQ(folder.place(), fallback.string());
        EXPECT_EQ(folder.fallback(), "the links to the files sent cannot be made in TMPDIR " +
                                         c.path.string() + " (" + c.reason +
                                         "); they are made in " + fallback.string())
            << c.path;
    }
    // A missing /dev/shm is no news: some systems have none.
    const link_folder without_shm({{"/dev/shm/../nonexistent-shm", false}, {fallback, false}});
    EXPECT_FALSE(without_shm.fallback());
    try {
        const link_folder none({{cases[0].path, true}, {file, false}});
        ADD_FAILURE() << "no failure";
    } catch (const failure &e) {
        EXPECT_EQ(e.kind(), failure_kind::local_file);
        EXPECT_EQ(std::string(e.what()),
                  "cannot prepare the files to send: no folder for their links could be made: "
                  "TMPDIR " +
                      cases[0].path.string() + ": No such file or directory; " + file.string() +
                      ": Not a directory");
    }
}

// The names in `folder` that `before` did not hold.
std::vector<std::string> new_names(const fs::path &folder, const std::vector<std::string> &before) {
    std::vector<std::string> added;
    for (const std::string &name : names_in(folder))
        if (std::find(before.begin(), before.end(), name) == before.end())
            added.push_back(name);
    return added;
}

// A child process that makes a folder in `place`, with a link to `out` in
// it, says so, and holds it until its pipe is closed (or it is killed).
struct holder {
    pid_t pid = -1;
    int hold = -1; // closed: the child ends
    std::string name;

    holder(const fs::path &place, const fs::path &out) {
        const std::vector<std::string> before = names_in(place);
        int ready[2];
        int held[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(held), 0);
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(held[1]);
            {
                const link_folder folder({{place.string(), false}});
                mkdirat(folder.descriptor(), "0", 0700);
                symlinkat(out.c_str(), folder.descriptor(), "0/out");
                const char one = 1;
                static_cast<void>(write(ready[1], &one, 1));
                char c;
                static_cast<void>(read(held[0], &c, 1));
            }
            _exit(0);
        }
        close(ready[1]);
        close(held[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child made its folder";
        close(ready[0]);
        hold = held[1];
        const std::vector<std::string> added = new_names(place, before);
        EXPECT_EQ(added.size(), 1u);
        if (!added.empty())
            name = added.front();
    }
    void kill_hard() {
        kill(pid, SIGKILL);
        end();
    }
    void end() {
        if (hold < 0)
            return;
        close(hold);
        hold = -1;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    ~holder() { end(); }
};

// Each folder holds a lock for as long as its process lives: the next one
// made removes, in each place it tries, those whose process is gone,
// without following a link; it leaves those of a live process, of another
// user, and of older versions (which cannot be told gone), and a link of
// such a name.
TEST(LinkFolder, TheNextOneRemovesFoldersLeftByAProcessThatIsGone) {
    const temp_dir place;
    const temp_dir outside;
    const fs::path kept_outside = outside.write("kept.html", "x");
    std::vector<std::string> kept = {"ferncove-send-a1B2c3", "ferncove-send-1-linkto"};
    fs::create_directories(place.path() / kept[0] / "0");
    fs::create_symlink(outside.path(), place.path() / kept[1]);
    if (geteuid() == 0) {
        kept.push_back("ferncove-send-2-nobody");
        fs::create_directory(place.path() / kept.back());
        ASSERT_EQ(chown((place.path() / kept.back()).c_str(), 65534, 65534), 0);
    }
    holder killed(place.path(), outside.path());
    holder live(place.path(), outside.path());
    kept.push_back(live.name);
    killed.kill_hard();
    ASSERT_TRUE(fs::exists(place.path() / killed.name / "0/out")) << "left behind";
    {
        const link_folder next({{place.path().string(), false}});
        const std::vector<std::string> now = names_in(place.path());
        EXPECT_EQ(std::count(now.begin(), now.end(), killed.name), 0);
        EXPECT_EQ(new_names(place.path(), kept).size(), 1u) << "its own folder";
        for (const std::string &name : kept)
            EXPECT_EQ(std::count(now.begin(), now.end(), name), 1) << name;
    }
    EXPECT_TRUE(fs::exists(kept_outside)) << "a link is never followed";
    live.end();
    const link_folder after({{place.path().string(), false}});
    EXPECT_FALSE(fs::exists(place.path() / live.name)) << "a process that ended removes its own";
}

} // namespace
