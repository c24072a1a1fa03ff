/*
 * Adapts a shared driver channel to the Channel interface by forwarding every call to the
 * CanChannel member of the same name, with arguments and result unchanged.
 */
#include "j1939_channel/trelix_can_channel.h"

namespace nembra {

Result<void, trelix::TrelixError> TrelixCanChannel::bus_on(std::shared_ptr<trelix::CanEventSink> sink) {
    return can_channel_->bus_on(std::move(sink));
}

Result<void, trelix::TrelixError> TrelixCanChannel::bus_off() {
    return can_channel_->bus_off();
}

Result<void, trelix::TrelixWriteError> TrelixCanChannel::write(std::uint32_t id,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t flags,
                                                               std::optional<std::uint32_t> tx_tag) {
    return can_channel_->write(id, data, flags, tx_tag);
}

Result<std::uint64_t, trelix::TrelixWriteError> TrelixCanChannel::write_confirmed(
    std::uint32_t id, std::span<const std::uint8_t> data, std::uint32_t flags,
    const std::function<void()>& taken) {
    // `taken` goes to the driver untouched, so the driver decides when it runs. The transmit
    // thread's transport frames release their engine lock through it, before the wait for
    // transmission.
    return can_channel_->write_confirmed(id, data, flags, taken);
}

Result<std::uint64_t, trelix::TrelixWriteError> TrelixCanChannel::write_wait(
    std::uint32_t id, std::span<const std::uint8_t> data, std::uint32_t flags,
    std::optional<std::uint32_t> tx_tag, std::uint32_t timeout_ms) {
    // The wait and its limit of timeout_ms belong to the driver's write_wait; nothing here retries
    // or measures time.
    return can_channel_->write_wait(id, data, flags, tx_tag, timeout_ms);
}

}  // namespace nembra
