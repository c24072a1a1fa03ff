// The transport-protocol engine on a fake clock: frames in, frames, timer requests and application events
// out. Two engines joined by a small simulated bus carry whole transfers; one engine facing scripted
// frames shows each protocol fault and each timeout at its edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fake_clock.h"
#include "log_capture.h"
#include "tp/tp_frames.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FakeClock;

constexpr std::uint8_t kUs = 0x80;    // the engine under test
constexpr std::uint8_t kPeer = 0x20;  // the other node
constexpr std::uint32_t kPgn = 0xEF00;

Bytes counting(std::size_t size, std::uint8_t first = 0) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A message of the application, from `source` to `destination`.
J1939Message app_message(Bytes data, std::uint8_t source = kUs, std::uint8_t destination = kPeer,
                         std::uint32_t pgn = kPgn) {
    J1939Message message;
    message.data = std::move(data);
    message.pgn = pgn;
    message.priority = 6;
    message.source_address = source;
    message.destination_address = destination;
    return message;
}

// A frame as the receive thread hands it over: identifier fields, data and the driver's timestamp.
J1939Message on_bus(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, Bytes data,
                    std::uint64_t timestamp = 1000) {
    J1939Message frame;
    frame.data = std::move(data);
    frame.pgn = pgn;
    frame.priority = 7;
    frame.source_address = source;
    frame.destination_address = destination;
    frame.timestamp = timestamp;
    return frame;
}
J1939Message cm(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes,
                std::uint64_t timestamp = 1000) {
    return on_bus(kPgnTpCm, source, destination, Bytes(bytes.begin(), bytes.end()), timestamp);
}
J1939Message dt(std::uint8_t source, std::uint8_t destination, Bytes bytes, std::uint64_t timestamp = 1000) {
    return on_bus(kPgnTpDt, source, destination, std::move(bytes), timestamp);
}

// A TP.DT frame carrying packet `sequence` of `message`.
J1939Message packet_of(std::uint8_t source, std::uint8_t destination, const Bytes& message, int sequence) {
    auto bytes = encode_dt(sequence, message);
    EXPECT_TRUE(bytes.has_value());
    return dt(source, destination, Bytes(bytes->begin(), bytes->end()));
}

std::string hex_of(const Bytes& bytes) {
    std::string text;
    for (const auto byte : bytes) text += std::to_string(byte) + " ";
    return text;
}

Bytes data_of(const J1939Message& frame) {
    if (!frame.data) return {};
    return Bytes(frame.data->begin(), frame.data->end());
}

// One engine as a channel runs it: opened, holding `address`, each call appending to one outbox.
struct Node {
    Node(std::shared_ptr<FakeClock> shared_clock, std::uint8_t address, std::uint8_t respond = 1)
        : clock(std::move(shared_clock)), tp(clock, nullptr, addresses) {
        tp.initialize();
        addresses->hold(address, respond);
    }

    bool incoming(const J1939Message& frame) { return tp.handle_incoming_message(frame, out); }
    void tx_ack(const J1939Message& frame) { tp.handle_tx_ack(frame, out); }
    void tx_failed(const J1939Message& frame) { tp.handle_tx_failed(frame, out); }
    EngineResult<> send(J1939Message message, std::optional<std::uint32_t> tag) {
        return tp.send_tp_message(std::move(message), tag, out);
    }
    std::optional<Instant> timeout() { return tp.handle_timeout(out); }

    // The frames for the transmit thread since the last call; the earliest timer request is kept in
    // `requested`.
    std::vector<J1939TxItem> frames() {
        if (out.wake_at && (!requested || *out.wake_at < *requested)) requested = out.wake_at;
        out.wake_at.reset();
        return std::exchange(out.frames, {});
    }
    // The frames' data only; each must be due at once.
    std::vector<Bytes> sent_now() {
        std::vector<Bytes> sent;
        for (const auto& item : frames()) {
            EXPECT_LE(item.send_at, clock->now());
            sent.push_back(data_of(item.message));
        }
        return sent;
    }
    std::vector<J1939Event> events() { return std::exchange(out.events, {}); }
    // The transmit thread's view: calls handle_timeout once the earliest requested instant has come.
    void run_timer() {
        frames();
        if (requested && *requested <= clock->now()) requested = timeout();
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<LocalAddresses> addresses = std::make_shared<LocalAddresses>();
    TpHandler tp;
    EngineOutbox out;
    std::optional<Instant> requested;
};

// Two engines on one simulated bus: every frame either one hands over is written at its instant, its
// acknowledgement goes back to the sender and the frame to the other engine. Records the bus traffic.
struct Bus {
    struct OnWire {
        J1939Message frame;
        Instant at;
    };

    void run(Node& a, Node& b) {
        std::vector<std::pair<J1939TxItem, Node*>> pending;
        std::uint64_t timestamp = 0;
        for (;;) {
            for (Node* node : {&a, &b}) {
                for (auto& item : node->frames()) pending.emplace_back(std::move(item), node);
            }
            if (pending.empty()) return;
            const auto next = std::min_element(
                pending.begin(), pending.end(),
                [](const auto& x, const auto& y) { return x.first.send_at < y.first.send_at; });
            auto [item, from] = std::move(*next);
            pending.erase(next);
            if (item.send_at > a.clock->now()) a.clock->advance(item.send_at - a.clock->now());
            J1939Message frame = item.message;
            frame.timestamp = ++timestamp;
            wire.push_back({frame, a.clock->now()});
            from->tx_ack(frame);
            (from == &a ? b : a).incoming(frame);
        }
    }

    // The TP.CM frames of one kind on the wire.
    std::vector<Bytes> control(std::uint8_t control_byte) const {
        std::vector<Bytes> out;
        for (const auto& w : wire) {
            if (w.frame.pgn == kPgnTpCm && data_of(w.frame)[0] == control_byte)
                out.push_back(data_of(w.frame));
        }
        return out;
    }
    std::size_t count(std::uint32_t pgn) const {
        return std::count_if(wire.begin(), wire.end(), [pgn](const auto& w) { return w.frame.pgn == pgn; });
    }

    std::vector<OnWire> wire;
};

class TpEngineTest : public ::testing::Test {
  public:
    TpEngineTest() { logger.clear(); }

    // Lines logged at Warn or Error.
    std::vector<std::string> problems() const {
        std::vector<std::string> out;
        for (const auto& line : logger.lines()) {
            if (line.level <= log::Level::Warn) out.push_back(line.message);
        }
        return out;
    }

    void advance(int ms) { clock->advance(Millis(ms)); }

