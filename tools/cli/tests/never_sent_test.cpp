// What is never sent: which contents are a copy of the key, the key file
// by its identity, and the same check where a file is opened again to be
// hashed or sent.
#include "sync/never_sent.hpp"

#include "sync/hash.hpp"
#include "sync/prepared_request.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

using namespace ferncove_cli;
using scratch_dir = ferncove_support::temp_dir;

file_identity identity_at(const std::filesystem::path &path) {
    return *identity_of(path.string());
}

// A copy is the key followed by at most two bytes of the line endings a
// key file's reading drops, in any order.
TEST(NeverSent, ACopyIsTheKeyWithAtMostTwoLineEndingBytes) {
    const struct {
        std::string content;
        bool copy;
    } cases[] = {
        {"k3y", true},     {"k3y\n", true},   {"k3y\r\n", true},    {"k3y\r", true},
        {"k3y\n\n", true}, {"k3y\n\r", true}, {"k3y\r\n\n", false}, {"k3y!", false},
        {"k3y \n", false}, {"k3", false},     {"xk3y", false},      {"K3Y", false},
        {"", false},       {"\nk3y", false},
    };
    scratch_dir folder("never-sent");
    const never_sent guard("k3y", std::nullopt, std::nullopt);
    for (const auto &c : cases) {
        folder.write("f", c.content);
        const ferncove_support::unique_fd fd(open((folder.path() / "f").c_str(), O_RDONLY));
        ASSERT_TRUE(fd);
        EXPECT_EQ(guard.holds_key(fd.get(), identity_at(folder.path() / "f")), c.copy)
            << testing::PrintToString(c.content);
    }
}

// The key file is known by its device and inode, whatever it holds and
// under whatever name (a hard link); the check does not move the offset
// of the descriptor it reads.
TEST(NeverSent, TheKeyFileIsKnownByItsIdentity) {
    scratch_dir folder("never-sent");
    folder.write("key", "k3y\n\n\n\n");
    std::filesystem::create_hard_link(folder.path() / "key", folder.path() / "other-name");
    folder.write("copy", "k3y\n");
    const never_sent guard("k3y", identity_at(folder.path() / "key"), std::nullopt);
    for (const char *name : {"key", "other-name", "copy"}) {
        const ferncove_support::unique_fd fd(open((folder.path() / name).c_str(), O_RDONLY));
        EXPECT_TRUE(guard.holds_key(fd.get(), identity_at(folder.path() / name))) << name;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << name;
    }
}

// A file that held nothing of the key when the folder was walked, but
// holds it when it is opened again for its request or its hashing, is left
// out there, with its reason.
TEST(NeverSent, AFileThatHoldsTheKeyWhenOpenedAgainIsLeftOut) {
    scratch_dir folder("never-sent");
    folder.write("late.txt", "xyz");
    folder.write("index.html", "<html>");
    const folder_files below(folder.path().string());
    const never_sent guard("k3y", std::nullopt, std::nullopt);
    const file_opener open = never_sending(opener_below(below), guard);
    const std::vector<local_file> files = {
        {(folder.path() / "index.html").string(), "index.html", 6, "index.html"},
        {(folder.path() / "late.txt").string(), "late.txt", 3, "late.txt"}};
    folder.write("late.txt", "k3y");

    const prepared_request request(files, 0, open);
    ASSERT_EQ(request.items().size(), 1u);
    EXPECT_EQ(request.items()[0].dest_name, "index.html");
    ASSERT_EQ(request.skipped().size(), 1u);
    EXPECT_EQ(request.skipped()[0].remote_name, "late.txt");
    EXPECT_EQ(request.skipped()[0].reason, holds_the_key);
    EXPECT_EQ(request.skipped()[0].kind, left_out_kind::api_key);

    std::vector<skipped_entry> skipped;
    hash_source source;
    source.open = open;
    source.skipped = &skipped;
    const std::vector<hashed_file> hashed = hash_files(files, 2, {}, wall_clock_ns, source);
    ASSERT_EQ(hashed.size(), 1u);
    EXPECT_EQ(hashed[0].file.remote_name, "index.html");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].kind, left_out_kind::api_key);
}

} // namespace
