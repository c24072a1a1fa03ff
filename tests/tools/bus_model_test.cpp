// nembra-top's model of the bus and its text view, fed with frames at chosen times; and the shared
// table's layout as the tools read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_model.h"
#include "driver_abi/can_wire_time.h"
#include "internal_types/j1939_message.h"
#include "local_claims.h"
#include "shared_data/table_layout.h"
#include "top_view.h"
#include "tp/tp_frames.h"

namespace nembra::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Times given to the model are in microseconds, as first_seen_us and kTransferIdleUs show, so one
// millisecond is 1000 of them.
constexpr std::int64_t kMs = 1000;

// Lays out a 64-bit NAME lowest byte first, as the eight data bytes of an address claim:
// 0x1000000000000005 becomes 05 00 00 00 00 00 00 10.
Bytes name_bytes(std::uint64_t name) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

// Test bus around one BusModel with a single channel 0 at 250000 bit/s; frames go in at times the
// test picks, and each snapshot is taken at a time the test passes in.
class Bus {
  public:
    Bus() { model.add_channel(0, 250000); }
    void frame(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, const Bytes& data,
               std::int64_t at, std::uint8_t priority = 6) {
        // Channel 0 is the only channel the constructor adds; priority is 6 unless the caller
        // passes another.
        model.on_frame(0, priority, pgn, source, destination, data, at);
    }
    void message(const J1939Message& message, std::int64_t at) {
        // Copies the message's payload into Bytes for on_frame; data is dereferenced, so the
        // message must carry a payload.
        frame(message.pgn, message.source_address, message.destination_address,
              Bytes(message.data->begin(), message.data->end()), at, message.priority);
    }
    // Finds the row at address whose NAME is name; a row without a NAME matches on address alone.
    // The pointer points into snapshot and is valid only while snapshot lives.
    const NodeRow* node(std::optional<std::uint8_t> address, std::uint64_t name,
                        const BusSnapshot& snapshot) {
        for (const NodeRow& row : snapshot.nodes) {
            if (row.address == address && (!row.name || *row.name == name)) return &row;
        }
        return nullptr;
    }
    BusModel model;
};

// A lower NAME value wins here: strong (ending 05) beats middle (ending 10), which beats weak
// (ending 20). Source 0xFE is where a node sends from when it cannot claim.
TEST(BusModel, NodesClaimsAndContentions) {
    Bus bus;
    const std::uint64_t strong = 0x1000000000000005, middle = 0x1000000000000010, weak = 0x1000000000000020;
    bus.frame(0xEE00, 0x00, 255, name_bytes(middle), 0);
    bus.frame(0xEE00, 0x00, 255, name_bytes(weak), 100 * kMs);    // a weaker NAME contends and loses
    bus.frame(0xEE00, 0x00, 255, name_bytes(middle), 101 * kMs);  // the holder defends
    bus.frame(0xEE00, 0xFE, 255, name_bytes(weak), 102 * kMs);    // and the loser cannot claim
    bus.frame(0xEE00, 0x00, 255, name_bytes(strong), 500 * kMs);  // a stronger NAME takes the address
    bus.frame(0xEE00, 0xFE, 255, name_bytes(middle), 501 * kMs);
    bus.frame(0xF004, 0x33, 255, Bytes(8, 0xFF), 600 * kMs);  // a node that never claimed
    const BusSnapshot snapshot = bus.model.snapshot(700 * kMs);

    // The row follows address 0x00, not the NAME: it counts all four frames from 0x00 (at 0, 100,
    // 101 and 500 ms), and first_seen_us is 0 although strong first sent at 500 ms.
    const NodeRow* holder = bus.node(0x00, strong, snapshot);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->state, NodeState::Claimed);
    EXPECT_EQ(*holder->name, strong);
    EXPECT_EQ(holder->frames, 4u);  // every frame from address 0x00
    EXPECT_EQ(holder->first_seen_us, 0);
    // middle held 0x00 until strong claimed it, then sent from 0xFE, so its row has no address and
    // keeps the one it lost.
    const NodeRow* lost = bus.node(std::nullopt, middle, snapshot);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->state, NodeState::Lost);
    EXPECT_EQ(lost->lost_address, std::optional<std::uint8_t>(0x00));
    const NodeRow* refused = bus.node(std::nullopt, weak, snapshot);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, NodeState::CannotClaim);
    // 0x33 sent data but never an address claim, so it is only Seen.
    const NodeRow* silent = bus.node(0x33, 0, snapshot);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->state, NodeState::Seen);
}