    test::LogCapture& logger = test::LogCapture::instance();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// ---- Whole transfers between two engines ----

TEST_F(TpEngineTest, LargestMessageByRtsCtsInWindowsOfSixteen) {
    Node sender(clock, kUs);
    Node receiver(clock, kPeer);
    ASSERT_TRUE(receiver.tp.set_tp_option(4, 16).ok());
    const Bytes message = counting(1785, 3);
    ASSERT_TRUE(sender.send(app_message(message), 77u).ok());
    Bus bus;
    bus.run(sender, receiver);

    // RTS: 1785 bytes in 255 packets, any number per CTS.
    ASSERT_EQ(bus.control(kTpCmRts), (std::vector<Bytes>{{0x10, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    // Fifteen windows of 16 and a last one of 15.
    const auto ctss = bus.control(kTpCmCts);
    ASSERT_EQ(ctss.size(), 16u);
    for (std::size_t i = 0; i < ctss.size(); ++i) {
        const int packets = i < 15 ? 16 : 15;
        EXPECT_EQ(ctss[i], (Bytes{0x11, static_cast<std::uint8_t>(packets),
                                  static_cast<std::uint8_t>(1 + 16 * i), 0xFF, 0xFF, 0x00, 0xEF, 0x00}))
            << "CTS " << i;
    }
    EXPECT_EQ(bus.count(kPgnTpDt), 255u);
    EXPECT_EQ(bus.control(kTpCmEomAck),
              (std::vector<Bytes>{{0x13, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    EXPECT_TRUE(bus.control(kTpCmAbort).empty());
    // No packet waits: connection mode is paced by acknowledgements only.
    EXPECT_EQ(bus.wire.back().at, bus.wire.front().at);

    const auto received = receiver.events();
    ASSERT_EQ(received.size(), 1u);
    const auto& rx = std::get<RxMessage>(received[0]).message;
    EXPECT_EQ(rx.data, message);
    EXPECT_EQ(rx.pgn, kPgn);
    EXPECT_EQ(rx.priority, 0);
    EXPECT_EQ(rx.source_address, kUs);
    EXPECT_EQ(rx.destination_address, kPeer);
    EXPECT_EQ(rx.timestamp, bus.wire[bus.wire.size() - 2].frame.timestamp);  // the last TP.DT

    const auto sent = sender.events();
    ASSERT_EQ(sent.size(), 1u);
    const auto& ack = std::get<TxAck>(sent[0]);
    EXPECT_EQ(ack.tx_tag, 77u);
    EXPECT_EQ(ack.message.pgn, kPgn);
    EXPECT_EQ(ack.message.destination_address, kPeer);
    EXPECT_FALSE(ack.message.data.has_value());
    EXPECT_EQ(ack.message.timestamp, bus.wire.back().frame.timestamp);  // the EOMA
    EXPECT_TRUE(problems().empty());

    // Nothing is left to time out.
    EXPECT_FALSE(sender.timeout().has_value());
    EXPECT_FALSE(receiver.timeout().has_value());
}

TEST_F(TpEngineTest, LargestMessageByBroadcastWithItsSpacing) {
    Node sender(clock, kUs);
    Node listener(clock, kPeer);
    ASSERT_TRUE(sender.tp.set_tp_option(2, 10).ok());
    const Bytes message = counting(1785, 9);
    ASSERT_TRUE(sender.send(app_message(message, kUs, kGlobalAddress, 0xFEF1), 5u).ok());
    Bus bus;
    bus.run(sender, listener);

    ASSERT_EQ(bus.wire.size(), 256u);  // BAM and 255 packets; the listener says nothing
    EXPECT_EQ(data_of(bus.wire[0].frame), (Bytes{0x20, 0xF9, 0x06, 0xFF, 0xFF, 0xF1, 0xFE, 0x00}));
    EXPECT_EQ(bus.wire[0].frame.destination_address, kGlobalAddress);
    for (std::size_t i = 1; i < bus.wire.size(); ++i) {
        EXPECT_EQ(bus.wire[i].frame.pgn, kPgnTpDt);
        EXPECT_EQ(bus.wire[i].frame.destination_address, kGlobalAddress);
        EXPECT_EQ(bus.wire[i].at - bus.wire[i - 1].at, Millis(10)) << "packet " << i;
    }
    const auto received = listener.events();
    ASSERT_EQ(received.size(), 1u);
    const auto& rx = std::get<RxMessage>(received[0]).message;
    EXPECT_EQ(rx.data, message);
    EXPECT_EQ(rx.pgn, 0xFEF1u);
    EXPECT_EQ(rx.destination_address, kGlobalAddress);
    const auto sent = sender.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<TxAck>(sent[0]).tx_tag, 5u);
    EXPECT_EQ(std::get<TxAck>(sent[0]).message.timestamp, bus.wire.back().frame.timestamp);
    EXPECT_TRUE(problems().empty());
}

// ---- Transmission facing a scripted responder ----

class TpSenderTest : public TpEngineTest {
  public:
    // Starts a connection-mode transmission of `size` bytes and takes its RTS.
    void start(std::size_t size, std::optional<std::uint32_t> tag = 9u) {
        message = counting(size);
        ASSERT_TRUE(node.send(app_message(message), tag).ok());
        ASSERT_EQ(node.sent_now().size(), 1u);
    }
    void cts(std::uint8_t packets, std::uint8_t next) {
        node.incoming(cm(kPeer, kUs, encode(CtsFrame{packets, next, kPgn})));
    }
    // Acknowledges TP.DT `sequence` on the bus.
    void ack(int sequence) { node.tx_ack(packet_of(kUs, kPeer, message, sequence)); }
    // Sequence numbers of the TP.DT frames sent since the last call.
    std::vector<int> packets_sent() {
        std::vector<int> out;
        for (const auto& item : node.frames()) {
            EXPECT_EQ(item.message.pgn, kPgnTpDt);
            EXPECT_EQ(item.send_at, clock->now());
            out.push_back(data_of(item.message).at(0));
        }
        return out;
    }

    Node node{clock, kUs};
    Bytes message;
};

TEST_F(TpSenderTest, NineBytesPacedByAcknowledgements) {
    message = counting(9);
    ASSERT_TRUE(node.send(app_message(message), 4u).ok());
    const auto rts = node.frames();
    ASSERT_EQ(rts.size(), 1u);
    EXPECT_EQ(rts[0].message, create_rts_message(kUs, kPeer, kPgn, 9, 2, 0xFF));
    EXPECT_EQ(data_of(rts[0].message), (Bytes{0x10, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}));
    cts(2, 1);
    const auto first = node.frames();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, *create_dt_message(kUs, kPeer, 1, message));
    EXPECT_TRUE(packets_sent().empty());  // the second waits for the first's acknowledgement
    ack(1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{2}));
    ack(2);
    EXPECT_TRUE(node.events().empty());
    node.incoming(cm(kPeer, kUs, encode(EomAckFrame{9, 2, kPgn}), 31));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& done = std::get<TxAck>(events[0]);
    EXPECT_EQ(done.tx_tag, 4u);
    EXPECT_EQ(done.message.timestamp, 31u);
    EXPECT_EQ(done.message.priority, 6);
    EXPECT_EQ(done.message.source_address, kUs);
    EXPECT_TRUE(problems().empty());
}

TEST_F(TpSenderTest, RetransmissionRequestsUpToTheThird) {
    start(100);  // 15 packets
    cts(2, 1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{1}));
    ack(1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{2}));
    ack(2);
    EXPECT_TRUE(packets_sent().empty());
    // The responder asks for packet 2 again, twice: both are answered.
    for (int request = 1; request <= 2; ++request) {
        cts(1, 2);
        EXPECT_EQ(packets_sent(), (std::vector<int>{2})) << "request " << request;
        ack(2);
    }
    // The third request ends the transfer.
    cts(1, 2);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 5, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 9u);
    EXPECT_EQ(std::get<TxError>(events[0]).message.timestamp, 1000u);
    EXPECT_EQ(logger.count_containing("Maximum retransmissions reached, aborting session"), 1u);
}

TEST_F(TpSenderTest, HoldThenResume) {
    start(20);  // 3 packets
    advance(100);
    cts(0, 0xFF);
    EXPECT_TRUE(node.sent_now().empty());
    // The hold's shorter deadline is announced, so the transmit thread wakes for it.
    EXPECT_EQ(node.requested, clock->now() + Millis(1050));
    advance(1000);
    cts(3, 1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{1}));
    ack(1);
    ack(2);
    EXPECT_EQ(packets_sent(), (std::vector<int>{2, 3}));
    node.incoming(cm(kPeer, kUs, encode(EomAckFrame{20, 3, kPgn})));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TxAck>(events[0]));
    EXPECT_TRUE(problems().empty());
}

TEST_F(TpSenderTest, ResponderFaultsEndTheTransfer) {
    struct Case {
        const char* name;
        std::function<void(TpSenderTest&)> script;
        Bytes abort;                  // empty: no frame
        std::uint32_t per_cts = 255;  // the RTS's limit of packets per CTS
    };
    const Case cases[] = {
        {"CTS while sending",
         [](TpSenderTest& t) {
             t.cts(3, 1);
             t.cts(3, 2);
         },
         {0xFF, 4, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        {"more packets than the RTS allows",
         [](TpSenderTest& t) { t.cts(3, 1); },
         {0xFF, 250, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         2},
        {"next packet beyond the message",
         [](TpSenderTest& t) { t.cts(1, 200); },
         {0xFF, 250, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        {"Abort from the responder",
         [](TpSenderTest& t) {
             t.node.incoming(cm(kPeer, kUs, encode(AbortFrame{1, kRoleResponder, kPgn})));
         },
         {}},
        {"Abort with role byte 0xFF",
         [](TpSenderTest& t) {
             t.node.incoming(cm(kPeer, kUs, encode(AbortFrame{1, 0xFF, kPgn})));
         },
         {}},
        {"EOMA that does not match",
         [](TpSenderTest& t) {
             t.cts(3, 1);
             t.ack(1);
             t.ack(2);
             t.node.incoming(cm(kPeer, kUs, encode(EomAckFrame{19, 3, kPgn})));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(node.tp.set_tp_option(3, c.per_cts).ok());
        start(20);
        c.script(*this);
        auto sent = node.sent_now();
        std::erase_if(sent, [](const Bytes& frame) { return frame[0] != kTpCmAbort; });  // TP.DT frames
        EXPECT_EQ(sent, c.abort.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.abort});
        const auto events = node.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<TxError>(events[0]));
        // The session is gone: a new message to the same peer starts at once.
        ASSERT_TRUE(node.send(app_message(counting(9)), std::nullopt).ok());
        EXPECT_EQ(node.sent_now().size(), 1u);
        node.incoming(cm(kPeer, kUs, encode(AbortFrame{1, kRoleResponder, kPgn})));
    }
}

// The responder's answer to the last packet of a window can overtake the acknowledgement of that packet.
TEST_F(TpSenderTest, NextCtsBeforeTheAcknowledgementOfTheWindowsLastPacket) {
    start(42);  // 6 packets
    cts(3, 1);
    ack(1);
    ack(2);
    EXPECT_EQ(packets_sent(), (std::vector<int>{1, 2, 3}));
    cts(3, 4);  // before the acknowledgement of packet 3
    EXPECT_EQ(packets_sent(), (std::vector<int>{4}));
    ack(3);  // late: releases nothing
    EXPECT_TRUE(packets_sent().empty());
    ack(4);
    ack(5);
    EXPECT_EQ(packets_sent(), (std::vector<int>{5, 6}));
    node.incoming(cm(kPeer, kUs, encode(EomAckFrame{42, 6, kPgn})));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TxAck>(events[0]));
    EXPECT_TRUE(problems().empty());
}

TEST_F(TpSenderTest, FailedWriteEndsTheTransferAtOnce) {
    start(20);
    ASSERT_TRUE(node.send(app_message(counting(9)), 10u).ok());
    EXPECT_TRUE(node.sent_now().empty());  // waits for the first
    cts(3, 1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{1}));
    ack(1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{2}));
    // A late failure of an earlier packet is not this packet's.
    node.tx_failed(packet_of(kUs, kPeer, message, 1));
    EXPECT_TRUE(node.events().empty());
    node.tx_failed(packet_of(kUs, kPeer, message, 2));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 9u);
    // The responder hears that the transfer ended (reason 2, from the originator); the waiting message
    // starts: its RTS.
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 2, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
                                                   {0x10, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}}));
    // A failed RTS ends that one too: the write may have gone out after all, so the responder is told.
    node.tx_failed(cm(kUs, kPeer, encode(RtsFrame{9, 2, 0xFF, kPgn})));
    const auto second = node.events();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(std::get<TxError>(second[0]).tx_tag, 10u);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 2, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    // A failed Abort ends nothing and answers nothing.
    node.tx_failed(cm(kUs, kPeer, encode(AbortFrame{2, kRoleOriginator, kPgn})));
    EXPECT_TRUE(node.out.empty());
}

