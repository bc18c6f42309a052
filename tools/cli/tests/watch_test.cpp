// The folder watch of push --watch with real inotify, and the watch's
// rounds in-process against the local TLS server. The system's limit of
// watches is reached on demand: this program is linked with
// -Wl,--wrap=inotify_add_watch, so that the watch's calls come here first.
#include "base/failure.hpp"
#include "base/terminal_text.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"
#include "watch/folder_watch.hpp"
#include "watch/push_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace ferncove_cli;
using ferncove_support::temp_dir;
namespace fs = std::filesystem;

// Folders whose base name is this are refused a watch, as when the
// system's limit of watches is reached: an empty name refuses none.
std::mutex refused_mutex;
std::string refused_name;

extern "C" int __real_inotify_add_watch(int fd, const char *path, std::uint32_t mask);
extern "C" int __wrap_inotify_add_watch(int fd, const char *path, std::uint32_t mask) {
    std::string refused;
    {
        const std::lock_guard lock(refused_mutex);
        refused = refused_name;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (!refused.empty() && !ec && target.filename() == refused) {
        errno = ENOSPC;
        return -1;
    }
    return __real_inotify_add_watch(fd, path, mask);
}

namespace {

void refuse_watches_of(const std::string &name) {
    const std::lock_guard lock(refused_mutex);
    refused_name = name;
}

void write_file(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class Watch : public ::testing::Test {
  protected:
    void TearDown() override { refuse_watches_of(""); }
    temp_dir root;
};

// Events are queued by the system call that makes them, so what a change
// tells can be read right after it.
TEST_F(Watch, TellsTheChangesThatPushCanSendAndNoOthers) {
    write_file(root.path() / ".git/HEAD", "ref");
    folder_watch watch(root.path().string(), false);
    EXPECT_EQ(watch.watched(), 1u) << "a dot-folder is not watched";
    struct change_case {
        std::string path;
        bool tells;
    };
    const change_case cases[] = {
        {"index.html", true},      {".index.html.swp", false}, {".git/HEAD", false},
        {".ferncoveignore", true}, {"blog/post.html", true},
    };
    for (const change_case &c : cases) {
        write_file(root.path() / c.path, "x");
        EXPECT_EQ(watch.read_events().changed, c.tells) << c.path;
    }
    EXPECT_EQ(watch.read_events(), watch_news{}) << "nothing is left once read";
    folder_watch with_dots(root.path().string(), true);
    EXPECT_EQ(with_dots.watched(), 3u);
    write_file(root.path() / ".git/HEAD", "other");
    EXPECT_TRUE(with_dots.read_events().changed);
}

// A folder made later is watched with the folders already in it, and a
// link to a folder is not followed.
TEST_F(Watch, WatchesNewFoldersAndNeverThroughALink) {
    temp_dir outside;
    folder_watch watch(root.path().string(), false);
    fs::create_directories(root.path() / "a/b/c");
    EXPECT_TRUE(watch.read_events().changed);
    EXPECT_EQ(watch.watched(), 4u);
    write_file(root.path() / "a/b/c/page.html", "deep");
    EXPECT_TRUE(watch.read_events().changed);

    fs::create_directory_symlink(outside.path(), root.path() / "link");
    EXPECT_TRUE(watch.read_events().changed) << "the link itself is an entry";
    write_file(outside.path() / "elsewhere.html", "x");
    EXPECT_FALSE(watch.read_events().changed);
    EXPECT_EQ(watch.watched(), 4u);
}

TEST_F(Watch, AMovedFolderPutsTheWatchOutOfStepUntilResynced) {
    temp_dir outside;
    write_file(root.path() / "a/x.html", "x");
    folder_watch watch(root.path().string(), false);
    fs::rename(root.path() / "a", outside.path() / "a");
    EXPECT_TRUE(watch.read_events().changed);
    EXPECT_TRUE(watch.out_of_step());
    EXPECT_TRUE(watch.folder_moved());
    ASSERT_TRUE(watch.resync());
    EXPECT_FALSE(watch.out_of_step());
    EXPECT_EQ(watch.watched(), 1u);
    write_file(outside.path() / "a/y.html", "y");
    EXPECT_FALSE(watch.read_events().changed) << "a folder moved out is watched no longer";
}

// The reader takes the kernel's bytes: an overflow record, or a record
// cut short, means events were lost.
TEST_F(Watch, AnOverflowRecordOrOneCutShortMeansLostEvents) {
    folder_watch watch(root.path().string(), false);
    alignas(inotify_event) char buffer[sizeof(inotify_event) + 16] = {};
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(buffer, &overflow, sizeof overflow);
    const watch_news news = watch.take(buffer, sizeof overflow);
    EXPECT_TRUE(news.overflow);
    EXPECT_TRUE(watch.out_of_step()) << "folders made meanwhile may be unwatched";
    ASSERT_TRUE(watch.resync());

    inotify_event named{};
    named.wd = 1;
    named.mask = IN_CREATE;
    named.len = 16;
    std::memcpy(buffer, &named, sizeof named);
    EXPECT_TRUE(watch.take(buffer, sizeof named + 4).overflow) << "its name cut short";
    EXPECT_TRUE(watch.take(buffer, 3).overflow);
}

// The folder watched is the one opened at the start. Its deletion is told
// by the folder above it, as its own watch cannot tell it while it is held
// open; so is its path leading elsewhere. What the path leads to then is
// not watched, until reopen() takes it: a folder made again there, as the
// first was, and nothing reached through a link put at the path or on the
// way to it.
TEST_F(Watch, TheFolderLeavingItsPathIsToldAndOnlyAFolderMadeAgainThereIsTaken) {
    struct leaving_case {
        const char *how;
        std::function<void(const fs::path &folder, const fs::path &other)> leave;
        root_place place;
        reopening found;
    };
    const auto moved_away = [](const fs::path &f) { fs::rename(f, f.string() + ".old"); };
    const leaving_case cases[] = {
        {"deleted", [](const fs::path &f, const fs::path &) { fs::remove_all(f); },
         root_place::gone, reopening::nothing_there},
        {"deleted and made again",
         [](const fs::path &f, const fs::path &) {
             fs::remove_all(f);
             fs::create_directory(f);
         },
         root_place::gone, reopening::reopened},
        {"moved away", [&](const fs::path &f, const fs::path &) { moved_away(f); },
         root_place::elsewhere, reopening::nothing_there},
        {"replaced by a link",
         [&](const fs::path &f, const fs::path &other) {
             moved_away(f);
             fs::create_directory_symlink(other, f);
         },
         root_place::elsewhere, reopening::elsewhere},
        {"the folder above it replaced by a link",
         [&](const fs::path &f, const fs::path &other) {
             fs::rename(f.parent_path(), f.parent_path().string() + ".old");
             fs::create_directory(other / "site");
             fs::create_directory_symlink(other, f.parent_path());
         },
         root_place::elsewhere, reopening::elsewhere},
        {"replaced by a file",
         [&](const fs::path &f, const fs::path &) {
             moved_away(f);
             write_file(f, "x");
         },
         root_place::elsewhere, reopening::not_a_folder},
        {"replaced by another folder",
         [&](const fs::path &f, const fs::path &) {
             moved_away(f);
             fs::create_directory(f);
         },
         root_place::elsewhere, reopening::reopened},
    };
    for (const leaving_case &c : cases) {
        const temp_dir base;
        const fs::path folder = base.path() / "above/site";
        const fs::path other = base.path() / "other";
        write_file(folder / "sub/a.html", "a");
        fs::create_directory(other);
        folder_watch watch(folder.string(), false);
        ASSERT_EQ(watch.where_root_is(), root_place::at_its_path) << c.how;
        c.leave(folder, other);
        EXPECT_TRUE(watch.read_events().root_gone) << c.how;
        EXPECT_EQ(watch.where_root_is(), c.place) << c.how;
        EXPECT_FALSE(watch.resync()) << c.how;
        EXPECT_EQ(watch.watched(), 0u) << c.how;
        write_file(other / "b.html", "b");
        EXPECT_FALSE(watch.read_events().changed) << c.how;
        EXPECT_EQ(watch.reopen(), c.found) << c.how;
        if (c.found != reopening::reopened) {
            EXPECT_EQ(watch.watched(), 0u) << c.how;
            write_file(other / "site/c.html", "c");
            EXPECT_FALSE(watch.read_events().changed) << c.how;
            continue;
        }
        // The folder made again is the one watched, and pushed, from now on.
        EXPECT_EQ(watch.where_root_is(), root_place::at_its_path) << c.how;
        EXPECT_EQ(watch.watched(), 1u) << c.how;
        write_file(folder / "new/d.html", "d");
        EXPECT_TRUE(watch.read_events().changed) << c.how;
        EXPECT_EQ(watch.watched(), 2u) << c.how;
        const fs::path held =
            fs::read_symlink("/proc/self/fd/" + std::to_string(watch.root_descriptor()));
        EXPECT_EQ(held, fs::canonical(folder)) << c.how;
    }
}

// The folder held, put back at its path after a look found the path empty,
// is told as back, not as a folder made again: the rounds may look at the
// path between the two renames of a move back.
TEST_F(Watch, TheFolderHeldPutBackIsBack) {
    const fs::path folder = root.path() / "site";
    write_file(folder / "a.html", "a");
    folder_watch watch(folder.string(), false);
    fs::rename(folder, root.path() / "site.old");
    static_cast<void>(watch.read_events());
    EXPECT_EQ(watch.reopen(), reopening::nothing_there);
    fs::rename(root.path() / "site.old", folder);
    EXPECT_EQ(watch.reopen(), reopening::back);
    EXPECT_EQ(watch.where_root_is(), root_place::at_its_path);
    write_file(folder / "b.html", "b");
    EXPECT_TRUE(watch.read_events().changed);
}

// A folder of another user put at the path is not taken: another user who
// may write in the folder above could otherwise choose what is published.
// Only a privileged test run can give a folder to another user.
TEST_F(Watch, AFolderOfAnotherUserAtThePathIsNotTaken) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path folder = root.path() / "site";
    write_file(folder / "a.html", "a");
    folder_watch watch(folder.string(), false);
    fs::rename(folder, root.path() / "site.old");
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
    static_cast<void>(watch.read_events());
    EXPECT_FALSE(watch.resync());
    EXPECT_EQ(watch.reopen(), reopening::other_owner);
    EXPECT_EQ(watch.watched(), 0u);
    fs::remove(folder);
    fs::create_directory(folder);
    EXPECT_EQ(watch.reopen(), reopening::reopened);
}

// The name of a folder given with a trailing '/' and through a link is
// watched where it is: the link's own name, and the target's.
TEST_F(Watch, TheNamesOfTheFolderAreWatchedAsGivenAndWithoutLinks) {
    write_file(root.path() / "real/site/a.html", "a");
    fs::create_directory_symlink(root.path() / "real/site", root.path() / "alias");
    for (const std::string given : {"real/site/", "alias"}) {
        folder_watch watch((root.path() / given).string(), false);
        fs::rename(root.path() / "real/site", root.path() / "real/moved");
        EXPECT_TRUE(watch.read_events().root_gone) << given;
        EXPECT_EQ(watch.where_root_is(), root_place::elsewhere) << given;
        fs::rename(root.path() / "real/moved", root.path() / "real/site");
        static_cast<void>(watch.read_events());
        EXPECT_EQ(watch.where_root_is(), root_place::at_its_path) << given;
    }
    folder_watch through_link((root.path() / "alias").string(), false);
    fs::remove(root.path() / "alias");
    fs::create_directory_symlink(root.path() / "real", root.path() / "alias");
    EXPECT_TRUE(through_link.read_events().root_gone) << "the link itself replaced";
    EXPECT_EQ(through_link.where_root_is(), root_place::elsewhere);
}

TEST_F(Watch, AFolderPastTheLimitOfWatchesIsCountedAndWatchedOnceItCanBe) {
    write_file(root.path() / "full/a.html", "a");
    write_file(root.path() / "open/b.html", "b");
    refuse_watches_of("full");
    folder_watch watch(root.path().string(), false);
    EXPECT_EQ(watch.unwatched(), 1u);
    EXPECT_TRUE(watch.limit_reached());
    EXPECT_TRUE(watch.out_of_step());
    write_file(root.path() / "full/a.html", "changed");
    EXPECT_FALSE(watch.read_events().changed) << "unwatched, as the limit leaves it";
    refuse_watches_of("");
    ASSERT_TRUE(watch.resync());
    EXPECT_EQ(watch.unwatched(), 0u);
    write_file(root.path() / "full/a.html", "again");
    EXPECT_TRUE(watch.read_events().changed);
}

// ---------------------------------------------------------------------------
// The rounds, against the local TLS server

// Lists what the tests upload, so that a file sent once is unchanged after.
const std::string willing_service =
    R"({"result":"success","files":[{"path":"index.html"},{"path":"blog/post.html"}]})";

// Text written from one thread and read from another meanwhile.
class shared_text : public std::ostream {
  public:
    shared_text() : std::ostream(&buffer_) {}
    std::string str() const {
        const std::lock_guard lock(buffer_.mutex);
        return buffer_.text;
    }

  private:
    struct buffer : std::streambuf {
        int_type overflow(int_type c) override {
            if (c != traits_type::eof()) {
                const std::lock_guard lock(mutex);
                text += traits_type::to_char_type(c);
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char *data, std::streamsize count) override {
            const std::lock_guard lock(mutex);
            text.append(data, static_cast<std::size_t>(count));
            return count;
        }
        mutable std::mutex mutex;
        std::string text;
    };
    buffer buffer_;
};

class Rounds : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_EQ(setenv("FERNCOVE_API_KEY", "test-key\n", 1), 0);
        server.reply(200, willing_service);
        write_file(site.path() / "index.html", "<html>");
    }
    void TearDown() override {
        // A test that stopped at a failed assertion leaves the watch running.
        if (runner.joinable())
            stop(SIGINT);
        unsetenv("FERNCOVE_API_KEY");
        refuse_watches_of("");
    }

    // Runs the watch in a thread until stop() is called (or it ends).
    void start(const watch_options &watch) {
        if (push.folder.empty())
            push.folder = site.path().string();
        runner = std::thread([this, watch] {
            session s{options, out, err};
            s.state_folder = state.path();
            s.sleep = [](std::chrono::milliseconds) {};
            s.stop_signal = [this] { return signal.load(); };
            s.hashing_stop_signal = [this] { return hashing_signal.load(); };
            status = watch_push(s, push, watch, wakeup);
            ended = true;
        });
    }
    void stop(int number) {
        signal = number;
        const std::uint64_t one = 1;
        ASSERT_EQ(write(wakeup, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        runner.join();
    }

    bool carried(const std::string &path) const {
        for (const ferncove_test::recorded_request &r : server.requests())
            for (const auto &part : r.parts)
                if (part.name == path)
                    return true;
        return false;
    }

    std::size_t deletion_requests() const {
        std::size_t count = 0;
        for (const ferncove_test::recorded_request &r : server.requests())
            count += r.path == "/api/delete";
        return count;
    }

    // Waits until a deletion request has arrived (at most a minute).
    void wait_for_a_deletion() const {
        for (int i = 0; i < 6000 && deletion_requests() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Waits until an upload carried `path` (at most a minute).
    bool uploaded(const std::string &path) {
        for (int i = 0; i < 6000; ++i) {
            if (carried(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ferncove_test::tls_server server;
    temp_dir site;
    temp_dir state;
    global_options options;
    push_options push;
    std::ostringstream out;
    shared_text err; // read while the watch writes to it
    std::atomic<int> signal{0};
    std::atomic<int> hashing_signal{0};
    int wakeup = eventfd(0, EFD_CLOEXEC);
    std::thread runner;
    std::atomic<bool> ended{false};
    int status = -1;
};

TEST_F(Rounds, PushesWhatChangesAndEndsWithTheSummaryOfTheWatch) {
    start({});
    ASSERT_TRUE(uploaded("index.html"));
    write_file(site.path() / "blog/post.html", "post");
    ASSERT_TRUE(uploaded("blog/post.html"));
    stop(SIGINT);
    EXPECT_EQ(status, 130);
    EXPECT_EQ(
        err.str().rfind("ferncove: watching " + site.path().string() + " (Ctrl-C stops)\n", 0), 0u)
        << err.str();
    EXPECT_NE(err.str().find("ferncove: stopped by SIGINT\n"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("uploaded 2 files (10 B), deleted 0 paths\n"), std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find(" uploaded 1 file (6 B): index.html; 0 unchanged\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(" uploaded 1 file (4 B): blog/post.html\n"), std::string::npos)
        << out.str();
}

// Each round names what it uploaded, at most ten names, each as the
// terminal shows it safely.
TEST_F(Rounds, ARoundNamesItsPathsUpToTen) {
    const std::string odd = "a\u202Elmth.exe"; // shown as "aexe.html" raw
    write_file(site.path() / odd, "x");
    for (int n = 10; n < 22; ++n)
        write_file(site.path() / ("p" + std::to_string(n) + ".html"), "x");
    start({});
    ASSERT_TRUE(uploaded("p21.html"));
    stop(SIGINT);
    std::string names = shown(odd) + ", index.html";
    for (int n = 10; n < 18; ++n)
        names += ", p" + std::to_string(n) + ".html";
    EXPECT_NE(out.str().find(" uploaded 14 files (19 B): " + names + " and 4 more; 0 unchanged\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find(odd), std::string::npos) << "a name printed raw";
}

// With -v each round names every request and file, however like the last
// round's they are: the rule that a notice is not said again is for the
// notices alone.
TEST_F(Rounds, VerboseNamesAFileSavedThreeTimesEachTime) {
    options.output = verbosity::verbose;
    start({});
    ASSERT_TRUE(uploaded("index.html"));
    const auto sends_of = [&](const std::string &path) {
        std::size_t count = 0;
        for (const ferncove_test::recorded_request &r : server.requests())
            for (const auto &part : r.parts)
                count += part.name == path;
        return count;
    };
    for (const char *content : {"1", "2", "3"}) {
        const std::size_t before = sends_of("page.html");
        write_file(site.path() / "page.html", content);
        for (int i = 0; i < 6000 && sends_of("page.html") == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(sends_of("page.html"), before + 1);
    }
    stop(SIGINT);
    const auto times = [](const std::string &text, const std::string &line) {
        std::size_t count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(times(err.str(), "ferncove: request 1: 1 file, 1 B: uploaded\n"
                               "ferncove:   page.html (1 B)\n"),
              3u)
        << err.str();
    EXPECT_EQ(times(out.str(), " uploaded 1 file (1 B): page.html\n"), 3u) << out.str();
}

// With --delete, the deletions past --max-delete are held back, said each
// round, while every round's uploads go on; the watch ended by a stop
// signal, its normal end, holds no "error" in JSON.
TEST_F(Rounds, DeletionsPastTheCapAreHeldBackWhileUploadsGoOn) {
    push.delete_missing = true;
    push.max_delete = 0;
    options.json = true;
    start({});
    ASSERT_TRUE(uploaded("index.html"));
    write_file(site.path() / "new.html", "new");
    ASSERT_TRUE(uploaded("new.html"));
    stop(SIGINT);
    EXPECT_EQ(status, 130);
    for (const ferncove_test::recorded_request &r : server.requests())
        EXPECT_NE(r.path, "/api/delete");
    // The listing holds blog/post.html, which the folder does not.
    const std::string held =
        "ferncove: held back 1 deletion: more than --max-delete 0 allows (uploads go on); to "
        "make them, run ferncove push " +
        site.path().string() + " --delete --max-delete 1 once, or watch with that --max-delete\n";
    const std::size_t first = err.str().find(held);
    ASSERT_NE(first, std::string::npos) << err.str();
    EXPECT_NE(err.str().find(held, first + 1), std::string::npos) << "said each round";
    EXPECT_NE(out.str().find(R"("uploaded":["new.html"],"deleted":[],"bytes":3,"unchanged":1,)"
                             R"("deletions_held":1})"),
              std::string::npos)
        << out.str();
    const std::string last = out.str().substr(out.str().rfind("{\"watch\""));
    EXPECT_EQ(last, R"({"watch":{"rounds":2,"failed_rounds":0,"files_uploaded":2,)"
                    R"("bytes_uploaded":9,"paths_deleted":0},"stopped_by":"SIGINT"})"
                    "\n");
}

// A folder gone (a clean rebuild) is waited for, deleting nothing from the
// site meanwhile, and the folder made again is watched and pushed.
TEST_F(Rounds, AFolderGoneIsWaitedForAndWatchedAgainWhenItIsBack) {
    const fs::path folder = site.path() / "public";
    write_file(folder / "index.html", "<html>");
    push.folder = folder.string();
    push.delete_missing = true;
    watch_options watch;
    watch.first_rescan = std::chrono::milliseconds(20);
    start(watch);
    ASSERT_TRUE(uploaded("index.html"));
    // The first round deleted blog/post.html.
    wait_for_a_deletion();
    ASSERT_EQ(deletion_requests(), 1u);
    // Moved out of the way first, so that no round can see the folder at
    // its path half deleted (that would be files deleted, not a folder).
    const fs::path removing = site.path() / "public.removing";
    fs::rename(folder, removing);
    fs::remove_all(removing);
    const std::string waiting = "ferncove: the folder " + folder.string() +
                                " is gone; waiting for the folder " + folder.string() +
                                " to be back (nothing is sent or deleted meanwhile; Ctrl-C "
                                "stops)\n";
    const auto said = [&](const std::string &line) {
        return err.str().find(line) != std::string::npos;
    };
    for (int i = 0; i < 6000 && !said(waiting) && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(said(waiting));
    EXPECT_EQ(deletion_requests(), 1u) << "a folder gone is not a folder emptied";
    write_file(folder / "index.html", "<html>");
    write_file(folder / "rebuilt.html", "again");
    const bool sent = uploaded("rebuilt.html");
    stop(SIGINT);
    EXPECT_TRUE(sent) << err.str();
    EXPECT_EQ(status, 130);
    EXPECT_NE(err.str().find("ferncove: a folder was made again at " + folder.string() +
                             ": it is watched, and pushed, from now on\n"),
              std::string::npos)
        << err.str();
}

// The folder held leaves its path during a round: the round deletes
// nothing, as the folder it walked is not the one at the path.
TEST_F(Rounds, APushDeletesNothingFromAFolderThatLeftItsPath) {
    push.folder = site.path().string();
    push.delete_missing = true;
    push.folder_left = [] { return std::optional<std::string>("the folder is gone"); };
    session s{options, out, err};
    s.state_folder = state.path();
    try {
        run_push(s, push);
        ADD_FAILURE() << "the push went on";
    } catch (const failure &e) {
        EXPECT_EQ(e.kind(), failure_kind::local_file);
        EXPECT_STREQ(e.what(), "the folder is gone; nothing was deleted");
    }
    for (const ferncove_test::recorded_request &r : server.requests())
        EXPECT_NE(r.path, "/api/delete");
    EXPECT_TRUE(carried("index.html")) << "what it walked is the user's, and is sent";
}

// A stop signal during a round ends the watch there, as it ends a push;
// with -q only the end is said.
TEST_F(Rounds, AStopDuringARoundEndsTheWatchWithIt) {
    options.output = verbosity::quiet;
    start({});
    ASSERT_TRUE(uploaded("index.html"));
    hashing_signal = SIGTERM;
    write_file(site.path() / "post.html", "post"); // a new file, read by the next round
    runner.join();
    EXPECT_EQ(status, 143);
    EXPECT_EQ(out.str(), "") << "-q prints no round line";
    EXPECT_EQ(err.str(), "ferncove: stopped by SIGTERM; no further request was started\n"
                         "ferncove: the watch ran 2 rounds: uploaded 1 file (6 B), "
                         "deleted 0 paths\n");
}

// A folder that is never quiet still gets its rounds: a file written
// without pause does not hold back the others.
TEST_F(Rounds, AFolderNeverQuietStillGetsARound) {
    watch_options watch;
    watch.settle = std::chrono::milliseconds(50);
    start(watch);
    ASSERT_TRUE(uploaded("index.html"));
    std::atomic<bool> writing{true};
    std::thread log([&] {
        for (int n = 0; writing; ++n) {
            write_file(site.path() / "log.txt", std::to_string(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    write_file(site.path() / "blog/post.html", "post");
    const bool sent = uploaded("blog/post.html");
    writing = false;
    log.join();
    stop(SIGINT);
    EXPECT_TRUE(sent);
}

// While a folder cannot be watched, rounds also run of themselves, so that
// its changes are pushed all the same; said once.
TEST_F(Rounds, AFolderPastTheLimitOfWatchesIsPushedByRoundsThatRunOfThemselves) {
    write_file(site.path() / "full/a.html", "a");
    refuse_watches_of("full");
    watch_options watch;
    watch.first_rescan = std::chrono::milliseconds(20);
    watch.most_rescan = std::chrono::milliseconds(40);
    start(watch);
    ASSERT_TRUE(uploaded("full/a.html"));
    write_file(site.path() / "full/b.html", "b");
    ASSERT_TRUE(uploaded("full/b.html"));
    stop(SIGTERM);
    EXPECT_EQ(status, 143);
    const std::string said = err.str();
    const std::size_t first = said.find("fs.inotify.max_user_watches");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("fs.inotify.max_user_watches", first + 1), std::string::npos) << said;
}

// A refusal fails the round, which is tried again; a refused key ends the
// watch with its status.
TEST_F(Rounds, ARefusedKeyEndsTheWatch) {
    server.reply(401, R"({"result":"error","error_type":"invalid_auth","message":"bad key"})");
    options.json = true;
    start({});
    runner.join();
    EXPECT_EQ(status, 6);
    const std::string printed = out.str();
    EXPECT_NE(printed.find(R"("error":{"status":6,)"), std::string::npos) << printed;
    EXPECT_EQ(printed.rfind("{\"watch\":{\"rounds\":1,\"failed_rounds\":1,", 0), std::string::npos)
        << "the failed round's own line comes first";
    EXPECT_NE(printed.find("\n{\"watch\":{\"rounds\":1,\"failed_rounds\":1,"), std::string::npos)
        << printed;
}

// push --watch --delete of a folder whose path is then made to lead
// through a link to a private folder, at the path itself or on the way to
// it: nothing of the private folder is sent and nothing is deleted; the
// watch says so and waits, and goes on once the folder is back.
struct replacement_case {
    const char *name;
    bool above; // the folder above it replaced, else the folder itself
};

void PrintTo(const replacement_case &c, std::ostream *out) {
    *out << c.name;
}

class Replaced : public Rounds, public ::testing::WithParamInterface<replacement_case> {};

TEST_P(Replaced, NothingIsSentFromWhatALinkLeadsToAndTheFolderBackIsWatched) {
    const temp_dir elsewhere;
    write_file(elsewhere.path() / "public/secret.txt", "private");
    const fs::path above = site.path() / "above";
    const fs::path folder = above / "public";
    write_file(folder / "index.html", "<html>");
    push.folder = folder.string();
    push.delete_missing = true;
    watch_options watch;
    watch.first_rescan = std::chrono::milliseconds(20);
    start(watch);
    ASSERT_TRUE(uploaded("index.html"));
    // The first round ends with its deletion of blog/post.html, which the
    // listing holds.
    wait_for_a_deletion();
    ASSERT_EQ(deletion_requests(), 1u);
    const fs::path moved = GetParam().above ? above : folder;
    const fs::path target = GetParam().above ? elsewhere.path() : elsewhere.path() / "public";
    fs::rename(moved, moved.string() + ".old");
    fs::create_directory_symlink(target, moved);
    const std::string refused = "ferncove: " + folder.string() + " now leads to " +
                                (elsewhere.path() / "public").string() +
                                ", not to the folder watched (a link put at its path, or on the "
                                "way to it, is not followed): nothing is sent from there; "
                                "waiting for the folder " +
                                folder.string() + " to be back";
    const auto said = [&](const std::string &line) {
        return err.str().find(line) != std::string::npos;
    };
    for (int i = 0; i < 6000 && !said(refused) && !ended && !carried("secret.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(said(refused));
    EXPECT_FALSE(ended) << "only a stop signal ends the watch";
    EXPECT_FALSE(carried("secret.txt"));
    EXPECT_EQ(deletion_requests(), 1u);
    // The folder put back at its path is the one held: watched again.
    fs::remove(moved);
    fs::rename(moved.string() + ".old", moved);
    write_file(folder / "later.html", "later");
    const bool sent = uploaded("later.html");
    stop(SIGINT);
    EXPECT_TRUE(sent) << err.str();
    EXPECT_FALSE(carried("secret.txt"));
    EXPECT_NE(err.str().find("ferncove: the folder " + folder.string() +
                             " is back at its path: watched again\n"),
              std::string::npos)
        << err.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, Replaced,
                         ::testing::Values(replacement_case{"the_folder", false},
                                           replacement_case{"the_folder_above", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
