// The ends of transport-protocol transfers on a whole channel (its receive and transmit threads, the real
// engines) over an in-memory CAN channel: what an ended transfer still had queued stays off the bus, and an
// address the channel loses ends its transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fake_channel.h"
#include "fake_clock.h"
#include "j1939_channel/j1939_channel.h"
#include "log_capture.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUs = 0x80;
constexpr std::uint8_t kPeer = 0x20;
constexpr std::uint64_t kOurName = 0x2000;

// Identifiers of the transport protocol's frames at priority 7.
constexpr std::uint32_t tp_cm(std::uint8_t source, std::uint8_t destination) {
    return 0x1CEC0000u | (std::uint32_t{destination} << 8) | source;
}
constexpr std::uint32_t tp_dt(std::uint8_t source, std::uint8_t destination) {
    return 0x1CEB0000u | (std::uint32_t{destination} << 8) | source;
}
// And of the extended transport protocol's.
constexpr std::uint32_t etp_cm(std::uint8_t source, std::uint8_t destination) {
    return 0x1CC80000u | (std::uint32_t{destination} << 8) | source;
}
constexpr std::uint32_t etp_dt(std::uint8_t source, std::uint8_t destination) {
    return 0x1CC70000u | (std::uint32_t{destination} << 8) | source;
}
// The channel option of the largest message size.
constexpr std::uint32_t kMaxMessageSizeOption = 11;

Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

// A channel on a fake CAN channel and a fake clock, open, holding kUs. Tagged writes (the transport
// protocol's) are acknowledged as the driver wrapper does.
class Scene {
  public:
    Scene() {
        LogCapture::instance().clear();
        bus->confirm_tagged_writes(true);
        auto opened = channel->open();
        EXPECT_TRUE(opened.ok());
        events.emplace(std::move(opened).value());
        claim(kUs, kOurName);
    }
    ~Scene() { (void)channel->close(); }

    void claim(std::uint8_t address, std::uint64_t name) {
        const std::size_t before = bus->written_count();
        ASSERT_TRUE(channel->claim_address(address, name).ok());
        ASSERT_TRUE(bus->wait_written(before + 1));
        ASSERT_TRUE(clock->wait_idle());
        clock->advance(250ms);
        ASSERT_TRUE(next_of([&](const J1939Event& event) {
            const auto* state = std::get_if<AddressClaimState>(&event);
            return state && state->address == address && state->state == AcState::Claimed;
        }));
    }

    // Makes the transmit thread stand still in the driver, writing the claim of another address, so that
    // the frames the engines make meanwhile wait in its queue.
    void stall_transmit_thread(std::uint8_t spare_address) {
        bus->hold_writes(true);
        ASSERT_TRUE(channel->claim_address(spare_address, kOurName + spare_address).ok());
        ASSERT_TRUE(bus->wait_write_held());
    }
    // Lets it go on and waits until it has nothing left to do.
    void resume_transmit_thread() {
        bus->hold_writes(false);
        ASSERT_TRUE(clock->wait_idle());
    }

    void push(std::uint32_t id, Bytes data) { ASSERT_TRUE(bus->push(can_frame(id, std::move(data)))); }

    // Events until one meets `wanted`; true when one came within a generous time.
    bool next_of(const std::function<bool(const J1939Event&)>& wanted) {
        for (;;) {
            auto got = events->recv_for(10s);
            if (!got.value) return false;
            seen.push_back(*got.value);
            if (wanted(*got.value)) return true;
        }
    }
    template <class Event>
    bool next() {
        return next_of([](const J1939Event& event) { return std::holds_alternative<Event>(event); });
    }

