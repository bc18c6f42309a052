#include "link_folder.hpp"

#include "failure.hpp"
#include "folder_names.hpp"
#include "terminal_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace ferncove_cli {

using ferncove_support::unique_fd;

namespace {

constexpr std::string_view name_prefix = "ferncove-send-";
constexpr std::size_t random_part = 6;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A link folder holds <n>/<link>: what lies deeper was not put there by
// the tool, and is left (with the folders that hold it).
constexpr int deepest_removed = 2;

// The names in the open folder `folder`; none when it cannot be read.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    if (ferncove_support::read_folder_names(folder, names) != 0)
        names.clear();
    return names;
}

// "ferncove-send-<process id>-<six characters>", as a link_folder names
// its folder. The folders of older versions (no process id) are not
// taken: nothing tells whether their process is gone.
bool is_link_folder_name(std::string_view name) {
    if (!name.starts_with(name_prefix))
        return false;
    name.remove_prefix(name_prefix.size());
    const std::size_t dash = name.find('-');
    return dash != 0 && dash != std::string_view::npos &&
           std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                       [](char c) { return c >= '0' && c <= '9'; }) &&
           name.size() - dash - 1 == random_part;
}

// Six characters drawn from the system's random source: a name taken
// already (EEXIST) is drawn again, so they need only differ, not hide.
std::string random_name() {
    static constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[random_part] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // No random source: the clock differs from one draw to the next.
        auto ticks =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (unsigned char &byte : bytes) {
            byte = static_cast<unsigned char>(ticks);
            ticks = ticks >> 8 | ticks << 56;
        }
    }
    std::string name = std::string(name_prefix) + std::to_string(getpid()) + "-";
    for (const unsigned char byte : bytes)
        name += letters[byte % letters.size()];
    return name;
}

// Removes everything in the open folder `folder` without following a link
// (a link is removed as the entry it is), down to `depth` folders below
// it. Gives whether it is empty now.
bool empty_folder(int folder, int depth) {
    bool emptied = true;
    for (const std::string &name : names_in(folder)) {
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            emptied = (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && emptied;
            continue;
        }
        const unique_fd inner(depth > 0 ? openat(folder, name.c_str(), folder_flags) : -1);
        emptied = inner && empty_folder(inner.get(), depth - 1) &&
                  unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    }
    return emptied;
}

// Removes the entry `name` of `place` while it is the folder open as
// `folder` (emptied already: rmdir takes nothing else).
bool remove_from_place(int place, const std::string &name, int folder) {
    struct stat held {};
    struct stat at {};
    return fstat(folder, &held) == 0 &&
           fstatat(place, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
           at.st_dev == held.st_dev && at.st_ino == held.st_ino &&
           unlinkat(place, name.c_str(), AT_REMOVEDIR) == 0;
}

// Whether the folder just made and opened as `folder` is this process's:
// locked by it (a push that is removing left-behind folders may have
// taken it first, to remove it), this user's, private and still linked.
bool locked_and_ours(int folder) {
    // A file system without flock(2) leaves the folder unlocked: another
    // push then cannot tell it left behind, and leaves it alone.
    if (flock(folder, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    struct stat st {};
    return fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink != 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Makes a folder and a link in it, as a request does, and removes them: a
// full file system may still make one and not the other. Gives the errno
// of what failed, or 0.
int try_link_in(int folder) {
    if (mkdirat(folder, "0", 0700) != 0)
        return errno;
    const std::string target = "/proc/self/fd/" + std::to_string(folder);
    const int error = symlinkat(target.c_str(), folder, "0/probe") == 0 ? 0 : errno;
    unlinkat(folder, "0/probe", 0);
    unlinkat(folder, "0", AT_REMOVEDIR);
    return error;
}

struct made_folder {
    unique_fd place;
    unique_fd folder;
    std::string name;
    int error = 0;
};

// The folder made in `place`, or the errno that stopped it.
made_folder make_in(const std::string &place) {
    made_folder made;
    made.place.reset(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!made.place) {
        made.error = errno;
        return made;
    }
    remove_left_behind(made.place.get());
    made.error = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = random_name();
        if (mkdirat(made.place.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            made.error = errno;
            return made;
        }
        // Taken from the place's descriptor: a folder moved there, or a
        // link put there, in the meantime is not taken for it.
        unique_fd folder(openat(made.place.get(), name.c_str(), folder_flags));
        if (!folder || !locked_and_ours(folder.get()))
            continue;
        if (const int error = try_link_in(folder.get())) {
            empty_folder(folder.get(), deepest_removed);
            remove_from_place(made.place.get(), name, folder.get());
            made.error = error;
            return made;
        }
        made.folder = std::move(folder);
        made.name = std::move(name);
        made.error = 0;
        return made;
    }
    return made;
}

} // namespace

std::vector<link_place> link_places(const char *tmpdir) {
    std::vector<link_place> places;
    if (tmpdir != nullptr && *tmpdir != '\0')
        places.push_back({tmpdir, true});
    else
        places.push_back({"/dev/shm", false});
    places.push_back({"/tmp", false});
    return places;
}

link_folder::link_folder(const std::vector<link_place> &places) {
    std::vector<std::string> failed; // "PLACE: REASON", each place tried
    std::string told;                // the places worth a notice
    for (const link_place &place : places) {
        made_folder made = make_in(place.path);
        const std::string named = (place.from_tmpdir ? "TMPDIR " : "") + shown(place.path);
        if (made.error != 0) {
            failed.push_back(named + ": " + std::strerror(made.error));
            // A system without /dev/shm is not worth a word on every push.
            if (place.from_tmpdir || made.error != ENOENT)
                told += (told.empty() ? "" : "; ") + named + " (" + std::strerror(made.error) + ")";
            continue;
        }
        place_fd_ = std::move(made.place);
        folder_ = std::move(made.folder);
        place_ = place.path;
        name_ = std::move(made.name);
        through_ = "/proc/self/fd/" + std::to_string(folder_.get());
        if (!told.empty())
            fallback_ = "the links to the files sent cannot be made in " + told +
                        "; they are made in " + shown(place_);
        return;
    }
    std::string tried;
    for (const std::string &one : failed)
        tried += (tried.empty() ? "" : "; ") + one;
    throw failure(failure_kind::local_file,
                  "cannot prepare the files to send: no folder for their links could be made: " +
                      tried);
}

link_folder::~link_folder() {
    if (!folder_)
        return;
    empty_folder(folder_.get(), deepest_removed);
    remove_from_place(place_fd_.get(), name_, folder_.get());
}

std::size_t remove_left_behind(int place) {
    std::size_t removed = 0;
    for (const std::string &name : names_in(place)) {
        if (!is_link_folder_name(name))
            continue;
        const unique_fd folder(openat(place, name.c_str(), folder_flags));
        struct stat st {};
        if (!folder || fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        // Held by the live process that made it; free once that is gone.
        // Held now by this one until it is removed.
        if (flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (empty_folder(folder.get(), deepest_removed) &&
            remove_from_place(place, name, folder.get()))
            ++removed;
    }
    return removed;
}

} // namespace ferncove_cli
