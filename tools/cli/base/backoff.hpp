// Retrying calls that failed in transfer (result code 2), with pauses that
// double up to a longest: a network blip or a busy service often clears
// within seconds. Other failures are final, and
// so is a refusal of info, list or delete, which fails in transfer too: the
// caller tells it apart first and throws something else for it.
#pragma once

#include <ferncove.hpp>

#include <chrono>
#include <functional>

namespace ferncove_cli {

struct retry_policy {
    int retries = 2; // further attempts after the first
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{30000};
};

using sleeper = std::function<void(std::chrono::milliseconds)>;
// Told before each pause: the retry about to be made (1-based) and why.
using retry_notice =
    std::function<void(int retry, std::chrono::milliseconds pause, const ferncove::error &cause)>;

// The pause before retry number `retry` (1-based): doubling from the first
// pause, never longer than the longest.
std::chrono::milliseconds pause_before(int retry, const retry_policy &policy);

bool is_retryable(const ferncove::error &e);

// Calls `call` until it returns or fails with a failure that is not
// retryable, or the retries are spent; the last failure is rethrown.
template <typename Call>
auto with_retries(const retry_policy &policy, const sleeper &sleep, const retry_notice &notice,
                  Call &&call) {
    for (int retry = 1;; ++retry) {
        try {
            return call();
        } catch (const ferncove::error &e) {
            if (!is_retryable(e) || retry > policy.retries)
                throw;
            const std::chrono::milliseconds pause = pause_before(retry, policy);
            if (notice)
                notice(retry, pause, e);
            sleep(pause);
        }
    }
}

// Sleeps the calling thread.
void real_sleep(std::chrono::milliseconds pause);

} // namespace ferncove_cli
