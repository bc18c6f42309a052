// A push's hashing beside its sending. The hashing starts once the folder
// is walked, while the site is still being listed: first the files whose
// content the record does not know, largest first, as they are the
// likelier to be sent. Once the listing is in, those of them that neither
// it nor the record can vouch for (a path the site does not hold, or holds
// without a SHA-1) and that are not pages are queued at once, in the order
// they are sent, whatever they hold. Every other file is judged once it is
// hashed (those hashed before the listing wait for it), by the listing's
// SHA-1 where it gives one, else by the record; what the site does not
// hold is queued then if it is not a page. The pages to send are queued
// last, together, once the hashing has ended and the listing is in: none
// is sent before every other file is (see upload_stream).
#pragma once

#include "base/session.hpp"
#include "sync/hash.hpp"
#include "sync/plan.hpp"
#include "sync/record.hpp"
#include "sync/send.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferncove_cli {

// Whether the site holds a file's content already: by the listing's SHA-1
// when it gives one (judged_by_site()), else by the record's; never with
// --full.
unchanged_test unchanged_by(const record *cache, bool full);

// A file whose identity is the one recorded is not read again, unless
// --full asks for every file to be read.
cached_digest_lookup cached_digests(const record *cache, bool full);

class hash_and_send {
  public:
    // Starts hashing `files` (as walked, and kept by the caller until this
    // is gone) over `jobs` threads, reading through `source`; `cache` may be
    // null, and with `full` every file is sent and read.
    hash_and_send(session &s, const std::string &key, const std::vector<local_file> &files,
                  record *cache, bool full, const send_options &send, hash_source source,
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

    // Once the hashing has ended: the files hashed, by their place in the
    // order hashed (none for a file left out, nor for one found unchanged
    // by the record's digest, which has nothing more to record), those the
    // site holds already
    // (in the order hashed), and those left out while they were hashed
    // (turned into links since the walk).
    const std::vector<std::unique_ptr<const hashed_file>> &hashed() const { return hashed_; }
    std::vector<std::string> unchanged();
    // What the listing said, once know_listing() was told it.
    const listed_paths *listing() const { return listed_ ? &*listed_ : nullptr; }
    std::vector<skipped_entry> &skipped() { return skipped_; }

  private:
    void hashed_one(std::size_t index, std::optional<hashed_file> file,
                    std::optional<skipped_entry> left_out);
    void take_locked(std::size_t index);
    void judge_locked(std::size_t index);
    static file_digest to_send(const hashed_file &file);
    bool sent_whatever_it_holds_locked(std::size_t index) const;
    void queue_sent_whatever_locked();
    void queue_pages_locked();

    // The walk's files, in the order hashed: each file is held once, by the
    // walk, and once hashed in hashed_, whatever the size of the folder.
    std::vector<const local_file *> order_;
    std::size_t unknown_ = 0; // the first files of order_: the record knows nothing of them
    bool full_ = false;
    unchanged_test unchanged_test_;
    upload_stream stream_;

    std::mutex mutex_; // guards what follows up to hashing_ended_
    std::optional<listed_paths> listed_;
    // By place in order_ from here on.
    std::vector<std::unique_ptr<const hashed_file>> hashed_;
    std::vector<std::size_t> waiting_for_listing_;
    // Where the stream queued it unhashed, if it did.
    std::vector<std::optional<std::size_t>> place_;
    std::vector<bool> page_sent_anyway_;
    std::vector<std::size_t> unchanged_;
    // To send: held until the other files are known.
    std::vector<std::size_t> pages_;
    std::vector<std::pair<std::size_t, skipped_entry>> left_out_;
    bool hashing_ended_ = false;

    std::vector<skipped_entry> skipped_;
    std::exception_ptr failed_;
    std::jthread hashing_; // last: it ends before what it uses goes
};

} // namespace ferncove_cli
