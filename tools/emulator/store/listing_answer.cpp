/*
 * Builds the JSON text of a listing by appending to one string. The helpers write straight to its
 * end, so the order of the calls is the order of the members, and commas are the caller's task.
 */
#include "store/listing_answer.hpp"

#include "json_values.hpp"

#include <charconv>

namespace ferncove_emulator {
namespace {

using ferncove_support::append_json_string;

// The name goes out unescaped, so it must hold no quote, backslash or control character.
void append_member_name(std::string &out, const char *name) {
    out += '"';
    out += name;
    out += "\":";
}

void append_number(std::string &out, uint64_t number) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, written.ptr);
}

void append_entry(std::string &out, const file_entry &entry) {
    out += '{';
    append_member_name(out, "path");
    append_json_string(out, entry.path);
    out += ',';
    append_member_name(out, "is_directory");
    out += entry.is_directory ? "true" : "false";
    if (!entry.is_directory) {
        out += ',';
        append_member_name(out, "size");
        append_number(out, entry.size);
        // An empty hash means none is known, and the member is then left out.
        if (!entry.sha1_hash.empty()) {
            out += ',';
            append_member_name(out, "sha1_hash");
            append_json_string(out, entry.sha1_hash);
        }
    }
    out += ',';
    append_member_name(out, "updated_at");
    append_json_string(out, entry.updated_at);
    out += '}';
}

} // namespace

std::string listing_answer(const std::vector<file_entry> &entries) {
    std::string out = R"({"result":"success","files":[)";
    // Most of an entry is its path; the rest, with a hash, is under 128.
    std::size_t expected = out.size() + 2;
    for (const file_entry &entry : entries)
        expected += entry.path.size() + 128;
    out.reserve(expected);
    bool first = true;
    for (const file_entry &entry : entries) {
        // The comma goes before each entry but the first, so an empty listing ends as "files":[]}.
        if (!first)
            out += ',';
        first = false;
        append_entry(out, entry);
    }
    out += "]}";
    return out;
}

} // namespace ferncove_emulator
