#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

namespace nembra {

// Identifies a transport-protocol session: for a transmission (our source address, destination), for a
// reception (originator, destination of the RTS or BAM, 255 for a broadcast).
struct SessionKey {
    std::uint8_t src_addr = 0;
    std::uint8_t dest_addr = 0;

    bool operator==(const SessionKey&) const = default;
};

// Debug form used in log lines: "SessionKey { src_addr: 1, dest_addr: 255 }".
inline std::ostream& operator<<(std::ostream& out, const SessionKey& key) {
    return out << "SessionKey { src_addr: " << unsigned{key.src_addr}
               << ", dest_addr: " << unsigned{key.dest_addr} << " }";
}

}  // namespace nembra

template <>
struct std::hash<nembra::SessionKey> {
    std::size_t operator()(const nembra::SessionKey& key) const noexcept {
        return (static_cast<std::size_t>(key.src_addr) << 8) | key.dest_addr;
    }
};
