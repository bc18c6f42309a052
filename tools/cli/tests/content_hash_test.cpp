// SHA-256 of contents and files, against published digests.
#include "base/failure.hpp"
#include "base/file_reading.hpp"
#include "sync/content_hash.hpp"
#include "temp_dir.hpp"
#include "thrown_failure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ferncove_cli;
using ferncove_cli_test::failure_of;
using scratch_dir = ferncove_support::temp_dir;

namespace {

// Namespace-scope so that the digest table and the cuts test share one string; the table copies it
// on its first call, made from a test body, by which time this is constructed.
const std::string million_a(1'000'000, 'a');

struct known_digest {
    const char *name;
    std::string content;
    const char *sha1;
    const char *sha256;
};

// The million-letter entry has to stay last, since the cuts test takes its expected SHA-1 from
// back().
const std::vector<known_digest> &known_digests() {
    static const std::vector<known_digest> digests = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-block message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 15 blocks of 64 KiB and a partial one.
        {"a million a", million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return digests;
}

} // namespace

TEST(ContentHash, KnownDigestsOfTexts) {
    for (const known_digest &known : known_digests()) {
        EXPECT_EQ(sha1_hex(known.content), known.sha1) << known.name;
        EXPECT_EQ(sha256_hex(known.content), known.sha256) << known.name;
    }
}

TEST(ContentHash, KnownDigestsOfFiles) {
    scratch_dir dir;
    for (const known_digest &known : known_digests()) {
        // The entry's name doubles as the file name, so a new entry's name must not hold a slash.
        const auto file = dir.write(known.name, known.content);
        // A file's digest is its byte count together with its SHA-1, so the sha256 column is
        // checked for texts only.
        EXPECT_EQ(digest_of_file(file.string()), (content_digest{known.content.size(), known.sha1}))
            << known.name;
    }
}

TEST(ContentHash, PiecesGivenInAnyCutsGiveTheSameDigest) {
    // Pieces of 7 bytes do not line up with SHA-1's 64-byte blocks, so the hasher has to carry a
    // partial block from one update to the next.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        sha1_hasher hasher;
        // substr shortens the last piece: cut by 7, it starts at 999,999 and holds one byte; cut
        // by 65536, it holds 16,960.
        for (std::size_t at = 0; at < million_a.size(); at += piece)
            hasher.update(std::string_view(million_a).substr(at, piece));
        EXPECT_EQ(hasher.finish_hex(), known_digests().back().sha1) << piece;
    }
}

TEST(ContentHash, FilesOnBlockBoundaries) {
    scratch_dir dir;
    for (const std::size_t size :
         {std::size_t{65535}, std::size_t{65536}, std::size_t{131072}, std::size_t{131073}}) {
        std::string content(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide 65536: byte 0 is 0 but byte
        // 65536 is 12, so a block read twice or out of order changes the digest.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 131) % 251);
        const auto file = dir.write("f" + std::to_string(size), content);
        EXPECT_EQ(digest_of_file(file.string()), (content_digest{size, sha1_hex(content)})) << size;
    }
}

// The size seen before the reading only saves the read that finds the
// end: a file of another size by then is read whole all the same.
TEST(ContentHash, TheSizeSeenBeforeNeverCutsTheReading) {
    scratch_dir dir;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5}, std::size_t{65536}, std::size_t{65541}}) {
        const std::string content(size, 'x');
        const auto file = dir.write("f" + std::to_string(size), content);
        // For a file of 5 bytes these are 0, 3, 5 and 14: nothing, too few, exact and too many.
        for (const std::uintmax_t seen : {std::uintmax_t{0}, std::uintmax_t{3},
                                          std::uintmax_t{size}, std::uintmax_t{size + 9}}) {
            // Opened anew for each size seen, so that every reading starts at offset zero wherever
            // the one before left off.
            const ferncove_support::unique_fd fd = open_regular_file(file.string());
            EXPECT_EQ(digest_of_open_file(fd.get(), {}, seen),
                      (content_digest{size, sha1_hex(content)}))
                << size << " seen as " << seen;
        }
    }
}

TEST(ContentHash, FilesThatCannotBeReadAreNamedWithTheReason) {
    scratch_dir dir;
    const std::string missing = (dir.path() / "no such file").string();
    const std::string folder = dir.path().string();
    const std::string fifo = (dir.path() / "a fifo").string();
    // Nothing opens the fifo for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "No such file or directory"},
        {folder, "not a regular file"},
        {fifo, "not a regular file"}, // and it does not block
    };
    for (const auto &[path, reason] : cases) {
        const auto [kind, message] = failure_of([&] { digest_of_file(path); });
        EXPECT_EQ(kind, failure_kind::local_file) << path;
        EXPECT_EQ(message, "cannot read " + path + ": " + reason);
    }
}
