/*
 * Builds the notice of a coming retry from the optional callbacks of retry_telling, with a
 * fallback for each one used.
 */
#include "base/session_retries.hpp"

#include "base/failure.hpp"
#include "base/numbers.hpp"

namespace ferncove_cli {

std::string retry_line(const retry_telling &telling, const ferncove::error &cause, int retry,
                       int retries, std::chrono::milliseconds pause) {
    std::string line = telling.request ? telling.request() : std::string();
    // An unset callback and an empty name both drop the prefix.
    if (!line.empty())
        line += ": ";
    line += telling.text ? telling.text(cause) : describe(cause);
    line += "; retry " + std::to_string(retry) + " of " + std::to_string(retries) + " in " +
            pause_text(pause);
    return line;
}

} // namespace ferncove_cli
