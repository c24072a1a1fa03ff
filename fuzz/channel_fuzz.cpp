// The whole receive path of one J1939 channel, its threads running, on an in-memory CAN channel: frames,
// error frames and transmit outcomes from the bus interleaved with the application's calls (writes of any
// size, claims, releases, options, close and open, reads), and writes that fail. Whatever comes, no call
// crashes, hangs or leaves the channel half open, and every message the application reads is whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "address_claim/ac_storage.h"
#include "fake_channel.h"
#include "fuzz_check.h"
#include "j1939_channel/j1939_channel.h"
#include "j1939_channel/j1939_frames.h"
#include "quiet_logger.h"

namespace nembra {
namespace {

using test::FakeBus;
using Kind = trelix::CanChannelEvent::Kind;

// PGNs that writes and bus frames pick from. The transport, Address Claimed and Request PGNs steer
// input into those handlers, and two other values are added.
constexpr std::array<std::uint32_t, 6> kPgns{kPgnTpCm,    kPgnTpDt, kPgnAddressClaimed,
                                             kPgnRequest, 0xFECA,   0xEF00};
// Includes the null and global addresses, so frames, writes and claims also reach those two
// special cases.
constexpr std::array<std::uint8_t, 5> kAddresses{0x80, 0x81, 0x20, kNullAddress, kGlobalAddress};

class Harness {
  public:
    // bus_ is declared before channel_, so the shared fake bus already exists when the fake CAN
    // channel is made from it here.
    explicit Harness(FuzzedDataProvider& input)
        : input_(input), channel_(test::make_fake_channel(bus_), std::make_unique<LocalAcStorage>(), 1) {
        bus_->confirm_tagged_writes(true);
        // The harness starts open, so events_ holds a receiver before the first step.
        open();
    }
    // Runs after any sequence, including one that ended with the channel already closed in step().
    // The final close must still leave it closed and off the bus.
    ~Harness() {
        (void)channel_.close();
        FUZZ_CHECK(!channel_.is_open() && !bus_->on_bus(), "closed channel still open or on bus");
    }

    void step() {
        // Three of the ten choices (0 to 2) push a bus event, so the receive path gets about 30%
        // of the steps.
        switch (input_.ConsumeIntegralInRange(0, 9)) {
            case 0:
            case 1:
            case 2:
                bus_->push(bus_event());
                break;
            case 3:
                write();
                break;
            case 4:
                (void)channel_.claim_address(address(), input_.ConsumeIntegral<std::uint64_t>());
                break;
            case 5:
                (void)channel_.remove_address_claim(address());
                break;
            case 6: {
                const auto id = input_.ConsumeIntegralInRange<std::uint32_t>(0, 9);
                // Ids 0 to 9 and values 0 to 300 mix known and unknown options with out-of-range
                // values.
                if (input_.ConsumeBool()) {
                    (void)channel_.set_channel_option(id,
                                                      input_.ConsumeIntegralInRange<std::uint32_t>(0, 300));
                } else {
                    (void)channel_.get_channel_option(id);
                }
                break;
            }
            case 7:
                read();
                break;
            case 8:
                // Writes can be made to fail, so later writes and claim frames run into write
                // failures.
                bus_->fail_writes(input_.ConsumeBool());
                break;
            case 9:
                // Closing drops the receiver and opening makes a new one, so read() only ever
                // drains the receiver of the current open.
                if (channel_.is_open()) {
                    (void)channel_.close();
                    FUZZ_CHECK(!channel_.is_open(), "open after close");
                    events_.reset();
                } else {
                    open();
                }
                break;
        }
    }

  private:
    std::uint8_t address() { return input_.PickValueInArray(kAddresses); }

    void open() {
        auto opened = channel_.open();
        // Every open must succeed, the first one and any reopen after a close.
        FUZZ_CHECK(opened.ok(), "open failed on a working bus");
        events_.emplace(std::move(opened).value());
    }

