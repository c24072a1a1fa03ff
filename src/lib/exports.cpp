// The exported C functions. Each finds its channel in the registry and forwards to the channel engine,
// turning engine errors into the result codes of the C interface. None lets an exception out.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/log_targets.h"
#include "internal_types/channel_option.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_message.h"
#include "j1939_channel/j1939_frames.h"
#include "lib/channel_backing.h"
#include "lib/channel_creation.h"
#include "lib/event_notifier.h"
#include "lib/logger.h"
#include "lib/registry.h"
#include "nembra.h"
#include "shared_data_manager/shared_data_manager.h"
#include "tp/etp_frames.h"

namespace nembra {
namespace {

// Runs an entry point's body; an exception becomes `on_failure` and a log line.
template <class R, class Body>
R entry_point(const char* name, R on_failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, name, " failed: ", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, name, " failed");
        } catch (...) {
        }
    }
    return on_failure;
}

// Runs `operation` on the entry of `handle` with the entry's lock held, not the registry's; `unknown` when
// there is none or it was destroyed meanwhile.
template <class R, class Operation>
R with_entry(std::uint32_t handle, R unknown, Operation&& operation) {
    const std::shared_ptr<J1939ChannelInfo> entry = find_channel(handle);
    if (!entry) return unknown;
    std::lock_guard lock(entry->mutex);
    if (entry->removed) return unknown;
    return operation(*entry);
}

// Runs `operation` on the channel engine of `handle` without any lock of the registry: the engine orders
// the calls on one channel itself, and what one channel waits for holds up no other. `unknown` when there
// is no such channel; a channel destroyed meanwhile is closed, which the engine reports.
template <class R, class Operation>
R with_channel(std::uint32_t handle, R unknown, Operation&& operation) {
    const std::shared_ptr<J1939ChannelInfo> entry = find_channel(handle);
    if (!entry || entry->removed.load()) return unknown;
    return operation(*entry->channel);
}

// Result codes of engine errors, by entry point.
std::int32_t write_status(const EngineError& error) {
    switch (error.code) {
        case kErrNotOpen:
            return J1939_ERR_HANDLE;
        case kErrBusy:
            return J1939_ERR_BUSY;
        case kErrInvalid:
            return J1939_ERR_INVALID_ARGUMENT;
        case kErrDriver:
        case kErrFailed:
            return J1939_ERR_FAILED;
    }
    return J1939_ERR_FAILED;
}

std::int32_t option_status(const EngineError& error) {
    switch (error.code) {
        case kErrNotOpen:
            return J1939_ERR_HANDLE;
        case kErrInvalid:
            return J1939_ERR_INVALID_ARGUMENT;
        case kErrBusy:
        case kErrDriver:
        case kErrFailed:
            return J1939_ERR_FAILED;
    }
    return J1939_ERR_FAILED;
}

template <class T>
std::int32_t lifecycle_status(const EngineResult<T>& result) {
    return result ? J1939_OK : J1939_ERR_FAILED;
}

j1939_read_result read_status(std::int32_t status) {
    j1939_read_result result{};
    result.status = status;
    return result;
}

// Waits for the next event the reader is to see and turns it into the read result, copying a message's bytes
// straight from the reader's store. Transmit outcomes and address states other than CannotClaim are
// consumed and skipped. Every path fills the one result, which the return hands over without a copy.
j1939_read_result read_event(EventReader& reader, std::uint8_t* buffer, std::uint32_t buffer_size,
                             ReadDeadline& deadline) {
    j1939_read_result result = read_status(J1939_ERR_FAILED);
    const sync::RecvStatus status = reader.next(deadline, [&](const J1939Event& event) {
        if (const auto* rx = std::get_if<RxMessage>(&event)) {
            const J1939Message& message = rx->message;
            if (!message.timestamp || !message.data) return true;  // J1939_ERR_FAILED
            if (message.data->size() > buffer_size) {
                result.status = J1939_ERR_BUFFER_TOO_SMALL;
                return true;
            }
            if (!message.data->empty()) std::memcpy(buffer, message.data->data(), message.data->size());
            result.status = J1939_OK;
            result.id = to_c_id(message);
            result.timestamp = *message.timestamp;
            result.length = static_cast<std::uint32_t>(message.data->size());
            return true;
        }
        if (const auto* error = std::get_if<RxError>(&event)) {
            result.status = J1939_ERR_RECEIVE;
            result.id = to_c_id(error->message);
            result.timestamp = error->message.timestamp.value_or(0);
            return true;
        }
        if (const auto* state = std::get_if<AddressClaimState>(&event)) {
            if (state->state == AcState::CannotClaim) {
                result.status = J1939_ERR_ADDRESS_LOST;
                return true;
            }
        }
        return false;
    });
    if (status == sync::RecvStatus::Timeout) result.status = J1939_ERR_TIMEOUT;
    return result;
}

