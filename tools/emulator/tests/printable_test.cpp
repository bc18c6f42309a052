// Untrusted text escaped for answers and log lines.
#include "base/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ferncove_emulator::printable;

TEST(printable, EscapesControlsAndBrokenBytesOnly) {
    EXPECT_EQ(printable("caf\xc3\xa9 ok"), "caf\xc3\xa9 ok");
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(printable("bad\xff\x1b[2J\x7f"), "bad\\xFF\\x1B[2J\\x7F");
    EXPECT_EQ(printable("\xe2\x82"), "\\xE2\\x82");
}

} // namespace
