// A push's hashing beside its sending. The hashing starts once the folder
// is walked, while the site is still being listed. The files whose content
// the cache does not know are sent whatever they hold: those that are not
// pages are queued at once, largest first, and hashed first, so that their
// digests are in by the time their answers are. Each of the others that is
// not a page is queued once its hashing shows that the site does not hold
// it; those hashed before the listing is in wait for it. The pages to send
// are queued last, together, once the hashing has ended and the listing is
// in: none is sent before every other file is (see upload_stream).
#pragma once

#include "push/cache.hpp"
#include "push/hash.hpp"
#include "push/plan.hpp"
#include "push/send.hpp"
#include "session.hpp"

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferncove_cli {

// Whether the site holds a file's content already, by the cache's
// judgement: never without a cache, nor with --full.
unchanged_test unchanged_by(const push_cache *cache, bool full);

// A file whose identity is the one recorded is not read again, unless
// --full asks for every file to be read.
cached_digest_lookup cached_digests(const push_cache *cache, bool full);

class hash_and_send {
  public:
    // Starts hashing `files` (as walked) over `jobs` threads, reading
    // through `source`; `cache` may be null, and with `full` every file is
    // sent and read.
    hash_and_send(session &s, const std::string &key, const std::vector<local_file> &files,
                  push_cache *cache, bool full, const send_options &send, hash_source source,
                  std::size_t jobs);
    // Waits for the hashing to end.
    ~hash_and_send();
    hash_and_send(const hash_and_send &) = delete;
    hash_and_send &operator=(const hash_and_send &) = delete;

    // What the site holds, once it is known and nothing refuses the push:
    // the files hashed so far are judged, and those still to come as they
    // are hashed.
    void know_listing(listed_paths listed);
    // Sends until every file to send is sent, or until the first failure
    // (of a request, or of the hashing: a file that cannot be read, a stop
    // signal), thrown once the requests running and the hashing have ended.
    void send();
    // Waits for the hashing to end; gives its failure, if any.
    std::exception_ptr wait_for_hashing();

    // Once the hashing has ended: the files hashed, those the site holds
    // already (in the order hashed), and those left out while they were
    // hashed (turned into links since the walk).
    std::vector<hashed_file> &hashed() { return hashed_; }
    std::vector<local_file> unchanged();
    std::vector<skipped_entry> &skipped() { return skipped_; }

  private:
    void hashed_one(std::size_t index, const hashed_file *file);
    void judge_locked(std::size_t index, const hashed_file &file);
    void queue_pages_locked();

    std::vector<local_file> order_; // as hashed: those sent whatever they hold first
    std::size_t sent_anyway_ = 0;
    std::size_t first_page_ = 0; // the files sent anyway from here on are pages
    unchanged_test unchanged_test_;
    upload_stream stream_;

    std::mutex mutex_; // guards what follows up to hashed_
    std::optional<listed_paths> listed_;
    std::vector<std::pair<std::size_t, hashed_file>> waiting_for_listing_;
    std::vector<std::pair<std::size_t, local_file>> unchanged_;
    // To send, by their place in order_: held until the other files are known.
    std::vector<std::pair<std::size_t, hashed_file>> pages_;
    bool hashing_ended_ = false;

    std::vector<hashed_file> hashed_;
    std::vector<skipped_entry> skipped_;
    std::exception_ptr failed_;
    std::jthread hashing_; // last: it ends before what it uses goes
};

} // namespace ferncove_cli
