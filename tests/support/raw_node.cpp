/*
 * RawNode owns one driver channel. The constructor opens it and goes on bus, keeping the status of
 * the first step that fails, and the destructor undoes both steps if the open worked. Every frame
 * comes from the driver through read(). receive() sets frames with other identifiers aside in
 * backlog_, and receive_any() and later receive() calls take them from there first, oldest first.
 */
#include "raw_node.h"

#include "driver_abi/driver_functions.h"

namespace nembra::test {

RawNode::RawNode(std::int32_t can_channel) {
    canInitializeLibrary();
    handle_ = canOpenChannel(can_channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    // A negative handle is the driver's error status, and the destructor then skips bus-off and
    // close.
    if (handle_ < 0) {
        status_ = handle_;
        return;
    }
    // If going on bus fails, the channel stays open and the destructor still closes it.
    status_ = canBusOn(handle_);
}

RawNode::~RawNode() {
    if (handle_ < 0) return;
    canBusOff(handle_);
    canClose(handle_);
}

std::uint32_t RawNode::now() const {
    std::uint32_t time = 0;
    if (vxReadTimer(handle_, &time) != TRELIX_OK) return 0;
    return time;
}

std::int32_t RawNode::send(std::uint32_t id, const Bytes& data, std::uint32_t flags) {
    return canWrite(handle_, static_cast<std::int32_t>(id), data.data(),
                    static_cast<std::uint32_t>(data.size()), flags);
}

std::optional<RawFrame> RawNode::receive(std::uint32_t id, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // The backlog is searched before the driver, so a frame set aside earlier comes before any
        // newer one with the same identifier.
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
            if (it->id != id) continue;
            RawFrame frame = std::move(*it);
            // Erasing invalidates the iterator, but the function returns at once.
            backlog_.erase(it);
            return frame;
        }
        const auto now = SteadyClock::now();
        // With a zero timeout the deadline has already passed here, so only the backlog is
        // searched and the driver is never read.
        if (now >= deadline) return std::nullopt;
        // One millisecond more, so that a wait cut to whole milliseconds never ends before the deadline.
        if (auto frame = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                              std::chrono::milliseconds(1))) {
            // A frame of any identifier is appended; the next pass over the backlog returns it if
            // it matches.
            backlog_.push_back(std::move(*frame));
        }
    }
}

std::optional<RawFrame> RawNode::receive_any(std::chrono::milliseconds timeout) {
    // Frames that receive() set aside come first, so none is skipped in favour of a newer one from
    // the driver.
    if (!backlog_.empty()) {
        RawFrame frame = std::move(backlog_.front());
        backlog_.erase(backlog_.begin());
        return frame;
    }
    return read(timeout);
}

void RawNode::drain() {
    backlog_.clear();
    // Zero-timeout reads go on until the driver reports anything but TRELIX_OK, which empties its
    // receive queue.
    while (read(std::chrono::milliseconds(0))) {
    }
}

std::optional<RawFrame> RawNode::read(std::chrono::milliseconds timeout) {
    std::int32_t id = 0;
    // 64 bytes holds the largest CAN FD payload.
    std::uint8_t data[64] = {};
    std::uint32_t length = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    // Any status other than TRELIX_OK, a timeout included, gives no frame.
    if (canReadWait(handle_, &id, data, &length, &flags, &time,
                    static_cast<std::uint32_t>(timeout.count())) != TRELIX_OK) {
        return std::nullopt;
    }
    return RawFrame{static_cast<std::uint32_t>(id), Bytes(data, data + length), flags, time};
}

}  // namespace nembra::test
