// What the commands share: the key, the site's listing, the account of
// what is planned, and the record of pushed files held for one command.
#pragma once

#include "base/api_key.hpp"
#include "base/session.hpp"
#include "sync/hash.hpp"
#include "sync/never_sent.hpp"
#include "sync/record.hpp"

#include "internal/listing.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_cli {

// The API key, from --key-file or the environment; a warning about it is
// told on err.
std::string api_key_for(session &s);
// The same, with the key file it came from, if any.
api_key key_read_for(session &s);
// What push and upload must never send with this key: the key file, any
// copy of the key, and the state folder (as it is now: made before this).
never_sent never_sent_for(const session &s, const api_key &key);

// The line for a list or delete the service refused: it gives no reason.
std::string refused_line(const char *what);

// The site's paths, or those below `dir`.
std::vector<std::optional<std::string>> list_site(session &s, const std::string &key,
                                                  const std::optional<std::string> &dir);

// The same, each entry with every member the service gave (size, SHA-1,
// whether a folder, update time).
std::vector<ferncove::internal::listed_entry>
list_site_entries(session &s, const std::string &key, const std::optional<std::string> &dir);

// Notes that files are to be uploaded; each counts into the totals as it
// is queued to send (upload_stream).
void plan_uploads(session &s);
// Notes that `count` paths are to be deleted.
void plan_deletions(session &s, std::size_t count);

// The record of what was pushed with this key, held for this command
// alone: another command with the same key waits until it is done. None
// (with a warning) when there is no state folder or the record cannot be
// written there: then everything is sent and nothing is recorded.
std::unique_ptr<record> record_for(session &s, const std::string &key,
                                   const std::function<void()> &locked = {});

// Writes the record out, telling any warning.
void finish_record(session &s, record *rec);

} // namespace ferncove_cli
