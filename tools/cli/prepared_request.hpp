// The files of one upload request, held open from just before it is sent
// until its answer, so that what the library sends is the very file that
// was checked, whatever happens to its path meanwhile.
//
// The library opens its files by path. Each file is handed to it as
// /proc/self/fd/<private folder>/<n>/<base name>, a link to
// /proc/self/fd/<fd>: opening that reaches the open file itself, through
// the private folder held open (link_folder.hpp), whatever becomes of that
// folder's name, and the part keeps the file's own base name as its file
// name.
//
// The descriptors are opened again for each request rather than kept from
// the hashing on, which would hold one descriptor per file (100,000 for a
// first push of 100,000 files). The file reopened is the file hashed when
// its identity is the same: the same device and inode, size and times (any
// write moves the change time).
#pragma once

#include "folder_files.hpp"
#include "link_folder.hpp"
#include "push/batches.hpp"
#include "push/hash.hpp"

#include <ferncove.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

// A private folder (mode 0700, under $TMPDIR when it is set, else under
// /dev/shm, or else under /tmp when that cannot hold it: see
// link_folder.hpp) for the links to open files, removed with everything in
// it when its owner goes. Throws failure (local_file) when it cannot be
// made. Safe to use from several sending threads at once.
class descriptor_links {
  public:
    descriptor_links();

    // When the first place for the folder could not hold it: which place,
    // why, and where it is instead; a notice for the user.
    const std::optional<std::string> &fallback() const { return folder_.fallback(); }

    // A folder below it (named by its number) lent to one request for the
    // links to its files, given back (emptied) when the lease goes. Folders are kept and lent
    // again: making and removing one per file would cost more than sending
    // a small file.
    class lease {
      public:
        lease(descriptor_links &owner, std::string folder);
        ~lease();
        lease(lease &&other) noexcept;
        lease(const lease &) = delete;
        lease &operator=(const lease &) = delete;
        lease &operator=(lease &&) = delete;
        const std::string &folder() const { return folder_; }

      private:
        descriptor_links *owner_;
        std::string folder_;
    };
    // Throws failure (local_file) when no folder can be made.
    lease lend();

    // A link <folder>/<base_name> to the open file `fd`, made in the lent
    // `folder` from the private folder's descriptor, removed when it goes. Throws failure
    // (local_file) when it cannot be made or does not reach the open file (no /proc): that is
    // looked at for the first links `owner` makes, not for every one, as it does not change while
    // the tool runs.
    class link {
      public:
        link(descriptor_links &owner, const std::string &folder, const std::string &base_name,
             int fd);
        ~link();
        link(link &&other) noexcept;
        link(const link &) = delete;
        link &operator=(const link &) = delete;
        link &operator=(link &&) = delete;
        // The path for the library: through the private folder's descriptor.
        const std::string &path() const { return path_; }

      private:
        int folder_ = -1;      // the private folder
        std::string relative_; // the link's path in it
        std::string path_;
    };

  private:
    void give_back(std::string folder);

    link_folder folder_;
    std::atomic<bool> reach_seen_{false}; // a link was seen to reach its open file
    std::mutex mutex_;                    // guards what follows
    std::vector<std::string> free_;
    std::size_t made_ = 0;
};

class prepared_request {
  public:
    // Opens each of `files` with `open` (`first`: the index of the first
    // in the list being sent). A file
    // that has changed into a link since it was walked is left out, with
    // its reason in skipped(); any other that cannot be opened throws
    // failure (local_file) naming it.
    prepared_request(const std::vector<local_file> &files, std::size_t first,
                     const file_opener &open, descriptor_links &links);

    // The items to hand the library, one per file not left out.
    const std::vector<ferncove::upload_item> &items() const { return items_; }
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
        descriptor_links::link link;
    };
    // One folder for the first file of each base name, one more for the
    // second, and so on: the parts keep their own base names. Declared
    // before the files, so that their links go first.
    std::vector<descriptor_links::lease> folders_;
    std::vector<open_file> open_;
    std::vector<ferncove::upload_item> items_;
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
