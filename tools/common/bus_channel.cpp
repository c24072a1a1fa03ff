/*
 * Opens J1939 channels for the tools, turns result codes into text and converts frame timestamps
 * to wall-clock microseconds. BusChannel::open creates, configures and opens a channel in a fixed
 * order, printing the first failing step on stderr. FrameClock keeps state across calls, so one
 * instance follows one stream of timestamps.
 */
#include "bus_channel.h"

#include <chrono>
#include <cstdio>

namespace nembra::tools {

const char* status_text(std::int32_t status) {
    switch (status) {
        case J1939_OK:
            return "ok";
        case J1939_ERR_FAILED:
            return "failed";
        case J1939_ERR_HANDLE:
            return "no such channel or wrong state";
        case J1939_ERR_INVALID_ARGUMENT:
            return "invalid argument";
        case J1939_ERR_TIMEOUT:
            return "timeout";
        case J1939_ERR_BUSY:
            return "busy: another transfer from this source address is running";
        case J1939_ERR_ADDRESS_LOST:
            return "address lost";
        case J1939_ERR_BUFFER_TOO_SMALL:
            return "buffer too small";
        case J1939_ERR_RECEIVE:
            return "receive error";
        default:
            return "unknown result";
    }
}

std::unique_ptr<BusChannel> BusChannel::open(const char* program, const ChannelSetup& setup) {
    // A failure here leaves nothing to clean up, so it returns null at once.
    const j1939_create_result created = j1939_create_channel(setup.can_channel, 1, setup.bit_rate);
    if (created.status != J1939_OK) {
        std::fprintf(
            stderr,
            "%s: cannot open CAN channel %d at %d bit/s: %s (is the driver there? is the channel set "
            "up by another program? then try --bitrate 0)\n",
            program, static_cast<int>(setup.can_channel), static_cast<int>(setup.bit_rate),
            status_text(created.status));
        return nullptr;
    }
    // From here the object owns the handle, so every later null return destroys it, closing and
    // destroying the channel.
    std::unique_ptr<BusChannel> channel(new BusChannel(created.handle));
    const auto step = [&](const char* what, std::int32_t status) {
        if (status == J1939_OK) return true;
        std::fprintf(stderr, "%s: CAN channel %d: %s: %s\n", program, static_cast<int>(setup.can_channel),
                     what, status_text(status));
        return false;
    };
    // Options come before callbacks and callbacks before going on the bus; the first failing step
    // stops the rest.
    if (!step(
            "setting TP passthrough",
            j1939_set_channel_option(channel->handle_, J1939_OPTION_TP_PASSTHROUGH, setup.tp_passthrough)) ||
        !step("setting TX echo",
              j1939_set_channel_option(channel->handle_, J1939_OPTION_TX_ECHO, setup.tx_echo))) {
        return nullptr;
    }
    if ((setup.rx || setup.tx || setup.address) &&
        !step("registering callbacks",
              j1939_register_callbacks(channel->handle_, setup.context, setup.rx, setup.tx, setup.address))) {
        return nullptr;
    }
    if (!step("going on the bus", j1939_open_channel(channel->handle_))) return nullptr;
    return channel;
}

BusChannel::~BusChannel() {
    close();
}

// A handle of 0 marks the channel as gone, so a second close() or the destructor after close()
// does nothing.
void BusChannel::close() {
    if (handle_ == 0) return;
    j1939_close_channel(handle_);
    j1939_destroy_channel(handle_);
    handle_ = 0;
}

std::int64_t epoch_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t FrameClock::to_epoch_us(std::uint64_t timestamp) {
    const auto now32 = static_cast<std::uint32_t>(timestamp);
    // The first timestamp is paired with the wall clock at that call: the first frame maps to now,
    // later ones to now plus their counted steps.
    if (!anchored_) {
        anchored_ = true;
        anchor_epoch_us_ = epoch_now_us();
        last_ = now32;
    }
    // A signed step follows the counter over its wrap and tolerates frames of several channels arriving a
    // little out of order.
    elapsed_us_ += static_cast<std::int32_t>(now32 - last_);
    last_ = now32;
    return anchor_epoch_us_ + elapsed_us_;
}

}  // namespace nembra::tools
