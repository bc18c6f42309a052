// The tool's side of the steering preload: FERNCOVE_CONNECT_TO and
// FERNCOVE_CAINFO mean something only to the preload, so with either set
// and the preload not taking the transfers, the tool would contact the real
// service carrying a key meant for a local emulator. It refuses instead.
#pragma once

#include <optional>
#include <string>

namespace ferncove_cli {

// Whether the steering preload takes this process's transfers: it defines
// ferncove_steer_in_force, found here through the dynamic linker.
bool steering_preload_in_force();

// Why the tool must not go on, from the variables as read (null when
// unset) and whether the preload is in force; nothing when all is well.
std::optional<std::string> half_set_steering(const char *connect_to, const char *cainfo,
                                             const char *ld_preload, bool preload_in_force);

} // namespace ferncove_cli
