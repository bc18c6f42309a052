#include "sync/hash.hpp"

#include "base/failure.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace ferncove_cli {

namespace {

hashed_file from_cache(const local_file &file, const file_identity &identity,
                       content_digest recorded) {
    local_file sent = file;
    sent.size = recorded.size;
    return {std::move(sent), std::move(recorded), identity, true, true};
}

hashed_file hash_one(std::size_t index, const local_file &file,
                     const cached_digest_lookup &recorded_digest, const wall_clock &clock,
                     const hash_source &source) {
    const std::int64_t began = clock();
    // The walk's stat of the file stands for it as well as one taken now:
    // an unchanged file is neither opened nor looked at again.
    if (file.walked && recorded_digest) {
        if (std::optional<content_digest> recorded =
                recorded_digest(file.remote_name, *file.walked))
            return from_cache(file, *file.walked, std::move(*recorded));
    }
    const opened_file opened = source.open(index, file);
    const unique_fd &fd = opened.fd;
    const std::optional<file_identity> before =
        opened.identity ? opened.identity : identity_of_open(fd.get());
    if (before && recorded_digest) {
        if (std::optional<content_digest> recorded = recorded_digest(file.remote_name, *before))
            return from_cache(file, *before, std::move(*recorded));
    }
    content_digest content = digest_of_open_file(
        fd.get(), source.check_stop, before ? std::optional(before->size) : std::nullopt);
    std::optional<file_identity> after = identity_of_open(fd.get());
    // A file written while it was read may mix old and new bytes: such a
    // digest is not worth recording.
    const bool steady = before && after && before == after && after->size == content.size;
    if (!steady)
        after.reset();
    const bool settled = after && identity_is_settled(*after, began);
    local_file sent = file;
    sent.size = content.size;
    return {std::move(sent), std::move(content), after, settled};
}

// The file hashed, or nothing when it is left out with `left_out` saying
// why.
std::optional<hashed_file> hash_or_leave_out(std::size_t index, const local_file &file,
                                             const cached_digest_lookup &recorded,
                                             const wall_clock &clock, const hash_source &source,
                                             std::optional<skipped_entry> &left_out) {
    try {
        return hash_one(index, file, recorded, clock, source);
    } catch (const changed_entry &e) {
        if (source.skipped == nullptr)
            throw unreadable_file(file, e);
        left_out = skipped_entry{file.remote_name, e.what(), e.kind()};
        return std::nullopt;
    } catch (const read_failure &e) {
        throw unreadable_file(file, e);
    }
}

} // namespace

void hash_each(const std::vector<const local_file *> &files, std::size_t threads,
               const cached_digest_lookup &recorded, const wall_clock &clock,
               const hash_source &source, const hashed_sink &sink) {
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    std::atomic<bool> stop{false};
    const auto work = [&] {
        for (std::size_t i; !stop && (i = next++) < files.size();) {
            try {
                source.check_stop();
                std::optional<skipped_entry> left_out;
                std::optional<hashed_file> hashed =
                    hash_or_leave_out(i, *files[i], recorded, clock, source, left_out);
                sink(i, std::move(hashed), std::move(left_out));
            } catch (...) {
                const std::lock_guard lock(failed_mutex);
                if (!failed)
                    failed = std::current_exception();
                stop = true;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        const std::size_t count =
            std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(files.size(), 1));
        for (std::size_t t = 1; t < count; ++t)
            workers.emplace_back(work);
        work();
    }
    if (failed)
        std::rethrow_exception(failed);
}

std::vector<hashed_file> hash_files(const std::vector<local_file> &files, std::size_t threads,
                                    const cached_digest_lookup &recorded, const wall_clock &clock,
                                    const hash_source &source) {
    std::vector<const local_file *> each_file;
    each_file.reserve(files.size());
    for (const local_file &file : files)
        each_file.push_back(&file);
    std::vector<std::optional<hashed_file>> slots(files.size());
    std::vector<std::optional<skipped_entry>> left_out(files.size());
    hash_each(each_file, threads, recorded, clock, source,
              [&](std::size_t i, std::optional<hashed_file> hashed,
                  std::optional<skipped_entry> skipped) {
                  slots[i] = std::move(hashed);
                  left_out[i] = std::move(skipped);
                  if (source.each)
                      source.each(i, slots[i] ? &*slots[i] : nullptr);
              });
    std::vector<hashed_file> hashed;
    hashed.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (slots[i])
            hashed.push_back(std::move(*slots[i]));
        else if (left_out[i])
            source.skipped->push_back(std::move(*left_out[i]));
    }
    return hashed;
}

} // namespace ferncove_cli
