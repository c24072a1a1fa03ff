// The extended transport protocol inside the transport-protocol engine, on a fake clock: its frame layouts,
// whole transfers of more than 1785 bytes between two engines on a small simulated bus, and one engine
// facing scripted frames for refusals, timeouts, retransmission and the loss of its address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "fake_clock.h"
#include "tp/etp_frames.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FakeClock;

// Our address and the peer's: every Node below holds one of them, and app_message always sends
// from kUs.
constexpr std::uint8_t kUs = 0x80;
constexpr std::uint8_t kPeer = 0x20;
constexpr std::uint32_t kPgn = 0xEF00;
// TP option number; when a receiver sets it to 100, its CTS frames ask for windows of 100 packets,
// as the hundred-kilobyte transfer checks.
constexpr std::uint32_t kCtsOption = 4;

// Bytes that differ from packet to packet, so that a lost, repeated or misplaced packet shows.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // The sum is cut to eight bits. The i / 7 and i / 1792 terms shift the values, so bytes 256
    // apart differ: for i and i + 256, i * 31 gives the same eight bits, but i / 7 grows by 36 or
    // 37.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 7 + i / 1792);
    return bytes;
}

// Application message from kUs with PGN kPgn and priority 6; the destination defaults to the peer,
// and the refusal test passes kGlobalAddress instead.
J1939Message app_message(Bytes data, std::uint8_t destination = kPeer) {
    J1939Message message;
    message.data = std::move(data);
    message.pgn = kPgn;
    message.priority = 6;
    message.source_address = kUs;
    message.destination_address = destination;
    return message;
}

// Wraps eight encoded bytes as a frame seen on the bus, with priority 7 and a fixed timestamp, so
// tests can script the peer's answers without a second engine.
J1939Message on_bus(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, const TpFrameBytes& b) {
    J1939Message frame;
    frame.data = MessageData(b.begin(), b.end());
    frame.pgn = pgn;
    frame.priority = 7;
    frame.source_address = source;
    frame.destination_address = destination;
    frame.timestamp = 1000;
    return frame;
}

Bytes data_of(const J1939Message& frame) {
    // An absent payload yields an empty vector, so callers never dereference a missing optional.
    return frame.data ? Bytes(frame.data->begin(), frame.data->end()) : Bytes{};
}

// One engine as a channel runs it: opened, holding `address`.
struct Node {
    // The engine receives the shared fake clock and the address table. `addresses` is declared
    // before `tp`, so the table exists when the engine is built. The address is held only after
    // initialize.
    Node(std::shared_ptr<FakeClock> shared_clock, std::uint8_t address)
        : clock(std::move(shared_clock)), tp(clock, nullptr, addresses) {
        tp.initialize();
        addresses->hold(address, 1);
    }
    // Drains the outbox. The engine's latest wake request is folded into `requested`, keeping the
    // earlier instant (a request at 3 replaces one at 5, but not the other way round), and is then
    // cleared, so repeated drains never lose a deadline.
    std::vector<J1939TxItem> frames() {
        if (out.wake_at && (!requested || *out.wake_at < *requested)) requested = out.wake_at;
        out.wake_at.reset();
        return std::exchange(out.frames, {});
    }
    std::vector<J1939Event> events() { return std::exchange(out.events, {}); }
    // The transmit thread's view: the timeout step once the earliest requested instant has come.
    void run_timer() {
        frames();
        // handle_timeout returns the next instant the engine wants, or none; storing it replaces
        // the deadline just served, so each request fires once.
        if (requested && *requested <= clock->now()) requested = tp.handle_timeout(out);
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<LocalAddresses> addresses = std::make_shared<LocalAddresses>();
    TpHandler tp;
    EngineOutbox out;
    // Earliest wake instant asked for and not yet served; empty while the engine wants none.
    std::optional<Instant> requested;
};

// Two engines on one simulated bus: each frame goes out in order, its acknowledgement back to the sender
// and the frame to the other engine, unless `lose` says the frame is lost. Counts the ETP.CM frames.
struct Bus {
    // Collects every node's new frames after each step, so frames released by an acknowledgement
    // or an answer join the queue behind earlier ones; the loop ends only when neither node has
    // anything left.
    void run(Node& a, Node& b) {
        std::vector<std::pair<J1939TxItem, Node*>> pending;
        for (;;) {
            for (Node* node : {&a, &b}) {
                for (auto& item : node->frames()) pending.emplace_back(std::move(item), node);
            }
            if (pending.empty()) return;
            // First in, first out across both nodes, so bus order is the order in which frames
            // were handed out.
            auto [item, from] = std::move(pending.front());
            pending.erase(pending.begin());
            J1939Message frame = item.message;
            // Each frame gets the next frame count as its timestamp, so timestamps rise along the
            // bus.
            frame.timestamp = ++frames;
            // The sender sees its acknowledgement before the peer sees the frame, even when the
            // frame is lost: the loss happens after the write. The acknowledgement may release the
            // sender's next packet.
            from->tp.handle_tx_ack(frame, from->out);
            if (lose && lose(frame)) continue;
            // Only delivered ETP.CM frames are recorded, so a lost control frame never appears in
            // `control`; the lost-packet test reads this record while frames still flow.
            if (frame.pgn == kPgnEtpCm) control.push_back(data_of(frame));
            (from == &a ? b : a).tp.handle_incoming_message(frame, (from == &a ? b : a).out);
        }
    }
    // Selects recorded control frames by their first byte, the control byte; kEtpCmCts, for
    // example, gives every delivered CTS in bus order.
    std::vector<Bytes> with_control(std::uint8_t byte) const {
        std::vector<Bytes> found;
        for (const Bytes& c : control) {
            if (c[0] == byte) found.push_back(c);
        }
        return found;
    }

