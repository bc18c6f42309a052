// The listing's answer, written entry by entry: the members and their order
// are those of the emulator's other answers, built by jansson.
#include "store/listing_answer.hpp"

#include <gtest/gtest.h>

namespace ferncove_emulator {
namespace {

TEST(listing_answer, EntriesKeepTheirMembersAndOrder) {
    const std::vector<file_entry> entries = {
        {"docs", true, 0, "2027-01-02T10:00:00+00:00", ""},
        {"docs/a \"b\"\\c.html", false, 5000000000u, "2027-01-02T10:00:01+00:00",
         "f572d396fae9206628714fb2ce00f72e94f2258f"},
        // Changed behind the emulator's back: no hash is known.
        {"caf\xC3\xA9\n.txt", false, 0, "2027-01-02T10:00:02+00:00", ""},
    };
    EXPECT_EQ(
        listing_answer(entries),
        R"({"result":"success","files":[)"
        R"({"path":"docs","is_directory":true,"updated_at":"2027-01-02T10:00:00+00:00"},)"
        R"({"path":"docs/a \"b\"\\c.html","is_directory":false,"size":5000000000,)"
        R"("sha1_hash":"f572d396fae9206628714fb2ce00f72e94f2258f",)"
        R"("updated_at":"2027-01-02T10:00:01+00:00"},)"
        R"({"path":"caf)"
        "\xC3\xA9"
        R"(\n.txt","is_directory":false,"size":0,"updated_at":"2027-01-02T10:00:02+00:00"}]})");
    EXPECT_EQ(listing_answer({}), R"({"result":"success","files":[]})");
}

} // namespace
} // namespace ferncove_emulator