// Only the EOMA that follows the last packet confirms: one before it (a confused or hostile responder) is
// ignored, with one line, and the transfer goes on.
TEST_F(TpSenderTest, EndOfMessageAcknowledgementBeforeTheLastPacketIsIgnored) {
    start(20);  // 3 packets
    const auto eoma = [&] { node.incoming(cm(kPeer, kUs, encode(EomAckFrame{20, 3, kPgn}))); };
    eoma();  // before any data
    cts(2, 1);
    ack(1);
    EXPECT_EQ(packets_sent(), (std::vector<int>{1, 2}));
    eoma();  // in the middle of a window
    ack(2);
    eoma();  // between windows
    EXPECT_TRUE(node.events().empty());
    EXPECT_EQ(logger.count_containing("before the last packet was sent, ignoring"), 1u);
    cts(1, 3);
    EXPECT_EQ(packets_sent(), (std::vector<int>{3}));
    eoma();
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TxAck>(events[0]));
}

// A responder may ask for a window again twice, in every window.
TEST_F(TpSenderTest, RetransmissionRequestsCountPerWindow) {
    start(42);  // 6 packets
    for (int first : {1, 4}) {
        for (int request = 0; request < 3; ++request) {  // the window, then two requests for it again
            cts(3, static_cast<std::uint8_t>(first));
            ack(first);
            ack(first + 1);
            ack(first + 2);
            EXPECT_EQ(packets_sent(), (std::vector<int>{first, first + 1, first + 2}))
                << "window from " << first << ", request " << request;
        }
    }
    node.incoming(cm(kPeer, kUs, encode(EomAckFrame{42, 6, kPgn})));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TxAck>(events[0]));
}

