/*
 * Works out the pause before a retry and decides which errors earn one; with_retries in the header
 * drives both.
 */
#include "base/backoff.hpp"

#include <algorithm>
#include <thread>

namespace ferncove_cli {

std::chrono::milliseconds pause_before(int retry, const retry_policy &policy) {
    std::chrono::milliseconds pause = policy.first_pause;
    // Stopping at the cap keeps a large retry number from overflowing. With 1000 ms and 30000 ms,
    // retry 6 reaches 32000 and is cut to 30000.
    for (int i = 1; i < retry && pause < policy.longest_pause; ++i)
        pause *= 2;
    return std::min(pause, policy.longest_pause);
}

bool is_retryable(const ferncove::error &e) {
    return e.code() == FERNCOVE_ERR_TRANSFER;
}

void real_sleep(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

} // namespace ferncove_cli
