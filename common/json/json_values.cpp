#include "json_values.hpp"

#include <new>

namespace ferncove_support {
namespace {

void require(const json_ptr &value) {
    if (!value)
        throw std::bad_alloc();
}

} // namespace

json_ptr owned(json_t *value) {
    json_ptr owner(value);
    require(owner);
    return owner;
}

json_ptr new_object() {
    return owned(json_object());
}

json_ptr new_array() {
    return owned(json_array());
}

json_ptr json_text(std::string_view text) {
    return owned(json_stringn(text.data(), text.size()));
}

json_ptr optional_json(const std::optional<std::string> &text) {
    return text ? json_text(*text) : owned(json_null());
}

void set(json_t &object, const char *name, json_ptr value) {
    require(value);
    if (json_object_set_new(&object, name, value.release()) != 0)
        throw std::bad_alloc();
}

void append(json_t &array, json_ptr value) {
    require(value);
    if (json_array_append_new(&array, value.release()) != 0)
        throw std::bad_alloc();
}

} // namespace ferncove_support
