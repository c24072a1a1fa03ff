#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace nembra {

// Codes of engine errors. The entry points map each to a result code of the C interface in switches
// without a default, so a new code does not compile until every mapping says what it becomes.
enum EngineErrorCode : std::int32_t {
    kErrInvalid = -1,   // invalid input
    kErrNotOpen = -10,  // channel not open or not ready
    kErrBusy = -13,     // another client has a session from the same address
    kErrDriver = -20,   // the CAN driver failed (bus on, bus off, a frame write)
    kErrFailed = -21,   // the engine itself could not go on: a thread that did not start, a queue gone
};

// Error of a channel-engine operation: a text and a code the entry points map to result codes.
struct EngineError {
    std::string message;
    EngineErrorCode code = kErrInvalid;

    bool operator==(const EngineError&) const = default;
};

template <class T = void>
using EngineResult = Result<T, EngineError>;

inline Failure<EngineError> engine_error(std::string message, EngineErrorCode code) {
    return fail(EngineError{std::move(message), code});
}

}  // namespace nembra