    // Decides for each frame whether it is lost; when empty, every frame arrives.
    std::function<bool(const J1939Message&)> lose;
    std::vector<Bytes> control;
    std::uint64_t frames = 0;
};

class EtpTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST(EtpFrames, LayoutsRoundTripAndReadFieldsLowByteFirst) {
    // 100000 is 0x0186A0, so the size goes out low byte first as A0 86 01 00, followed by PGN
    // 0xEF00 as 00 EF 00; the CTS next-packet field 0x123456 takes three bytes, 56 34 12.
    EXPECT_EQ(encode(EtpRtsFrame{100000, 0xEF00}),
              (TpFrameBytes{0x14, 0xA0, 0x86, 0x01, 0x00, 0x00, 0xEF, 0x00}));
    EXPECT_EQ(encode(EtpCtsFrame{255, 0x123456, 0x1FEF1}),
              (TpFrameBytes{0x15, 0xFF, 0x56, 0x34, 0x12, 0xF1, 0xFE, 0x01}));
    EXPECT_EQ(encode(EtpDpoFrame{7, 0xABCDEF, 0xEF00}),
              (TpFrameBytes{0x16, 0x07, 0xEF, 0xCD, 0xAB, 0x00, 0xEF, 0x00}));
    EXPECT_EQ(encode(EtpEomaFrame{kMaxEtpMessageSize, 0xEF00}),
              (TpFrameBytes{0x17, 0xF9, 0xFF, 0xFF, 0x06, 0x00, 0xEF, 0x00}));

    EXPECT_EQ(parse_etp_rts(encode(EtpRtsFrame{kMaxEtpMessageSize, 0x3FFFF})),
              (EtpRtsFrame{kMaxEtpMessageSize, 0x3FFFF}));
    EXPECT_EQ(parse_etp_cts(encode(EtpCtsFrame{0, 0xFFFFFF, 1})), (EtpCtsFrame{0, 0xFFFFFF, 1}));
    EXPECT_EQ(parse_etp_dpo(encode(EtpDpoFrame{1, 0, 0xEF00})), (EtpDpoFrame{1, 0, 0xEF00}));
    EXPECT_EQ(parse_etp_eoma(encode(EtpEomaFrame{1786, 0xEF00})), (EtpEomaFrame{1786, 0xEF00}));
    // A frame of another kind or length is none of them.
    const TpFrameBytes cts = encode(EtpCtsFrame{1, 1, 0});
    // A CTS is not an RTS, and a seven-byte CTS is not a CTS: each parser checks its control byte
    // and the full length.
    EXPECT_FALSE(parse_etp_rts(cts));
    EXPECT_FALSE(parse_etp_cts(std::span(cts).first(7)));

