// The answer to a listing, written entry by entry: a site of a million
// files is listed without a tree of a million JSON objects first.
#pragma once

#include "store/site_store.hpp"

#include <string>
#include <vector>

namespace ferncove_emulator {

// {"result":"success","files":[...]} with each entry's members in the
// order path, is_directory, then for a file size and sha1_hash (none for a
// file changed behind the emulator's back), then updated_at; compact, as
// the emulator's other answers are.
std::string listing_answer(const std::vector<file_entry> &entries);

} // namespace ferncove_emulator
