/*
 * Keeps each thread's last failure: fail records a status with detail text and returns the status,
 * fail_errno maps an errno to a status first, and error_text joins a status's text with the detail
 * when it matches.
 */
#include "statuses.h"

#include <cerrno>
#include <cstring>

#include "driver_abi/driver_status_texts.h"

namespace trelix_socketcan {

namespace {

struct LastFailure {
    std::int32_t status = 0;
    std::string detail;
};

// thread_local, so one thread's failure does not overwrite another thread's detail.
thread_local LastFailure last_failure;

}  // namespace

// Driver-specific statuses have texts here; any other status goes to the common table.
const char* status_text(std::int32_t status) {
    switch (status) {
        case TRELIX_ERR_DRIVER:
            return "SocketCAN socket or netlink call failed";
        case TRELIX_ERR_CONFIG:
            return "Invalid SocketCAN driver setting in the environment";
        case kErrNotPermitted:
            return "Not permitted to change the CAN interface";
        case kErrInterfaceDown:
            return "CAN interface is down";
        case TRELIX_ERR_PARAMS_ALREADY_SET:
            return "Bus parameters already set (never returned)";
        default:
            return trelix_driver::common_status_text(status);
    }
}

std::int32_t fail(std::int32_t status, std::string detail) {
    last_failure.status = status;
    last_failure.detail = std::move(detail);
    return status;
}

std::string error_text(std::int32_t status) {
    const char* text = status_text(status);
    if (text == nullptr) return {};
    std::string out = text;
    // Detail is added only for the status last recorded on this thread.
    if (status == last_failure.status && !last_failure.detail.empty()) out += ": " + last_failure.detail;
    return out;
}

// Example: ENETDOWN gives kErrInterfaceDown with detail such as "sending on the CAN_RAW socket on
// can0: " plus strerror's text; unlisted errno values give TRELIX_ERR_DRIVER.
std::int32_t fail_errno(const char* what, const std::string& interface_name, int error) {
    std::int32_t status = TRELIX_ERR_DRIVER;
    switch (error) {
        case EPERM:
        case EACCES:
            status = kErrNotPermitted;
            break;
        case ENODEV:
        case ENXIO:
            status = TRELIX_ERR_NOTFOUND;
            break;
        case ENETDOWN:
            status = kErrInterfaceDown;
            break;
        case ENOBUFS:
        case EAGAIN:
            status = TRELIX_ERR_TXBUFOFL;
            break;
        case EMFILE:
        case ENFILE:
            status = TRELIX_ERR_NOHANDLES;
            break;
        case EOPNOTSUPP:
            status = TRELIX_ERR_UNSUPPORTED;
            break;
        default:
            break;
    }
    std::string detail = std::string(what) + " on " + interface_name + ": " + std::strerror(error);
    return fail(status, std::move(detail));
}

}  // namespace trelix_socketcan