    // Packet 300 after offset 255 is sequence 45 and carries bytes 2093 to 2099.
    const Bytes message = pattern(3000);
    // The packet number counts from the message start, and the sequence byte is that number minus
    // the offset: 300 − 255 = 45, with the payload starting at (300 − 1) × 7 = 2093.
    const auto packet = create_etp_dt_message(kUs, kPeer, 300, 255, message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->pgn, kPgnEtpDt);
    Bytes expected{45};
    expected.insert(expected.end(), message.begin() + 2093, message.begin() + 2100);
    EXPECT_EQ(data_of(*packet), expected);
    // With offset 44 the sequence would be 300 − 44 = 256, which one byte cannot hold.
    EXPECT_FALSE(create_etp_dt_message(kUs, kPeer, 300, 44, message)) << "sequence above 255";
    // 3000 bytes make 429 packets, the last starting at 428 × 7 = 2996; packet 430 would start at
    // 3003, past the end.
    EXPECT_FALSE(create_etp_dt_message(kUs, kPeer, 430, 429, message)) << "beyond the message";
}

TEST_F(EtpTest, HundredKilobytesInWindowsWithOffsets) {
    Node sender(clock, kUs), receiver(clock, kPeer);
    // Both limits must rise above the default 1785, or the 100000-byte message would be refused at
    // send or by the receiver.
    for (Node* node : {&sender, &receiver}) ASSERT_TRUE(node->tp.set_max_message_size(200000).ok());
    ASSERT_TRUE(receiver.tp.set_tp_option(kCtsOption, 100).ok());
    const Bytes message = pattern(100000);
    ASSERT_TRUE(sender.tp.send_tp_message(app_message(message), 7u, sender.out).ok());
    Bus bus;
    // Runs until neither engine has anything left to send.
    bus.run(sender, receiver);

    EXPECT_EQ(bus.with_control(kEtpCmRts),
              (std::vector<Bytes>{{0x14, 0xA0, 0x86, 0x01, 0x00, 0x00, 0xEF, 0x00}}));
    // 14286 packets in windows of 100: each CTS asks from the packet after the last window, each DPO
    // answers with that window's offset.
    const auto ctss = bus.with_control(kEtpCmCts);
    const auto dpos = bus.with_control(kEtpCmDpo);
    // 100000 / 7 rounds up to 14286 packets: 142 full windows cover 14200, and a 143rd window
    // carries the last 86.
    ASSERT_EQ(ctss.size(), 143u);
    ASSERT_EQ(dpos.size(), 143u);
    for (std::uint32_t i = 0; i < ctss.size(); ++i) {
        const std::uint8_t packets = i < 142 ? 100 : 86;
        EXPECT_EQ(parse_etp_cts(ctss[i]), (EtpCtsFrame{packets, 1 + 100 * i, kPgn})) << i;
        EXPECT_EQ(parse_etp_dpo(dpos[i]), (EtpDpoFrame{packets, 100 * i, kPgn})) << i;
    }
    // The EOMA repeats the total size in the same bytes as the RTS, under control byte 0x17.
    EXPECT_EQ(bus.with_control(kEtpCmEoma),
              (std::vector<Bytes>{{0x17, 0xA0, 0x86, 0x01, 0x00, 0x00, 0xEF, 0x00}}));
    // Abort uses control byte 0xFF; none travelled on ETP.CM.
    EXPECT_TRUE(bus.with_control(kTpCmAbort).empty());

    const auto received = receiver.events();
    ASSERT_EQ(received.size(), 1u);
    const J1939Message& rx = std::get<RxMessage>(received[0]).message;
    // The whole 100000 bytes match, so every window landed at its own offset.
    EXPECT_TRUE(rx.data == message);
    EXPECT_EQ(rx.pgn, kPgn);
    EXPECT_EQ(rx.source_address, kUs);
    EXPECT_EQ(rx.destination_address, kPeer);
    const auto sent = sender.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<TxAck>(sent[0]).tx_tag, 7u);
    // With no timeout pending on either side, both sessions have ended.
    EXPECT_FALSE(sender.tp.handle_timeout(sender.out));
    EXPECT_FALSE(receiver.tp.handle_timeout(receiver.out));
}

