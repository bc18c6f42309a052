// Resident memory of this process, from /proc/self/status.
#pragma once

#include <cstdint>

namespace ferncove_bench {

// Bytes resident now (VmRSS) and the most ever resident (VmHWM).
uint64_t resident_bytes();
uint64_t peak_resident_bytes();
// Starts the peak over from what is resident now.
void reset_peak_resident();

} // namespace ferncove_bench
