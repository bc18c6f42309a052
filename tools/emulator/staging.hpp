// The files of one upload, written to the site's incoming/ folder as their
// bytes arrive, with size and SHA-1 taken on the way. Whatever is still
// staged when the staging ends (a refused or failed request) is removed.
#pragma once

#include "no_follow.hpp"
#include "sha1.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_emulator {

struct staged_file {
    std::string path;        // the destination on the site
    std::string staged_name; // its name in incoming/
    uint64_t size = 0;
    std::string sha1_hash;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
};

class upload_staging {
  public:
    explicit upload_staging(unique_fd incoming);
    ~upload_staging();
    upload_staging(const upload_staging &) = delete;
    upload_staging &operator=(const upload_staging &) = delete;

    // Starts the next file, ending the one before.
    void begin(const std::string &path);
    void append(const char *bytes, size_t length);
    // Ends the last file.
    void finish();

    int incoming() const { return incoming_.get(); }
    const std::vector<staged_file> &files() const { return files_; }
    // The staged files have been moved away: nothing is left to remove.
    void committed() { files_.clear(); }

  private:
    struct open_file {
        unique_fd fd;
        sha1_hasher hasher;
    };
    void end_current();

    unique_fd incoming_;
    std::vector<staged_file> files_;
    std::optional<open_file> current_;
};

// A name in incoming/ that no other request of this process uses.
std::string unique_incoming_name(const char *kind);

} // namespace ferncove_emulator
