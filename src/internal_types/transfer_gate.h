#pragma once

#include <cstdint>

namespace nembra {

// The two kinds of transport-protocol transfer; a source address may run one of each at a time.
enum class TransferKind : std::uint8_t {
    Broadcast,       // BAM, to destination 255
    ConnectionMode,  // RTS/CTS, to one destination
};

// Whether a transmission of the transport protocol may start from one of the channel's source addresses,
// given the other clients that may send from the same addresses on the same CAN channel. The transport
// protocol asks before it accepts or starts a transmission and tells it once the last one of a kind from an
// address has ended.
class TransferGate {
  public:
    virtual ~TransferGate() = default;

    // May this client start a transfer of `kind` from `source` now? When it may, the address counts as
    // sending one of that kind for this client until release().
    virtual bool acquire(std::uint8_t source, TransferKind kind) = 0;
    // This client no longer runs, nor holds waiting, any transfer of `kind` from `source`.
    virtual void release(std::uint8_t source, TransferKind kind) = 0;
    // Whether a message whose source and destination already have a transfer running here is refused
    // (true) instead of waiting for it to end. A client that shares its addresses refuses it, so that the
    // application learns at once that the address is busy.
    virtual bool refuses_busy_key() const = 0;
};

// The gate of a channel that has its CAN channel to itself: every transfer may start, and a message for a
// busy source and destination waits its turn.
class LocalTransferGate final : public TransferGate {
  public:
    bool acquire(std::uint8_t, TransferKind) override { return true; }
    void release(std::uint8_t, TransferKind) override {}
    bool refuses_busy_key() const override { return false; }
};

}  // namespace nembra
