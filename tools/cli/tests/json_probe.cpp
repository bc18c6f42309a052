// Reads stdin, which must be exactly one JSON value, and prints what the
// arguments ask of it, one line each, so that a shell test can check the
// tool's --json output by its parse rather than by its text:
//   MEMBER.MEMBER...  that member (an array index is a number), compact
//   --keys            the names of the top-level object's members
// Exits 1, saying why on stderr, when stdin is not one JSON value or a
// member is missing.
#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct json_deleter {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};

int fail(const std::string &why) {
    std::cerr << "json_probe: " << why << '\n';
    return 1;
}

// The member at a dotted path, or null.
const json_t *member(const json_t *value, const std::string &path) {
    std::size_t start = 0;
    while (value != nullptr && start <= path.size()) {
        const std::size_t end = std::min(path.find('.', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (json_is_array(value))
            value = json_array_get(value, std::strtoul(part.c_str(), nullptr, 10));
        else
            value = json_object_get(value, part.c_str());
        start = end + 1;
    }
    return value;
}

std::string compact(const json_t &value) {
    const std::unique_ptr<char, decltype(&std::free)> text(
        json_dumps(&value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_PRESERVE_ORDER), &std::free);
    return text ? text.get() : "";
}

} // namespace

int main(int argc, char **argv) {
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    json_error_t error{};
    // Anything after the value but white space is an error.
    const std::unique_ptr<json_t, json_deleter> value(
        json_loadb(input.data(), input.size(), JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, &error));
    if (!value)
        return fail(std::string("not one JSON value: ") + error.text);
    for (int i = 1; i < argc; ++i) {
        const std::string asked = argv[i];
        if (asked == "--keys") {
            if (!json_is_object(value.get()))
                return fail("not an object");
            std::string names;
            const char *key = nullptr;
            json_t *unused = nullptr;
            json_object_foreach(value.get(), key, unused) {
                names += (names.empty() ? "" : " ") + std::string(key);
            }
            std::cout << names << '\n';
            continue;
        }
        const json_t *found = member(value.get(), asked);
        if (found == nullptr)
            return fail("no member " + asked);
        std::cout << compact(*found) << '\n';
    }
    return 0;
}