// The reader the calling thread's last j1939_read found, so that the reads that follow on the same handle
// skip the registry's and the entry's locks. Only a weak reference: it keeps no closed channel's queue. A
// reader that its channel let go (close, destroy) is looked up again, which finds the channel's present
// state.
struct LastReader {
    std::uint32_t handle = 0;
    std::weak_ptr<EventReader> reader;
};
thread_local LastReader t_last_reader;

// The reader of `handle`, or null when the channel is unknown, closed, or opened with callbacks.
std::shared_ptr<EventReader> find_reader(std::uint32_t handle) {
    LastReader& last = t_last_reader;
    if (last.handle == handle) {
        if (auto reader = last.reader.lock(); reader && !reader->retired()) return reader;
    }
    auto reader = with_entry(handle, std::shared_ptr<EventReader>(),
                             [](J1939ChannelInfo& entry) { return entry.event_receiver; });
    last.handle = handle;
    last.reader = reader;
    return reader;
}

// Lets go of a closed or destroyed channel's reader: reads that still hold it look the channel up again.
void retire(const std::shared_ptr<EventReader>& reader) {
    if (reader) reader->retire();
}

}  // namespace
}  // namespace nembra

using namespace nembra;

extern "C" {

j1939_create_result j1939_create_channel(int32_t can_channel, uint8_t accept_virtual, int32_t bit_rate) {
    return entry_point("j1939_create_channel", j1939_create_result{J1939_ERR_FAILED, 0},
                       [&] { return create_channel(can_channel, accept_virtual != 0, bit_rate); });
}

int32_t j1939_destroy_channel(uint32_t handle) {
    return entry_point("j1939_destroy_channel", J1939_ERR_FAILED, [&] {
        std::shared_ptr<J1939ChannelInfo> entry;
        {
            Registry& registry = channel_registry();
            std::lock_guard lock(registry.mutex);
            auto node = registry.entries.extract(handle);
            if (node.empty()) return J1939_ERR_HANDLE;
            entry = std::move(node.mapped());
        }
        // Closed outside the registry lock. A call that found the entry before it left the registry sees
        // it removed, or the engine closed.
        std::int32_t status = J1939_OK;
        NotifierThread notifier;
        std::shared_ptr<EventReader> reader;
        {
            std::lock_guard lock(entry->mutex);
            entry->removed.store(true);
            if (entry->channel->is_open()) status = lifecycle_status(entry->channel->close());
            notifier = std::move(entry->notifier_thread);
            reader = std::move(entry->event_receiver);
            retire(reader);
        }
        finish_notifier(std::move(notifier), *entry->delivery);
        return status;
    });
}

int32_t j1939_open_channel(uint32_t handle) {
    return entry_point("j1939_open_channel", J1939_ERR_FAILED, [&] {
        return with_entry(handle, J1939_ERR_HANDLE, [&](J1939ChannelInfo& entry) {
            auto opened = entry.channel->open();
            if (!opened) return J1939_ERR_FAILED;
            if (!entry.callbacks.any()) {
                entry.event_receiver = std::make_shared<EventReader>(std::move(opened).value());
                return J1939_OK;
            }
            try {
                entry.notifier_thread =
                    start_notifier(handle, entry.callbacks, std::move(opened).value(), entry.delivery);
            } catch (const std::exception& error) {
                NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to start event notifier thread: ", error.what());
                (void)entry.channel->close();
                return J1939_ERR_FAILED;
            }
            return J1939_OK;
        });
    });
}

int32_t j1939_close_channel(uint32_t handle) {
    return entry_point("j1939_close_channel", J1939_ERR_FAILED, [&] {
        const std::shared_ptr<J1939ChannelInfo> entry = find_channel(handle);
        if (!entry) return J1939_ERR_HANDLE;
        std::int32_t status = J1939_OK;
        NotifierThread notifier;
        std::shared_ptr<EventReader> reader;
        {
            std::lock_guard lock(entry->mutex);
            if (entry->removed) return J1939_ERR_HANDLE;
            if (entry->channel->is_open()) {
                // The engine counts as closed even when a step of its close failed, so the notifier and the
                // receiver go with it either way.
                status = lifecycle_status(entry->channel->close());
                notifier = std::move(entry->notifier_thread);
                reader = std::move(entry->event_receiver);
                retire(reader);
            }
        }
        // Also when the channel was closed already: a callback that closed it may still be running.
        finish_notifier(std::move(notifier), *entry->delivery);
        return status;
    });
}

int32_t j1939_register_callbacks(uint32_t handle, void* context, j1939_rx_callback rx_callback,
                                 j1939_tx_callback tx_callback, j1939_address_callback address_callback) {
    return entry_point("j1939_register_callbacks", J1939_ERR_HANDLE, [&] {
        return with_entry(handle, J1939_ERR_HANDLE, [&](J1939ChannelInfo& entry) {
            if (entry.channel->is_open()) return J1939_ERR_HANDLE;
            entry.callbacks = Callbacks{rx_callback, tx_callback, address_callback, context};
            return J1939_OK;
        });
    });
}

j1939_read_result j1939_read(uint32_t handle, uint8_t* buffer, uint32_t buffer_size, int32_t timeout_ms) {
    return entry_point("j1939_read", read_status(J1939_ERR_FAILED), [&] {
        // The reader is taken under the registry lock (or from this thread's last read), which is released
        // before the wait.
        auto reader = find_reader(handle);
        if (!reader) return read_status(J1939_ERR_HANDLE);
        if (buffer == nullptr && buffer_size != 0) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Read buffer is null but its size is ", buffer_size);
            return read_status(J1939_ERR_INVALID_ARGUMENT);
        }
        ReadDeadline deadline(timeout_ms);
        return read_event(*reader, buffer, buffer_size, deadline);
    });
}

