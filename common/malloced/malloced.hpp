// An owner for memory that C libraries hand out to be released with free().
#pragma once

#include <cstdlib>
#include <memory>

namespace ferncove_support {

struct free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

// A block from malloc(), such as a text jansson dumps or libunistring makes.
template <typename T> using malloced = std::unique_ptr<T, free_deleter>;

} // namespace ferncove_support