TEST_F(EtpTest, LostPacketIsAskedForAgainFromWhereTheGapBegins) {
    Node sender(clock, kUs), receiver(clock, kPeer);
    for (Node* node : {&sender, &receiver}) ASSERT_TRUE(node->tp.set_max_message_size(5000).ok());
    const Bytes message = pattern(5000);  // 715 packets: windows of 255, 255, 205
    ASSERT_TRUE(sender.tp.send_tp_message(app_message(message), 1u, sender.out).ok());
    Bus bus;
    bool lost = false;
    // The loss is keyed to the second delivered DPO, so it hits packet 300 and not sequence 45 of
    // the first window, which is packet 45.
    bus.lose = [&](const J1939Message& frame) {
        // Packet 300 (sequence 45 of the second window) is lost once.
        if (lost || frame.pgn != kPgnEtpDt || data_of(frame)[0] != 45 ||
            bus.with_control(kEtpCmDpo).size() != 2)
            return false;
        // The assignment both marks the loss and returns true, so the repeated packet 300 gets
        // through.
        return lost = true;
    };
    bus.run(sender, receiver);

    ASSERT_TRUE(lost);
    const auto ctss = bus.with_control(kEtpCmCts);
    // Four CTS frames: from packets 1 and 256, then 300 after the gap, then 555 for the remaining
    // 715 − 554 = 161.
    ASSERT_EQ(ctss.size(), 4u);
    EXPECT_EQ(parse_etp_cts(ctss[2]), (EtpCtsFrame{255, 300, kPgn})) << "again from the lost packet";
    // The repeated window's DPO carries offset 299, one below the first packet asked for again.
    EXPECT_EQ(parse_etp_dpo(bus.with_control(kEtpCmDpo)[2]), (EtpDpoFrame{255, 299, kPgn}));
    const auto received = receiver.events();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(std::get<RxMessage>(received[0]).message.data == message);
    ASSERT_EQ(sender.events().size(), 1u);
}

// On a real bus the receiver's answer may come before the acknowledgements of the packets it answers.
TEST_F(EtpTest, AnswersThatOvertakeOurAcknowledgementsAreTaken) {
    Node sender(clock, kUs);
    ASSERT_TRUE(sender.tp.set_max_message_size(2000).ok());  // 286 packets
    ASSERT_TRUE(sender.tp.send_tp_message(app_message(pattern(2000)), 8u, sender.out).ok());
    const auto from_peer = [&](const TpFrameBytes& bytes) {
        sender.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, bytes), sender.out);
    };
    // Discards the RTS, so each later drain shows only what one step produced.
    sender.frames();  // the RTS
    from_peer(encode(EtpCtsFrame{3, 1, kPgn}));
    // DPO and packet 1; packets 2 and 3 follow acknowledgements; the last one's acknowledgement is late.
    auto frames = sender.frames();
    ASSERT_EQ(frames.size(), 2u);
    // Acknowledging packet 1 releases packet 2: within a window, the sender hands out the next
    // packet only on the previous packet's acknowledgement.
    sender.tp.handle_tx_ack(frames[1].message, sender.out);
    frames = sender.frames();
    ASSERT_EQ(frames.size(), 1u);
    sender.tp.handle_tx_ack(frames[0].message, sender.out);
    ASSERT_EQ(sender.frames().size(), 1u);  // packet 3, not acknowledged yet
    // This CTS arrives while packet 3 is still unacknowledged; it is taken, not aborted, because
    // the whole window was already handed out.
    from_peer(encode(EtpCtsFrame{255, 4, kPgn}));
    frames = sender.frames();
    ASSERT_EQ(frames.size(), 2u) << "the next window's DPO and first packet, no Abort";
    // The offset 3 counts the packets before packet 4, the first one asked for.
    EXPECT_EQ(parse_etp_dpo(data_of(frames[0].message)), (EtpDpoFrame{255, 3, kPgn}));
    // Through packet 258, then the last window; its last acknowledgement comes after the EOMA.
    for (J1939Message packet = frames[1].message;;) {
        sender.tp.handle_tx_ack(packet, sender.out);
        auto next = sender.frames();
        if (next.empty()) break;
        packet = next.back().message;
    }
    // An EOMA before the last packet went out confirms nothing and ends nothing.
    from_peer(encode(EtpEomaFrame{2000, kPgn}));
    EXPECT_TRUE(sender.frames().empty());
    EXPECT_TRUE(sender.events().empty());
    // The last window runs from packet 259 to packet 286: 286 − 258 = 28 packets.
    from_peer(encode(EtpCtsFrame{28, 259, kPgn}));
    frames = sender.frames();
    // 27 acknowledgements step through packets 259 to 286; packet 286 stays unacknowledged.
    for (int i = 0; i < 27; ++i) {
        sender.tp.handle_tx_ack(frames.back().message, sender.out);
        frames = sender.frames();
        ASSERT_EQ(frames.size(), 1u);
    }
    // This EOMA comes after the last packet was handed out, so it completes the transfer although
    // that packet's acknowledgement is still outstanding.
    from_peer(encode(EtpEomaFrame{2000, kPgn}));
    EXPECT_TRUE(sender.frames().empty()) << "no Abort";
    const auto events = sender.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxAck>(events[0]).tx_tag, 8u);
}

