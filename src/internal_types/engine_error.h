#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace nembra {

// Error of a channel-engine operation: a text and a code the entry points map to result codes.
struct EngineError {
    std::string message;
    std::int32_t code = -1;

    bool operator==(const EngineError&) const = default;
};

inline constexpr std::int32_t kErrInvalid = -1;    // invalid input
inline constexpr std::int32_t kErrNotOpen = -10;   // channel not open or not ready
inline constexpr std::int32_t kErrBusy = -13;      // another client has a session from the same address

template <class T = void>
using EngineResult = Result<T, EngineError>;

inline Failure<EngineError> engine_error(std::string message, std::int32_t code) {
    return fail(EngineError{std::move(message), code});
}

}  // namespace nembra