// ---- Reception facing a scripted originator ----

class TpReceiverTest : public TpEngineTest {
  public:
    void rts(std::uint16_t size, std::uint8_t packets, std::uint8_t per_cts = 0xFF) {
        node.incoming(cm(kPeer, kUs, encode(RtsFrame{size, packets, per_cts, kPgn})));
    }
    void bam(std::uint16_t size, std::uint8_t packets) {
        node.incoming(cm(kPeer, kGlobalAddress, encode(BamFrame{size, packets, 0xFEF1})));
    }
    void packet(int sequence, std::uint8_t destination = kUs) {
        node.incoming(packet_of(kPeer, destination, message, sequence));
    }

    Node node{clock, kUs};
    Bytes message = counting(16, 40);
};

TEST_F(TpReceiverTest, WindowsOfTheCtsLimitAndRetransmissionRequests) {
    ASSERT_TRUE(node.tp.set_tp_option(4, 2).ok());
    rts(16, 3);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    // Packet 2 instead of 1 closes the window: ask again, twice.
    for (int request = 1; request <= 2; ++request) {
        packet(2);
        EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    }
    packet(1);
    packet(2);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x11, 1, 3, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    packet(3);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x13, 16, 0, 3, 0xFF, 0x00, 0xEF, 0x00}}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, message);
}

TEST_F(TpReceiverTest, ThirdRetransmissionRequestAborts) {
    ASSERT_TRUE(node.tp.set_tp_option(4, 2).ok());
    rts(16, 3);
    node.sent_now();
    packet(2);
    packet(2);
    EXPECT_EQ(node.sent_now().size(), 2u);
    packet(2);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 5, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    // The application hears of it as of a reception that timed out.
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxError>(events[0]).message.data, Bytes(16, 0));
    packet(1);  // the session is gone
    EXPECT_TRUE(node.sent_now().empty());
    EXPECT_FALSE(node.timeout().has_value());
}

