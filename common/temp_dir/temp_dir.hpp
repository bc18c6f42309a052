// A fresh folder under the system's temporary directory, removed with
// everything in it when its owner goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ferncove_support {

class temp_dir {
  public:
    // The folder's name starts with `prefix`; it is made in `under`.
    explicit temp_dir(const std::string &prefix = "ferncove",
                      const std::filesystem::path &under = std::filesystem::temp_directory_path()) {
        std::string pattern = (under / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + pattern);
        path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        // A test may have taken its own rights away; they come back so that
        // everything can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // Writes `contents` to the relative path `name`, making its folders;
    // returns the file's whole path.
    std::filesystem::path write(const std::string &name, const std::string &contents) const {
        const std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

  private:
    std::filesystem::path path_;
};

} // namespace ferncove_support