TEST_F(EtpTest, ReceiverWithSmallerLimitRefusesWithAbortAndKeepsNoBuffer) {
    Node sender(clock, kUs), receiver(clock, kPeer);
    ASSERT_TRUE(sender.tp.set_max_message_size(100000).ok());
    ASSERT_TRUE(receiver.tp.set_max_message_size(99999).ok());
    ASSERT_TRUE(sender.tp.send_tp_message(app_message(pattern(100000)), 3u, sender.out).ok());
    Bus bus;
    bus.run(sender, receiver);

    // The receiver answers the RTS with this Abort instead of a CTS, since 100000 exceeds its
    // limit of 99999: reason resources needed, the responder's role byte, two 0xFF bytes, then the
    // PGN.
    EXPECT_EQ(
        bus.with_control(kTpCmAbort),
        (std::vector<Bytes>{{0xFF, kAbortResourcesNeeded, kRoleResponder, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    EXPECT_TRUE(bus.with_control(kEtpCmCts).empty());
    EXPECT_TRUE(receiver.events().empty());
    const auto sent = sender.events();
    ASSERT_EQ(sent.size(), 1u);
    // The refusal reaches the sending application as a TxError with the tag passed to
    // send_tp_message.
    EXPECT_EQ(std::get<TxError>(sent[0]).tx_tag, 3u);
    EXPECT_FALSE(receiver.tp.handle_timeout(receiver.out)) << "no session was kept";
}

TEST_F(EtpTest, SendRefusesWhatItCannotCarry) {
    Node node(clock, kUs);
    const auto refusal = [&](J1939Message message) {
        auto sent = node.tp.send_tp_message(std::move(message), 1u, node.out);
        // Returns the refusal, or a default-constructed EngineError when the send went through, so
        // each check compares whole errors.
        return sent ? EngineError{} : sent.error();
    };
    const EngineError too_long{"Invalid message size", kErrInvalid};
    EXPECT_EQ(refusal(app_message(pattern(1786))), too_long) << "the default limit is 1785";
    ASSERT_TRUE(node.tp.set_max_message_size(4000).ok());
    EXPECT_EQ(refusal(app_message(pattern(4001))), too_long);
    EXPECT_EQ(refusal(app_message(pattern(4000), kGlobalAddress)).code, kErrInvalid) << "no broadcast";
    J1939Message foreign = app_message(pattern(4000));
    foreign.source_address = 0x81;
    EXPECT_EQ(refusal(foreign).code, kErrNotOpen) << "a source this channel does not hold";
    // Refused sends leave neither frames nor events behind.
    EXPECT_TRUE(node.frames().empty());
    EXPECT_TRUE(node.events().empty());

    // 1784 is below the default 1785, and kMaxEtpMessageSize + 1 is beyond the largest allowed
    // size; both are refused.
    for (std::uint32_t value : {1784u, kMaxEtpMessageSize + 1})
        EXPECT_FALSE(node.tp.set_max_message_size(value).ok());
    // A refused setting keeps the earlier 4000.
    EXPECT_EQ(node.tp.max_message_size(), 4000u);
}

TEST_F(EtpTest, SenderWhoseReceiverFallsSilentTimesOutWithAbort) {
    Node sender(clock, kUs);
    ASSERT_TRUE(sender.tp.set_max_message_size(10000).ok());
    ASSERT_TRUE(sender.tp.send_tp_message(app_message(pattern(10000)), 9u, sender.out).ok());
    // The receiver asks for the first window, takes it, and is heard of no more.
    sender.frames();
    // A CTS for two packets starting at packet 1.
    sender.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpCtsFrame{2, 1, kPgn})),
                                      sender.out);
    // Each pass acknowledges the last frame handed out: first the DPO and packet 1, then packet 2,
    // which ends the window.
    for (int i = 0; i < 2; ++i) {
        auto frames = sender.frames();
        ASSERT_FALSE(frames.empty());
        sender.tp.handle_tx_ack(frames.back().message, sender.out);
    }
    // Drains what is left and records the engine's wake request for run_timer.
    sender.frames();
    // The clock has not moved since the last acknowledgement, so 1249 ms is one short of the 1250
    // ms the sender waits for the next CTS.
    clock->advance(Millis(1249));
    sender.run_timer();
    EXPECT_TRUE(sender.events().empty()) << "T3 has not passed";
    clock->advance(Millis(1));
    sender.run_timer();
    const auto frames = sender.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Abort with reason timeout and the originator's role byte, naming PGN 0xEF00.
    EXPECT_EQ(data_of(frames[0].message),
              (Bytes{0xFF, kAbortTimeout, kRoleOriginator, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
    const auto events = sender.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 9u);
}

TEST_F(EtpTest, LosingTheAddressEndsBothSidesWithoutAWord) {
    Node node(clock, kUs);
    ASSERT_TRUE(node.tp.set_max_message_size(10000).ok());
    ASSERT_TRUE(node.tp.send_tp_message(app_message(pattern(10000)), 4u, node.out).ok());
    ASSERT_TRUE(node.tp.send_tp_message(app_message(pattern(9000)), 5u, node.out).ok());  // waits
    // The peer starts its own 5000-byte transfer to us, so this engine holds an outgoing and an
    // incoming session at once.
    node.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpRtsFrame{5000, kPgn})), node.out);
    const auto queued = node.frames();
    ASSERT_EQ(queued.size(), 2u);  // our RTS, and our CTS to the peer

    // Once the address is dropped, frames already handed out may no longer be written, as may_send
    // shows.
    node.addresses->drop(kUs);
    for (const J1939TxItem& item : queued) EXPECT_FALSE(node.tp.may_send(item)) << "nothing from the address";
    // Ends each session whose local address is gone; with no address to send from, it writes no
    // Abort.
    node.tp.end_sessions_of_lost_addresses(node.out);
    EXPECT_TRUE(node.frames().empty()) << "no Abort";
    const auto events = node.events();
    // Three events: both messages of the transmission queue, then the reception.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 5u) << "the waiting message first";
    EXPECT_EQ(std::get<TxError>(events[1]).tx_tag, 4u);
    EXPECT_TRUE(std::holds_alternative<RxError>(events[2]));
    // The peers go on as if nothing happened.
    node.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpCtsFrame{255, 1, kPgn})),
                                    node.out);
    node.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpDpoFrame{1, 0, kPgn})), node.out);
    clock->advance(Millis(5000));
    // Even 5000 ms later nothing is due, so no session survived.
    EXPECT_FALSE(node.tp.handle_timeout(node.out));
    EXPECT_TRUE(node.frames().empty());
    EXPECT_TRUE(node.events().empty());
}