TEST_F(TpReceiverTest, AnnouncementsWithBadSizesAreRefusedBeforeAnythingIsAllocated) {
    struct Case {
        const char* name;
        std::function<void(TpReceiverTest&)> frame;
        Bytes answer;  // empty: no frame
    };
    const Case cases[] = {
        {"BAM of 65535 bytes", [](TpReceiverTest& t) { t.bam(65535, 255); }, {}},
        {"BAM of 0 bytes", [](TpReceiverTest& t) { t.bam(0, 0); }, {}},
        {"BAM whose count disagrees", [](TpReceiverTest& t) { t.bam(20, 4); }, {}},
        {"RTS of 1786 bytes",
         [](TpReceiverTest& t) { t.rts(1786, 0); },
         {0xFF, 9, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        {"RTS of 20 bytes in 4 packets",
         [](TpReceiverTest& t) { t.rts(20, 4); },
         {0xFF, 250, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        {"RTS of 0 bytes",
         [](TpReceiverTest& t) { t.rts(0, 0); },
         {0xFF, 250, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}},
        {"RTS of 1786 bytes to an address that listens only",
         [](TpReceiverTest& t) {
             t.node.addresses->hold(kUs, 0);
             t.rts(1786, 0);
             t.node.addresses->hold(kUs, 1);
         },
         {}},
        {"RTS to an address not ours",
         [](TpReceiverTest& t) {
             t.node.incoming(cm(kPeer, 0x33, encode(RtsFrame{16, 3, 0xFF, kPgn})));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.frame(*this);
        EXPECT_EQ(node.sent_now(), c.answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.answer});
        EXPECT_FALSE(node.requested.has_value());
        EXPECT_FALSE(node.timeout().has_value());  // no session
        EXPECT_TRUE(node.events().empty());
    }
}

TEST_F(TpReceiverTest, RtsReplacingARunningReceptionIsCheckedToo) {
    rts(16, 3);
    packet(1);
    node.sent_now();
    rts(1786, 0);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 9, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    packet(2);  // belonged to the replaced reception, which is gone
    EXPECT_TRUE(node.sent_now().empty());
    advance(20000);
    EXPECT_FALSE(node.timeout().has_value());
    EXPECT_TRUE(node.events().empty());

    // A good replacing RTS starts over.
    rts(16, 3);
    packet(1);
    rts(16, 3, 0);  // no per-CTS limit: as many as the message has
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x11, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
                                                   {0x11, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    for (int sequence = 1; sequence <= 3; ++sequence) packet(sequence);
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, message);
}

TEST_F(TpReceiverTest, SequenceNumbersOutsideTheMessage) {
    rts(16, 3);
    node.sent_now();
    for (const std::uint8_t sequence : {0, 255}) {
        Bytes frame(8, 0xEE);
        frame[0] = sequence;
        node.incoming(dt(kPeer, kUs, frame));
    }
    EXPECT_TRUE(node.sent_now().empty());
    EXPECT_EQ(logger.count_containing("Received out-of-order TP.DT packet, 1 != 0"), 1u);
    EXPECT_EQ(logger.count_containing("Received out-of-order TP.DT packet, 1 != 255"), 1u);
    for (int sequence = 1; sequence <= 3; ++sequence) packet(sequence);
    auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, message);

    // In a broadcast either one ends the reception.
    for (const std::uint8_t sequence : {0, 255}) {
        bam(16, 3);
        Bytes frame(8, 0xEE);
        frame[0] = sequence;
        node.incoming(dt(kPeer, kGlobalAddress, frame, 55));
        events = node.events();
        ASSERT_EQ(events.size(), 1u);
        const auto& failed = std::get<RxError>(events[0]).message;
        EXPECT_EQ(failed.data, Bytes(16, 0));
        EXPECT_EQ(failed.timestamp, 55u);
    }
}

TEST_F(TpReceiverTest, ShortPacketsChangeNothing) {
    rts(16, 3);
    node.incoming(dt(kPeer, kUs, {1}));
    EXPECT_EQ(logger.count_containing("Received TP.DT message with invalid data"), 1u);
    packet(1);
    packet(2);
    node.incoming(dt(kPeer, kUs, {3, 54}));  // the last packet needs 2 bytes
    EXPECT_EQ(logger.count_containing("Ignoring TP.DT packet with invalid data length, 1 != 2"), 1u);
    node.incoming(dt(kPeer, kUs, {3, 54, 55}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, message);
}

// A peer that floods malformed frames gets each line written once a second, then its count; the count of
// the last second comes at the latest when the channel closes.
TEST_F(TpReceiverTest, LinesThatAFloodOfBadFramesCausesComeOnceASecondWithTheirCount) {
    for (int i = 0; i < 1000; ++i) {
        node.incoming(dt(kPeer, kUs, {}));
        node.incoming(cm(kPeer, kUs, {0x77, 0, 0, 0, 0, 0, 0, 0}));
        advance(1);
    }
    EXPECT_EQ(problems(), (std::vector<std::string>{"Received TP.DT message with invalid data",
                                                    "Unknown TP.CM control byte: 119"}));
    logger.clear();
    node.incoming(dt(kPeer, kUs, {}));
    node.tp.stop();
    EXPECT_EQ(problems(),
              (std::vector<std::string>{"Received TP.DT message with invalid data ... repeated 999 times",
                                        "Unknown TP.CM control byte: 119 ... repeated 999 times",
                                        "Received TP.DT message with invalid data"}));
}

TEST_F(TpReceiverTest, AbortsFromTheOriginator) {
    for (const std::uint8_t role : {kRoleOriginator, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(role);
        rts(16, 3);
        packet(1);
        node.sent_now();
        node.incoming(cm(kPeer, kUs, encode(AbortFrame{2, role, kPgn}), 77));
        const auto events = node.events();
        ASSERT_EQ(events.size(), 1u);
        const auto& failed = std::get<RxError>(events[0]).message;
        Bytes partial(16, 0);
        std::copy_n(message.begin(), 7, partial.begin());
        EXPECT_EQ(failed.data, partial);
        EXPECT_EQ(failed.timestamp, 77u);
        EXPECT_TRUE(node.sent_now().empty());
    }
    // An Abort from a responder concerns our transmissions, not this reception.
    rts(16, 3);
    node.incoming(cm(kPeer, kUs, encode(AbortFrame{2, kRoleResponder, kPgn})));
    EXPECT_TRUE(node.events().empty());
}

TEST_F(TpReceiverTest, RetransmissionRequestsCountPerWindow) {
    ASSERT_TRUE(node.tp.set_tp_option(4, 2).ok());
    message = counting(28, 40);  // 4 packets: two windows of two
    rts(28, 4);
    for (int first : {1, 3}) {
        packet(first + 1);  // closes the window instead of the expected packet: asked again, twice
        packet(first + 1);
        packet(first);
        packet(first + 1);
    }
    const auto sent = node.sent_now();
    ASSERT_EQ(sent.size(), 7u);  // CTS, 2 requests, CTS, 2 requests, EOMA
    EXPECT_EQ(sent.back(), (Bytes{0x13, 28, 0, 4, 0xFF, 0x00, 0xEF, 0x00}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, message);
}

// Every answer of a reception carries the PGN in one form: that of the message (PDU1: without the
// destination byte), whatever the announcement's low byte said.
TEST_F(TpReceiverTest, AnswersCarryTheMessagesPgnInOneForm) {
    ASSERT_TRUE(node.tp.set_tp_option(4, 2).ok());
    node.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, 0xEF80})));
    packet(1);
    packet(2);
    packet(3);
    const Bytes pgn{0x00, 0xEF, 0x00};
    for (const Bytes& frame : node.sent_now()) {
        EXPECT_EQ(Bytes(frame.begin() + 5, frame.end()), pgn) << hex_of(frame);
    }
    // Refusals of an announcement too.
    node.incoming(cm(0x21, kUs, encode(RtsFrame{1786, 0, 0xFF, 0xEF80})));
    const auto refusal = node.sent_now();
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(Bytes(refusal[0].begin() + 5, refusal[0].end()), pgn);
}

// A CTS that could not be written leaves the originator waiting: the reception ends with an Abort
// (reason 2, from the responder) and a receive error.
TEST_F(TpReceiverTest, FailedAnswerEndsTheReceptionWithAnAbort) {
    rts(16, 3);
    const auto cts = node.frames();
    ASSERT_EQ(cts.size(), 1u);
    node.tx_failed(cts[0].message);
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RxError>(events[0]));
    packet(1);  // the session is gone
    EXPECT_TRUE(node.out.empty());
}

TEST_F(TpReceiverTest, BroadcastOfNineBytes) {
    message = counting(9, 1);
    bam(9, 2);
    EXPECT_TRUE(node.sent_now().empty());
    packet(1, kGlobalAddress);
    packet(2, kGlobalAddress);
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& rx = std::get<RxMessage>(events[0]).message;
    EXPECT_EQ(rx.data, message);
    EXPECT_EQ(rx.priority, 0);
    EXPECT_EQ(rx.destination_address, kGlobalAddress);
    EXPECT_EQ(rx.source_address, kPeer);
}

// ---- Timeouts, each exactly at its deadline ----

struct TimeoutCase {
    const char* name;
    std::function<void(TpEngineTest&, Node&)> script;  // starts the session; the clock then stands at zero
    int deadline_ms;
    Bytes abort;      // the frame sent at the deadline; empty: none
    std::size_t tag;  // J1939Event index of the error event
};

class TpTimeoutTest : public TpEngineTest {};

TEST_F(TpTimeoutTest, EachTimerEndsItsSessionAtItsDeadlineAndNotBefore) {
    const auto rts = [](Node& n, std::uint8_t respond) {
        n.addresses->hold(kUs, respond);
        n.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
    };
    const auto send = [](Node& n, std::uint8_t destination) {
        ASSERT_TRUE(n.send(app_message(counting(20), kUs, destination), 1u).ok());
    };
    const TimeoutCase cases[] = {
        {"reception after RTS, answering",
         [&](TpEngineTest&, Node& n) { rts(n, 1); },
         1250,
         {0xFF, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         1},
        {"reception after RTS, listening only", [&](TpEngineTest&, Node& n) { rts(n, 0); }, 1250, {}, 1},
        {"reception after a packet, T2 changed",
         [&](TpEngineTest& t, Node& n) {
             ASSERT_TRUE(n.tp.set_tp_option(6, 300).ok());
             rts(n, 1);
             t.advance(100);
             n.incoming(packet_of(kPeer, kUs, counting(16), 1));
         },
         300,
         {0xFF, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         1},
        {"broadcast reception ignores T1",
         [](TpEngineTest&, Node& n) {
             ASSERT_TRUE(n.tp.set_tp_option(5, 5000).ok());
             n.incoming(cm(kPeer, kGlobalAddress, encode(BamFrame{16, 3, 0xFEF1})));
         },
         750,
         {},
         1},
        {"silent responder",
         [&](TpEngineTest&, Node& n) { send(n, kPeer); },
         1250,
         {0xFF, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         3},
        {"hold not lifted",
         [&](TpEngineTest& t, Node& n) {
             send(n, kPeer);
             t.advance(1000);
             n.incoming(cm(kPeer, kUs, encode(CtsFrame{0, 1, kPgn})));
         },
         1050,
         {0xFF, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         3},
        {"acknowledgements stop coming",
         [&](TpEngineTest&, Node& n) {
             send(n, kPeer);
             n.incoming(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
         },
         1250,
         {0xFF, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
         3},
        {"broadcast whose packets never go out",
         [&](TpEngineTest&, Node& n) {
             ASSERT_TRUE(n.tp.set_tp_option(5, 400).ok());
             send(n, kGlobalAddress);
         },
         400,
         {},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(clock, kUs);
        c.script(*this, node);
        const Instant start = clock->now();
        node.frames();
        ASSERT_TRUE(node.requested.has_value());
        // The transmit thread is asked to wake no later than the deadline.
        EXPECT_LE(*node.requested, start + Millis(c.deadline_ms));

        clock->advance(Millis(c.deadline_ms) - std::chrono::nanoseconds(1));
        node.run_timer();
        EXPECT_TRUE(node.frames().empty());
        EXPECT_TRUE(node.events().empty());
        ASSERT_TRUE(node.requested.has_value());
        EXPECT_EQ(*node.requested, start + Millis(c.deadline_ms));

        clock->advance(std::chrono::nanoseconds(1));
        node.run_timer();
        EXPECT_EQ(node.sent_now(), c.abort.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.abort});
        const auto events = node.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].index(), c.tag);
        EXPECT_FALSE(node.requested.has_value());
    }
}

TEST_F(TpTimeoutTest, SilentResponderLetsTheNextMessageToItStart) {
    Node node(clock, kUs);
    ASSERT_TRUE(node.send(app_message(counting(20)), 1u).ok());
    ASSERT_TRUE(node.send(app_message(counting(30)), 2u).ok());
    ASSERT_EQ(node.sent_now().size(), 1u);  // only the first RTS
    advance(1250);
    node.run_timer();
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0xFF, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00},
                                                   {0x10, 30, 0, 5, 0xFF, 0x00, 0xEF, 0x00}}));
    auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 1u);
    EXPECT_EQ(node.requested, clock->now() + Millis(1250));
    advance(1250);
    node.run_timer();
    events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<TxError>(events[0]).tx_tag, 2u);
}

