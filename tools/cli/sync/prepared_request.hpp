// The files of one upload request, held open from just before it is sent
// until its answer, so that what the library sends is the very file that
// was checked, whatever happens to its path meanwhile: the library reads
// each from its descriptor and opens no path.
//
// The descriptors are opened again for each request rather than kept from
// the hashing on, which would hold one descriptor per file (100,000 for a
// first push of 100,000 files). The file reopened is the file hashed when
// its identity is the same: the same device and inode, size and times (any
// write moves the change time).
#pragma once

#include "base/service_requests.hpp"
#include "sync/batches.hpp"
#include "sync/folder_files.hpp"
#include "sync/hash.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

class prepared_request {
  public:
    // Opens each of `files` with `open` (`first`: the index of the first
    // in the list being sent). A file
    // that has changed into a link since it was walked is left out, with
    // its reason in skipped(); any other that cannot be opened throws
    // failure (local_file) naming it.
    prepared_request(const std::vector<local_file> &files, std::size_t first,
                     const file_opener &open);

    // The parts to hand the library, one per file not left out, each read
    // from the descriptor opened here and named by the file's base name.
    const std::vector<upload_part> &items() const { return items_; }
    // The files sent, in order, each with its size as opened for the
    // request.
    std::vector<local_file> sent_files() const;
    const std::vector<skipped_entry> &skipped() const { return skipped_; }

    // To be called once the request's answer (or failure) is in: takes each
    // file's identity again, from its descriptor.
    void answered();
    // The identity of the `i`th of the files given, when it was sent and
    // did not change during the send; nothing otherwise. A file whose
    // identity is the one it had throughout its hashing was sent with the
    // bytes hashed, whichever came first.
    std::optional<file_identity> identity_sent(std::size_t i) const;
    // When a file's size changed during the send: "<name> changed size
    // while it was sent", the likely cause of a failed request.
    std::optional<std::string> size_change() const;

  private:
    struct open_file {
        std::size_t given = 0; // its place among the files given
        local_file file;
        unique_fd fd;
        std::optional<file_identity> at_start;
        std::optional<file_identity> at_end;
    };
    std::vector<open_file> open_;
    std::vector<upload_part> items_;
    std::vector<skipped_entry> skipped_;
};

// Which of `files` can still be opened as `open` opens them, checked before
// the first request so that a file gone unreadable fails the push before
// anything is changed. One that has changed into a link since the walk is
// left out and added to `skipped`. Throws failure (local_file) naming the
// first that cannot be read.
std::vector<hashed_file> still_openable(std::vector<hashed_file> files, const file_opener &open,
                                        std::vector<skipped_entry> &skipped);

} // namespace ferncove_cli
