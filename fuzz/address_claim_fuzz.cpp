// The address-claim engine alone, driven by a stream decoded from the input: claims and releases of the
// channel's own, Address Claimed frames and requests from peers (and echoes of its own frames), the
// transmit thread taking and writing its frames, clock steps, stop and start. After every call of a loop:
// the addresses the channel holds are exactly those whose last announced state is Claimed, every frame is
// an Address Claimed for a claim of the channel with its NAME (or a Cannot Claim with one of its NAMEs), an
// address claimed by a peer with a higher-priority NAME is not held, and at the end, with the clock run
// past every window, no claim is left pending.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "address_claim/ac_frames.h"
#include "address_claim/ac_handler.h"
#include "fuzz_check.h"
#include "fuzz_clock.h"
#include "quiet_logger.h"

namespace nembra {
namespace {

constexpr std::array<std::uint8_t, 5> kAddresses{0x80, 0x81, 0x82, kNullAddress, kGlobalAddress};
constexpr std::array<std::uint64_t, 4> kNames{0x10, 0x8000000000000000, 0xA000000000001234, 0x20};

class Harness {
  public:
    explicit Harness(FuzzedDataProvider& input) : input_(input) { ac_.initialize(); }

    void step() {
        switch (input_.ConsumeIntegralInRange(0, 10)) {
            case 0:
            case 1:
                claim();
                break;
            case 2:
                release();
                break;
            case 3:
            case 4:
                peer_claim();
                break;
            case 5:
                request();
                break;
            case 6:
            case 7:
                transmit();
                break;
            case 8:
            case 9:
                clock_->advance(Millis(input_.ConsumeIntegralInRange<int>(0, 400)));
                update();
                break;
            case 10:
                if (input_.ConsumeBool()) {
                    fuzz_trace("stop and start");
                    ac_.stop();
                    waiting_.clear();
                    ac_.initialize();
                }
                break;
        }
    }

    // Past every window, with every frame written: nothing may stay pending.
    void drain() {
        for (int round = 0; round < 4; ++round) {
            while (!waiting_.empty()) write_next();
            clock_->advance(Millis(1000));
            update();
        }
        EngineOutbox out;
        const auto next = ac_.update(out);
        check(out);
        FUZZ_CHECK(!next.has_value(), "a timer is left after every window passed");
        for (const auto& [address, state] : states_)
            FUZZ_CHECK(state != AcState::ClaimSent || !records_.contains(address),
                       "claim of %02x still pending", address);
    }

  private:
    std::uint8_t address() {
        return input_.ConsumeBool() ? input_.PickValueInArray(kAddresses)
                                    : input_.ConsumeIntegral<std::uint8_t>();
    }
    std::uint64_t name() {
        return input_.ConsumeBool() ? input_.PickValueInArray(kNames)
                                    : input_.ConsumeIntegral<std::uint64_t>();
    }

    void claim() {
        const auto at = address();
        const auto with = name();
        const bool started = ac_.start_address_claim(at, with).ok();
        fuzz_trace("claim %02x name %016llx: %s", at, static_cast<unsigned long long>(with),
                   started ? "started" : "refused");
        if (started) {
            records_[at].insert(with);
            ever_claimed_.insert({at, with});
        }
        if (input_.ConsumeBool()) update();  // the channel asks the transmit thread for a step at once
    }

    void release() {
        const auto at = address();
        auto released = ac_.remove_address_claim(at);
        fuzz_trace("release %02x: %s", at, released ? "done" : "refused");
        if (!released) return;
        records_.erase(at);
        states_[at] = AcState::Unclaimed;  // the application knows what it released
        for (const J1939TxItem& item : released.value()) check_frame(item);
    }

    void peer_claim() {
        const bool echo = !sent_.empty() && input_.ConsumeIntegralInRange(0, 3) == 0;
        J1939Message message;
        if (echo) {
            message = sent_[input_.ConsumeIntegralInRange<std::size_t>(0, sent_.size() - 1)];
        } else {
            message = encode_address_claimed(address(), name());
            if (input_.ConsumeIntegralInRange(0, 7) == 0)
                message.data->resize(input_.ConsumeIntegralInRange<std::size_t>(0, 8));
        }
        message.timestamp = ++timestamp_;
        fuzz_trace("%s from %02x, %zu bytes", echo ? "echo" : "peer claim", message.source_address,
                   message.data->size());
        EngineOutbox out;
        ac_.handle_address_claim(message, echo, out);
        check(out);
        const auto claimed = decode_address_claimed(message);
        if (echo || !claimed) return;
        // A contender with a NAME of higher priority than every NAME of ours at its address takes it.
        const auto ours = records_.find(claimed->source);
        if (ours == records_.end() || ours->second.empty()) return;
        bool own_name = false;
        for (const auto& [address_of, names] : records_)
            own_name = own_name || names.count(claimed->name) > 0;
        if (!own_name && claimed->name < *ours->second.begin()) {
            FUZZ_CHECK(!addresses_->respond_of(claimed->source).has_value(),
                       "%02x still held after a claim with a higher-priority NAME", claimed->source);
        }
    }

