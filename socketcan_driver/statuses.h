// The statuses this driver returns, their texts, and the detail of the last failure on each thread.
#pragma once

#include <cstdint>
#include <string>

#include "driver_abi/driver_api.h"

namespace trelix_socketcan {

// Statuses beyond those the driver interface names; the numbers of shared meanings are the same.
inline constexpr std::int32_t kErrNotPermitted = -18;   // the process may not change the interface
inline constexpr std::int32_t kErrInterfaceDown = -19;  // the interface is down and cannot be brought up

// The status's fixed text, or null when this driver never returns it.
const char* status_text(std::int32_t status);

// Returns `status` and remembers `detail` for this thread, so that the error text asked for next on this
// thread says what exactly failed (the interface, the system's error).
std::int32_t fail(std::int32_t status, std::string detail = {});

// The status's text, with the detail of this thread's last failure when that failure had this status.
std::string error_text(std::int32_t status);

// A failure of a system call: its status by errno, with the call and the system's text as detail.
std::int32_t fail_errno(const char* what, const std::string& interface_name, int error);

}  // namespace trelix_socketcan
