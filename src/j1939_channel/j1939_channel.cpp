#include "j1939_channel/j1939_channel.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/platform/thread_priority.h"
#include "base/str_cat.h"
#include "internal_types/channel_option.h"
#include "j1939_channel/j1939_frames.h"
#include "j1939_channel/read_loop.h"
#include "j1939_channel/transmit_hand_off.h"
#include "j1939_channel/write_loop.h"
#include "tp/tp_options.h"

namespace nembra {

namespace {

// Frames that withdraw claims at close are written synchronously with this timeout.
constexpr std::uint32_t kWithdrawTimeoutMs = 1000;

Failure<EngineError> not_open() {
    return engine_error("Channel not open", kErrNotOpen);
}

Failure<EngineError> invalid_option() {
    return engine_error("Invalid option", kErrInvalid);
}

// Option values 0 and 1 as a flag.
std::optional<bool> flag_value(std::uint32_t value) {
    if (value > 1) return std::nullopt;
    return value == 1;
}

}  // namespace

J1939Channel::J1939Channel(SharedChannel can, EngineBacking backing, std::shared_ptr<const Clock> clock)
    : can_(std::move(can)),
      clock_(std::move(clock)),
      transmit_refusals_(clock_),
      addresses_(std::make_shared<LocalAddresses>()),
      ac_handler_(sync::make_shared_guarded<AcHandler>(std::move(backing.ac_storage), backing.channel_key,
                                                       backing.client_key, clock_, addresses_)),
      tp_handler_(sync::make_shared_guarded<TpHandler>(clock_, std::move(backing.transfer_gate), addresses_)),
      tx_echo_(std::make_shared<std::atomic<bool>>(true)) {}

J1939Channel::J1939Channel(SharedChannel can, std::unique_ptr<AcStorage> ac_storage, std::uint32_t client_key,
                           std::shared_ptr<const Clock> clock)
    : J1939Channel(can,
                   EngineBacking{std::move(ac_storage), std::make_unique<LocalTransferGate>(),
                                 can->get_channel_id(), client_key},
                   std::move(clock)) {}

namespace {

SharedChannel wrap_driver_channel(SharedCanChannel can_channel) {
    return std::make_shared<TrelixCanChannel>(std::move(can_channel), 0);
}

}  // namespace

std::unique_ptr<J1939Channel> J1939Channel::with_can_channel(SharedCanChannel can_channel,
                                                             EngineBacking backing,
                                                             std::shared_ptr<const Clock> clock) {
    return std::make_unique<J1939Channel>(wrap_driver_channel(std::move(can_channel)), std::move(backing),
                                          std::move(clock));
}

std::unique_ptr<J1939Channel> J1939Channel::with_can_channel(SharedCanChannel can_channel,
                                                             std::unique_ptr<AcStorage> ac_storage,
                                                             std::uint32_t client_key,
                                                             std::shared_ptr<const Clock> clock) {
    return std::make_unique<J1939Channel>(wrap_driver_channel(std::move(can_channel)), std::move(ac_storage),
                                          client_key, std::move(clock));
}

J1939Channel::~J1939Channel() {
    if (is_open()) (void)close();
}

bool J1939Channel::is_open() const {
    return open_.load(std::memory_order_acquire);
}

EngineResult<AppEventReceiver> J1939Channel::open() {
    std::lock_guard lifecycle(lifecycle_);
    if (is_open()) return engine_error("Channel already open", kErrInvalid);

    auto [transmit_sender, transmit_receiver] = sync::channel_queue<J1939ChannelEvent>();
    auto [app_sender, app_receiver] = sync::channel_queue<J1939Event>(kAppEventQueueBound);
    ac_handler_->lock()->initialize();
    tp_handler_->lock()->initialize();

    // The receive work runs on the CAN channel's read thread from bus on; what it has for the transmit
    // thread waits in that thread's queue until the thread runs.
    auto receive = std::make_shared<ReceiveSink<AcHandler, TpHandler>>(
        ReadLoopContext<AcHandler, TpHandler>{app_sender, transmit_sender, ac_handler_, tp_handler_,
                                              tp_passthrough_, tx_echo_, clock_, addresses_});
    if (auto on_bus = can_->bus_on(receive); !on_bus) {
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to put CAN channel on bus: ", on_bus.error().display());
        tp_handler_->lock()->stop();
        ac_handler_->lock()->stop();
        return engine_error(on_bus.error().display(), kErrDriver);
    }

    WriteLoopContext<AcHandler, TpHandler> writer{
        std::move(transmit_receiver), can_, app_sender, ac_handler_, tp_handler_, clock_};
    try {
        transmit_thread_.emplace([context = std::move(writer)]() mutable {
            platform::set_current_thread_name("j1939_transmit");
            write_loop(std::move(context));
        });
    } catch (const std::system_error& error) {
        // Undo: bus off stops the receive work's calls; ending it and dropping the queues leaves nothing.
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to start J1939 channel thread: ", error.what());
        if (auto off = can_->bus_off(); !off) {
            NEMBRA_LOG_ERROR(kChannelLogTarget,
                             "Failed to take CAN channel off bus: ", off.error().display());
        }
        receive->finish();
        stop_engines_and_queues();
        join(transmit_thread_);
        return engine_error(str_cat("Failed to start J1939 channel thread: ", error.what()), kErrFailed);
    }

    app_queue_.emplace(std::move(app_sender));
    transmit_queue_.emplace(std::move(transmit_sender));
    receive_ = std::move(receive);
    open_.store(true, std::memory_order_release);
    return std::move(app_receiver);
}

EngineResult<> J1939Channel::close() {
    std::lock_guard lifecycle(lifecycle_);
    if (!is_open()) return not_open();
    // From here on the channel counts as closed: a write that races the close and finds the CAN channel off
    // the bus is refused as on a closed channel.
    open_.store(false, std::memory_order_release);

    withdraw_claims();
    EngineResult<> result;
    if (auto off = can_->bus_off(); !off) {
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to take CAN channel off bus: ", off.error().display());
        result = engine_error(off.error().display(), kErrDriver);
    }
    // The CAN read thread calls the receive work no more now: the receive work ends (a writer's outcome that
    // comes later finds it ended).
    receive_->finish();
    receive_.reset();
    // The transmit thread ends once the last sender of its queue is gone: the receive work's went with it,
    // ours goes now.
    stop_engines_and_queues();
    join(transmit_thread_);
    return result;
}

void J1939Channel::withdraw_claims() {
    std::vector<J1939TxItem> frames;
    {
        auto ac = ac_handler_->lock();
        for (std::uint8_t address : ac->get_channel_addresses()) {
            auto removed = ac->remove_address_claim(address);
            if (!removed) {
                NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to release address ", address, ": ",
                                 removed.error().message);
                continue;
            }
            for (auto& frame : removed.value()) frames.push_back(std::move(frame));
        }
        // What the releases owe other clients of the CAN channel; no event reaches the application now.
        EngineOutbox owed;
        ac->take_held(owed);
        for (auto& frame : owed.frames) frames.push_back(std::move(frame));
    }
    // The transmit thread is about to stop: these frames go out now, each waited for.
    for (const auto& frame : frames) {
        if (auto problem = single_frame_problem(frame.message)) {
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", *problem);
            continue;
        }
        auto written = can_->write_wait(build_identifier(frame.message), frame_data(frame.message),
                                        kCanFlagExtended, can_tx_tag(frame.owner), kWithdrawTimeoutMs);
        if (!written)
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", written.error().display());
    }
}

