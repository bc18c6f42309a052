/*
 * Turns a site's details and its listing into text, as aligned lines for reading or as a JSON
 * dump. The plain forms pass the service's texts through shown() and put a dash where a value is
 * missing, while the JSON forms go through json_text() and build a tree that dump() writes out.
 * The long listing takes two passes over the entries, as the width of its size column is known
 * only after the first.
 */
#include "output/printed_records.hpp"

#include "base/json_output.hpp"
#include "base/numbers.hpp"
#include "base/terminal_text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ferncove_cli {

namespace {

// A missing text still takes its place in the array, so paths_json() has as many elements as the
// listing has paths, where paths_plain() has fewer lines.
json_ptr text_array(const std::vector<std::optional<std::string>> &texts) {
    json_ptr array = new_array();
    for (const std::optional<std::string> &text : texts)
        append(*array, json_text(text));
    return array;
}

std::string or_dash(const std::optional<std::string> &text) {
    return text ? shown(*text) : std::string("-");
}

using ferncove::internal::listed_entry;

// is_directory is an optional bool: the first test asks whether it was given, the second what it
// says.
char type_mark(const listed_entry &entry) {
    if (!entry.is_directory)
        return '?';
    return *entry.is_directory ? 'd' : '-';
}

std::string size_text(const listed_entry &entry, size_units units) {
    if (!entry.size)
        return "-";
    return units == size_units::human ? human_bytes(*entry.size) : std::to_string(*entry.size);
}

// "2024-06-04 10:20:30", in UTC: the service's zone is its own, and a
// fixed one reads the same on every machine.
std::string time_text(const listed_entry &entry) {
    // The length of the format below. strftime() gives the number of characters written, so a year
    // of five digits, which makes 20, fails the comparison and is printed as a dash.
    constexpr size_t width = 19;
    std::tm parts{};
    if (entry.updated_at_seconds) {
        const auto when = static_cast<std::time_t>(*entry.updated_at_seconds);
        char text[32];
        if (gmtime_r(&when, &parts) != nullptr &&
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == width)
            return text;
    }
    // A dash and 18 spaces fill the same 19 columns as a time, which keeps the paths after it
    // aligned.
    return std::string("-").append(width - 1, ' ');
}

} // namespace

std::vector<std::string> info_plain(const ferncove::site_info &info) {
    std::string tags;
    for (const std::optional<std::string> &tag : info.tags) {
        if (!tags.empty())
            tags += ", ";
        tags += or_dash(tag);
    }
    return {
        "site:         " + or_dash(info.sitename),
        "domain:       " + or_dash(info.domain),
        "hits:         " + std::to_string(info.hits),
        "created:      " + or_dash(info.created_at),
        "last updated: " + or_dash(info.last_updated),
        "tags:         " + (tags.empty() ? "-" : tags),
    };
}

// Members without a value are set all the same, so a script finds the same six names for any site.
std::string info_json(const ferncove::site_info &info) {
    json_ptr object = new_object();
    set(*object, "sitename", json_text(info.sitename));
    set(*object, "hits", json_ptr(json_integer(info.hits)));
    set(*object, "created_at", json_text(info.created_at));
    set(*object, "last_updated", json_text(info.last_updated));
    set(*object, "domain", json_text(info.domain));
    set(*object, "tags", text_array(info.tags));
    return dump(*object);
}

std::vector<std::string> paths_plain(const std::vector<std::optional<std::string>> &paths) {
    std::vector<std::string> lines;
    for (const std::optional<std::string> &path : paths) {
        if (path)
            lines.push_back(shown(*path));
    }
    return lines;
}

std::string paths_json(const std::vector<std::optional<std::string>> &paths) {
    return dump(*text_array(paths));
}

std::vector<std::string> entries_long(const std::vector<listed_entry> &entries, size_units units) {
    std::vector<std::string> sizes;
    size_t size_width = 0;
    for (const listed_entry &entry : entries) {
        // Stored for entries without a path too, so that sizes[i] belongs to entries[i] in the
        // second loop.
        sizes.push_back(size_text(entry, units));
        size_width = std::max(size_width, sizes.back().size());
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].path)
            continue;
        std::string line(1, type_mark(entries[i]));
        // Two spaces part the mark from the widest size. With sizes "5" and "1200" the width is 4,
        // so "5" gets 2 + 4 - 1 = 5 spaces and "1200" gets 2. The subtraction cannot wrap, as the
        // width is the largest of these lengths.
        line.append(2 + size_width - sizes[i].size(), ' ');
        line += sizes[i] + "  " + time_text(entries[i]) + "  " + shown(*entries[i].path);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string entries_json(const std::vector<listed_entry> &entries) {
    json_ptr array = new_array();
    for (const listed_entry &entry : entries) {
        json_ptr object = new_object();
        set(*object, "path", json_text(entry.path));
        // These tests ask whether a value was given, not what it is: a size of 0 and an
        // is_directory of false are still written.
        if (entry.size)
            set(*object, "size", json_ptr(json_integer(static_cast<json_int_t>(*entry.size))));
        if (entry.sha1_hash)
            set(*object, "sha1_hash", json_text(entry.sha1_hash));
        if (entry.is_directory)
            set(*object, "is_directory", json_ptr(json_boolean(*entry.is_directory)));
        if (entry.updated_at)
            set(*object, "updated_at", json_text(entry.updated_at));
        append(*array, std::move(object));
    }
    return dump(*array);
}

} // namespace ferncove_cli