// A frame of ours that could not be written ends its session, with an Abort (reason 2) while the address
// is ours; a frame of an ended session is never written, also when the next one from the same key runs.
TEST_F(EtpTest, FailedWriteEndsItsSessionWithAbort) {
    struct Case {
        const char* name;
        bool receiver;      // our reception (its CTS failed), else our transmission
        int frame;          // which of the frames handed out failed
        bool keep_address;  // whether the address is still ours when the failure comes back
    };
    // For a transmission the frames are the RTS, then the DPO and packet 1 after a CTS for four
    // packets; for a reception the only frame is our CTS.
    const Case cases[] = {
        {"RTS", false, 0, true},
        {"DPO", false, 1, true},
        {"packet", false, 2, true},
        {"CTS", true, 0, true},
        {"packet, address gone", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(clock, kUs);
        ASSERT_TRUE(node.tp.set_max_message_size(10000).ok());
        std::vector<J1939TxItem> frames;
        if (c.receiver) {
            node.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpRtsFrame{5000, kPgn})),
                                            node.out);
            frames = node.frames();
        } else {
            ASSERT_TRUE(node.tp.send_tp_message(app_message(pattern(5000)), 6u, node.out).ok());
            frames = node.frames();
            node.tp.handle_incoming_message(on_bus(kPgnEtpCm, kPeer, kUs, encode(EtpCtsFrame{4, 1, kPgn})),
                                            node.out);
            for (auto& item : node.frames()) frames.push_back(std::move(item));
        }
        // Guards the index before frames[c.frame] is read.
        ASSERT_GT(frames.size(), static_cast<std::size_t>(c.frame));
        if (!c.keep_address) node.addresses->drop(kUs);
        // Reports the chosen frame as not written; its session must end at once.
        node.tp.handle_tx_failed(frames[c.frame].message, node.out);
        const auto answer = node.frames();
        if (c.keep_address) {
            ASSERT_EQ(answer.size(), 1u);
            EXPECT_EQ(answer[0].message.pgn, kPgnEtpCm);
            // The Abort carries reason resources needed and our side's role: responder when we
            // were receiving, originator when sending.
            EXPECT_EQ(data_of(answer[0].message),
                      (Bytes{0xFF, kAbortResourcesNeeded, c.receiver ? kRoleResponder : kRoleOriginator, 0xFF,
                             0xFF, 0x00, 0xEF, 0x00}));
            EXPECT_TRUE(node.tp.may_send(answer[0])) << "the Abort goes while the address is ours";
        } else {
            EXPECT_TRUE(answer.empty());
        }
        const auto events = node.events();
        ASSERT_EQ(events.size(), 1u);
        if (c.receiver) {
            EXPECT_TRUE(std::holds_alternative<RxError>(events[0]));
        } else {
            EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 6u);
        }
        if (!c.receiver && c.keep_address) {
            // The next transfer with the same key.
            ASSERT_TRUE(node.tp.send_tp_message(app_message(pattern(5000)), 7u, node.out).ok());
            const auto next = node.frames();
            ASSERT_EQ(next.size(), 1u);
            EXPECT_TRUE(node.tp.may_send(next[0]));
        }
        // Frames of the failed session stay blocked, even while a newer session runs on the same
        // key.
        for (const J1939TxItem& item : frames) EXPECT_FALSE(node.tp.may_send(item));
    }
}

