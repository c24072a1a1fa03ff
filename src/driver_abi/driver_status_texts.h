// Texts of the driver statuses that every driver library reports alike. A driver answers the statuses that
// name its own mechanism (TRELIX_ERR_DRIVER, TRELIX_ERR_CONFIG, statuses of its own) itself and asks this
// for the rest.
#pragma once

#include <cstdint>

#include "driver_abi/driver_api.h"

namespace trelix_driver {

// The common text of `status`; nullptr for statuses without one.
inline const char* common_status_text(std::int32_t status) {
    switch (status) {
        case TRELIX_OK:
            return "No error";
        case TRELIX_ERR_PARAM:
            return "Invalid parameter";
        case TRELIX_ERR_NOMSG:
            return "No message available";
        case TRELIX_ERR_NOTFOUND:
            return "Channel not found";
        case TRELIX_ERR_NOHANDLES:
            return "No free handles";
        case TRELIX_ERR_TIMEOUT:
            return "Timeout: frames not transmitted";
        case TRELIX_ERR_UNSUPPORTED:
            return "Operation not supported";
        case TRELIX_ERR_INVHANDLE:
            return "Invalid handle";
        case TRELIX_ERR_NOACCESS:
            return "Init access denied";
        case TRELIX_ERR_TXBUFOFL:
            return "Transmit buffer overflow";
        case TRELIX_ERR_OFFBUS:
            return "Handle is off bus";
        case TRELIX_ERR_OVERRUN:
            return "Receive overrun: frames were lost";
        case TRELIX_ERR_PARAMS_ALREADY_SET:
            return "Bus parameters already set";
        default:
            return nullptr;
    }
}

}  // namespace trelix_driver