int32_t j1939_write(uint32_t handle, j1939_message message) {
    return entry_point("j1939_write", J1939_ERR_FAILED, [&] {
        if (message.data == nullptr) return J1939_ERR_INVALID_ARGUMENT;
        if (message.id.priority > kMaxPriority) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Invalid message priority: ", message.id.priority);
            return J1939_ERR_INVALID_ARGUMENT;
        }
        // Above 1785 bytes the channel's largest-message option decides; beyond the extended transport
        // protocol's reach no channel takes it.
        if (message.length > kMaxEtpMessageSize) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Message of ", message.length, " bytes exceeds ",
                             kMaxEtpMessageSize, " bytes");
            return J1939_ERR_INVALID_ARGUMENT;
        }

        std::optional<std::uint32_t> tag;
        if (message.tx_tag != 0) tag = message.tx_tag;
        // One frame goes from here to the CAN channel as it is: no message is built, and what was checked
        // above is not checked again.
        if (message.length <= kMaxFrameData) {
            const std::uint32_t id = build_identifier(message.id.priority, message.id.pgn, message.id.source,
                                                      message.id.destination);
            const std::span<const std::uint8_t> data(message.data, message.length);
            return with_channel(handle, J1939_ERR_HANDLE, [&](J1939Channel& channel) {
                auto written = channel.write_frame(id, data, tag);
                return written ? J1939_OK : write_status(written.error());
            });
        }

        J1939Message internal;
        internal.data.emplace(message.data, message.data + message.length);
        internal.pgn = message.id.pgn;
        internal.priority = message.id.priority;
        internal.source_address = message.id.source;
        internal.destination_address = message.id.destination;

        return with_channel(handle, J1939_ERR_HANDLE, [&](J1939Channel& channel) {
            // A length beyond the channel's largest message is refused first, open or not.
            if (message.length > kMaxMessageSize) {
                const auto largest =
                    channel.get_channel_option(static_cast<std::uint32_t>(ChannelOption::MaxMessageSize));
                if (largest && message.length > largest.value()) {
                    NEMBRA_LOG_ERROR(kLibraryLogTarget, "Message of ", message.length, " bytes exceeds ",
                                     largest.value(), " bytes");
                    return J1939_ERR_INVALID_ARGUMENT;
                }
            }
            auto written = channel.write(std::move(internal), tag);
            return written ? J1939_OK : write_status(written.error());
        });
    });
}

