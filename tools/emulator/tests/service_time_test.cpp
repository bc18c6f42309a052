// The times the emulator writes: in the service's answers and in its log.
#include "base/service_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using ferncove_emulator::log_time;
using namespace std::chrono;

system_clock::time_point at(seconds since_epoch, milliseconds extra = {}) {
    return system_clock::time_point(since_epoch + extra);
}

TEST(log_time, IsUtcToTheMillisecondFloored) {
    struct {
        system_clock::time_point when;
        const char *written;
    } const cases[] = {
        {at(seconds{0}), "1970-01-01T00:00:00.000Z"},
        {at(seconds{1798909023}, milliseconds{123}), "2027-01-02T16:57:03.123Z"},
        // Below a millisecond is dropped, never rounded up into the next second.
        {at(seconds{1798909023}) + microseconds{999999}, "2027-01-02T16:57:03.999Z"},
        {at(seconds{1830297599}, milliseconds{999}), "2027-12-31T23:59:59.999Z"},
        {at(seconds{1835395200}, milliseconds{7}), "2028-02-29T00:00:00.007Z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_time(c.when), c.written);
}

} // namespace
