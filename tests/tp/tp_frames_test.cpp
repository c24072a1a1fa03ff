/*
 * Checks the plain TP frame layer on its own. It covers the TP.CM builders and parsers for RTS,
 * CTS, EOMA, BAM and Abort, the splitting of a message into seven-byte data packets with 0xFF
 * padding, and the warnings logged when a packet number falls outside the message. It also pins
 * how a PGN is cut to the form that control frames carry, the printed form and hash of a session
 * key, and the state a new receiving session starts in. Only the log test depends on shared state,
 * the log capture, which it clears before reading.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/str_cat.h"
#include "log_capture.h"
#include "tp/tp_frames.h"
#include "tp/tp_session.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One builder call, the addresses its frame should carry, and the eight bytes it should produce.
struct FrameCase {
    const char* name;
    J1939Message frame;
    std::uint8_t source;
    std::uint8_t destination;
    Bytes bytes;
};

// Every TP.CM frame: PGN 0xEC00, priority 7, no timestamp, the layout's eight bytes.
TEST(TpFrames, ControlFrameLayouts) {
    // A PDU2 PGN on data page 1; it travels in the last three bytes, low byte first, as CA FE 01.
    const std::uint32_t pgn = 0x01FECA;
    // 1785 is 0x06F9, written F9 06; 300 is 0x012C, written 2C 01, and 43 is 300 / 7 rounded up.
    // The BAM goes to 255, and in an Abort byte 2 is 0 for the originator and 1 for the responder.
    const FrameCase cases[] = {
        {"RTS",
         create_rts_message(0x80, 0x20, pgn, 1785, 255, 16),
         0x80,
         0x20,
         {0x10, 0xF9, 0x06, 0xFF, 0x10, 0xCA, 0xFE, 0x01}},
        {"CTS",
         create_cts_message(0x20, 0x80, pgn, 3, 7),
         0x20,
         0x80,
         {0x11, 0x03, 0x07, 0xFF, 0xFF, 0xCA, 0xFE, 0x01}},
        {"EOMA",
         create_eomack_message(0x20, 0x80, 0xEF00, 9, 2),
         0x20,
         0x80,
         {0x13, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEF, 0x00}},
        {"BAM",
         create_bam_message(0x80, 0xFEF1, 300, 43),
         0x80,
         255,
         {0x20, 0x2C, 0x01, 0x2B, 0xFF, 0xF1, 0xFE, 0x00}},
        {"Abort by originator",
         create_abort_message(0x80, 0x20, pgn, 3, true),
         0x80,
         0x20,
         {0xFF, 0x03, 0x00, 0xFF, 0xFF, 0xCA, 0xFE, 0x01}},
        {"Abort by responder",
         create_abort_message(0x20, 0x80, pgn, 250, false),
         0x20,
         0x80,
         {0xFF, 0xFA, 0x01, 0xFF, 0xFF, 0xCA, 0xFE, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame.pgn, kPgnTpCm);
        EXPECT_EQ(c.frame.priority, 7);
        EXPECT_EQ(c.frame.source_address, c.source);
        EXPECT_EQ(c.frame.destination_address, c.destination);
        EXPECT_FALSE(c.frame.timestamp.has_value());
        EXPECT_EQ(c.frame.data, c.bytes);
    }
}

TEST(TpFrames, TotalPackets) {
    // Seven bytes per packet, rounded up: 14 fills exactly two packets, 15 needs a third, and 1785
    // gives 255, the most a one-byte sequence allows.
    EXPECT_EQ(total_packets(9), 2);
    EXPECT_EQ(total_packets(14), 2);
    EXPECT_EQ(total_packets(15), 3);
    EXPECT_EQ(total_packets(1785), 255);
}

// A message whose byte i has value i modulo 256.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    // iota on uint8_t wraps after 255, giving value i mod 256.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

std::optional<J1939Message> packet(std::size_t size, int sequence) {
    // Packet `sequence` of a counting message of `size` bytes, sent from 0x80 to 0x20.
    return create_dt_message(0x80, 0x20, sequence, counting(size));
}

TEST(TpFrames, DataPacketsOfANineByteMessage) {
    const auto first = packet(9, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, (Bytes{1, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(first->pgn, kPgnTpDt);
    EXPECT_EQ(first->priority, 7);
    EXPECT_EQ(first->source_address, 0x80);
    EXPECT_EQ(first->destination_address, 0x20);

    const auto second = packet(9, 2);
    ASSERT_TRUE(second.has_value());
    // Bytes 7 and 8 end the message, and the rest of the packet is filled with 0xFF.
    EXPECT_EQ(second->data, (Bytes{2, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TpFrames, LastPacketOfTheLargestMessage) {
    // Packet 255 starts at (255 − 1) × 7 = 1778 and ends exactly at the end of the message.
    const auto last = packet(1785, 255);
    ASSERT_TRUE(last.has_value());
    // Bytes 1778 to 1784.
    EXPECT_EQ(last->data, (Bytes{255, 1778 % 256, 1779 % 256, 1780 % 256, 1781 % 256, 1782 % 256, 1783 % 256,
                                 1784 % 256}));
}

TEST(TpFrames, PacketNumbersOutsideTheMessageYieldNothing) {
    auto& logger = test::LogCapture::instance();
    // Clears the shared capture, so only warnings from these calls are counted.
    logger.clear();
    EXPECT_FALSE(packet(9, 3).has_value());
    EXPECT_FALSE(packet(1785, 0).has_value());
    EXPECT_FALSE(packet(0, 1).has_value());
    EXPECT_FALSE(encode_dt(256, counting(1785)).has_value());
    EXPECT_FALSE(encode_dt(-1, counting(1785)).has_value());

    const auto lines = logger.lines();
    // Five refusals log three warnings; the count and the order of the lines are pinned.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, log::Level::Warn);
        EXPECT_EQ(line.target, "nembra::tp");
    }
    EXPECT_EQ(lines[0].message, "Packet number larger than total packets 3, 2");
    EXPECT_EQ(lines[1].message, "Start index 1785 out of bounds for message size 1785");
    EXPECT_EQ(lines[2].message, "Packet number larger than total packets 1, 0");
}

// Bytes to fields: each parser takes only its own eight-byte frame.
TEST(TpFrames, ParsersReadTheirLayout) {
    const Bytes rts{0x10, 0xF9, 0x06, 0xFF, 0x10, 0xCA, 0xFE, 0x01};
    const Bytes cts{0x11, 0x03, 0x07, 0xFF, 0xFF, 0xCA, 0xFE, 0x01};
    const Bytes eoma{0x13, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEF, 0x00};
    // The size bytes FF FF read as 65535.
    const Bytes bam{0x20, 0xFF, 0xFF, 0x2B, 0xFF, 0xF1, 0xFE, 0x00};
    const Bytes abort{0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0xCA, 0xFE, 0x01};
    EXPECT_EQ(parse_rts(rts), (RtsFrame{1785, 255, 16, 0x01FECA}));
    EXPECT_EQ(parse_cts(cts), (CtsFrame{3, 7, 0x01FECA}));
    EXPECT_EQ(parse_eomack(eoma), (EomAckFrame{9, 2, 0xEF00}));
    EXPECT_EQ(parse_bam(bam), (BamFrame{65535, 43, 0xFEF1}));
    // The role byte 0xFF is taken as it stands.
    EXPECT_EQ(parse_abort(abort), (AbortFrame{5, 0xFF, 0x01FECA}));

    // Another control byte, or another length, is not the frame asked for.
    EXPECT_FALSE(parse_rts(cts));
    EXPECT_FALSE(parse_cts(rts));
    EXPECT_FALSE(parse_eomack(bam));
    EXPECT_FALSE(parse_bam(eoma));
    EXPECT_FALSE(parse_abort(rts));
    EXPECT_FALSE(parse_rts(Bytes(rts.begin(), rts.end() - 1)));
    Bytes long_cts = cts;
    long_cts.push_back(0);
    EXPECT_FALSE(parse_cts(long_cts));
    EXPECT_EQ(tp_cm_control(abort), 0xFF);
    // tp_cm_control gives the first byte of a full frame but nothing for a single byte.
    EXPECT_FALSE(tp_cm_control(Bytes{0x10}));

    // Fields to bytes and back give the same fields.
    const RtsFrame some_rts{300, 43, 0, 0x3FFFF};
    EXPECT_EQ(parse_rts(encode(some_rts)), some_rts);
    const AbortFrame some_abort{250, 1, 0xEF00};
    EXPECT_EQ(parse_abort(encode(some_abort)), some_abort);
}

TEST(TpFrames, DataPacketParser) {
    const Bytes short_last{2, 7, 8};
    // A last packet may be shorter than eight bytes; the payload is whatever follows the sequence
    // byte.
    const auto dt = parse_dt(short_last);
    ASSERT_TRUE(dt);
    EXPECT_EQ(dt->sequence, 2);
    EXPECT_EQ(Bytes(dt->payload.begin(), dt->payload.end()), (Bytes{7, 8}));
    // A sequence byte with no payload, or no bytes at all, is not a packet.
    EXPECT_FALSE(parse_dt(Bytes{1}));
    EXPECT_FALSE(parse_dt(Bytes{}));

    const auto encoded = encode_dt(2, counting(9));
    ASSERT_TRUE(encoded);
    const auto back = parse_dt(*encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequence, 2);
    // The 0xFF padding comes back as payload, since the parser does not know the message size.
    EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), (Bytes{7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TpFrames, PgnAsControlFramesCarryIt) {
    // PDU1 PGNs, whose second byte is below 0xF0, lose their destination byte, while PDU2 PGNs
    // keep it; bits above 18 are dropped, so 0xC0FEF1 gives 0xFEF1.
    EXPECT_EQ(tp_pgn(0xEF12), 0xEF00u);
    EXPECT_EQ(tp_pgn(0xFEF1), 0xFEF1u);
    EXPECT_EQ(tp_pgn(0x1DA34), 0x1DA00u);
    EXPECT_EQ(tp_pgn(0xC0FEF1), 0xFEF1u);
}

TEST(TpSessionKey, DebugFormAndHash) {
    EXPECT_EQ(str_cat(SessionKey{1, 255}), "SessionKey { src_addr: 1, dest_addr: 255 }");
    EXPECT_EQ(str_cat(TpState::WaitingForEom), "WaitingForEom");
    EXPECT_EQ(str_cat(TpState::ReceivingData), "ReceivingData");
    const std::hash<SessionKey> hash;
    // The hash depends on address order, so the two directions between one pair of addresses hash
    // differently.
    EXPECT_NE(hash(SessionKey{1, 2}), hash(SessionKey{2, 1}));
}

struct RxCase {
    const char* name;
    std::uint32_t announced_pgn;
    std::uint8_t destination;
    std::uint32_t pgn;
    std::uint8_t message_destination;
};

TEST(TpSessionNewRx, NormalisesThePgnAndStartsReceiving) {
    const RxCase cases[] = {
        {"PDU1 clears the low byte", 0xEF12, 0x20, 0xEF00, 0x20},
        {"PDU1 on data page 1", 0x1DA34, 0x20, 0x1DA00, 0x20},
        {"PDU2 keeps the low byte", 0xFEF1, 0x20, 0xFEF1, 255},
        {"bits above 18 are dropped", 0xC0FEF1, 255, 0xFEF1, 255},
    };
    // A non-zero instant, so the deadline check measures an offset from it.
    const Instant now = Instant{} + std::chrono::seconds(42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TpSession s = TpSession::new_rx(0x80, c.destination, 20, c.announced_pgn, false, 16, true, now);
        EXPECT_EQ(s.message.pgn, c.pgn);
        // A PDU2 PGN has no destination byte, so the message goes to 255 even when the session
        // names 0x20.
        EXPECT_EQ(s.message.destination_address, c.message_destination);
        EXPECT_EQ(s.message.source_address, 0x80);
        EXPECT_EQ(s.message.priority, 0);
        EXPECT_FALSE(s.message.timestamp.has_value());
        EXPECT_EQ(s.message.data, Bytes(20, 0));
        EXPECT_FALSE(s.tx_tag.has_value());
        // The first wait is 750 ms from creation.
        EXPECT_EQ(s.deadline, now + Millis(750));
        EXPECT_EQ(s.state, TpState::ReceivingData);
        EXPECT_EQ(s.next_packet, 1);
        EXPECT_EQ(s.max_packets, 16);
        EXPECT_EQ(s.window, 0);
        EXPECT_EQ(s.retries, 0);
        EXPECT_TRUE(s.respond);
        EXPECT_FALSE(s.is_bam);
    }
}

}  // namespace
}  // namespace nembra
