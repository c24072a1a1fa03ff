// Where the CAN driver library is found: its file names and the environment variable that names the one
// file to load instead. The library's driver binding and the tools that ask the driver for figures of its
// own follow the same rule, so both reach the same driver.
#pragma once

namespace nembra::driver_abi {

// File names of the driver library, tried in this order on every platform.
inline constexpr const char* kDriverFileNames[] = {"trelix32.dll", "libtrelix.so"};

// The environment variable that names the driver library file to load instead. When it is set (and not
// empty) that file alone is tried: a driver that cannot be loaded from there is an error, never replaced by
// one found elsewhere.
inline constexpr const char* kDriverLibraryVariable = "NEMBRA_DRIVER_LIBRARY";

}  // namespace nembra::driver_abi
