/*
 * Judges site paths by asking the shared rules for a reason to refuse, and site names by length
 * and an ASCII allow list.
 */
#include "base/name_checks.hpp"

#include "service_rules.hpp"

namespace ferncove_emulator {

bool is_safe_site_path(std::string_view path) {
    return !ferncove_support::refused_path_reason(path);
}

bool is_valid_site_name(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (const char c : name) {
        // Spelled-out ranges do not depend on the locale, as std::isalnum would.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace ferncove_emulator
