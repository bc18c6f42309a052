// Small helpers shared by the tests of the operations.
#pragma once

#include "malloced.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferncove_test {

// An answer text handed out by the library, released with free().
using answer_ptr = ferncove_support::malloced<char>;

// A pointer value no library would hand out, to see that an out-parameter
// was left alone.
inline char *untouched_answer() {
    return reinterpret_cast<char *>(0xA5A5A5A5);
}

// Runs `call` (a ferncove_ function's call, given where to put its answer)
// with the answer pointer set to untouched_answer(). On success the answer
// goes to `answer`; on failure the pointer must be left as it was.
template <typename Call> std::int32_t take_answer(answer_ptr &answer, Call call) {
    char *text = untouched_answer();
    const std::int32_t code = call(&text);
    if (code == 0) {
        answer.reset(text);
    } else {
        EXPECT_EQ(text, untouched_answer()) << "answer pointer written on failure";
    }
    return code;
}

using text = std::optional<std::string>;
inline text text_of(const char *value) {
    return value ? text(value) : std::nullopt;
}

inline std::vector<const char *> c_strings(const std::vector<std::string> &texts) {
    std::vector<const char *> pointers;
    for (const auto &t : texts)
        pointers.push_back(t.c_str());
    return pointers;
}

} // namespace ferncove_test
