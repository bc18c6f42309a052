// Putting an upload's staged files in place on its site, all of them or
// none.
#pragma once

#include "store/staging.hpp"
#include "store/stored_files.hpp"

namespace ferncove_emulator {

// Puts every staged file in place, or none when any destination is refused
// or a step fails (the steps done are undone, each failure to undo one
// logged); takes the site's lock. Once the files are in place, the call
// succeeds: a record that cannot be saved is logged and saved again with
// the next change or at the next start. What is left in the staging folder
// afterwards is the old versions of replaced files, for the caller to
// remove once the lock is released.
void commit_upload(site_files &site, upload_staging &staging);

} // namespace ferncove_emulator
