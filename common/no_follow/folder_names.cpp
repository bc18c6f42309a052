#include "folder_names.hpp"

#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace ferncove_support {

namespace {

struct dir_closer {
    void operator()(DIR *dir) const noexcept { ::closedir(dir); }
};

// Whether the entry is a folder: its type as the folder tells it, or as
// lstat tells it where the file system does not.
bool is_folder_entry(int folder, const dirent &entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

template <typename Keep> int read_names(int folder, std::vector<std::string> &names, Keep keep) {
    // fdopendir takes the descriptor it is given, so it gets a copy.
    unique_fd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return errno;
    std::unique_ptr<DIR, dir_closer> dir(::fdopendir(copy.get()));
    if (!dir)
        return errno;
    static_cast<void>(copy.release()); // closedir closes it now
    ::rewinddir(dir.get());            // a folder read before is read again whole
    errno = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && keep(*entry))
            names.emplace_back(name);
        errno = 0;
    }
    return errno;
}

} // namespace

int read_folder_names(int folder, std::vector<std::string> &names) {
    return read_names(folder, names, [](const dirent &) { return true; });
}

int read_subfolder_names(int folder, std::vector<std::string> &names) {
    return read_names(folder, names,
                      [folder](const dirent &entry) { return is_folder_entry(folder, entry); });
}

} // namespace ferncove_support
