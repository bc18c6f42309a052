/*
 * Opens the files of one upload request, keeps their descriptors, and compares each file's
 * identity before and after the send. The constructor fills the parts and the starting identities,
 * answered() takes the closing ones, and identity_sent() and size_change() have something to
 * report only after that. still_openable() is a separate trial run of the same opening step.
 */
#include "sync/prepared_request.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace ferncove_cli {

prepared_request::prepared_request(const std::vector<local_file> &files, std::size_t first,
                                   const file_opener &open) {
    open_.reserve(files.size());
    items_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const local_file &file = files[i];
        opened_file opened;
        try {
            // The opener expects an index into the whole list: with `first` at 200, the third file
            // here is number 202.
            opened = open(first + i, file);
        } catch (const changed_entry &e) {
            skipped_.push_back({file.remote_name, e.what(), e.kind()});
            continue;
        } catch (const read_failure &e) {
            throw unreadable_file(file, e);
        }
        unique_fd fd = std::move(opened.fd);
        std::optional<file_identity> now =
            opened.identity ? opened.identity : identity_of_open(fd.get());
        // The part borrows the descriptor's number, while open_ below takes ownership and keeps it
        // open as long as this object lives.
        items_.push_back(
            {fd.get(), file.remote_name, fs::path(file.local_path).filename().string()});
        // What is sent is the file as opened now, whatever size the walk
        // or the hashing saw.
        local_file sent = file;
        if (now)
            sent.size = now->size;
        // Stores `i` because left-out files shift the positions: if file 1 of 0, 1, 2 is skipped,
        // file 2 sits at place 1.
        open_.push_back({i, std::move(sent), std::move(fd), std::move(now), std::nullopt});
    }
}

std::vector<local_file> prepared_request::sent_files() const {
    std::vector<local_file> files;
    files.reserve(open_.size());
    for (const open_file &file : open_)
        files.push_back(file.file);
    return files;
}

void prepared_request::answered() {
    for (open_file &file : open_)
        file.at_end = identity_of_open(file.fd.get());
}

// Gives nothing before answered(), as at_end is still empty then.
std::optional<file_identity> prepared_request::identity_sent(std::size_t i) const {
    for (const open_file &file : open_) {
        if (file.given == i)
            return file.at_end == file.at_start ? file.at_end : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> prepared_request::size_change() const {
    for (const open_file &file : open_) {
        if (file.at_start && file.at_end && file.at_start->size != file.at_end->size)
            return shown(file.file.local_path) + " changed size while it was sent";
    }
    return std::nullopt;
}

std::vector<hashed_file> still_openable(std::vector<hashed_file> files, const file_opener &open,
                                        std::vector<skipped_entry> &skipped) {
    std::vector<hashed_file> openable;
    openable.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        try {
            // The result is discarded, so its descriptor closes at once and the check holds one at
            // a time.
            open(i, files[i].file);
            openable.push_back(std::move(files[i]));
        } catch (const changed_entry &e) {
            skipped.push_back({files[i].file.remote_name, e.what(), e.kind()});
        } catch (const read_failure &e) {
            throw unreadable_file(files[i].file, e);
        }
    }
    return openable;
}

} // namespace ferncove_cli
