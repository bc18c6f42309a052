// The files of one upload, written to a folder of their own in the site's
// incoming/ folder as their bytes arrive, with size and SHA-1 taken on the
// way. The bytes are gathered into large blocks before they are written, so
// that a file costs a few writes however small the pieces it arrives in.
// The folder, with whatever is still in it when the staging ends (a refused
// or failed request, or the old versions of replaced files), is removed.
#pragma once

#include "files/files_below.hpp"
#include "files/sha1.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_emulator {

struct staged_file {
    std::string path;        // the destination on the site
    std::string staged_name; // its name in the staging folder
    uint64_t size = 0;
    std::string sha1_hash;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
};

class upload_staging {
  public:
    // Makes the staging folder in `incoming`; throws std::system_error.
    explicit upload_staging(unique_fd incoming);
    ~upload_staging();
    upload_staging(const upload_staging &) = delete;
    upload_staging &operator=(const upload_staging &) = delete;

    // Starts the next file, ending the one before.
    void begin(const std::string &path);
    void append(const char *bytes, size_t length);
    // Ends the last file.
    void finish();

    // The staging folder, which holds the staged files.
    int folder() const { return folder_.get(); }
    const std::vector<staged_file> &files() const { return files_; }
    // Removes the staging folder with what it holds now; done again at the
    // end, should anything be added after.
    void remove();

    // Bytes gathered before a write.
    static constexpr size_t block_size = size_t{1} << 20;

  private:
    struct open_file {
        unique_fd fd;
        sha1_hasher hasher;
    };
    void end_current();
    void flush();

    unique_fd incoming_;
    std::string folder_name_; // in incoming/
    unique_fd folder_;
    bool removed_ = false;
    std::string block_; // bytes of the current file not written yet
    std::vector<staged_file> files_;
    std::optional<open_file> current_;
};

// A name in incoming/ that no other request of this process uses.
std::string unique_incoming_name(const char *kind);

} // namespace ferncove_emulator