int32_t j1939_claim_address(uint32_t handle, uint8_t address, uint64_t name) {
    return entry_point("j1939_claim_address", J1939_ERR_FAILED, [&] {
        return with_channel(handle, J1939_ERR_HANDLE, [&](J1939Channel& channel) {
            return lifecycle_status(channel.claim_address(address, name));
        });
    });
}

j1939_address_result j1939_get_claimed_address(uint32_t handle, uint64_t name) {
    return entry_point(
        "j1939_get_claimed_address", j1939_address_result{J1939_ERR_FAILED, 0, 0, {0, 0}}, [&] {
            return with_channel(
                handle, j1939_address_result{J1939_ERR_HANDLE, 0, 0, {0, 0}}, [&](J1939Channel& channel) {
                    auto found = channel.claimed_address(name);
                    if (!found) {
                        const bool none = found.error().code == kErrInvalid;
                        return j1939_address_result{
                            none ? J1939_ERR_ADDRESS_LOST : J1939_ERR_FAILED, 0, 0, {0, 0}};
                    }
                    return j1939_address_result{J1939_OK,
                                                found.value().address,
                                                static_cast<std::uint8_t>(found.value().held ? 1 : 0),
                                                {0, 0}};
                });
        });
}

int32_t j1939_remove_address_claim(uint32_t handle, uint8_t address) {
    return entry_point("j1939_remove_address_claim", J1939_ERR_FAILED, [&] {
        return with_channel(handle, J1939_ERR_HANDLE, [&](J1939Channel& channel) {
            return lifecycle_status(channel.remove_address_claim(address));
        });
    });
}

int32_t j1939_configure_shared_address_table(void) {
    return entry_point("j1939_configure_shared_address_table", J1939_ERR_FAILED, [&] {
        // The registry lock is held throughout, so that no channel is created while the process switches.
        Registry& registry = channel_registry();
        std::lock_guard lock(registry.mutex);
        if (!registry.entries.empty()) {
            NEMBRA_LOG_ERROR(
                kLibraryLogTarget,
                "The shared address table must be configured before the first channel is created");
            return J1939_ERR_FAILED;
        }
        if (AC_SHARED_DATA.get()) {
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "The shared address table is already configured");
            return J1939_ERR_FAILED;
        }
        std::shared_ptr<SharedDataManager> manager = SharedDataManager::allocate();
        if (!manager) return J1939_ERR_FAILED;
        if (!AC_SHARED_DATA.set(manager)) return J1939_ERR_FAILED;
        NEMBRA_LOG_INFO(kLibraryLogTarget, "Using the shared address table ", manager->name(), " (",
                        manager->location(), ")");
        return J1939_OK;
    });
}

j1939_option_result j1939_get_channel_option(uint32_t handle, uint32_t option) {
    return entry_point("j1939_get_channel_option", j1939_option_result{J1939_ERR_FAILED, 0}, [&] {
        return with_channel(handle, j1939_option_result{J1939_ERR_HANDLE, 0}, [&](J1939Channel& channel) {
            auto value = channel.get_channel_option(option);
            if (!value) {
                NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to get channel option ", option, ": ",
                                 value.error().message);
                return j1939_option_result{option_status(value.error()), 0};
            }
            return j1939_option_result{J1939_OK, value.value()};
        });
    });
}

int32_t j1939_set_channel_option(uint32_t handle, uint32_t option, uint32_t value) {
    return entry_point("j1939_set_channel_option", J1939_ERR_FAILED, [&] {
        return with_channel(handle, J1939_ERR_HANDLE, [&](J1939Channel& channel) {
            auto set = channel.set_channel_option(option, value);
            if (set) return J1939_OK;
            NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to set channel option ", option, " to ", value, ": ",
                             set.error().message);
            return option_status(set.error());
        });
    });
}

int32_t j1939_start_log(void) {
    return entry_point("j1939_start_log", J1939_ERR_FAILED, [] { return start_log(); });
}

}  // extern "C"
