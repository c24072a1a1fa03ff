#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "can/can_channel.h"
#include "j1939_channel/channel.h"

namespace nembra {

// An opened driver channel shared between the engine and whoever created it. Its operations order themselves
// under the mutex of its primary driver handle.
using SharedCanChannel = std::shared_ptr<trelix::CanChannel>;

// The Channel of a driver CAN channel: each operation forwards to the CanChannel operation of the same name,
// passing the result through unchanged.
class TrelixCanChannel final : public Channel {
  public:
    TrelixCanChannel(SharedCanChannel can_channel, std::uint32_t channel_id)
        : can_channel_(std::move(can_channel)), channel_id_(channel_id) {}

    Result<void, trelix::TrelixError> bus_on(std::shared_ptr<trelix::CanEventSink> sink) override;
    Result<void, trelix::TrelixError> bus_off() override;
    Result<void, trelix::TrelixWriteError> write(std::uint32_t id, std::span<const std::uint8_t> data,
                                                 std::uint32_t flags,
                                                 std::optional<std::uint32_t> tx_tag) override;
    Result<std::uint64_t, trelix::TrelixWriteError> write_confirmed(
        std::uint32_t id, std::span<const std::uint8_t> data, std::uint32_t flags,
        const std::function<void()>& taken) override;
    Result<std::uint64_t, trelix::TrelixWriteError> write_wait(std::uint32_t id,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t flags,
                                                               std::optional<std::uint32_t> tx_tag,
                                                               std::uint32_t timeout_ms) override;
    std::uint32_t get_channel_id() const override { return channel_id_; }
    void wait_for_receivers() override { can_channel_->wait_for_receivers(); }

  private:
    SharedCanChannel can_channel_;
    std::uint32_t channel_id_;
};

}  // namespace nembra
