#include "lib/channel_creation.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/platform/dynamic_library.h"
#include "base/sync/guarded.h"
#include "can/can_channel.h"
#include "can/trelix_dll.h"
#include "driver_abi/driver_api.h"
#include "j1939_channel/j1939_channel.h"
#include "lib/channel_backing.h"
#include "lib/registry.h"

namespace nembra {
namespace {

j1939_create_result failed(std::int32_t status) {
    return {status, 0};
}

// From its first channel on, the library stays loaded for the life of the process, as the driver does: a
// host that unloads it while a channel is open, or after one of its threads read through it (which leaves
// thread-local state behind), would otherwise leave those threads running into unmapped code.
void stay_loaded() {
    static const bool kept = [] {
        const bool pinned = platform::DynamicLibrary::keep_own_module_loaded();
        if (!pinned)
            NEMBRA_LOG_WARN(kLibraryLogTarget,
                            "Failed to keep the library loaded: unloading it while channels exist may crash");
        return pinned;
    }();
    (void)kept;
}

}  // namespace

std::optional<std::int32_t> bit_rate_code(std::int32_t bit_rate) {
    const std::int32_t code = trelix_code_of_bit_rate(bit_rate);
    if (code == 0) return std::nullopt;
    return code;
}

j1939_create_result create_channel(std::int32_t can_channel_number, bool accept_virtual,
                                   std::int32_t bit_rate) {
    // The article number, serial number and channel-on-card number identify the physical CAN channel.
    const auto article = trelix::get_channel_data_u64(can_channel_number, TRELIX_CHANNELDATA_CARD_UPC_NO);
    const auto serial = trelix::get_channel_data_u64(can_channel_number, TRELIX_CHANNELDATA_CARD_SERIAL_NO);
    const auto on_card = trelix::get_channel_data_u32(can_channel_number, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD);
    if (!article || !serial || !on_card) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to get CAN channel data");
        return failed(J1939_ERR_FAILED);
    }
    const CanChannelIdentity identity{article.value(), serial.value(), on_card.value()};

    // Without a bit rate the channel is opened without init access: another user owns its bus parameters.
    constexpr std::uint8_t kFdMode = 0;
    constexpr std::uint32_t kTimerSetting = 1;
    const bool no_init_access = bit_rate == 0;
    auto opened = trelix::CanChannel::open(can_channel_number, kFdMode, accept_virtual, no_init_access, false,
                                           false, kTimerSetting);
    if (!opened) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to create CAN channel: ", opened.error().display());
        return failed(J1939_ERR_FAILED);
    }
    std::unique_ptr<trelix::CanChannel> can = std::move(opened).value();

    if (bit_rate != 0) {
        const auto code = bit_rate_code(bit_rate);
        if (!code) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to convert bit rate");
            return failed(J1939_ERR_INVALID_ARGUMENT);
        }
        if (!can->set_bus_params(*code)) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to set bus params");
            return failed(J1939_ERR_FAILED);
        }
    }
    if (!can->set_local_tx_echo(true)) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to enable Tx echo");
        return failed(J1939_ERR_FAILED);
    }
    if (!can->set_local_tx_ack(true)) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to enable Tx ack");
        return failed(J1939_ERR_FAILED);
    }

    // The backing is chosen and the channel entered under the registry lock, so that a switch to the shared
    // table happens either before both or after both.
    Registry& registry = channel_registry();
    std::unique_lock lock(registry.mutex);
    auto backed = back_new_channel(identity);
    if (!backed) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, backed.error().message);
        return failed(J1939_ERR_FAILED);
    }
    ChannelBacking backing = std::move(backed).value();
    const std::uint32_t handle = backing.handle;
    NEMBRA_LOG_INFO(kLibraryLogTarget, "Creating J1939 channel with handle ", handle);
    SharedCanChannel shared_can = std::move(can);
    auto entry = std::make_shared<J1939ChannelInfo>(
        backing.shared
            ? J1939Channel::with_can_channel(std::move(shared_can), std::move(*backing.shared))
            : J1939Channel::with_can_channel(std::move(shared_can), std::make_unique<LocalAcStorage>(), 0));
    if (!add_channel_locked(registry, handle, entry)) {
        lock.unlock();
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Channel handle collision");
        return failed(J1939_ERR_FAILED);
    }
    lock.unlock();
    stay_loaded();
    return {J1939_OK, handle};
}

}  // namespace nembra
