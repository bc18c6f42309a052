#include "folder_names.hpp"

#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace ferncove_support {

namespace {

struct dir_closer {
    void operator()(DIR *dir) const noexcept { ::closedir(dir); }
};

} // namespace

int read_folder_names(int folder, std::vector<std::string> &names) {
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
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    return errno;
}

} // namespace ferncove_support
