#include "lib/event_notifier.h"

#include <atomic>
#include <exception>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/platform/thread_priority.h"
#include "base/sync/ring_buffer.h"

namespace nembra {

j1939_id to_c_id(const J1939Message& message) {
    j1939_id id{};
    id.pgn = message.pgn;
    id.priority = message.priority;
    id.source = message.source_address;
    id.destination = message.destination_address;
    return id;
}

namespace {

// The delivery lock of the channel whose callback the calling thread is running, if any.
thread_local const std::mutex* t_delivering = nullptr;

void notify(std::uint32_t handle, const Callbacks& callbacks, const J1939Event& event) {
    std::visit(
        [&](const auto& item) {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, RxMessage> || std::is_same_v<Item, RxError>) {
                if (callbacks.rx_callback == nullptr) return;
                const J1939Message& message = item.message;
                const bool has_data = std::is_same_v<Item, RxMessage> && message.data.has_value();
                callbacks.rx_callback(handle, callbacks.context, to_c_id(message),
                                      message.timestamp.value_or(0),
                                      has_data ? message.data->data() : nullptr,
                                      has_data ? static_cast<std::uint32_t>(message.data->size()) : 0,
                                      std::is_same_v<Item, RxError> ? 1 : 0);
            } else if constexpr (std::is_same_v<Item, TxAck> || std::is_same_v<Item, TxError>) {
                if (callbacks.tx_callback == nullptr) return;
                callbacks.tx_callback(handle, callbacks.context, item.tx_tag, to_c_id(item.message),
                                      item.message.timestamp.value_or(0),
                                      std::is_same_v<Item, TxError> ? 1 : 0);
            } else {
                static_assert(std::is_same_v<Item, AddressClaimState>);
                if (callbacks.address_callback == nullptr) return;
                if (item.state == AcState::Claimed) {
                    callbacks.address_callback(handle, callbacks.context, item.address, 1);
                } else if (item.state == AcState::CannotClaim || item.state == AcState::Unclaimed) {
                    // Unclaimed reaches the application only when a claim moved away from the address.
                    callbacks.address_callback(handle, callbacks.context, item.address, 0);
                }
            }
        },
        event);
}

}  // namespace

namespace {

// Most events the notifier takes from the queue at once.
constexpr std::size_t kNotifyBatchLimit = 512;

void event_notifier_loop(std::uint32_t handle, Callbacks callbacks, AppEventReceiver receiver,
                         std::shared_ptr<std::mutex> delivery, std::shared_ptr<std::atomic<bool>> let_go) {
    platform::set_current_thread_name("j1939_notifier");
    // Everything queued is taken at once, so that a busy channel wakes this thread once per batch.
    sync::RingBuffer<J1939Event> batch;
    while (receiver.recv_batch(batch, kNotifyBatchLimit)) {
        // The delivery lock is taken once for the batch. Only this thread lets itself go (a close from
        // inside one of its callbacks), so a look at the flag before each callback stops it as soon as that
        // callback returned.
        std::lock_guard one_at_a_time(*delivery);
        t_delivering = delivery.get();
        for (std::size_t n = 0; n < batch.size(); ++n) {
            if (let_go->load()) break;
            const J1939Event& event = batch[n];
            // A callback written in C++ may throw; it must not end the thread or the process.
            try {
                notify(handle, callbacks, event);
            } catch (const std::exception& error) {
                NEMBRA_LOG_ERROR(kLibraryLogTarget, "Callback of channel ", handle,
                                 " failed: ", error.what());
            } catch (...) {
                NEMBRA_LOG_ERROR(kLibraryLogTarget, "Callback of channel ", handle, " failed");
            }
        }
        t_delivering = nullptr;
        if (let_go->load()) return;
        batch.clear();
    }
}

}  // namespace

NotifierThread start_notifier(std::uint32_t handle, const Callbacks& callbacks, AppEventReceiver receiver,
                              std::shared_ptr<std::mutex> delivery) {
    NotifierThread notifier;
    notifier.thread = std::thread(event_notifier_loop, handle, callbacks, std::move(receiver),
                                  std::move(delivery), notifier.let_go);
    return notifier;
}

void finish_notifier(NotifierThread notifier, std::mutex& delivery) {
    if (t_delivering == &delivery) {
        // This thread holds the delivery lock, which the notifier takes before it looks at the flag.
        if (notifier.thread.joinable()) {
            notifier.let_go->store(true);
            notifier.thread.detach();
        }
        return;
    }
    if (notifier.thread.joinable()) notifier.thread.join();
    // A callback of a notifier that was let go holds the delivery lock until it returns.
    std::lock_guard running_callbacks_returned(delivery);
}

}  // namespace nembra
