// The listening addresses taken for loopback ones.
#include "net/loopback.hpp"

#include <gtest/gtest.h>

namespace {

using ferncove_emulator::is_loopback_address;

TEST(listening_address, OnlyNumericLoopbackAddresses) {
    for (const char *address : {"127.0.0.1", "127.1.2.3", "127.255.255.254", "::1"})
        EXPECT_TRUE(is_loopback_address(address)) << address;
    for (const char *address : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "126.255.255.255",
                                "localhost", "", "127.0.0.1 ", "::ffff:127.0.0.1", "::2"})
        EXPECT_FALSE(is_loopback_address(address)) << address;
}

} // namespace
