// The terminal's current line: what reaches out and err while a progress
// line stands.
#include "base/screen.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using ferncove_cli::screen;

struct Screen : ::testing::Test {
    std::ostringstream out;
    std::ostringstream err;
    screen shown{out, err};
};

TEST_F(Screen, AFrameShownAlreadyIsNotWrittenAgain) {
    shown.show_progress("1/2 files");
    shown.show_progress("1/2 files");
    shown.show_progress("2/2 files");
    EXPECT_EQ(err.str(), "\rferncove: 1/2 files\x1b[K\rferncove: 2/2 files\x1b[K");
}

// A line on either stream wipes the progress line first and has it drawn
// again below it; out's line is flushed before that.
TEST_F(Screen, ALineWipesTheProgressLineAndItIsDrawnAgainBelow) {
    shown.show_progress("0/1 files");
    shown.err() << "ferncove: note\n";
    shown.out() << "summary\n";
    EXPECT_EQ(err.str(), "\rferncove: 0/1 files\x1b[K"
                         "\r\x1b[Kferncove: note\n\rferncove: 0/1 files\x1b[K"
                         "\r\x1b[K\rferncove: 0/1 files\x1b[K");
    EXPECT_EQ(out.str(), "summary\n");
}

// No frame is drawn into a line still being written; it is drawn once the
// line ends.
TEST_F(Screen, AFrameWaitsForALineBeingWrittenToEnd) {
    shown.err() << "ferncove: half";
    shown.show_progress("0/1 files");
    EXPECT_EQ(err.str(), "ferncove: half");
    shown.err() << " done\n";
    EXPECT_EQ(err.str(), "ferncove: half done\n\rferncove: 0/1 files\x1b[K");
}

// Ended, the progress line is wiped and stays so: nothing is drawn again
// after the lines that follow.
TEST_F(Screen, AnEndedProgressLineIsWipedForGood) {
    shown.show_progress("1/1 files");
    shown.end_progress();
    shown.out() << "uploaded 1 file\n";
    shown.end_progress();
    EXPECT_EQ(err.str(), "\rferncove: 1/1 files\x1b[K\r\x1b[K");
    EXPECT_EQ(out.str(), "uploaded 1 file\n");
}

// What the stream under it refuses, the screen's stream refuses too, so
// that a full disk is reported.
TEST_F(Screen, AStreamThatFailsFailsThrough) {
    out.setstate(std::ios::badbit);
    shown.out() << "summary\n";
    EXPECT_FALSE(shown.out());
}

} // namespace
