// The shared JSON builders: every value jansson cannot make or cannot add is
// an exception, so no answer or state file is written with a member missing.
#include "json_values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using namespace ferncove_support;

// One of jansson's allocations fails, the one after `allocations_before`
// others; every other succeeds, so that a failure left unchecked would go
// unnoticed by the steps after it.
long allocations_before = -1; // below 0: none fails

void *failing_once_malloc(size_t size) {
    if (allocations_before-- == 0)
        return nullptr;
    return std::malloc(size);
}

struct one_failure {
    explicit one_failure(long before) {
        allocations_before = before;
        json_set_alloc_funcs(failing_once_malloc, std::free);
    }
    ~one_failure() {
        allocations_before = -1;
        json_set_alloc_funcs(std::malloc, std::free);
    }
    one_failure(const one_failure &) = delete;
    one_failure &operator=(const one_failure &) = delete;
};

// An object holding a list of many texts, the shape of the emulator's
// answers; big enough that the array and the object must grow.
json_ptr build_answer(int items) {
    json_ptr files = new_array();
    for (int i = 0; i < items; ++i)
        append(*files, json_text("file-" + std::to_string(i) + ".html"));
    json_ptr body = new_object();
    for (int i = 0; i < items; ++i)
        set(*body, ("member-" + std::to_string(i)).c_str(), optional_json(std::nullopt));
    set(*body, "files", std::move(files));
    return body;
}

TEST(json_values, EveryAllocationFailureIsAnExceptionNeverAGap) {
    constexpr int items = 40;
    bool completed = false;
    for (long allowed = 0; !completed; ++allowed) {
        json_ptr body;
        {
            const one_failure failure(allowed);
            try {
                body = build_answer(items);
            } catch (const std::bad_alloc &) {
                continue;
            }
            // The sweep ends once the failing allocation falls after the
            // last step.
            completed = allocations_before >= 0;
        }
        ASSERT_EQ(json_object_size(body.get()), static_cast<size_t>(items + 1)) << allowed;
        ASSERT_EQ(json_array_size(json_object_get(body.get(), "files")), static_cast<size_t>(items))
            << allowed;
        ASSERT_GT(allowed, items) << "the sweep must have failed some appends";
    }
}

TEST(json_values, NullValuesAreRefused) {
    const json_ptr object = new_object();
    const json_ptr array = new_array();
    EXPECT_THROW(set(*object, "a", json_ptr()), std::bad_alloc);
    EXPECT_THROW(append(*array, json_ptr()), std::bad_alloc);
    EXPECT_THROW(owned(nullptr), std::bad_alloc);
    EXPECT_EQ(json_object_size(object.get()), 0u);
    EXPECT_EQ(json_array_size(array.get()), 0u);
}

TEST(json_values, TextsMustBeUtf8) {
    const json_ptr text = json_text(std::string("caf\xC3\xA9 \0 end", 10));
    EXPECT_EQ(json_string_length(text.get()), 10u);
    EXPECT_THROW(json_text("caf\xE9"), std::bad_alloc);
    EXPECT_TRUE(json_is_null(optional_json(std::nullopt).get()));
    EXPECT_STREQ(json_string_value(optional_json("x").get()), "x");
}

// What jansson's compact dump writes for the text: the form the emulator's
// answers had when they were built as trees.
std::string dumped(std::string_view text) {
    const json_ptr value = json_text(text);
    std::unique_ptr<char, decltype(&std::free)> written(
        json_dumps(value.get(), JSON_COMPACT | JSON_ENCODE_ANY), &std::free);
    return written.get();
}

TEST(json_values, TextsAreWrittenAsJanssonWritesThem) {
    std::string every_control;
    for (char byte = 0; byte < 0x20; ++byte)
        every_control += byte;
    const std::string texts[] = {
        "",
        "index.html",
        "a \"quoted\" name",
        "back\\slash\\",
        "docs/a/b.html", // '/' goes as it is
        every_control,
        std::string("nul\0inside", 10),
        "del\x7f",
        "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", // é, U+2028, an emoji: as they are
        "\"\\\n\"",                                  // escapes side by side
    };
    for (const std::string &text : texts) {
        std::string out = "x";
        append_json_string(out, text);
        EXPECT_EQ(out, "x" + dumped(text)) << testing::PrintToString(text);
    }
}

TEST(json_values, WrittenTextsMustBeUtf8) {
    for (const char *text :
         {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
        std::string out = "x";
        EXPECT_THROW(append_json_string(out, text), std::invalid_argument)
            << testing::PrintToString(text);
        EXPECT_EQ(out, "x");
    }
}

} // namespace
