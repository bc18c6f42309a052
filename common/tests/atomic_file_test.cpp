// Replacing a file whole: the new content arrives in one rename, and a
// failed step leaves the old content and no temporary file.
#include "atomic_file.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ferncove_support::replace_step;
using ferncove_support::replace_with;
using ferncove_support::temp_dir;
using ferncove_support::unique_fd;

std::string content_of(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each test gets a folder of its own where record.json holds "old", and a descriptor of that
// folder against which the names are resolved.
class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(folder.path() / "record.json") << "old";
        folder_fd.reset(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A fatal failure in SetUp() keeps the test body from running with a bad descriptor.
        ASSERT_TRUE(folder_fd);
    }
    // Makes the file under the same name the tests pass to replace_with(), so the two must change
    // together. `flags` gives the access mode, which lets a case ask for a descriptor that cannot
    // be written.
    unique_fd temporary(int flags) {
        return unique_fd(::openat(folder_fd.get(), "record.json.new",
                                  flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    std::size_t entries() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder.path()))
            ++count;
        return count;
    }

    // Members go in reverse order, so the descriptor is destroyed before the folder is removed.
    temp_dir folder;
    unique_fd folder_fd;
};

TEST_F(AtomicFile, TheNewContentTakesThePlaceOfTheOld) {
    const auto outcome = replace_with(temporary(O_WRONLY), folder_fd.get(), "record.json.new",
                                      "record.json", std::string(100000, 'n'));
    EXPECT_TRUE(outcome);
    EXPECT_EQ(content_of(folder.path() / "record.json"), std::string(100000, 'n'));
    EXPECT_EQ(entries(), 1u); // the temporary file was renamed, not copied
}

TEST_F(AtomicFile, AFailedStepLeavesTheOldContentAndNoTemporaryFile) {
    struct case_ {
        const char *what;
        int flags;          // of the temporary file
        const char *target; // what is replaced
        replace_step failed;
        int error;
    };
    fs::create_directory(folder.path() / "a-folder");
    std::ofstream(folder.path() / "a-folder" / "inside") << "x";
    // write() on a descriptor opened O_RDONLY fails with EBADF, and renaming a file onto a folder
    // fails with EISDIR, so each case stops at a different step.
    const case_ cases[] = {
        {"a file that cannot be written", O_RDONLY, "record.json", replace_step::write, EBADF},
        {"a target that is a folder", O_WRONLY, "a-folder", replace_step::rename, EISDIR},
    };
    // The cases share one folder, so each starts from what the one before left; O_CREAT makes the
    // temporary file anew.
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome =
            replace_with(temporary(c.flags), folder_fd.get(), "record.json.new", c.target, "new");
        EXPECT_FALSE(outcome);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(content_of(folder.path() / "record.json"), "old");
        EXPECT_FALSE(fs::exists(folder.path() / "record.json.new"));
        EXPECT_EQ(content_of(folder.path() / "a-folder" / "inside"), "x");
    }
}

} // namespace
