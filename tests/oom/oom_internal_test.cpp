// The allocation-failure sweep of the library's internal listing layer,
// which the tools link from the library's archive: at every point the call
// gives 1 or 2 and leaves the caller's list as it was, or the whole list.
//
// The library's code is inside this executable here, so the sweep's
// summary counts the library's own allocations under "steering" or
// "unknown" rather than "library"; the checks do not depend on it (the
// sweep of ferncove_list checks that the reading of the listing, the same
// code, is reached).
#include "sweep.hpp"

#include "internal/listing.hpp"
#include "internal/requests.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

using namespace ferncove_oom;
using ferncove::internal::listed_entry;

namespace {

const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string listing =
    R"({"result":"success","files":[{"path":"index.html","size":1234,"sha1_hash":")" + sha1 +
    R"(","is_directory":false,"updated_at":"Tue, 04 Jun 2024 10:20:30 -0000"},)"
    R"({"path":"img","is_directory":true,"updated_at":"Tue, 04 Jun 2024 10:20:30 -0000"}]})";

bool entries_right(const std::vector<listed_entry> &entries) {
    if (entries.size() != 2)
        return false;
    const listed_entry &file = entries[0];
    const listed_entry &folder = entries[1];
    return file.path == "index.html" && file.size == 1234u && file.sha1_hash == sha1 &&
           file.is_directory == false && file.updated_at == "Tue, 04 Jun 2024 10:20:30 -0000" &&
           file.updated_at_seconds == 1717496430 && folder.path == "img" && !folder.size &&
           !folder.sha1_hash && folder.is_directory == true &&
           folder.updated_at_seconds == 1717496430;
}

TEST_F(AllocationFailure, ListedEntries) {
    server.reply(200, listing);
    std::vector<listed_entry> entries;
    listed_entry poison;
    poison.path = "untouched";
    const std::vector<listed_entry> before{poison};
    operation op{[&] { entries = before; },
                 [&] { return ferncove::internal::list_entries("key", "img", entries); },
                 [&] { return entries == before; }, [&] { return entries_right(entries); },
                 [&] {
                     entries.clear();
                     entries.shrink_to_fit();
                 }};
    sweep_summary s = sweep(op);
    print("ferncove::internal::list_entries", s);
    EXPECT_EQ(s.codes[FERNCOVE_ERR_NOT_JSON] + s.codes[FERNCOVE_ERR_CONTENT], 0);
}

// The upload from open descriptors: at every point 1 or 2 and the answer
// as it was, or the whole answer, with the descriptors left open.
TEST_F(AllocationFailure, UploadFromDescriptors) {
    const std::string uploaded = R"({"result":"success"})";
    server.reply(200, uploaded);
    const ferncove_support::temp_dir dir("ferncove-oom");
    const std::string first = dir.write("index.html", "<p>hello</p>\n").string();
    const std::string second = dir.write("a.png", std::string(3000, 'x')).string();
    const int a = open(first.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::array<ferncove::internal::open_upload, 2> files{
        {{a, "index.html", "index.html"}, {b, "img/a.png", "a.png"}}};
    std::string answer;
    operation op{
        [&] { answer = "untouched"; },
        [&] { return ferncove::internal::upload("key", files.data(), files.size(), {}, answer); },
        [&] { return answer == "untouched"; }, [&] { return answer == uploaded; },
        [&] {
            answer.clear();
            answer.shrink_to_fit();
        }};
    print("ferncove::internal::upload (descriptors)", sweep(op));
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), 0);
    close(a);
    close(b);
}

} // namespace