    // The frames written from `first` on whose identifier is one of `ids`.
    std::vector<WrittenFrame> written_with(std::size_t first, const std::vector<std::uint32_t>& ids) const {
        std::vector<WrittenFrame> found;
        const auto all = bus->written();
        for (std::size_t i = first; i < all.size(); ++i) {
            if (std::find(ids.begin(), ids.end(), all[i].id) != ids.end()) found.push_back(all[i]);
        }
        return found;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    std::unique_ptr<J1939Channel> channel =
        std::make_unique<J1939Channel>(make_fake_channel(bus), std::make_unique<LocalAcStorage>(), 0, clock);
    std::optional<AppEventReceiver> events;
    std::vector<J1939Event> seen;
};

// The peer's Abort arrives right after the frame that makes us answer (its RTS, the end of a window) or
// that releases our next packet (its CTS), while the answer still waits for the transmit thread: the
// answer must not follow the Abort onto the bus.
TEST(TransferEndsTest, NothingQueuedForASessionGoesOutAfterThePeersAbort) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> before;  // with the transmit thread running
        std::function<void(Scene&)> racing;  // frames from the peer while it stands still
        bool sender;                         // whether we send the transfer
        bool extended = false;               // a transfer of the extended transport protocol
    };
    const Case cases[] = {
        {"CTS for an RTS", [](Scene&) {},
         [](Scene& s) {
             s.push(tp_cm(kPeer, kUs), {0x10, 16, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
         },
         false},
        {"CTS at the end of a window",
         [](Scene& s) {
             ASSERT_TRUE(s.channel->set_channel_option(4, 2).ok());
             s.push(tp_cm(kPeer, kUs), {0x10, 16, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
             ASSERT_TRUE(s.bus->wait_written(2));  // the claim and the first CTS
         },
         [](Scene& s) {
             s.push(tp_dt(kPeer, kUs), {1, 1, 2, 3, 4, 5, 6, 7});
             s.push(tp_dt(kPeer, kUs), {2, 8, 9, 10, 11, 12, 13, 14});
         },
         false},
        {"TP.DT for a CTS",
         [](Scene& s) {
             ASSERT_TRUE(s.channel->write(j1939_message(0xEF00, 6, kUs, kPeer, counting(20)), 7u).ok());
             ASSERT_TRUE(s.bus->wait_written(2));  // the claim and the RTS
         },
         [](Scene& s) {
             s.push(tp_cm(kPeer, kUs), {0x11, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
         },
         true},
        {"ETP CTS for an RTS",
         [](Scene& s) { ASSERT_TRUE(s.channel->set_channel_option(kMaxMessageSizeOption, 4000).ok()); },
         [](Scene& s) {
             s.push(etp_cm(kPeer, kUs), {0x14, 0xD0, 0x07, 0, 0, 0x00, 0xEF, 0x00});  // 2000 bytes
         },
         false, true},
        {"ETP DPO and packet for a CTS",
         [](Scene& s) {
             ASSERT_TRUE(s.channel->set_channel_option(kMaxMessageSizeOption, 4000).ok());
             ASSERT_TRUE(s.channel->write(j1939_message(0xEF00, 6, kUs, kPeer, counting(2000)), 7u).ok());
             ASSERT_TRUE(s.bus->wait_written(2));  // the claim and the RTS
         },
         [](Scene& s) {
             s.push(etp_cm(kPeer, kUs), {0x15, 3, 1, 0, 0, 0x00, 0xEF, 0x00});
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.before(scene);
        ASSERT_TRUE(scene.clock->wait_idle());
        const std::size_t mark = scene.bus->written_count();
        scene.stall_transmit_thread(0x81);
        c.racing(scene);
        const std::uint32_t abort_id = c.extended ? etp_cm(kPeer, kUs) : tp_cm(kPeer, kUs);
        if (c.sender) {
            scene.push(abort_id, {0xFF, 5, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
            ASSERT_TRUE(scene.next<TxError>());
        } else {
            scene.push(abort_id, {0xFF, 5, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
            ASSERT_TRUE(scene.next<RxError>());
        }
        scene.resume_transmit_thread();
        EXPECT_TRUE(scene
                        .written_with(mark, {tp_cm(kUs, kPeer), tp_dt(kUs, kPeer), etp_cm(kUs, kPeer),
                                             etp_dt(kUs, kPeer)})
                        .empty());
    }
}

// Losing the address, to a higher-priority claim or by releasing it, ends its transfers in both roles with
// error events; nothing more goes from it, whatever the peers send.
TEST(TransferEndsTest, LosingTheAddressEndsItsTransfersAndSilencesIt) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> lose;
        bool state_event;  // whether the application hears of the claim's end
    };
    const Case cases[] = {
        {"higher-priority claim",
         [](Scene& s) {
             s.push(0x18EEFF00u | kUs, {0x00, 0x10, 0, 0, 0, 0, 0, 0});
         },  // NAME 0x1000
         true},
        {"release", [](Scene& s) { ASSERT_TRUE(s.channel->remove_address_claim(kUs).ok()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // A transmission to kPeer in its first window and a reception from 0x21, both running.
        ASSERT_TRUE(scene.channel->write(j1939_message(0xEF00, 6, kUs, kPeer, counting(40)), 7u).ok());
        ASSERT_TRUE(scene.bus->wait_written(2));
        scene.push(tp_cm(kPeer, kUs), {0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
        scene.push(tp_cm(0x21, kUs), {0x10, 16, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
        ASSERT_TRUE(scene.bus->wait_written(5));  // two packets and the CTS to 0x21
        ASSERT_TRUE(scene.clock->wait_idle());

        c.lose(scene);
        bool tx_error = false, rx_error = false, lost = false;
        ASSERT_TRUE(scene.next_of([&](const J1939Event& event) {
            if (const auto* error = std::get_if<TxError>(&event)) tx_error = error->tx_tag == 7u;
            if (std::holds_alternative<RxError>(event)) rx_error = true;
            if (const auto* state = std::get_if<AddressClaimState>(&event))
                lost = state->address == kUs && state->state == AcState::CannotClaim;
            return tx_error && rx_error;
        }));
        EXPECT_EQ(lost, c.state_event);
        const std::size_t mark = scene.bus->written_count();

        // The peers go on as if nothing happened: the responder asks for the next window, the originator
        // sends its packets.
        scene.push(tp_cm(kPeer, kUs), {0x11, 2, 3, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
        for (std::uint8_t n = 1; n <= 3; ++n) scene.push(tp_dt(0x21, kUs), {n, 1, 2, 3, 4, 5, 6, 7});
        scene.clock->advance(2s);  // past every deadline the sessions had
        ASSERT_TRUE(scene.clock->wait_idle());
        EXPECT_TRUE(
            scene.written_with(mark, {tp_cm(kUs, kPeer), tp_dt(kUs, kPeer), tp_cm(kUs, 0x21)}).empty())
            << "nothing from the lost address, not even an Abort";
        EXPECT_EQ(scene.channel->write(j1939_message(0xEF00, 6, kUs, kPeer, counting(20)), 8u).error().code,
                  kErrNotOpen);
    }
}

}  // namespace
}  // namespace nembra::test
