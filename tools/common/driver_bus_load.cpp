/*
 * Opens the CAN driver library and looks up the driver's bus-load function; percent then asks that
 * function for one channel. The library is the path named by the driver-library environment
 * variable, or else the first default file name that opens. If the library cannot be opened or
 * lacks the symbol, percent returns nothing.
 */
#include "driver_bus_load.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver_abi/driver_api.h"
#include "driver_abi/driver_library.h"

namespace nembra::tools {

DriverBusLoad::DriverBusLoad() {
    const char* chosen = std::getenv(driver_abi::kDriverLibraryVariable);
    if (chosen != nullptr && *chosen != '\0') {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(chosen, error);
        // When the variable is set but cannot be made absolute, no library is opened and the
        // default names are not tried.
        if (!error) library_ = platform::DynamicLibrary::open_path(path.string());
    } else {
        for (const char* file_name : driver_abi::kDriverFileNames) {
            library_ = platform::DynamicLibrary::open(file_name);
            if (library_) break;
        }
    }
    if (library_) load_ = reinterpret_cast<LoadFunction>(library_->symbol("trelixVirtualBusLoad"));
}

std::optional<double> DriverBusLoad::percent(std::int32_t can_channel) const {
    std::uint32_t load = 0;  // hundredths of a percent
    if (load_ == nullptr || load_(can_channel, &load) != TRELIX_OK) return std::nullopt;
    // The driver reports hundredths of a percent: 4250 becomes 42.5.
    return static_cast<double>(load) / 100.0;
}

}  // namespace nembra::tools
