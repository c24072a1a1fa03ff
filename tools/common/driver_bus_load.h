// The bus load as the CAN driver itself keeps it, for drivers that do: the virtual bus in timing mode
// exports trelixVirtualBusLoad beside the driver functions. The driver library is found by the rule the
// nembra library follows, so in a process that has channels open this is the driver they use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/platform/dynamic_library.h"

namespace nembra::tools {

class DriverBusLoad {
  public:
    // Never fails: without a driver that keeps a load figure, percent() has none to give.
    DriverBusLoad();

    // The share of the last second the bus of `can_channel` was busy, in percent; none when the driver
    // keeps no figure (not the virtual one, or a bus that does not keep time).
    std::optional<double> percent(std::int32_t can_channel) const;

  private:
    using LoadFunction = std::int32_t (*)(std::int32_t channel, std::uint32_t* load);
    std::unique_ptr<platform::DynamicLibrary> library_;
    LoadFunction load_ = nullptr;
};

}  // namespace nembra::tools
