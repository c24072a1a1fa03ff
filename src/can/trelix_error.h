#pragma once

#include <cstdint>
#include <string>

namespace nembra::trelix {

// Error of every driver-wrapper operation: the driver's status code (or one of the wrapper's own) and its
// text.
struct TrelixError {
    std::int32_t status = 0;
    std::string message;

    // "status: message", for example "-16: Failed to load trelix library!".
    std::string display() const;
    // TrelixError { status: -16, message: "Failed to load trelix library!" }
    std::string debug() const;

    bool operator==(const TrelixError&) const = default;
};

// Statuses the wrapper produces itself.
inline constexpr std::int32_t kStatusLoadFailed = -16;
inline constexpr std::int32_t kStatusInvalidParameter = -1;
inline constexpr std::int32_t kStatusReadThreadRunning = -37;
inline constexpr std::int32_t kStatusNotOnBus = -38;

}  // namespace nembra::trelix
