// Outputs filled with a recognisable pattern before a call, so that a test
// can tell "left exactly as the caller passed it" from "written".
#pragma once

#include <gtest/gtest.h>

#include <cstring>

namespace ferncove_test {

template <typename Record> struct poisoned {
    Record value;
    poisoned() { std::memset(static_cast<void *>(&value), 0xA5, sizeof value); }
    Record *operator&() { return &value; }
    bool untouched() const {
        Record pattern;
        std::memset(static_cast<void *>(&pattern), 0xA5, sizeof pattern);
        return std::memcmp(&pattern, &value, sizeof value) == 0;
    }
};

} // namespace ferncove_test