// ---- Lifecycle and refusals ----

TEST_F(TpEngineTest, SendChecksInOrder) {
    TpHandler tp(clock);
    EngineOutbox out;
    const J1939Message nine = app_message(counting(9));
    EXPECT_EQ(tp.send_tp_message(nine, 1, out).error(),
              (EngineError{"TP handler not initialized", kErrNotOpen}));
    EXPECT_TRUE(out.empty());
    Node node(clock, kUs);
    node.addresses->drop(kUs);
    EXPECT_EQ(node.send(nine, 1).error(), (EngineError{"Source address not set", kErrNotOpen}));
    node.addresses->hold(kUs, 1);
    for (const std::optional<Bytes>& data :
         {std::optional<Bytes>{}, std::optional<Bytes>{Bytes(8)}, std::optional<Bytes>{Bytes(1786)}}) {
        J1939Message m = nine;
        m.data = data;
        EXPECT_EQ(node.send(m, 1).error(), (EngineError{"Invalid message size", kErrInvalid}));
    }
    EXPECT_TRUE(node.frames().empty());
}

TEST_F(TpEngineTest, StopDropsEverythingAndLaterFramesQuietly) {
    Node node(clock, kUs);
    ASSERT_TRUE(node.tp.set_tp_option(2, 120).ok());
    ASSERT_TRUE(node.send(app_message(counting(20)), 1u).ok());
    node.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
    node.frames();
    node.tp.stop();
    // The sessions went without a word.
    EXPECT_FALSE(node.timeout().has_value());
    EXPECT_TRUE(node.events().empty());
    logger.clear();
    node.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
    node.incoming(packet_of(kPeer, kUs, counting(16), 1));
    node.tx_ack(packet_of(kUs, kPeer, counting(20), 1));
    EXPECT_TRUE(logger.lines().empty());
    EXPECT_TRUE(node.out.empty()) << "nothing answers between close and the next open";
    EXPECT_EQ(node.tp.get_tp_option(2).value(), 120u);
    EXPECT_EQ(node.tp.local_addresses().held(), (std::map<std::uint8_t, std::uint8_t>{{kUs, 1}}));
    EXPECT_EQ(node.send(app_message(counting(20)), 1u).error().code, kErrNotOpen);
}

// The spacing before the first packet counts from the announcement's acknowledgement: a BAM that leaves late
// (a busy bus, a descheduled transmit thread) must not shorten it.
TEST_F(TpEngineTest, FirstBroadcastPacketKeepsItsSpacingAfterALateAnnouncement) {
    Node node(clock, kUs);
    ASSERT_TRUE(node.send(app_message(counting(20), kUs, kGlobalAddress, 0xFEF1), 1u).ok());
    const auto announcement = node.frames();
    ASSERT_EQ(announcement.size(), 1u);
    EXPECT_EQ(data_of(announcement[0].message).at(0), 0x20);

    // Acknowledgements that release nothing: a packet before the first is due, another PGN's BAM.
    node.tx_ack(packet_of(kUs, kGlobalAddress, counting(20), 1));
    node.tx_ack(cm(kUs, kGlobalAddress, encode(BamFrame{20, 3, 0xFEF2})));
    EXPECT_TRUE(node.frames().empty());

    advance(30);
    node.tx_ack(announcement[0].message);
    const auto packets = node.frames();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(data_of(packets[0].message).at(0), 1);
    EXPECT_EQ(packets[0].send_at, clock->now() + Millis(50));

    // The same announcement acknowledged again releases no second packet.
    node.tx_ack(announcement[0].message);
    EXPECT_TRUE(node.frames().empty());
}

