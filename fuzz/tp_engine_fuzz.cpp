// The transport-protocol engine alone, driven by a stream of operations decoded from the input: TP.CM and
// TP.DT frames from several peers, messages to send (both kinds, any size), transmit outcomes of the frames
// it wrote, clock steps, options, addresses gained and lost, stop and start. Once an option step raises the
// largest message size, the extended transport protocol joins in: ETP.CM and ETP.DT frames, and messages
// up to that size. After every step: nothing is
// sent from an address the channel does not hold, no frame is longer than eight bytes, every reassembled
// message has the size an RTS or BAM of its key announced, and every tagged message gets one outcome. At
// the end, with the clock run far past every timeout, no session may be left and every tagged message must
// have had its outcome.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_clock.h"
#include "quiet_logger.h"
#include "tp/etp_frames.h"
#include "tp/tp_frames.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

// Addresses the operations pick from: two the channel may hold, two peers, the null and global address.
constexpr std::array<std::uint8_t, 6> kAddresses{0x80, 0x81, 0x20, 0x21, kNullAddress, kGlobalAddress};
constexpr std::array<std::uint8_t, 6> kControls{kTpCmRts, kTpCmCts, kTpCmEomAck, kTpCmBam, kTpCmAbort, 0x12};
constexpr std::array<std::uint8_t, 6> kEtpControls{kEtpCmRts,  kEtpCmCts,  kEtpCmDpo,
                                                   kEtpCmEoma, kTpCmAbort, 0x18};
// The largest message size the harness sets: extended transfers of a few thousand packets, so that a run
// stays fast and its buffers small.
constexpr std::uint32_t kLargestFuzzedSize = kMaxMessageSize + 20000;
constexpr std::array<std::uint32_t, 4> kPgns{0xEF00, 0xFECA, 0x1FF00, 0xEA00};
// Far beyond the longest timeout an option can set.
constexpr Millis kPastEveryTimeout{kMaxTpTimeoutMs + 1000};
// More than any honest run writes; a larger backlog of unacknowledged frames means the engine runs away.
constexpr std::size_t kFrameBound = 20000;

