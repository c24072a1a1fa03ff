#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "log_capture.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
    const char* name;
    J1939Message frame;
    std::uint8_t source;
    std::uint8_t destination;
    Bytes bytes;
};

// Every TP.CM frame: PGN 0xEC00, priority 7, no timestamp, the layout's eight bytes.
TEST(TpFrames, ControlFrameLayouts) {
    const std::uint32_t pgn = 0x01FECA;
    const FrameCase cases[] = {
        {"RTS",
         TpHandler::create_rts_message(0x80, 0x20, pgn, 1785, 255, 16),
         0x80,
         0x20,
         {0x10, 0xF9, 0x06, 0xFF, 0x10, 0xCA, 0xFE, 0x01}},
        {"CTS",
         TpHandler::create_cts_message(0x20, 0x80, pgn, 3, 7),
         0x20,
         0x80,
         {0x11, 0x03, 0x07, 0xFF, 0xFF, 0xCA, 0xFE, 0x01}},
        {"EOMA",
         TpHandler::create_eomack_message(0x20, 0x80, 0xEF00, 9, 2),
         0x20,
         0x80,
         {0x13, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEF, 0x00}},
        {"BAM",
         TpHandler::create_bam_message(0x80, 0xFEF1, 300, 43),
         0x80,
         255,
         {0x20, 0x2C, 0x01, 0x2B, 0xFF, 0xF1, 0xFE, 0x00}},
        {"Abort by originator",
         TpHandler::create_abort_message(0x80, 0x20, pgn, 3, true),
         0x80,
         0x20,
         {0xFF, 0x03, 0x00, 0xFF, 0xFF, 0xCA, 0xFE, 0x01}},
        {"Abort by responder",
         TpHandler::create_abort_message(0x20, 0x80, pgn, 250, false),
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
    EXPECT_EQ(total_packets(9), 2);
    EXPECT_EQ(total_packets(14), 2);
    EXPECT_EQ(total_packets(15), 3);
    EXPECT_EQ(total_packets(1785), 255);
}

// A transmit session over a message whose byte i has value i modulo 256.
TpSession tx_session(std::size_t size, std::uint8_t next_packet) {
    TpSession session;
    session.message.data = Bytes(size);
    std::iota(session.message.data->begin(), session.message.data->end(), std::uint8_t{0});
    session.message.pgn = 0xFEF1;
    session.message.source_address = 0x80;
    session.message.destination_address = 0x20;
    session.state = TpState::SendingData;
    session.next_packet = next_packet;
    return session;
}

TEST(TpFrames, DataPacketsOfANineByteMessage) {
    const auto first = TpHandler::create_dt_message(tx_session(9, 1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, (Bytes{1, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(first->pgn, kPgnTpDt);
    EXPECT_EQ(first->priority, 7);
    EXPECT_EQ(first->source_address, 0x80);
    EXPECT_EQ(first->destination_address, 0x20);

    const auto second = TpHandler::create_dt_message(tx_session(9, 2));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data, (Bytes{2, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TpFrames, LastPacketOfTheLargestMessage) {
    const auto last = TpHandler::create_dt_message(tx_session(1785, 255));
    ASSERT_TRUE(last.has_value());
    // Bytes 1778 to 1784.
    EXPECT_EQ(last->data, (Bytes{255, 1778 % 256, 1779 % 256, 1780 % 256, 1781 % 256, 1782 % 256, 1783 % 256,
                                 1784 % 256}));
}

TEST(TpFrames, PacketNumbersOutsideTheMessageYieldNothing) {
    auto& logger = test::LogCapture::instance();
    logger.clear();
    EXPECT_FALSE(TpHandler::create_dt_message(tx_session(9, 3)).has_value());
    EXPECT_FALSE(TpHandler::create_dt_message(tx_session(1785, 0)).has_value());
    EXPECT_FALSE(TpHandler::create_dt_message(tx_session(0, 1)).has_value());

    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, log::Level::Warn);
        EXPECT_EQ(line.target, "nembra::tp");
    }
    EXPECT_EQ(lines[0].message, "Packet number larger than total packets 3, 2");
    EXPECT_EQ(lines[1].message, "Start index 1785 out of bounds for message size 1785");
    EXPECT_EQ(lines[2].message, "Packet number larger than total packets 1, 0");
}

TEST(TpSessionKey, DebugFormAndHash) {
    EXPECT_EQ(str_cat(SessionKey{1, 255}), "SessionKey { src_addr: 1, dest_addr: 255 }");
    EXPECT_EQ(str_cat(TpState::WaitingForEom), "WaitingForEom");
    EXPECT_EQ(str_cat(TpState::ReceivingData), "ReceivingData");
    const std::hash<SessionKey> hash;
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
    const Instant now = Instant{} + std::chrono::seconds(42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TpSession s = TpSession::new_rx(0x80, c.destination, 20, c.announced_pgn, false, 16, true, now);
        EXPECT_EQ(s.message.pgn, c.pgn);
        EXPECT_EQ(s.message.destination_address, c.message_destination);
        EXPECT_EQ(s.message.source_address, 0x80);
        EXPECT_EQ(s.message.priority, 0);
        EXPECT_FALSE(s.message.timestamp.has_value());
        EXPECT_EQ(s.message.data, Bytes(20, 0));
        EXPECT_FALSE(s.tx_tag.has_value());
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
