/*
 * Formats a site's details and a list of paths, in plain lines or as JSON. Both plain functions
 * clean the service's texts with shown(), and both JSON functions build a tree through json_text()
 * and hand it to dump(). They differ on missing values: the details show a dash, the plain paths
 * drop the entry, and the JSON keeps a place for it.
 */
#include "printed_records.hpp"

#include "json_output.hpp"
#include "terminal_text.hpp"

namespace ferncove_cli {

namespace {

// Adds one element per text, present or not, so the order and the count of the input are kept.
json_ptr text_array(const std::vector<std::optional<std::string>> &texts) {
    json_ptr array = new_array();
    for (const std::optional<std::string> &text : texts)
        append(*array, json_text(text));
    return array;
}

std::string or_dash(const std::optional<std::string> &text) {
    return text ? shown(*text) : std::string("-");
}

} // namespace

std::vector<std::string> info_plain(const ferncove::site_info &info) {
    std::string tags;
    for (const std::optional<std::string> &tag : info.tags) {
        if (!tags.empty())
            tags += ", ";
        // A tag without a text becomes a dash in the list, while a site with no tags at all gets a
        // single dash below.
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
        // Tests for presence only: a path that is given but empty still makes a line.
        if (path)
            lines.push_back(shown(*path));
    }
    return lines;
}

std::string paths_json(const std::vector<std::optional<std::string>> &paths) {
    return dump(*text_array(paths));
}

} // namespace ferncove_cli
