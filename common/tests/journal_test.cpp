// The journal with a small state of its own: names set to values, and
// names removed.
#include "journal.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

using namespace ferncove_support;
namespace fs = std::filesystem;

// ftruncate is wrapped in this program alone, so that a compaction can be
// stopped between its two steps as a crash would stop it.
namespace {
// Shared by the whole program, so a test that sets it must clear it again, or each later ftruncate
// would fail too.
bool fail_truncation = false;
} // namespace
// The names are those of the linker's --wrap=ftruncate option: calls to ftruncate land in
// __wrap_ftruncate, and __real_ftruncate reaches the C library's.
extern "C" int __real_ftruncate(int fd, off_t length);
extern "C" int __wrap_ftruncate(int fd, off_t length) {
    if (fail_truncation) {
        errno = EIO;
        return -1;
    }
    return __real_ftruncate(fd, length);
}

namespace {

using names = std::map<std::string, std::string>;

// "+NAME VALUE" or "-NAME".
struct change {
    std::string name;
    std::optional<std::string> value;
    // The first space ends the name when the text is read back, so a name that is set must hold
    // none: "a b" set to "1" would come back as "a" set to "b 1".
    std::string text() const { return value ? "+" + name + " " + *value : "-" + name; }
};

// Sets or erases by name, so applying a change again ends in the same state; replaying a journal
// over a snapshot that already includes it depends on this.
void apply_change(names &memory, const change &c) {
    if (c.value)
        memory[c.name] = *c.value;
    else
        memory.erase(c.name);
}

std::optional<change> change_from(std::string_view text) {
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-'))
        return std::nullopt;
    if (text[0] == '-')
        return change{std::string(text.substr(1)), std::nullopt};
    // For "+a 1" the space is at 2, so the name is the one byte at 1 and the value starts at 3.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return change{std::string(text.substr(1, space - 1)), std::string(text.substr(space + 1))};
}

// The snapshot is written as the journal is, one set a line.
std::string snapshot_of(const names &memory) {
    // The map is sorted by name, so equal states give equal texts and tests can compare the
    // snapshot file with this.
    std::string text;
    for (const auto &[name, value] : memory)
        text += journal_line(change{name, value}.text());
    return text;
}

// Applies each change as its line is read, so `memory` may hold part of the journal when damage is
// found. Returning false for a line that is no change makes replay_journal() report damage.
replay_outcome replay(std::string_view text, names &memory, bool unchecked = false) {
    return replay_journal(
        text,
        [&](std::string_view line) {
            const std::optional<change> c = change_from(line);
            if (c)
                apply_change(memory, *c);
            return c.has_value();
        },
        unchecked);
}

// A file that does not exist reads as "", which reopened() needs when no compaction has written a
// snapshot yet.
std::string file_text(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class journal_test : public ::testing::Test {
  protected:
    journal open_journal(std::uint64_t least_bound = 64) {
        return journal(folder_.get(), dir.path().string(), "state", "state.journal", 0600,
                       least_bound);
    }
    // What a start finds: the snapshot, then the journal over it.
    names reopened() {
        names memory;
        EXPECT_FALSE(replay(file_text(dir.path() / "state"), memory).damage);
        EXPECT_FALSE(replay(open_journal().read(), memory).damage);
        return memory;
    }

    // `dir` must stay before folder_, whose initialiser opens its path.
    temp_dir dir;
    unique_fd folder_{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

} // namespace

TEST(JournalLine, CarriesTheCheckOfItsChange) {
    EXPECT_EQ(journal_line("123456789"), "cbf43926 123456789\n"); // the CRC-32 check value
    EXPECT_EQ(change_of_line("cbf43926 123456789", false), "123456789");
    for (const std::string_view line : {"cbf43926 123456788", "cbf43927 123456789",
                                        "cbf43926123456789", "cbf4392 123456789", "\0\0\0"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(change_of_line(line, false), std::nullopt);
    }
    EXPECT_EQ(change_of_line("+a 1", false), std::nullopt);
    EXPECT_EQ(change_of_line("+a 1", true), "+a 1") << "a line written before lines had checks";
}

TEST(JournalReplay, TellsATornLastLineFromDamage) {
    const std::string a = journal_line("+a 1"), b = journal_line("+b 2"), c = journal_line("-a");
    struct replay_case {
        const char *label;
        std::string text;
        names expected;
        bool damaged;
        bool torn;
    };
    std::string flipped = b;
    // Bytes 0 to 7 are the check, 8 the space and 9 the '+', so this turns "+b 2" into "+c 2"
    // under the check of the old text.
    flipped[10] = 'c';
    // What has no final newline is a torn tail: it is dropped and the lines before it count. A
    // complete line that fails its check or is no change is damage, even as the last one. With 5
    // bytes of the "-a" line written, "a" is still there.
    const replay_case cases[] = {
        {"whole", a + b + c, {{"b", "2"}}, false, false},
        {"last line torn", a + b + c.substr(0, 5), {{"a", "1"}, {"b", "2"}}, false, true},
        {"zeros after the last line",
         a + b + std::string(7, '\0'),
         {{"a", "1"}, {"b", "2"}},
         false,
         true},
        {"middle line damaged", a + flipped + c, {}, true, false},
        {"last complete line damaged", a + flipped, {}, true, false},
        {"checked but not a change", a + journal_line("?") + c, {}, true, false},
        {"unchecked line", a + "+b 2\n", {}, true, false},
    };
    for (const replay_case &test : cases) {
        SCOPED_TRACE(test.label);
        names memory;
        const replay_outcome outcome = replay(test.text, memory);
        EXPECT_EQ(outcome.damage.has_value(), test.damaged);
        EXPECT_EQ(outcome.torn_tail, test.torn);
        // Damage voids the state: its user clears what the replay made.
        if (outcome.damage)
            memory.clear();
        EXPECT_EQ(memory, test.expected);
    }
}

TEST(JournalReplay, ReadsLinesWithoutChecksWhereAllowed) {
    names memory;
    // "+c" has no newline, so it counts as torn before anything asks whether it is a change; "-a"
    // undoes the first line, which leaves "b".
    const replay_outcome outcome = replay("+a 1\n" + journal_line("+b 2") + "-a\n+c", memory, true);
    EXPECT_FALSE(outcome.damage);
    EXPECT_TRUE(outcome.torn_tail);
    EXPECT_EQ(memory, (names{{"b", "2"}}));
}

TEST_F(journal_test, CommitMakesTheChangeInMemoryAndOnDisk) {
    journal on_disk = open_journal();
    names memory;
    commit(on_disk, memory, std::vector<change>{{"a", "1"}, {"b", "2"}}, true);
    commit(on_disk, memory, std::vector<change>{{"a", std::nullopt}}, false);
    EXPECT_EQ(memory, (names{{"b", "2"}}));
    EXPECT_EQ(on_disk.read(), journal_line("+a 1") + journal_line("+b 2") + journal_line("-a"));
    EXPECT_EQ(on_disk.size(), on_disk.read().size());
    EXPECT_EQ(reopened(), memory);
}

TEST_F(journal_test, CompactionIsDueOnceTheJournalOutgrowsTheSnapshot) {
    // A line such as "+a 1" takes 14 bytes: 8 of check, a space, 4 of text and a newline. One line
    // stays below the bound of 16 and two, at 28, pass it. The snapshot then takes 28 as well, so
    // after it one line is not enough, but two are: reaching the snapshot's size suffices.
    journal on_disk = open_journal(16);
    names memory;
    EXPECT_FALSE(on_disk.compaction_due());
    commit(on_disk, memory, std::vector<change>{{"a", "1"}}, false);
    EXPECT_FALSE(on_disk.compaction_due()) << "below the least bound";
    commit(on_disk, memory, std::vector<change>{{"b", "2"}}, false);
    EXPECT_TRUE(on_disk.compaction_due());
    const std::string snapshot = snapshot_of(memory);
    on_disk.compact(snapshot);
    EXPECT_FALSE(on_disk.compaction_due());
    commit(on_disk, memory, std::vector<change>{{"b", "3"}}, false);
    EXPECT_FALSE(on_disk.compaction_due()) << "smaller than the snapshot";
    commit(on_disk, memory, std::vector<change>{{"c", "4"}}, false);
    EXPECT_TRUE(on_disk.compaction_due());
    EXPECT_EQ(open_journal(16).compaction_due(), true) << "the bound holds across a reopening";
}

TEST_F(journal_test, ReplayAfterCompactionGivesTheSameState) {
    names memory;
    {
        journal on_disk = open_journal();
        commit(on_disk, memory, std::vector<change>{{"a", "1"}, {"b", "2"}, {"c", "3"}}, false);
        commit(on_disk, memory, std::vector<change>{{"b", std::nullopt}}, true);
        // compact() empties the journal, so its snapshot must include every change committed so
        // far.
        on_disk.compact(snapshot_of(memory));
        EXPECT_EQ(on_disk.read(), "");
        commit(on_disk, memory, std::vector<change>{{"c", std::nullopt}, {"d", "4"}}, false);
    }
    EXPECT_EQ(file_text(dir.path() / "state"), snapshot_of({{"a", "1"}, {"c", "3"}}));
    EXPECT_FALSE(fs::exists(dir.path() / "state.partial"));
    EXPECT_EQ(reopened(), (names{{"a", "1"}, {"d", "4"}}));
}

TEST_F(journal_test, CrashBetweenCompactionStepsReplaysToTheSameState) {
    names memory;
    journal on_disk = open_journal();
    commit(on_disk, memory, std::vector<change>{{"a", "1"}, {"b", "2"}}, false);
    commit(on_disk, memory, std::vector<change>{{"a", std::nullopt}, {"c", "3"}}, false);
    const std::string journal_before = on_disk.read();
    fail_truncation = true;
    EXPECT_THROW(on_disk.compact(snapshot_of(memory)), std::system_error);
    fail_truncation = false;
    // The new snapshot is in place and the journal still holds every line.
    EXPECT_EQ(file_text(dir.path() / "state"), snapshot_of(memory));
    EXPECT_EQ(file_text(dir.path() / "state.journal"), journal_before);
    // The snapshot has "b" and "c"; the journal over it sets "a", sets "b" again, removes "a" and
    // sets "c" again, which ends in the same two names.
    EXPECT_EQ(reopened(), memory);
}

TEST_F(journal_test, SnapshotLeftOldWhenItsReplacementFails) {
    names memory;
    journal on_disk = open_journal();
    commit(on_disk, memory, std::vector<change>{{"a", "1"}}, false);
    // A folder that is not empty takes the name of the temporary snapshot, so that file cannot be
    // created.
    fs::create_directories(dir.path() / "state.partial" / "x");
    try {
        on_disk.compact(snapshot_of(memory));
        ADD_FAILURE() << "compacted through a folder";
    } catch (const std::system_error &e) {
        EXPECT_EQ(
            std::string(e.what()).find("cannot create " + dir.path().string() + "/state.partial"),
            0U)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "state"));
    EXPECT_EQ(reopened(), memory) << "the journal alone still tells it";
}

TEST_F(journal_test, RemoveLeavesNothingToReplay) {
    journal on_disk = open_journal();
    names memory;
    // One change goes into the snapshot and one into the journal, so both files exist before
    // remove().
    commit(on_disk, memory, std::vector<change>{{"a", "1"}}, true);
    on_disk.compact(snapshot_of(memory));
    commit(on_disk, memory, std::vector<change>{{"b", "2"}}, true);
    on_disk.remove();
    EXPECT_FALSE(fs::exists(dir.path() / "state"));
    EXPECT_FALSE(fs::exists(dir.path() / "state.journal"));
}

TEST_F(journal_test, RefusesAJournalThatIsNotARegularFile) {
    fs::create_directory(dir.path() / "state.journal");
    EXPECT_THROW(open_journal(), std::system_error);
    fs::remove(dir.path() / "state.journal");
    // The link's target does not exist, so an open with O_CREAT that followed the link would make
    // it; the last check would find that.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "state.journal");
    EXPECT_THROW(open_journal(), std::system_error);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << "never made through a link";
}