void J1939Channel::stop_engines_and_queues() {
    tp_handler_->lock()->stop();
    ac_handler_->lock()->stop();
    app_queue_.reset();
    transmit_queue_.reset();
}

void J1939Channel::join(std::optional<std::thread>& thread) {
    if (thread && thread->joinable()) thread->join();
    thread.reset();
}

EngineResult<> J1939Channel::write(J1939Message message, std::optional<std::uint32_t> tx_tag) {
    if (!is_open()) return not_open();
    if (!message.data) return engine_error("Message has no data", kErrInvalid);
    if (message.priority > kMaxPriority) {
        return engine_error(str_cat("Invalid priority ", message.priority), kErrInvalid);
    }
    if (message.data->size() <= kMaxFrameData)
        return write_frame(build_identifier(message), frame_data(message), tx_tag);
    std::lock_guard lifecycle(lifecycle_);
    if (!is_open()) return not_open();
    if (tp_passthrough_) {
        return engine_error("Cannot send multi-frame message in TP passthrough mode", kErrInvalid);
    }
    EngineOutbox out;
    auto accepted = tp_handler_->lock()->send_tp_message(std::move(message), tx_tag, out);
    // Sending yields frames and a timer request for the transmit thread, never an event.
    if (!hand_to_transmit_thread(out)) return engine_error("Transmit thread not running", kErrFailed);
    return accepted;
}

EngineResult<> J1939Channel::write_frame(std::uint32_t id, std::span<const std::uint8_t> data,
                                         std::optional<std::uint32_t> tx_tag) {
    if (!is_open()) return not_open();
    // One frame needs nothing of the channel but its CAN channel, which orders a write against a bus off of a
    // concurrent close itself.
    auto written = can_->write(id, data, kCanFlagExtended, can_tx_tag(ApplicationFrame{tx_tag}));
    if (!written) {
        if (!is_open()) return not_open();
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to write CAN message: ", written.error().display());
        return engine_error(written.error().display(), kErrDriver);
    }
    // Its outcome went to the application's queue; its echo waits in the driver for the read thread: a writer
    // faster than that thread waits for it here, on its own thread, instead of overrunning the driver's
    // receive buffer.
    if (tx_tag) can_->wait_for_receivers();
    return {};
}