// Each frame names the session that sends it, so that the transmit thread can tell it from a frame of an
// earlier session with the same key; its outcome comes back to the engine under tag 0.
TEST_F(TpEngineTest, EveryFrameNamesTheSessionThatSendsIt) {
    const auto owner = [](const J1939TxItem& item) { return std::get<TransportFrame>(item.owner); };
    Node node(clock, kUs);
    const Instant now = clock->now();
    ASSERT_TRUE(node.send(app_message(counting(9), kUs, kGlobalAddress, 0xFEF1), 1u).ok());
    ASSERT_TRUE(node.send(app_message(counting(10), kUs, kGlobalAddress, 0xFEF1), 2u).ok());  // waits
    auto broadcast = node.frames();
    ASSERT_EQ(broadcast.size(), 1u);  // the BAM; packet 1 follows its acknowledgement after the spacing
    EXPECT_EQ(broadcast[0].send_at, now);
    node.tx_ack(broadcast[0].message);
    const auto first_packet = node.frames();
    ASSERT_EQ(first_packet.size(), 1u);
    EXPECT_EQ(first_packet[0].send_at, now + Millis(50));
    broadcast.push_back(first_packet[0]);
    const TransportFrame first = owner(broadcast[0]);
    EXPECT_EQ(first.role, SessionRole::Sender);
    EXPECT_EQ(first.key, (SessionKey{kUs, kGlobalAddress}));
    EXPECT_NE(first.session, 0u);
    EXPECT_EQ(owner(broadcast[1]).session, first.session);
    EXPECT_EQ(can_tx_tag(broadcast[0].owner), std::optional<std::uint32_t>(0));

    // The first ends; the second, with the same key, is another session.
    node.tx_failed(packet_of(kUs, kGlobalAddress, counting(9), 1));
    const auto next = node.frames();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(owner(next[0]).key, first.key);
    EXPECT_NE(owner(next[0]).session, first.session);

    // A reception's answers name it; a refusal of an announcement names no session.
    node.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
    const auto cts = node.frames();
    ASSERT_EQ(cts.size(), 1u);
    EXPECT_EQ(owner(cts[0]).role, SessionRole::Receiver);
    EXPECT_EQ(owner(cts[0]).key, (SessionKey{kPeer, kUs}));
    EXPECT_NE(owner(cts[0]).session, 0u);
    node.incoming(cm(0x21, kUs, encode(RtsFrame{1786, 0, 0xFF, kPgn})));
    const auto refusal = node.frames();
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(owner(refusal[0]).key, (SessionKey{0x21, kUs}));
    EXPECT_EQ(owner(refusal[0]).session, 0u);
}

// ---- What the transmit thread may still write ----

