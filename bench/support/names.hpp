// Names for deletions, like a site's own paths: a directory, a base name
// with a space, a suffix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferncove_bench {

class name_list {
  public:
    explicit name_list(uint64_t count) {
        texts_.reserve(count);
        for (uint64_t i = 0; i < count; ++i)
            texts_.push_back("dir" + std::to_string(i % 100) + "/old page " + std::to_string(i) +
                             ".html");
        for (const auto &text : texts_)
            pointers_.push_back(text.c_str());
    }
    const char *const *pointers() const { return pointers_.data(); }
    uint64_t count() const { return texts_.size(); }

    // The form the library sends for these names, made here beforehand.
    std::string form_body() const {
        std::string body;
        for (const auto &text : texts_) {
            body += "filenames[]=";
            for (const char ch : text) {
                if (ch == '/')
                    body += "%2F";
                else if (ch == ' ')
                    body += "%20";
                else
                    body += ch;
            }
            body += '&';
        }
        return body;
    }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> pointers_;
};

} // namespace ferncove_bench