#if defined(__GLIBC__)
// Receiving holds one buffer of the message's size, and nothing grows with the packets.
TEST_F(EtpTest, ReceivingOneMegabyteHoldsLittleMoreThanTheMessage) {
    constexpr std::uint32_t kSize = 1 << 20;
    Node receiver(clock, kPeer);
    ASSERT_TRUE(receiver.tp.set_max_message_size(kSize).ok());
    const Bytes message = pattern(kSize);
    // glibc's count of bytes in allocated chunks; the test compares its peak against the level
    // before the RTS.
    const auto in_use = [] { return mallinfo2().uordblks; };
    // Taken after the one-megabyte pattern exists, so only what reception allocates counts.
    const std::size_t before = in_use();
    std::size_t peak = 0;
    const auto receive = [&](const TpFrameBytes& bytes, std::uint32_t pgn) {
        receiver.tp.handle_incoming_message(on_bus(pgn, kUs, kPeer, bytes), receiver.out);
        // Discards the receiver's CTS frames so the outbox does not add to the measure; the feed
        // below does not wait for them.
        receiver.out.frames.clear();
        peak = std::max(peak, in_use());
    };
    receive(encode(EtpRtsFrame{kSize, kPgn}), kPgnEtpCm);
    // 1048576 / 7 rounds up to 149797 packets, fed in windows of 255, each with its DPO: 587 full
    // windows and a last one of 112.
    const std::uint32_t total = etp_packet_count(kSize);
    for (std::uint32_t offset = 0; offset < total; offset += 255) {
        const std::uint32_t packets = std::min<std::uint32_t>(255, total - offset);
        receive(encode(EtpDpoFrame{static_cast<std::uint8_t>(packets), offset, kPgn}), kPgnEtpCm);
        for (std::uint32_t p = offset + 1; p <= offset + packets; ++p) {
            // Sequences run from 1 up to the window's size, counted from the window's offset.
            const auto dt = create_etp_dt_message(kUs, kPeer, p, offset, message);
            TpFrameBytes bytes;
            // Copies the eight bytes seen on the wire into the fixed frame type; each p is inside
            // the message, so dt holds a value.
            std::copy_n(dt->data->begin(), 8, bytes.begin());
            receive(bytes, kPgnEtpDt);
        }
    }
    const auto events = receiver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::get<RxMessage>(events[0]).message.data == message);
    // The peak may exceed the message by at most 64 KiB, so any allocation kept per packet would
    // break this bound.
    EXPECT_LE(peak - before, kSize + 64 * 1024u);
}
#endif

}  // namespace
}  // namespace nembra
