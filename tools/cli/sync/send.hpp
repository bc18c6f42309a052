// Sending push's and upload's requests: uploads from several threads at
// once, each request sized to the link as measured so far (deletions go
// as deletions.hpp says). The first failure or stop signal starts no
// further request; those running finish, and the failure is thrown once
// they have, with session.done saying what was done.
#pragma once

#include "base/session.hpp"
#include "sync/batches.hpp"
#include "sync/hash.hpp"
#include "sync/record.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace ferncove_cli {

// Requests sent at once: by default, and at most.
inline constexpr std::size_t default_jobs = 4;
inline constexpr std::size_t most_jobs = 16;

struct send_options {
    batch_limits limits;
    std::size_t jobs = 1;
    // Told after each request that succeeded, and after deletions; none:
    // nothing is recorded.
    record *cache = nullptr;
    link_timing timing;
    // How each file is opened again just before its request.
    file_opener open = open_as_named;
};

class upload_sender;

// What hashing found of a file queued to send.
struct file_digest {
    content_digest content;
    std::optional<file_identity> identity;
    bool settled = false;
};

// Uploads files as they are queued, from options.jobs threads at once: the
// files a push knows it sends go before their hashing ends, and what the
// hashing then finds to send joins them. A request is taken once it is as
// large as the limits and the link allow, or once nothing more is coming,
// so that files coming one by one do not each go alone. Each file is sent
// as send_uploads() says; one sent before its digest is in is recorded
// once the digest comes, if the file was, throughout its hashing and its
// request, the same file.
//
// Each file queued counts into session.done's totals. Every member may be
// called from any thread, run() from one.
class upload_stream {
  public:
    upload_stream(session &s, const std::string &key, const send_options &options);
    ~upload_stream();
    upload_stream(const upload_stream &) = delete;
    upload_stream &operator=(const upload_stream &) = delete;

    // The files queued are not copied: the caller keeps each, unchanged,
    // until the stream is gone.
    // Queues `files`, in order, whose digests hashed() gives later; gives
    // the place of the first (places count every file queued, from 0).
    std::size_t queue_unhashed(const std::vector<const local_file *> &files);
    // The digest of the file queued unhashed at `place`.
    void hashed(std::size_t place, const hashed_file &file);
    // Counts `files` into the totals now, to be queued later.
    void count_ahead(const std::vector<const local_file *> &files);
    // Queues a hashed file; `counted`: by count_ahead().
    void queue(const local_file &file, file_digest digest, bool counted = false);
    void queue(local_file &&, file_digest, bool = false) = delete;
    // Nothing more is queued or hashed. With a failure, no further request
    // starts, and run() throws it once those running have finished (unless
    // one of them failed first).
    void close(std::exception_ptr failure = nullptr);
    // Sends until it is closed and every file queued is sent, or until the
    // first failure; throws that failure once the requests running have
    // finished.
    void run();

  private:
    std::unique_ptr<upload_sender> sender_;
};

// Uploads `files` in order, each from a descriptor opened just before its
// request (see prepared_request). A file that has changed into a link since
// it was walked is left out and named; one that cannot be read fails the
// upload. A file that was, throughout its request, the file hashed is
// recorded with its content.
void send_uploads(session &s, const std::string &key, const std::vector<hashed_file> &files,
                  const send_options &options);

} // namespace ferncove_cli
