// The hashing of the files to send, over several threads, from the
// descriptors they are sent from; an unchanged file is taken from the
// record of what was pushed instead of being read.
#pragma once

#include "base/file_identity.hpp"
#include "base/local_file.hpp"
#include "sync/content_hash.hpp"
#include "sync/folder_files.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove_cli {

// A file to be sent, with its content as hashed. `identity` is empty when
// the file changed while it was hashed: it is sent but not recorded.
// `settled` says whether the identity is old enough to stand for this
// content on a later push (identity_is_settled()), so that the file need
// not be read again while its identity stays the same.
struct hashed_file {
    local_file file;
    content_digest content;
    std::optional<file_identity> identity;
    bool settled = false;
    // The digest is the record's, taken for the identity without reading.
    bool from_record = false;
};

// The digest recorded for a site path by an earlier push, when the file
// then had exactly this identity; nothing when the file is to be read.
using cached_digest_lookup = std::function<std::optional<content_digest>(
    std::string_view site_path, const file_identity &current)>;

// The wall clock that the racy-time rule compares file times with.
using wall_clock = std::function<std::int64_t()>;

// Where hash_files() reads the files from, and when it gives up.
struct hash_source {
    // Each file is hashed from the descriptor this opens, and its identity
    // taken from fstat(2) of it.
    file_opener open = open_as_named;
    // Called before each file and after each MiB read: it throws (a stop
    // failure) to end the hashing.
    std::function<void()> check_stop = [] {};
    // Where files that changed_entry reports (a file turned into a link
    // since the walk) are left out, with their reason; without it they fail
    // as any other file that cannot be read.
    std::vector<skipped_entry> *skipped = nullptr;
    // Told of each file as soon as its hashing ends, from the thread that
    // hashed it (in no set order): the file hashed, or nullptr when it is
    // left out. What it throws fails the hashing as a file's failure does.
    std::function<void(std::size_t index, const hashed_file *hashed)> each;
};

// Hashes every file over `threads` threads, in the files' order. A file
// whose identity is the one `recorded` gives a digest for is not read: that
// digest is taken (no lookup: every file is read). The identity is the
// walk's (local_file::walked) when it has one, and the file is then not
// opened at all; else that of the file as opened. Throws the first
// failure (local_file, naming the file) of a file that cannot be read, or
// what check_stop threw.
std::vector<hashed_file> hash_files(const std::vector<local_file> &files, std::size_t threads,
                                    const cached_digest_lookup &recorded = {},
                                    const wall_clock &clock = wall_clock_ns,
                                    const hash_source &source = {});

// Told of each file by hash_each(), from the thread that hashed it, in no
// set order: its place in the list, and the file hashed or, when it is left
// out (see hash_source::skipped), why. What it throws fails the hashing as
// a file's failure does.
using hashed_sink = std::function<void(std::size_t index, std::optional<hashed_file> hashed,
                                       std::optional<skipped_entry> left_out)>;

// The hashing of hash_files(), of files held elsewhere (the walk's), each
// handed to `sink` as it ends rather than gathered: a caller that keeps the
// files it is told of holds no second copy of them. source.each and
// source.skipped's list are not used (a left-out file goes to `sink`).
// Throws as hash_files() does.
void hash_each(const std::vector<const local_file *> &files, std::size_t threads,
               const cached_digest_lookup &recorded, const wall_clock &clock,
               const hash_source &source, const hashed_sink &sink);

} // namespace ferncove_cli
