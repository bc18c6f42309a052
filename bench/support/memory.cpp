/*
 * Reads this process's memory figures from the kernel's text files under /proc/self and restarts
 * the peak. Both getters share one lookup by field name, and failures are thrown as exceptions.
 */
#include "memory.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace ferncove_bench {
namespace {

uint64_t status_field_bytes(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    uint64_t kib = 0;
    // Goes word by word until the label matches. "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152
    // bytes.
    while (status >> name) {
        if (name == field + ":" && status >> kib)
            return kib * 1024;
    }
    throw std::runtime_error("/proc/self/status has no " + field);
}

} // namespace

uint64_t resident_bytes() {
    return status_field_bytes("VmRSS");
}
uint64_t peak_resident_bytes() {
    return status_field_bytes("VmHWM");
}

void reset_peak_resident() {
    // "5" resets the high-water mark to the current resident size.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write is buffered, so a refusal by the kernel shows in the stream state only after the
    // flush.
    clear.flush();
    if (!clear)
        throw std::runtime_error("cannot reset the peak resident size");
}

} // namespace ferncove_bench
