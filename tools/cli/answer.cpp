/*
 * Turns answer texts into verdicts and records into printable text, with jansson doing the JSON
 * work. An answer is parsed, its "result" member picks the verdict, and require_success turns a
 * verdict other than success into a thrown failure. In the other direction, values are built
 * through new_object, new_array, set and append, then serialised by dump. Each JSON value sits in
 * a json_ptr until a container takes it over, so an exception midway leaks nothing. The plain
 * writers skip JSON and pass text through shown instead.
 */
#include "answer.hpp"

#include "failure.hpp"
#include "terminal_text.hpp"

#include <cstdlib>

namespace ferncove_cli {

namespace {

// Tests the pointer, not the JSON value: a JSON null is a real json_t and passes.
void require(json_ptr &value) {
    if (!value)
        throw std::bad_alloc();
}

} // namespace

void set(json_t &object, const char *name, json_ptr value) {
    require(value);
    // The _new call takes over the reference even when it fails, so release() is right on both
    // paths; keeping ownership here would free the value twice.
    if (json_object_set_new(&object, name, value.release()) != 0)
        throw std::bad_alloc();
}

void append(json_t &array, json_ptr value) {
    require(value);
    if (json_array_append_new(&array, value.release()) != 0)
        throw std::bad_alloc();
}

json_ptr new_object() {
    json_ptr object(json_object());
    require(object);
    return object;
}

json_ptr new_array() {
    json_ptr array(json_array());
    require(array);
    return array;
}

namespace {

// Yields an empty pointer when the text is not valid JSON. The length is passed along because a
// string_view need not end in a zero byte.
json_ptr parse(std::string_view text) {
    json_error_t error;
    return json_ptr(json_loadb(text.data(), text.size(), 0, &error));
}

std::optional<std::string> member_text(const json_t *object, const char *name) {
    // jansson returns null for a null or non-object argument, and json_is_string is false for
    // null. A failed parse, an array root, a missing member and a member of another type therefore
    // all end as nullopt.
    const json_t *value = json_object_get(object, name);
    if (!json_is_string(value))
        return std::nullopt;
    return std::string(json_string_value(value), json_string_length(value));
}

json_ptr text_array(const std::vector<std::optional<std::string>> &texts) {
    json_ptr array = new_array();
    for (const std::optional<std::string> &text : texts)
        append(*array, json_text(text));
    return array;
}

} // namespace

verdict read_verdict(std::string_view answer) {
    const json_ptr root = parse(answer);
    const std::optional<std::string> result = member_text(root.get(), "result");
    // An empty optional equals no string, so an answer without a text "result" falls through both
    // tests to unexpected.
    if (result == "success")
        return {verdict_kind::success, {}};
    if (result == "error")
        return {verdict_kind::refused, member_text(root.get(), "message").value_or("")};
    return {verdict_kind::unexpected, {}};
}

void require_success(std::string_view answer, std::string_view what) {
    const verdict v = read_verdict(answer);
    switch (v.kind) {
    case verdict_kind::success:
        return;
    case verdict_kind::refused:
        throw failure(failure_kind::refused,
                      std::string(what) + " refused by the service: " +
                          (v.message.empty() ? "(no message given)" : shown_cut(v.message, 300)));
    case verdict_kind::unexpected:
        throw failure(failure_kind::unexpected_answer,
                      std::string(what) + ": the service's answer is not what was expected: " +
                          (answer.empty() ? "(empty)" : shown_cut(answer, 200)));
    }
}

json_ptr json_text(const std::optional<std::string> &text) {
    if (!text)
        return json_ptr(json_null());
    // json_stringn gives null for invalid UTF-8 as well as for lack of memory. The repaired copy
    // is made only then; if the second attempt fails too, require reports it as bad_alloc.
    json_ptr value(json_stringn(text->data(), text->size()));
    if (!value) {
        const std::string repaired = valid_utf8(*text);
        value.reset(json_stringn(repaired.data(), repaired.size()));
    }
    require(value);
    return value;
}

std::string dump(const json_t &value) {
    struct free_deleter {
        void operator()(char *text) const noexcept { std::free(text); }
    };
    // json_dumps hands over a malloc'd buffer, hence free rather than delete. JSON_ENCODE_ANY lets
    // a bare string or null be the root, and JSON_PRESERVE_ORDER keeps members in the order they
    // were set.
    const std::unique_ptr<char, free_deleter> text(
        json_dumps(&value, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY));
    if (!text)
        throw std::bad_alloc();
    return std::string(text.get()) + '\n';
}

namespace {

std::string or_dash(const std::optional<std::string> &text) {
    return text ? shown(*text) : std::string("-");
}

} // namespace

std::vector<std::string> info_plain(const ferncove::site_info &info) {
    std::string tags;
    for (const std::optional<std::string> &tag : info.tags) {
        if (!tags.empty())
            tags += ", ";
        // A missing tag still takes its place: "a", none, "b" becomes "a, -, b".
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
        if (path)
            lines.push_back(shown(*path));
    }
    return lines;
}

std::string paths_json(const std::vector<std::optional<std::string>> &paths) {
    // A missing path stays in the array as null, so the element count matches the input, unlike in
    // paths_plain.
    return dump(*text_array(paths));
}

} // namespace ferncove_cli