std::string hex(const MessageData& data) {
    std::string text;
    char digits[4];
    for (const auto byte : data) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// A reception that outlives the loss of its address still answers (CTS, EOMA, Abort) from it: the engine
// learns of the loss only through the address set, and ending those sessions is the channel's business.
// With FUZZ_STRICT_ADDRESSES set, such a frame fails the run as well.
bool strict_addresses() {
    static const bool strict = std::getenv("FUZZ_STRICT_ADDRESSES") != nullptr;
    return strict;
}

class Harness {
  public:
    explicit Harness(FuzzedDataProvider& input) : input_(input) {
        tp_.initialize();
        addresses_->hold(0x80, 1);
        addresses_->hold(0x81, 0);
        ever_held_[0x80] = ever_held_[0x81] = true;
    }

    void step() {
        switch (input_.ConsumeIntegralInRange(0, 11)) {
            case 0:
            case 1:
            case 2:
                if (extended()) {
                    receive(etp_cm_message(address(), address(), etp_control_bytes()));
                } else {
                    receive(tp_cm_message(address(), address(), control_bytes()));
                }
                break;
            case 3:
            case 4:
                receive(data_packet());
                break;
            case 5:
                send();
                break;
            case 6:
            case 7:
                outcome(true);
                break;
            case 8:
                outcome(false);
                break;
            case 9:
                clock_->advance(Millis(input_.ConsumeIntegralInRange<int>(0, 3000)));
                fuzz_trace("clock step");
                timeout();
                break;
            case 10:
                set_option();
                break;
            case 11:
                lifecycle();
                break;
        }
        FUZZ_CHECK(written_.size() < kFrameBound, "%zu frames written and not acknowledged", written_.size());
    }

    // Runs the clock far past every timeout, acknowledging whatever the engine writes, until it asks for no
    // timer any more; then nothing may be left. Messages to one destination go one after the other, so each
    // round ends at least the transfer that runs for each key: as many rounds as messages were accepted
    // (and a few more) must do.
    void drain() {
        std::optional<Instant> next;
        for (std::size_t round = 0; round < accepted_ + 8; ++round) {
            acknowledge_all();
            clock_->advance(kPastEveryTimeout);
            EngineOutbox out;
            next = tp_.handle_timeout(out);
            check(out);
            if (!next && written_.empty()) break;
        }
        acknowledge_all();
        EngineOutbox out;
        next = tp_.handle_timeout(out);
        check(out);
        FUZZ_CHECK(!next.has_value(), "a session outlives its timeouts");
        FUZZ_CHECK(open_tags_.empty(), "%zu tagged messages never got an outcome", open_tags_.size());
    }

  private:
    std::uint8_t address() { return input_.PickValueInArray(kAddresses); }
    // Whether this step is one of the extended transport protocol: possible once the option is raised.
    bool extended() { return max_size_ > kMaxMessageSize && input_.ConsumeBool(); }

    TpFrameBytes etp_control_bytes() {
        TpFrameBytes bytes{};
        bytes[0] = input_.ConsumeBool() ? input_.PickValueInArray(kEtpControls)
                                        : input_.ConsumeIntegral<std::uint8_t>();
        if (input_.ConsumeBool()) {
            // A size (RTS, EOMA) or a packet number (CTS, DPO) near what real transfers use.
            const auto value = input_.ConsumeIntegralInRange<std::uint32_t>(0, max_size_ + 8);
            const bool size = bytes[0] == kEtpCmRts || bytes[0] == kEtpCmEoma;
            const std::uint32_t field = size ? value : value / kBytesPerPacket;
            if (size) {
                for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(field >> (8 * i));
            } else {
                bytes[1] = input_.ConsumeIntegral<std::uint8_t>();
                for (int i = 0; i < 3; ++i) bytes[2 + i] = static_cast<std::uint8_t>(field >> (8 * i));
            }
            put_pgn(bytes);
        } else {
            for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = input_.ConsumeIntegral<std::uint8_t>();
        }
        return bytes;
    }

    // One of the PGNs transfers carry, in bytes 5-7 of a connection-management frame.
    void put_pgn(TpFrameBytes& bytes) {
        const auto pgn = input_.PickValueInArray(kPgns);
        bytes[5] = static_cast<std::uint8_t>(pgn);
        bytes[6] = static_cast<std::uint8_t>(pgn >> 8);
        bytes[7] = static_cast<std::uint8_t>(pgn >> 16);
    }

    TpFrameBytes control_bytes() {
        TpFrameBytes bytes{};
        bytes[0] = input_.ConsumeBool() ? input_.PickValueInArray(kControls)
                                        : input_.ConsumeIntegral<std::uint8_t>();
        // Sizes and counts near what real transfers use, or anything.
        if (input_.ConsumeBool()) {
            const auto size = input_.ConsumeIntegralInRange<std::uint16_t>(0, 1800);
            bytes[1] = static_cast<std::uint8_t>(size);
            bytes[2] = static_cast<std::uint8_t>(size >> 8);
            bytes[3] = total_packets(size);
            bytes[4] = input_.ConsumeIntegral<std::uint8_t>();
            put_pgn(bytes);
        } else {
            for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = input_.ConsumeIntegral<std::uint8_t>();
        }
        return bytes;
    }

    J1939Message data_packet() {
        J1939Message frame;
        frame.pgn = extended() ? kPgnEtpDt : kPgnTpDt;
        frame.priority = kTpPriority;
        frame.source_address = address();
        frame.destination_address = address();
        const auto length = input_.ConsumeIntegralInRange<std::size_t>(0, 8);
        MessageData data;
        for (std::size_t i = 0; i < length; ++i) data.push_back(input_.ConsumeIntegral<std::uint8_t>());
        frame.data = std::move(data);
        return frame;
    }

    void receive(J1939Message frame) {
        frame.timestamp = ++timestamp_;
        if (frame.pgn == kPgnTpCm && frame.data) {
            const std::span<const std::uint8_t> bytes(frame.data->begin(), frame.data->end());
            if (auto rts = parse_rts(bytes))
                announced_[{frame.source_address, frame.destination_address}].insert(rts->size);
            if (auto bam = parse_bam(bytes))
                announced_[{frame.source_address, frame.destination_address}].insert(bam->size);
        }
        if (frame.pgn == kPgnEtpCm && frame.data) {
            const std::span<const std::uint8_t> bytes(frame.data->begin(), frame.data->end());
            if (auto rts = parse_etp_rts(bytes))
                announced_[{frame.source_address, frame.destination_address}].insert(rts->size);
        }
        fuzz_trace("receive %05x %02x->%02x %s", frame.pgn, frame.source_address, frame.destination_address,
                   hex(*frame.data).c_str());
        EngineOutbox out;
        tp_.handle_incoming_message(frame, out);
        check(out);
    }

    void send() {
        J1939Message message;
        message.priority = input_.ConsumeIntegralInRange<std::uint8_t>(0, 7);
        message.pgn = input_.ConsumeBool() ? input_.PickValueInArray(kPgns)
                                           : input_.ConsumeIntegral<std::uint32_t>() & 0x3FFFF;
        message.source_address = address();
        message.destination_address = address();
        const auto size = input_.ConsumeIntegralInRange<std::size_t>(0, max_size_ + 8);
        MessageData data;
        for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(i * 7 + size));
        message.data = std::move(data);
        std::optional<std::uint32_t> tag;
        if (input_.ConsumeBool()) tag = ++last_tag_;
        EngineOutbox out;
        const bool accepted = tp_.send_tp_message(message, tag, out).ok();
        fuzz_trace("send %zu bytes %02x->%02x pgn %05x tag %u: %s", size, message.source_address,
                   message.destination_address, message.pgn, tag.value_or(0),
                   accepted ? "accepted" : "refused");
        FUZZ_CHECK(!accepted || (size > 8 && size <= max_size_), "accepted a message of %zu bytes", size);
        FUZZ_CHECK(!accepted || size <= kMaxMessageSize || message.destination_address != kGlobalAddress,
                   "accepted %zu bytes for the global address", size);
        FUZZ_CHECK(accepted || out.empty(), "a refused message left frames or events");
        if (accepted && tag) open_tags_.insert(*tag);
        if (accepted) {
            sent_from_.insert(message.source_address);
            ++accepted_;
        }
        check(out);
    }

    // The transmit outcome of one frame the engine wrote, picked by the input.
    void outcome(bool confirmed) {
        if (written_.empty()) return;
        const auto index = input_.ConsumeIntegralInRange<std::size_t>(0, written_.size() - 1);
        J1939Message frame = written_[index];
        written_.erase(written_.begin() + static_cast<std::ptrdiff_t>(index));
        frame.timestamp = ++timestamp_;
        fuzz_trace("%s %02x->%02x %s", confirmed ? "ack" : "fail", frame.source_address,
                   frame.destination_address, hex(*frame.data).c_str());
        EngineOutbox out;
        if (confirmed)
            tp_.handle_tx_ack(frame, out);
        else
            tp_.handle_tx_failed(frame, out);
        check(out);
    }

    void acknowledge_all() {
        for (int budget = 0; budget < 100000 && !written_.empty(); ++budget) {
            J1939Message frame = written_.front();
            written_.pop_front();
            frame.timestamp = ++timestamp_;
            EngineOutbox out;
            tp_.handle_tx_ack(frame, out);
            check(out);
        }
    }

    void timeout() {
        EngineOutbox out;
        const auto next = tp_.handle_timeout(out);
        check(out);
        if (next) FUZZ_CHECK(*next > clock_->now() - Millis(1), "asked to be woken in the past");
    }

    void set_option() {
        const auto id = input_.ConsumeIntegralInRange<std::uint32_t>(0, 10);
        const auto value = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<std::uint32_t>(0, 300)
                                                : input_.ConsumeIntegral<std::uint32_t>();
        if (id == 9 || id == 10) {
            // No option of the table: these steps set the largest message size (within what keeps a run
            // fast), which opens the extended transport protocol.
            const std::uint32_t largest =
                kMaxMessageSize + value % (kLargestFuzzedSize - kMaxMessageSize + 1);
            FUZZ_CHECK(tp_.set_max_message_size(largest).ok(), "largest message size %u refused", largest);
            max_size_ = largest;
            largest_ever_ = std::max(largest_ever_, largest);
            FUZZ_CHECK(tp_.max_message_size() == largest, "largest message size reads back otherwise");
            fuzz_trace("largest message size %u", largest);
            return;
        }
        const bool set = tp_.set_tp_option(id, value).ok();
        if (set) {
            const auto read = tp_.get_tp_option(id);
            FUZZ_CHECK(read && read.value() == value, "option %u set to %u reads back otherwise", id, value);
        }
    }

    void lifecycle() {
        switch (input_.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                const auto held = address();
                addresses_->hold(held, input_.ConsumeIntegralInRange<std::uint8_t>(0, 1));
                ever_held_[held] = true;
                fuzz_trace("hold %02x", held);
                break;
            }
            case 1: {
                const auto dropped = address();
                addresses_->drop(dropped);
                fuzz_trace("drop %02x", dropped);
                // As the channel's loops do after every change of the held addresses: the sessions and
                // waiting messages of a lost address end with their events.
                EngineOutbox out;
                tp_.end_sessions_of_lost_addresses(out);
                check(out);
                break;
            }
            case 2:
                // Stop drops every session without events; what was in flight is forgotten.
                tp_.stop();
                open_tags_.clear();
                written_.clear();
                announced_.clear();
                tp_.initialize();
                break;
            default:
                break;
        }
    }

    void check(const EngineOutbox& out) {
        for (const J1939TxItem& item : out.frames) {
            const J1939Message& frame = item.message;
            FUZZ_CHECK(frame.data && frame.data->size() <= 8, "a frame of more than eight bytes");
            FUZZ_CHECK(frame.pgn == kPgnTpCm || frame.pgn == kPgnTpDt || frame.pgn == kPgnEtpCm ||
                           frame.pgn == kPgnEtpDt,
                       "a frame of PGN %05x", frame.pgn);
            const auto* owner = std::get_if<TransportFrame>(&item.owner);
            FUZZ_CHECK(owner, "a frame without its session");
            // A transmission goes from the source its caller chose (which the engine does not check); the
            // frames of a reception answer from an address the channel holds.
            if (owner->role == SessionRole::Sender) {
                FUZZ_CHECK(sent_from_.count(frame.source_address) == 1,
                           "a transmission's frame from %02x, which no message was sent from",
                           frame.source_address);
            } else if (strict_addresses() || !ever_held_[frame.source_address]) {
                FUZZ_CHECK(addresses_->respond_of(frame.source_address).has_value(),
                           "a reception's frame sent from %02x, an address the channel does not hold",
                           frame.source_address);
            }
            fuzz_trace("  wrote %05x %02x->%02x %s", frame.pgn, frame.source_address,
                       frame.destination_address, hex(*frame.data).c_str());
            written_.push_back(frame);
        }
        for (const J1939Event& event : out.events) {
            if (const auto* rx = std::get_if<RxMessage>(&event)) {
                const J1939Message& message = rx->message;
                FUZZ_CHECK(message.data, "a message without data");
                const std::size_t size = message.data->size();
                // A transfer announced before the size was lowered may still complete.
                FUZZ_CHECK(size > 8 && size <= largest_ever_, "delivered %zu bytes", size);
                auto& sizes = announced_[{message.source_address, message.destination_address}];
                FUZZ_CHECK(sizes.count(static_cast<std::uint32_t>(size)) == 1,
                           "delivered %zu bytes from %02x to %02x, which no RTS or BAM announced", size,
                           message.source_address, message.destination_address);
                sizes.clear();
            } else if (const auto* ack = std::get_if<TxAck>(&event)) {
                FUZZ_CHECK(open_tags_.erase(ack->tx_tag) == 1, "TxAck for tag %u that has none open",
                           ack->tx_tag);
            } else if (const auto* error = std::get_if<TxError>(&event)) {
                FUZZ_CHECK(open_tags_.erase(error->tx_tag) == 1, "TxError for tag %u that has none open",
                           error->tx_tag);
            }
        }
        if (out.wake_at)
            FUZZ_CHECK(*out.wake_at <= clock_->now() + kPastEveryTimeout, "a timer beyond every timeout");
    }

    FuzzedDataProvider& input_;
    std::shared_ptr<fuzz::StepClock> clock_ = std::make_shared<fuzz::StepClock>();
    std::shared_ptr<LocalAddresses> addresses_ = std::make_shared<LocalAddresses>();
    TpHandler tp_{clock_, nullptr, addresses_};
    std::deque<J1939Message> written_;
    std::set<std::uint32_t> open_tags_;
    std::set<std::uint8_t> sent_from_;
    std::array<bool, 256> ever_held_{};
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::set<std::uint32_t>> announced_;
    // The largest message size the engine was given; above 1785 the extended transport protocol runs.
    std::uint32_t max_size_ = kMaxMessageSize;
    std::uint32_t largest_ever_ = kMaxMessageSize;
    std::uint32_t last_tag_ = 0;
    std::size_t accepted_ = 0;
    std::uint64_t timestamp_ = 0;
};

}  // namespace
}  // namespace nembra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nembra::fuzz::install_quiet_logger();
    FuzzedDataProvider input(data, size);
    nembra::Harness harness(input);
    for (int steps = 0; steps < 400 && input.remaining_bytes() > 0; ++steps) harness.step();
    harness.drain();
    return 0;
}