TEST(BusModel, RatesAndLoadCoverTheLastSecond) {
    Bus bus;
    const Bytes eec1{0xFF, 0xFF, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF};
    // Ten EEC1 a second for three seconds, and one CCVS at the start.
    bus.frame(0xFEF1, 0x00, 255, Bytes(8, 0xFF), 0);
    // Priority 3 matters for the load check below, which rebuilds the same identifier to count
    // this frame's bits on the wire.
    for (int i = 0; i < 30; ++i) bus.frame(0xF004, 0x00, 255, eec1, i * 100 * kMs, 3);
    // At 2950 ms the last second starts at 1950 ms, so it holds the EEC1 frames at 2000 through
    // 2900 ms, ten of them; the CCVS at 0 ms falls outside, giving it 0 per second.
    const BusSnapshot snapshot = bus.model.snapshot(2950 * kMs);
    const auto eec1_row = std::find_if(snapshot.pgns.begin(), snapshot.pgns.end(),
                                       [](const PgnRow& row) { return row.pgn == 0xF004; });
    ASSERT_NE(eec1_row, snapshot.pgns.end());
    // messages counts all 30 frames of the run, while per_second counts only the ten in the last
    // second.
    EXPECT_EQ(eec1_row->messages, 30u);
    EXPECT_EQ(eec1_row->per_second, 10u);
    // Parameters not sent are left out of the line.
    EXPECT_EQ(eec1_row->decoded, "engine speed (SPN 190): 900 rpm");
    const auto ccvs_row = std::find_if(snapshot.pgns.begin(), snapshot.pgns.end(),
                                       [](const PgnRow& row) { return row.pgn == 0xFEF1; });
    EXPECT_EQ(ccvs_row->per_second, 0u);
    ASSERT_EQ(snapshot.loads.size(), 1u);
    // Load counts only frames in the last second, so the CCVS adds nothing: ten EEC1 frames of
    // bits each, as a share of the channel's 250000 bit/s.
    const unsigned bits = can_wire::frame_bits(build_identifier(3, 0xF004, 0x00, 255), true, eec1);
    EXPECT_EQ(snapshot.loads[0].frames_last_second, 10u);
    EXPECT_EQ(snapshot.loads[0].bits_last_second, 10u * bits);
    EXPECT_DOUBLE_EQ(snapshot.loads[0].percent, 100.0 * 10 * bits / 250000);
}

