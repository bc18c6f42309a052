#include "commands/commands.hpp"

#include "base/failure.hpp"
#include "base/terminal_text.hpp"
#include "commands/shared.hpp"
#include "commands/upload_arguments.hpp"
#include "sync/refused_files.hpp"
#include "sync/report.hpp"
#include "sync/send.hpp"

#include <ferncove.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ferncove_cli {

namespace {

void require_sendable(const std::vector<ferncove::upload_item> &items) {
    for (const ferncove::upload_item &item : items) {
        if (const auto reason = unsendable_name_reason(item.dest_name))
            throw failure(failure_kind::local_file, "cannot upload as " + shown(item.dest_name) +
                                                        ": " + *reason + "; nothing was sent");
    }
}

std::vector<local_file> files_for(const std::vector<ferncove::upload_item> &items) {
    std::vector<local_file> files;
    files.reserve(items.size());
    for (const ferncove::upload_item &item : items)
        files.push_back({item.local_path, item.dest_name, 0});
    return files;
}

bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool is_a_folder(const std::string &path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// upload sends files named one by one; a folder is push's to send.
failure folder_named(const std::string &path) {
    return failure(failure_kind::local_file, "cannot upload " + shown(path) +
                                                 ": it is a folder; to send a folder, use "
                                                 "ferncove push " +
                                                 shown(path) + "; nothing was sent");
}

// Upload's files, each opened once as named: it is hashed from that
// descriptor and sent from it, so that the bytes sent are the bytes
// hashed. Throws failure (local_file) naming the first that cannot be read.
std::vector<unique_fd> open_each(const std::vector<local_file> &files) {
    std::vector<unique_fd> open;
    open.reserve(files.size());
    for (const local_file &file : files) {
        try {
            open.push_back(open_regular_file(file.local_path));
        } catch (const read_failure &e) {
            if (is_a_folder(file.local_path))
                throw folder_named(file.local_path);
            throw unreadable_file(file, e);
        }
    }
    return open;
}

// Refuses, naming it, a file larger than a request to the service may
// hold: the service would refuse its request whole.
void refuse_too_large(const std::vector<local_file> &files, const std::vector<unique_fd> &open) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (fstat(open[i].get(), &st) != 0)
            continue; // told when it is read
        if (const auto why = too_large_for_a_request(files[i].remote_name,
                                                     static_cast<std::uintmax_t>(st.st_size)))
            throw failure(failure_kind::local_file, "cannot upload " + shown(files[i].local_path) +
                                                        ": " + *why + "; nothing was sent");
    }
}

// A copy of the descriptor already open: the same open file.
file_opener held_open(const std::vector<unique_fd> &open) {
    return [&open](std::size_t index, const local_file &) {
        unique_fd copy(fcntl(open.at(index).get(), F_DUPFD_CLOEXEC, 0));
        if (!copy)
            throw read_failure(std::strerror(errno));
        return opened_file{std::move(copy)};
    };
}

// Refuses, naming it, a file that holds the API key or lies in the tool's
// state folder: upload sends what it is named, so nothing is sent then.
void refuse_never_sent(const std::vector<local_file> &files, const std::vector<unique_fd> &open,
                       const never_sent &guard) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int fd = open[i].get();
        const std::optional<file_identity> identity = identity_of_open(fd);
        std::error_code ec;
        const std::filesystem::path opened =
            std::filesystem::canonical("/proc/self/fd/" + std::to_string(fd), ec);
        const char *why = identity && guard.holds_key(fd, *identity) ? "it holds the API key"
                          : !ec && guard.in_state_folder(opened)
                              ? "it is in the tool's own state folder"
                              : nullptr;
        if (why != nullptr)
            throw failure(failure_kind::local_file, "cannot upload " + shown(files[i].local_path) +
                                                        ": " + why + "; nothing was sent");
    }
}

} // namespace

void run_upload(session &s, const upload_options &options) {
    s.json_failure = json_on_failure::work_done;
    const std::vector<ferncove::upload_item> items =
        upload_items_for(options.arguments, options.to_dir, exists);
    require_sendable(items);
    const std::vector<local_file> files = files_for(items);
    const std::vector<unique_fd> open = open_each(files);
    refuse_too_large(files, open);
    const api_key read = key_read_for(s);
    const std::string &key = read.key;
    const never_sent guard = never_sent_for(s, read);
    refuse_never_sent(files, open, guard);
    const std::unique_ptr<record> rec = record_for(s, key);
    hash_source source;
    // Checked again as each file is hashed and sent: it may be written
    // over meanwhile.
    source.open = never_sending(held_open(open), guard);
    source.check_stop = hashing_stop_check(s);
    std::vector<hashed_file> hashed = hash_files(files, 1, {}, wall_clock_ns, source);
    // What was sent is recorded by its content alone: the files uploaded
    // are not the pushed folder's.
    for (hashed_file &file : hashed)
        file.settled = false;
    plan_uploads(s);
    send_options send{options.limits, 1, rec.get(), {}};
    send.open = source.open;
    send_uploads(s, key, hashed, send);
    finish_record(s, rec.get());
    require_none_refused(s.done);
    report_sent(s);
}

} // namespace ferncove_cli