    trelix::CanChannelEvent bus_event() {
        trelix::CanChannelEvent event;
        // The kind is drawn from the first four values of the enum.
        event.kind = static_cast<Kind>(input_.ConsumeIntegralInRange(0, 3));
        const std::uint32_t pgn = input_.ConsumeBool() ? input_.PickValueInArray(kPgns)
                                                       : input_.ConsumeIntegral<std::uint32_t>() & 0x3FFFF;
        // About one identifier in sixteen is raw 32 bits and may exceed 29 bits. The rest are
        // built from a priority of 0 to 7, the PGN and two addresses.
        event.id = input_.ConsumeIntegralInRange(0, 15) == 0
                       ? input_.ConsumeIntegral<std::uint32_t>()
                       : build_identifier(input_.ConsumeIntegralInRange<std::uint8_t>(0, 7), pgn, address(),
                                          address());
        // Half the events carry tag 0. The others carry any tag, which rarely equals the tags 1 to
        // 5 that write() uses.
        event.tx_tag = input_.ConsumeBool() ? 0 : input_.ConsumeIntegral<std::uint32_t>();
        const auto length = input_.ConsumeIntegralInRange<std::size_t>(0, 8);
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < length; ++i) data.push_back(input_.ConsumeIntegral<std::uint8_t>());
        event.data.assign(data);
        // Flags are either exactly extended or any 32-bit value, so odd flag combinations also
        // arrive.
        event.flags = input_.ConsumeBool() ? kCanFlagExtended : input_.ConsumeIntegral<std::uint32_t>();
        event.timestamp = ++timestamp_;
        return event;
    }

    void write() {
        J1939Message message;
        // Priority goes up to 8, one beyond the 3-bit range 0 to 7.
        message.priority = input_.ConsumeIntegralInRange<std::uint8_t>(0, 8);
        message.pgn = input_.PickValueInArray(kPgns);
        message.source_address = address();
        message.destination_address = address();
        // One write in sixteen leaves data unset. Otherwise the size runs from 0 to
        // kMaxMessageSize + 2, so both empty messages and messages just past the limit are tried.
        if (input_.ConsumeIntegralInRange(0, 15) != 0) {
            const auto size = input_.ConsumeIntegralInRange<std::size_t>(0, kMaxMessageSize + 2);
            MessageData data;
            for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(i));
            message.data = std::move(data);
        }
        std::optional<std::uint32_t> tag;
        // Tags come from only 1 to 5, so several writes in flight can share a tag.
        if (input_.ConsumeBool()) tag = input_.ConsumeIntegralInRange<std::uint32_t>(1, 5);
        (void)channel_.write(std::move(message), tag);
    }

    void read() {
        if (!events_) return;
        // Takes 1 to 20 events and stops at the first empty try_recv.
        for (int n = input_.ConsumeIntegralInRange(1, 20); n > 0; --n) {
            auto received = events_->try_recv();
            if (!received.value) return;
            // Only received messages are checked. Their data must be set and no longer than
            // kMaxMessageSize.
            if (const auto* rx = std::get_if<RxMessage>(&*received.value)) {
                FUZZ_CHECK(rx->message.data && rx->message.data->size() <= kMaxMessageSize,
                           "a message of more than %zu bytes", kMaxMessageSize);
            }
        }
    }

    FuzzedDataProvider& input_;
    std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
    J1939Channel channel_;
    std::optional<AppEventReceiver> events_;
    std::uint64_t timestamp_ = 0;
};

}  // namespace
}  // namespace nembra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nembra::fuzz::install_quiet_logger();
    FuzzedDataProvider input(data, size);
    nembra::Harness harness(input);
    // At most 200 steps are run, fewer if the input runs out. The destructor then closes the
    // channel and checks it.
    for (int steps = 0; steps < 200 && input.remaining_bytes() > 0; ++steps) harness.step();
    return 0;
}
