/*
 * Shared helpers for the C-interface tests. A Recorder registers its static callbacks with itself
 * as the context pointer; each callback appends what it got under `mutex_` and wakes `changed_`.
 * The wait functions block on `changed_` until enough calls have arrived. The remaining helpers
 * build messages, create and open channels, read one event, and set the virtual driver's faults
 * for one scope.
 */
#include "api_fixture.h"

namespace nembra::test {

std::int32_t Recorder::register_on(std::uint32_t handle, bool rx, bool tx, bool address) {
    // Callbacks that were not asked for are passed as null, so the library never calls them for
    // this channel.
    return j1939_register_callbacks(handle, this, rx ? rx_callback : nullptr, tx ? tx_callback : nullptr,
                                    address ? address_callback : nullptr);
}

std::int32_t Recorder::open_on(std::uint32_t handle) {
    // Registration comes before the open because the tests show that registering on an open
    // channel is refused.
    const std::int32_t registered = register_on(handle);
    // A failed registration is returned as is and the channel is not opened.
    return registered != J1939_OK ? registered : j1939_open_channel(handle);
}

template <class T>
std::vector<T> Recorder::wait(const std::vector<T>& calls, std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so a call recorded just before the wait still
    // counts. After kPatience the copy may hold fewer than `count` calls.
    changed_.wait_for(lock, kPatience, [&] { return calls.size() >= count; });
    return calls;
}

std::vector<Recorder::Rx> Recorder::wait_rx(std::size_t count) {
    return wait(rx_calls_, count);
}
std::vector<Recorder::Tx> Recorder::wait_tx(std::size_t count) {
    return wait(tx_calls_, count);
}
std::vector<Recorder::Address> Recorder::wait_addresses(std::size_t count) {
    return wait(address_calls_, count);
}

std::vector<Recorder::Rx> Recorder::rx() const {
    std::lock_guard lock(mutex_);
    return rx_calls_;
}

std::vector<Recorder::Tx> Recorder::tx() const {
    std::lock_guard lock(mutex_);
    return tx_calls_;
}

void Recorder::rx_callback(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                           const uint8_t* data, uint32_t length, uint32_t error) {
    auto* self = static_cast<Recorder*>(context);
    // The bytes are copied into the record. A null `data` gives empty bytes with `data_null` set,
    // as the error-frame test expects.
    Rx call{handle, id, timestamp, data == nullptr, data ? Bytes(data, data + length) : Bytes(), error};
    {
        std::lock_guard lock(self->mutex_);
        self->rx_calls_.push_back(call);
    }
    // The notify comes after the lock is released, so a woken waiter does not block on it at once.
    self->changed_.notify_all();
    // `on_rx` runs outside the lock, so it may call `rx()` or the library without deadlocking on
    // `mutex_`.
    if (self->on_rx) self->on_rx(call);
}

void Recorder::tx_callback(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id, uint64_t,
                           uint32_t error) {
    auto* self = static_cast<Recorder*>(context);
    {
        std::lock_guard lock(self->mutex_);
        self->tx_calls_.push_back(Tx{handle, tx_tag, id, error});
    }
    self->changed_.notify_all();
}

void Recorder::address_callback(uint32_t, void* context, uint8_t address, uint8_t claimed) {
    auto* self = static_cast<Recorder*>(context);
    {
        std::lock_guard lock(self->mutex_);
        self->address_calls_.push_back(Address{address, claimed});
    }
    self->changed_.notify_all();
}

j1939_message message(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source, std::uint8_t destination,
                      const Bytes& data, std::uint32_t tx_tag) {
    j1939_message out{};
    out.id.pgn = pgn;
    out.id.priority = priority;
    out.id.source = source;
    out.id.destination = destination;
    // This only points at the caller's bytes, so `data` must stay alive until `j1939_write`
    // returns.
    out.data = data.data();
    out.length = static_cast<std::uint32_t>(data.size());
    out.tx_tag = tx_tag;
    return out;
}

std::uint32_t create(std::int32_t can_channel, std::int32_t bit_rate) {
    const j1939_create_result created = j1939_create_channel(can_channel, 1, bit_rate);
    EXPECT_EQ(created.status, J1939_OK) << "creating a channel on CAN channel " << can_channel;
    EXPECT_NE(created.handle, 0u);
    return created.handle;
}

std::uint32_t create_open(std::int32_t can_channel) {
    const std::uint32_t handle = create(can_channel);
    EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
    return handle;
}

j1939_read_result read(std::uint32_t handle, Bytes& buffer) {
    return j1939_read(handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), kReadTimeoutMs);
}

Faults::Faults(const char* rules) {
    // The library initialises the driver when it first loads it, and that resets the faults; have it loaded
    // first by creating a channel.
    const j1939_create_result loaded = j1939_create_channel(kChannel, 1, 0);
    EXPECT_EQ(loaded.status, J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(loaded.handle), J1939_OK);
    EXPECT_EQ(trelixVirtualSetFaults(rules), 0) << rules;
}
Faults::~Faults() {
    // Null clears every rule, so faults never carry over into later tests.
    trelixVirtualSetFaults(nullptr);
}

}  // namespace nembra::test
