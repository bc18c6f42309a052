// File helpers for the state folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ferncove_emulator {

// Owns an open file descriptor; -1 holds none.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    file_descriptor(file_descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    file_descriptor &operator=(file_descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~file_descriptor() { reset(); }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release_and_close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

std::string read_file(const std::filesystem::path &file);

// Writes the content beside the file under a temporary name with the given
// permission bits, then renames it over the file.
void replace_file(const std::filesystem::path &file, std::string_view content,
                  std::filesystem::perms mode);

} // namespace ferncove_emulator