bool J1939Channel::hand_to_transmit_thread(EngineOutbox& out) {
    return hand_frames_to_transmit_thread(*transmit_queue_, out.frames, transmit_refusals_) &&
           request_tp_timeout(*transmit_queue_, out.wake_at);
}

EngineResult<std::uint32_t> J1939Channel::get_channel_option(std::uint32_t id) {
    std::lock_guard lifecycle(lifecycle_);
    const std::optional<ChannelOption> option = to_channel_option(id);
    if (!option) return invalid_option();
    if (tp_option_rule(*option)) return tp_handler_->lock()->get_tp_option(id);
    switch (*option) {
        case ChannelOption::TpPassthrough:
            return tp_passthrough_ ? 1u : 0u;
        case ChannelOption::MaxMessageSize:
            return tp_handler_->lock()->max_message_size();
        case ChannelOption::AcceptCommandedAddress:
            return ac_handler_->lock()->accepts_commanded_address() ? 1u : 0u;
        case ChannelOption::SelfConfiguringAddress:
            return ac_handler_->lock()->self_configures() ? 1u : 0u;
        case ChannelOption::TxEcho:  // cannot be read
        default:
            return invalid_option();
    }
}

EngineResult<> J1939Channel::set_channel_option(std::uint32_t id, std::uint32_t value) {
    std::lock_guard lifecycle(lifecycle_);
    const std::optional<ChannelOption> option = to_channel_option(id);
    if (!option) return invalid_option();
    if (tp_option_rule(*option)) return tp_handler_->lock()->set_tp_option(id, value);
    switch (*option) {
        case ChannelOption::TxEcho: {
            const auto on = flag_value(value);
            if (!on) return engine_error("Invalid value for TX echo", kErrInvalid);
            tx_echo_->store(*on, std::memory_order_relaxed);
            return {};
        }
        case ChannelOption::TpPassthrough: {
            // The receive work took its copy at open.
            if (is_open()) {
                return engine_error("Cannot change TP passthrough when channel is open", kErrNotOpen);
            }
            const auto on = flag_value(value);
            if (!on) return engine_error("Invalid value for TP pasthrough", kErrInvalid);
            tp_passthrough_ = *on;
            return {};
        }
        case ChannelOption::MaxMessageSize:
            return tp_handler_->lock()->set_max_message_size(value);
        case ChannelOption::AcceptCommandedAddress: {
            const auto on = flag_value(value);
            if (!on) return engine_error("Invalid value for commanded address", kErrInvalid);
            ac_handler_->lock()->set_accepts_commanded_address(*on);
            return {};
        }
        case ChannelOption::SelfConfiguringAddress: {
            const auto on = flag_value(value);
            if (!on) return engine_error("Invalid value for self-configuring address", kErrInvalid);
            ac_handler_->lock()->set_self_configures(*on);
            return {};
        }
        default:
            return invalid_option();
    }
}

EngineResult<> J1939Channel::claim_address(std::uint8_t address, std::uint64_t name) {
    std::lock_guard lifecycle(lifecycle_);
    if (!is_open()) return not_open();
    auto started = ac_handler_->lock()->start_address_claim(address, name);
    // The claim's frame and its first state wait in the engine for the transmit thread's next step.
    if (started && !transmit_queue_->send(AcUpdate{})) {
        return engine_error("Transmit thread not running", kErrFailed);
    }
    return started;
}

EngineResult<AcHandler::NameAddress> J1939Channel::claimed_address(std::uint64_t name) {
    std::lock_guard lifecycle(lifecycle_);
    if (!is_open()) return not_open();
    const auto found = ac_handler_->lock()->address_of(name);
    if (!found) return engine_error("No address claimed for this NAME", kErrInvalid);
    return *found;
}

EngineResult<> J1939Channel::remove_address_claim(std::uint8_t address) {
    std::lock_guard lifecycle(lifecycle_);
    if (!is_open()) return not_open();
    auto removed = ac_handler_->lock()->remove_address_claim(address);
    if (!removed) return fail(std::move(removed).error());
    for (auto& frame : removed.value()) {
        // The transmit thread runs while the channel is open, so its queue takes the frame.
        if (!transmit_queue_->send(Transmit{std::move(frame)})) {
            return engine_error("Transmit thread not running", kErrFailed);
        }
    }
    // Frames owed to other clients wait in the engine for the transmit thread's next step.
    if (!transmit_queue_->send(AcUpdate{})) return engine_error("Transmit thread not running", kErrFailed);
    return {};
}

}  // namespace nembra
