/*
 * Splits the comma-separated channel list in the environment into interface names, keeping channel
 * order, and rejects the whole list if any entry could not name an interface.
 */
#include "config.h"

#include <net/if.h>

#include <cstdlib>

namespace trelix_socketcan {

namespace {

bool valid_interface_name(const std::string& name) {
    // IFNAMSIZ counts the terminating null, so a name may have at most IFNAMSIZ - 1 characters.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    for (char c : name) {
        if (c == '/' || c == ':' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> channels_from_environment() {
    const char* value = std::getenv(kChannelsVariable);
    if (value == nullptr || *value == '\0') return std::vector<std::string>{"can0"};
    std::vector<std::string> names;
    std::string text = value;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(',', start);
        // Empty entries fail validation, so "can0," or "a,,b" makes the whole list malformed.
        std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!valid_interface_name(name)) return std::nullopt;
        names.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

}  // namespace trelix_socketcan