// Frames handed out for a session go on the bus only while it stands: the transmit thread asks may_send
// under the engine's lock right before the write. Each case ends a session with a frame still queued.
TEST_F(TpEngineTest, FramesOfAnEndedSessionAreNotWritten) {
    struct Case {
        const char* name;
        std::function<std::vector<J1939TxItem>(Node&)> queue_then_end;  // yields the frames still queued
        std::size_t may_go;  // how many of them (the first ones) may still go
    };
    const Case cases[] = {
        {"CTS queued, then the originator's Abort",
         [](Node& n) {
             n.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
             auto queued = n.frames();
             n.incoming(cm(kPeer, kUs, encode(AbortFrame{5, kRoleOriginator, kPgn})));
             return queued;
         },
         0},
        {"retransmission request queued, then the originator's Abort",
         [](Node& n) {
             EXPECT_TRUE(n.tp.set_tp_option(4, 2).ok());
             n.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));
             n.frames();
             n.incoming(packet_of(kPeer, kUs, counting(16), 2));
             auto queued = n.frames();
             n.incoming(cm(kPeer, kUs, encode(AbortFrame{5, kRoleOriginator, kPgn})));
             return queued;
         },
         0},
        {"TP.DT queued, then the responder's Abort",
         [](Node& n) {
             EXPECT_TRUE(n.send(app_message(counting(20)), 1u).ok());
             n.frames();
             n.incoming(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
             auto queued = n.frames();
             n.incoming(cm(kPeer, kUs, encode(AbortFrame{1, kRoleResponder, kPgn})));
             return queued;
         },
         0},
        {"broadcast packet waiting for its spacing, then the channel closes",
         [](Node& n) {
             EXPECT_TRUE(n.send(app_message(counting(20), kUs, kGlobalAddress, 0xFEF1), 1u).ok());
             auto queued = n.frames();
             n.tp.stop();
             return queued;
         },
         0},
        {"TP.DT queued, then the session times out: its Abort still goes",
         [](Node& n) {
             EXPECT_TRUE(n.send(app_message(counting(20)), 1u).ok());
             n.frames();
             n.incoming(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
             auto queued = n.frames();
             n.clock->advance(Millis(1250));
             n.timeout();
             for (auto& item : n.frames()) queued.insert(queued.begin(), std::move(item));  // the Abort
             return queued;
         },
         1},
        {"last TP.DT of a reception answered by EOMA: the EOMA goes",
         [](Node& n) {
             n.incoming(cm(kPeer, kUs, encode(RtsFrame{9, 2, 0xFF, kPgn})));
             const auto cts = n.frames();
             n.incoming(packet_of(kPeer, kUs, counting(9), 1));
             n.incoming(packet_of(kPeer, kUs, counting(9), 2));
             auto queued = n.frames();  // the EOMA, then the session's CTS
             queued.insert(queued.end(), cts.begin(), cts.end());
             return queued;
         },
         1},
        {"a new transmission with the same key: the old one's packet does not go",
         [](Node& n) {
             EXPECT_TRUE(n.send(app_message(counting(20)), 1u).ok());
             n.frames();
             n.incoming(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
             auto queued = n.frames();
             n.incoming(cm(kPeer, kUs, encode(AbortFrame{1, kRoleResponder, kPgn})));
             EXPECT_TRUE(n.send(app_message(counting(20)), 2u).ok());
             auto rts = n.frames();
             queued.insert(queued.begin(), rts.begin(), rts.end());
             return queued;
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(clock, kUs);
        const auto queued = c.queue_then_end(node);
        ASSERT_GT(queued.size(), c.may_go);
        for (std::size_t i = 0; i < queued.size(); ++i) {
            EXPECT_EQ(node.tp.may_send(queued[i]), i < c.may_go)
                << "frame " << i << ": " << hex_of(data_of(queued[i].message));
        }
    }
}

// An address taken by another NAME or released ends its transfers in both roles, and the messages waiting
// to go from it, each with an error event; nothing more goes from it, not even an Abort.
TEST_F(TpEngineTest, LosingAnAddressEndsItsTransfersSilently) {
    Node node(clock, kUs);
    node.addresses->hold(0x81, 1);
    ASSERT_TRUE(node.tp.set_tp_option(2, 100).ok());
    ASSERT_TRUE(node.send(app_message(counting(20)), 1u).ok());                               // running
    ASSERT_TRUE(node.send(app_message(counting(30)), 2u).ok());                               // waits for it
    ASSERT_TRUE(node.send(app_message(counting(20), kUs, kGlobalAddress, 0xFEF1), 3u).ok());  // broadcast
    ASSERT_TRUE(node.send(app_message(counting(20), 0x81, kPeer), 4u).ok());  // another address
    node.incoming(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
    node.incoming(cm(kPeer, kUs, encode(RtsFrame{16, 3, 0xFF, kPgn})));         // reception to the address
    node.incoming(cm(kPeer, kGlobalAddress, encode(BamFrame{16, 3, 0xFEF1})));  // a broadcast we listen to
    const auto queued = node.frames();
    ASSERT_FALSE(queued.empty());

    node.addresses->drop(kUs);
    node.tp.end_sessions_of_lost_addresses(node.out);
    std::vector<std::uint32_t> failed_tags;
    std::size_t failed_receptions = 0;
    for (const auto& event : node.events()) {
        if (const auto* error = std::get_if<TxError>(&event)) failed_tags.push_back(error->tx_tag);
        if (std::holds_alternative<RxError>(event)) ++failed_receptions;
    }
    std::sort(failed_tags.begin(), failed_tags.end());
    EXPECT_EQ(failed_tags, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(failed_receptions, 1u);
    EXPECT_TRUE(node.frames().empty()) << "no Abort from an address that is not ours";
    for (const auto& item : queued) {
        EXPECT_EQ(node.tp.may_send(item), item.message.source_address == 0x81)
            << hex_of(data_of(item.message));
    }
    // Frames for the ended sessions are not answered; the other address and the broadcast go on.
    node.incoming(cm(kPeer, kUs, encode(EomAckFrame{20, 3, kPgn})));
    node.incoming(packet_of(kPeer, kUs, counting(16), 1));
    EXPECT_TRUE(node.out.empty());
    node.incoming(cm(kPeer, 0x81, encode(CtsFrame{3, 1, kPgn})));
    EXPECT_EQ(node.frames().size(), 1u);
    for (int sequence = 1; sequence <= 3; ++sequence)
        node.incoming(packet_of(kPeer, kGlobalAddress, counting(16), sequence));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RxMessage>(events[0]));
    // And nothing is sent from it any more.
    EXPECT_EQ(node.send(app_message(counting(20)), 5u).error().code, kErrNotOpen);
}

// The receive work passes over transport frames to other nodes without the engine's lock, asking the
// addresses: a dropped address keeps every frame flowing to the engine until its sessions have ended.
TEST_F(TpEngineTest, FramesToOtherNodesConcernTheChannelOnceDroppedAddressesHaveNoSessions) {
    Node node(clock, kUs);
    LocalAddresses& addresses = *node.addresses;
    const auto concerns = [&](std::vector<std::uint8_t> destinations) {
        std::vector<bool> answers;
        for (std::uint8_t destination : destinations) answers.push_back(addresses.may_concern(destination));
        return answers;
    };
    const std::vector<std::uint8_t> us_global_peer{kUs, kGlobalAddress, kPeer};
    EXPECT_EQ(concerns(us_global_peer), (std::vector<bool>{true, true, false}));
    addresses.drop(kPeer);  // never held: nothing to settle
    EXPECT_EQ(concerns(us_global_peer), (std::vector<bool>{true, true, false}));

    ASSERT_TRUE(node.send(app_message(counting(20)), 1u).ok());
    addresses.hold(0x81, 1);
    // Ends based on an older count settle nothing dropped since.
    const std::uint32_t before = addresses.drops_done();
    addresses.drop(kUs);
    addresses.settle(before);
    EXPECT_EQ(concerns(us_global_peer), (std::vector<bool>{true, true, true}));
    // The engine ends the transfer from the dropped address, and settles it.
    node.tp.end_sessions_of_lost_addresses(node.out);
    ASSERT_EQ(node.events().size(), 1u);
    EXPECT_EQ(concerns(us_global_peer), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(addresses.may_concern(0x81));
}

// Another client of the CAN channel (a process on the same bus) is heard only through local echoes: its
// transfers are answered like any peer's, while the echoes of our own frames are dropped.
TEST_F(TpEngineTest, LocalEchoesOfOtherClientsAreHandledAndOursDropped) {
    Node node(clock, kUs);
    const auto echo = [&](const J1939Message& frame) { return node.tp.handle_local_echo(frame, node.out); };
    // Our own RTS and our own CTS coming back change nothing.
    ASSERT_TRUE(node.send(app_message(counting(20)), 1u).ok());
    const auto rts = node.frames();
    ASSERT_EQ(rts.size(), 1u);
    EXPECT_TRUE(echo(rts[0].message));
    EXPECT_TRUE(echo(cm(kUs, kPeer, encode(CtsFrame{3, 1, kPgn}))));
    EXPECT_TRUE(node.out.empty());
    // Another client's RTS to us is answered, its packets reassembled.
    EXPECT_TRUE(echo(cm(kPeer, kUs, encode(RtsFrame{9, 2, 0xFF, kPgn}))));
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
    echo(packet_of(kPeer, kUs, counting(9), 1));
    echo(packet_of(kPeer, kUs, counting(9), 2));
    EXPECT_EQ(node.sent_now(), (std::vector<Bytes>{{0x13, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}}));
    const auto events = node.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RxMessage>(events[0]).message.data, counting(9));
    // Its CTS drives our transmission.
    echo(cm(kPeer, kUs, encode(CtsFrame{3, 1, kPgn})));
    EXPECT_EQ(node.sent_now().size(), 1u);
    EXPECT_FALSE(echo(on_bus(0xFECA, kPeer, kGlobalAddress, {1, 2, 3})));  // no TP frame
}

}  // namespace
}  // namespace nembra
