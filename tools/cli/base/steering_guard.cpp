/*
 * Detects a steering variable set without the preload that acts on it, and words the refusal from
 * values the caller has read.
 */
#include "base/steering_guard.hpp"

#include "base/terminal_text.hpp"

#include <dlfcn.h>

namespace ferncove_cli {

bool steering_preload_in_force() {
    using in_force_function = int (*)();
    // Looking the symbol up at run time lets the tool link and start without the preload; null
    // then means it is not loaded.
    void *found = dlsym(RTLD_DEFAULT, "ferncove_steer_in_force");
    return found != nullptr && reinterpret_cast<in_force_function>(found)() != 0;
}

namespace {

// The preload takes an empty variable for an unset one.
bool is_set(const char *value) {
    return value != nullptr && value[0] != '\0';
}

} // namespace

std::optional<std::string> half_set_steering(const char *connect_to, const char *cainfo,
                                             const char *ld_preload, bool preload_in_force) {
    if (preload_in_force)
        return std::nullopt;
    // With both variables set, only FERNCOVE_CONNECT_TO is named; an empty value counts as unset.
    const char *name = is_set(connect_to) ? "FERNCOVE_CONNECT_TO"
                       : is_set(cainfo)   ? "FERNCOVE_CAINFO"
                                          : nullptr;
    if (name == nullptr)
        return std::nullopt;
    return std::string(name) + " is set but the steering preload is not loaded (LD_PRELOAD=" +
           (ld_preload != nullptr ? shown(ld_preload) : std::string()) +
           "): refusing to contact the real service";
}

} // namespace ferncove_cli