TEST(BusModel, TransfersInProgressEndedAndTheirTroubleCodes) {
    Bus bus;
    // A DM1 of 20 bytes (4 codes) by BAM from 0x40: announced and one packet of three.
    Bytes dm1{0x04, 0xFF};
    // Each code is the SPN's low byte, a middle byte of 0, FMI 3 with no high SPN bits, and an
    // occurrence count of 1, so the codes carry SPNs 100 to 103.
    for (std::uint8_t spn = 100; spn < 104; ++spn) {
        for (const std::uint8_t byte : {spn, std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{1}})
            dm1.push_back(byte);
    }
    // The BAM from 0x40 announces 20 bytes in 3 packets for PGN 0xFECA; create_dt_message cuts
    // packet n out of dm1.
    bus.message(create_bam_message(0x40, 0xFECA, 20, 3), 0);
    bus.message(*create_dt_message(0x40, 255, 1, dm1), 50 * kMs);
    // After one of three packets the transfer is still open and its DM1 is not decoded yet, so no
    // trouble codes are listed.
    BusSnapshot snapshot = bus.model.snapshot(60 * kMs);
    ASSERT_EQ(snapshot.transfers.size(), 1u);
    EXPECT_EQ(snapshot.transfers[0].progress.packets_seen, 1u);
    EXPECT_EQ(snapshot.transfers[0].progress.total_packets, 3u);
    EXPECT_TRUE(snapshot.dtcs.empty());

    bus.message(*create_dt_message(0x40, 255, 2, dm1), 100 * kMs);
    bus.message(*create_dt_message(0x40, 255, 3, dm1), 150 * kMs);
    // A connection-mode transfer whose sender falls silent after the announcement.
    bus.message(create_rts_message(0x20, 0x30, 0xEF00, 100, 15, 255), 200 * kMs);
    // By 300 ms the BAM has completed with its 20 bytes and its four codes are listed under 0x40,
    // while the RTS from 0x20 to 0x30 stays open as a connection-mode transfer.
    snapshot = bus.model.snapshot(300 * kMs);
    ASSERT_EQ(snapshot.transfers.size(), 1u);
    EXPECT_FALSE(snapshot.transfers[0].progress.broadcast);
    ASSERT_EQ(snapshot.ended.size(), 1u);
    EXPECT_TRUE(snapshot.ended[0].complete);
    EXPECT_EQ(snapshot.ended[0].bytes, 20u);
    ASSERT_EQ(snapshot.dtcs.size(), 1u);
    EXPECT_EQ(snapshot.dtcs[0].source, 0x40);
    ASSERT_EQ(snapshot.dtcs[0].message.dtcs.size(), 4u);
    EXPECT_EQ(snapshot.dtcs[0].message.dtcs[3].spn, 103u);

    // The silent one ends after the idle time, newest first; a DM1 without codes clears the node's row.
    snapshot = bus.model.snapshot(200 * kMs + BusModel::kTransferIdleUs + 1);
    EXPECT_TRUE(snapshot.transfers.empty());
    ASSERT_EQ(snapshot.ended.size(), 2u);
    EXPECT_FALSE(snapshot.ended[0].complete);
    EXPECT_NE(snapshot.ended[0].reason.find("no frame"), std::string::npos);
    // Lamp bytes 00 FF and a code of four zeros mean no codes, which removes 0x40's row instead of
    // leaving an empty one.
    bus.frame(0xFECA, 0x40, 255, {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, 3000 * kMs);
    EXPECT_TRUE(bus.model.snapshot(3000 * kMs).dtcs.empty());
}

// A bus with two nodes, an ended broadcast and parameter groups at several rates.
BusSnapshot busy_snapshot() {
    // Both claims come at 0 ms, from 0x00 and 0xF9, so the node section has two rows.
    Bus bus;
    bus.frame(0xEE00, 0x00, 255, name_bytes(0x1000000000000005), 0);
    bus.frame(0xEE00, 0xF9, 255, name_bytes(0x1000810014A00042), 0);
    // Twenty EEC1 frames from 500 to 975 ms, 25 ms apart, all fall in the second before 1000 ms,
    // so their rate equals their count, 20.
    for (int i = 0; i < 20; ++i) bus.frame(0xF004, 0x00, 255, Bytes(8, 0xFF), 500 * kMs + i * 25 * kMs, 3);
    for (int i = 0; i < 2; ++i)
        bus.frame(0xFEF1, 0x00, 255, {0xFF, 0x00, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 900 * kMs);
    // A request from 0xF9 to 0x00 for PGN 0xFECA, its bytes lowest first.
    bus.frame(0xEA00, 0xF9, 0x00, {0xCA, 0xFE, 0x00}, 950 * kMs);
    return bus.model.snapshot(1000 * kMs);
}

TEST(TopView, SectionsFitTheWidthAndShowTheBus) {
    const BusSnapshot snapshot = busy_snapshot();
    const ViewSettings settings;
    // Every line must fit 80 columns; at that width the CCVS decoded text is cut after "(SPN ",
    // while at 200 it is shown whole.
    const std::vector<std::string> lines = section_lines(snapshot, settings, 80);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // The expected substrings fix the column layout: channel, address, NAME and state for nodes;
    // channel, PGN, name, source, destination, two counts and decoded text for parameter groups.
    EXPECT_NE(all.find("  can0  250 kbit/s"), std::string::npos) << all;
    EXPECT_NE(all.find("   0  00    1000000000000005  claimed"), std::string::npos) << all;
    EXPECT_NE(all.find("   0  0F004  EEC1    0x00  all       20      20  driver's"), std::string::npos)
        << all;
    EXPECT_NE(all.find("   0  0FEF1  CCVS    0x00  all        2       2  wheel-based vehicle speed (SPN \n"),
              std::string::npos)
        << all;
    // Wider, the last data is shown whole.
    std::string wide;
    for (const std::string& line : section_lines(snapshot, settings, 200)) wide += line + "\n";
    EXPECT_NE(
        wide.find(
            "   0  0FEF1  CCVS    0x00  all        2       2  wheel-based vehicle speed (SPN 84): 25 km/h\n"),
        std::string::npos)
        << wide;
    EXPECT_NE(all.find("0EA00  RQST    0xF9  0x00"), std::string::npos) << all;
    EXPECT_LE(title_line(snapshot, settings, 40).size(), 40u);
    EXPECT_LE(key_line(30).size(), 30u);
}

TEST(TopView, FilterAndOrder) {
    const BusSnapshot snapshot = busy_snapshot();
    ViewSettings settings;
    // Collects the PGN column, five characters from index 6, of every line after the PGN section's
    // header, so it takes every line after that header as a PGN row.
    const auto pgn_rows = [&](const ViewSettings& s) {
        std::vector<std::string> rows;
        bool in_pgns = false;
        for (const std::string& line : section_lines(snapshot, s, 120)) {
            if (line.rfind("  ch  PGN", 0) == 0) {
                in_pgns = true;
            } else if (in_pgns) {
                rows.push_back(line.substr(6, 5));
            }
        }
        return rows;
    };
    // By PGN the two claims show as two 0EE00 rows, one per sender.
    EXPECT_EQ(pgn_rows(settings), (std::vector<std::string>{"0EA00", "0EE00", "0EE00", "0F004", "0FEF1"}));
    settings.order = PgnOrder::Rate;
    // By rate EEC1 comes first with 20 a second.
    EXPECT_EQ(pgn_rows(settings).front(), "0F004");
    settings.order = next_order(settings.order);  // by source: 0x00 first, 0xF9 last
    EXPECT_EQ(pgn_rows(settings).back(), "0EE00");
    settings.order = PgnOrder::Pgn;
    // 0xF004 filters by PGN; 0xF9 below is matched as an address, keeping the request 0xF9 sent
    // and its own claim.
    settings.filter = 0xF004;
    EXPECT_EQ(pgn_rows(settings), (std::vector<std::string>{"0F004"}));
    settings.filter = 0xF9;  // an address: what it sent or was sent
    EXPECT_EQ(pgn_rows(settings), (std::vector<std::string>{"0EA00", "0EE00"}));
    EXPECT_NE(title_line(snapshot, settings, 200).find("filter 0xF9"), std::string::npos);

    // The outer optional is empty when the text is rejected, and an empty inner optional means no
    // filter. Hex is read with or without 0x, in either case, with spaces trimmed.
    EXPECT_EQ(parse_filter("F004"), std::optional<std::optional<std::uint32_t>>(0xF004u));
    EXPECT_EQ(parse_filter(" 0xf9 "), std::optional<std::optional<std::uint32_t>>(0xF9u));
    EXPECT_EQ(parse_filter(""), std::optional<std::optional<std::uint32_t>>(std::optional<std::uint32_t>()));
    EXPECT_FALSE(parse_filter("xyz"));
    EXPECT_FALSE(parse_filter("40000"));
}

TEST(LocalClaims, LayoutIsTheLibrarysAndEntriesAreRead) {
    // The tool's own Linux and Windows claim table layouts must match the library's TableLayout
    // field by field, and the record counts must agree, so the tools read the shared table as the
    // library lays it out.
    for (const auto& [ours, library] : {std::pair{kLinuxClaimTable, kLinuxTableLayout},
                                        std::pair{kWindowsClaimTable, kWindowsTableLayout}}) {
        EXPECT_EQ(ours.data_size, library.data_size());
        EXPECT_EQ(ours.records_offset, library.records_offset);
        EXPECT_EQ(ours.record_size, library.record_size);
        EXPECT_EQ(ours.channel_key, library.channel_key);
        EXPECT_EQ(ours.client_key, library.client_key);
        EXPECT_EQ(ours.name, library.name);
        EXPECT_EQ(ours.state, library.state);
        EXPECT_EQ(ours.address, library.address);
        EXPECT_EQ(ours.respond, library.respond);
    }
    EXPECT_EQ(kClaimTableRecords, TableLayout::kRecordCount);

    std::vector<std::uint8_t> data(kLinuxClaimTable.data_size, 0);
    // Writes value lowest byte first into a field of size bytes at records_offset plus record
    // times record_size plus the field's offset.
    const auto put = [&data](std::size_t record, std::size_t offset, std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            data[kLinuxClaimTable.records_offset + record * kLinuxClaimTable.record_size + offset + i] =
                static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(3, kLinuxClaimTable.state, 2, 1);
    put(3, kLinuxClaimTable.address, 0x80, 1);
    put(3, kLinuxClaimTable.name, 0x80A0000000000001, 8);
    put(3, kLinuxClaimTable.client_key, 7, 4);
    put(3, kLinuxClaimTable.channel_key, 0xCAFEF00D, 4);
    put(3, kLinuxClaimTable.respond, 1, 1);
    put(5, kLinuxClaimTable.state, 9, 1);  // no state a process writes: free
    // Only record 3 is returned: the zeroed records and record 5 with state 9 count as free. State
    // 2 reads as claimed, and respond 1 sets acting.
    const std::vector<LocalClaim> claims = parse_claim_table(kLinuxClaimTable, data.data());
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].address, 0x80);
    EXPECT_EQ(claims[0].name, 0x80A0000000000001u);
    EXPECT_EQ(claims[0].client, 7u);
    EXPECT_EQ(claims[0].channel_key, 0xCAFEF00Du);
    EXPECT_TRUE(claims[0].acting);
    EXPECT_STREQ(claim_state_text(claims[0].state), "claimed");
}

}  // namespace
}  // namespace nembra::tools