    void request() {
        J1939Message message = encode_address_claim_request(address(), address());
        if (input_.ConsumeIntegralInRange(0, 5) == 0) {
            const auto length = input_.ConsumeIntegralInRange<std::size_t>(0, 8);
            MessageData data;
            for (std::size_t i = 0; i < length; ++i) data.push_back(input_.ConsumeIntegral<std::uint8_t>());
            message.data = std::move(data);
        }
        message.timestamp = ++timestamp_;
        fuzz_trace("request %02x->%02x", message.source_address, message.destination_address);
        EngineOutbox out;
        ac_.handle_request_for_ac(message, out);
        check(out);
    }

    // The transmit thread takes the next waiting frame, and the CAN channel writes it or it is dropped.
    void transmit() {
        if (waiting_.empty()) return;
        if (input_.ConsumeBool()) {
            write_next();
        } else {
            const J1939TxItem item = waiting_.front();
            waiting_.pop_front();
            ac_.frame_taken(item);
            fuzz_trace("dropped a frame from %02x", item.message.source_address);
        }
    }

    void write_next() {
        const J1939TxItem item = waiting_.front();
        waiting_.pop_front();
        ac_.frame_taken(item);
        ac_.frame_written(item);
        sent_.push_back(item.message);
        if (sent_.size() > 64) sent_.erase(sent_.begin());
    }

    void update() {
        EngineOutbox out;
        const auto next = ac_.update(out);
        check(out);
        if (next) FUZZ_CHECK(*next <= clock_->now() + Millis(1000), "a timer beyond the claim window");
    }

    // Frames of a claim may still be on their way after it was released, so a frame is checked against
    // every (address, NAME) the channel ever claimed.
    void check_frame(const J1939TxItem& item) {
        FUZZ_CHECK(std::holds_alternative<AddressClaimFrame>(item.owner), "a frame of another owner");
        const auto claimed = decode_address_claimed(item.message);
        FUZZ_CHECK(claimed.has_value(), "a frame that is no Address Claimed (PGN %05x)", item.message.pgn);
        FUZZ_CHECK(item.message.data->size() == 8, "Address Claimed of %zu bytes", item.message.data->size());
        if (claimed->source == kNullAddress) {
            bool ours = false;
            for (const auto& [address_of, name_of] : ever_claimed_) ours = ours || name_of == claimed->name;
            FUZZ_CHECK(ours, "Cannot Claim with a NAME the channel never claimed with");
        } else {
            FUZZ_CHECK(ever_claimed_.count({claimed->source, claimed->name}) == 1,
                       "Address Claimed for %02x with a NAME the channel never claimed it with",
                       claimed->source);
        }
        waiting_.push_back(item);
    }

    void check(const EngineOutbox& out) {
        for (const J1939Event& event : out.events) {
            const auto* state = std::get_if<AddressClaimState>(&event);
            FUZZ_CHECK(state, "an event other than a claim state");
            states_[state->address] = state->state;
            fuzz_trace("  %02x is %s", state->address, ac_state_name(state->state).data());
        }
        for (const J1939TxItem& item : out.frames) check_frame(item);
        for (unsigned address = 0; address < 256; ++address) {
            const auto at = static_cast<std::uint8_t>(address);
            const auto state = states_.find(at);
            const bool claimed = state != states_.end() && state->second == AcState::Claimed;
            FUZZ_CHECK(addresses_->respond_of(at).has_value() == claimed,
                       "%02x is %s held while its last announced state is %s", address, claimed ? "not" : "",
                       state == states_.end() ? "none" : ac_state_name(state->second).data());
        }
    }

    FuzzedDataProvider& input_;
    std::shared_ptr<fuzz::StepClock> clock_ = std::make_shared<fuzz::StepClock>();
    std::shared_ptr<LocalAddresses> addresses_ = std::make_shared<LocalAddresses>();
    AcHandler ac_{7, 42, clock_, addresses_};
    std::map<std::uint8_t, std::set<std::uint64_t>> records_;  // the channel's claims, by address
    std::map<std::uint8_t, AcState> states_;                   // the last state announced per address
    std::deque<J1939TxItem> waiting_;                          // frames for the transmit thread
    std::vector<J1939Message> sent_;                           // frames written, for echoes
    std::set<std::pair<std::uint8_t, std::uint64_t>> ever_claimed_;
    std::uint64_t timestamp_ = 0;
};

}  // namespace
}  // namespace nembra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nembra::fuzz::install_quiet_logger();
    FuzzedDataProvider input(data, size);
    nembra::Harness harness(input);
    for (int steps = 0; steps < 300 && input.remaining_bytes() > 0; ++steps) harness.step();
    harness.drain();
    return 0;
}
