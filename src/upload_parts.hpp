// Where the bytes of an upload's parts come from: an open file read with
// pread(2), so that libcurl never opens a path of its own. Private to the
// library.
//
// A part's length is the file's size when its source is made (the form
// declares the whole body's length before anything is sent), and what is
// sent of it is exactly that many bytes from offset 0. A file found
// shorter (a read ends before that length) or longer (a byte past it is
// there when the last is read) ends the transfer at once with an error:
// the body is then cut off before its end, so a service stores nothing of
// it, rather than store a mixture or a file cut to a stale length.
#pragma once

#include "unique_fd.hpp"

#include <curl/curl.h>
#include <sys/types.h>

#include <optional>

namespace ferncove_upload_parts {

class part_source {
  public:
    // A regular file the caller holds open as `fd` throughout the
    // request; nothing when `fd` is no open regular file. One not open
    // for reading fails the request when its part is read (checking each
    // descriptor first would cost a call per file for a caller's slip).
    static std::optional<part_source> of_descriptor(int fd) noexcept;
    // The regular file at `path`, readable now; nothing otherwise (a FIFO
    // is not waited for). It is not held open meanwhile: it is opened
    // again when libcurl first reads its part, and read only when it is
    // then the same file (device and inode) of the same size, and closed
    // when the part has been read, so that a request of many files holds
    // one of them open at a time. `path` must outlive the source.
    static std::optional<part_source> of_path(const char *path) noexcept;

    part_source(part_source &&) noexcept = default;
    part_source &operator=(part_source &&) noexcept = default;
    part_source(const part_source &) = delete;
    part_source &operator=(const part_source &) = delete;
    ~part_source() = default;

    curl_off_t size() const { return size_; }

    // libcurl's read and seek callbacks (curl_mime_data_cb), with the
    // source as their argument.
    static size_t read(char *buffer, size_t size, size_t count, void *source) noexcept;
    static int seek(void *source, curl_off_t offset, int origin) noexcept;

  private:
    part_source() = default;
    static std::optional<part_source> of_file(int fd) noexcept;
    // The descriptor to read from, opened from the path when it is not
    // open; -1 when the path no longer leads to the file of the source.
    int readable() noexcept;
    size_t read_into(char *buffer, size_t room) noexcept;
    // Whether the file ends at the part's end, as pread(2) finds it now.
    bool ends_here(int fd) noexcept;
    // The part has been read whole: a file opened from its path is closed.
    void ended() noexcept;

    const char *path_ = nullptr; // reopened on demand when set
    int given_fd_ = -1;          // the caller's descriptor, when no path
    ferncove_support::unique_fd opened_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    curl_off_t size_ = 0;
    curl_off_t offset_ = 0;
};

} // namespace ferncove_upload_parts
