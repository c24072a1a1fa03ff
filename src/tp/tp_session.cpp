/*
 * Prints session states for debugging and builds the starting record of a reception. new_rx sizes
 * the buffer for the announced length and leaves the session in ReceivingData, expecting sequence
 * number 1, with no open window and no retransmission requests.
 */
#include "tp/tp_session.h"

#include <vector>

namespace nembra {

std::ostream& operator<<(std::ostream& out, TpState state) {
    switch (state) {
        case TpState::Idle:
            return out << "Idle";
        case TpState::WaitingForCts:
            return out << "WaitingForCts";
        case TpState::SendingData:
            return out << "SendingData";
        case TpState::WaitingForEom:
            return out << "WaitingForEom";
        case TpState::ReceivingData:
            return out << "ReceivingData";
    }
    // Reached only for a byte outside the enumerators: a cast value of 7 prints TpState(7), and
    // the unsigned conversion keeps the number from printing as a character.
    return out << "TpState(" << unsigned{static_cast<std::uint8_t>(state)} << ")";
}

TpSession TpSession::new_rx(std::uint8_t originator, std::uint8_t destination, std::uint16_t size,
                            std::uint32_t pgn, bool is_bam, std::uint8_t max_packets, bool respond,
                            Instant now) {
    TpSession session;
    session.message.data = MessageData(size);
    session.message.priority = 0;
    session.message.source_address = originator;
    // Keeps the 18 bits a PGN can have, so 0x4FECA becomes 0x0FECA before the PDU format is
    // tested.
    pgn &= 0x3FFFF;
    if (is_pdu1(pgn)) {
        // The low byte of a PDU1 PGN is the destination, which the announcement carries separately.
        session.message.pgn = pgn & 0x3FF00;
        session.message.destination_address = destination;
    } else {
        session.message.pgn = pgn;
        session.message.destination_address = kGlobalAddress;
    }
    session.deadline = now + kRxStartTimeout;
    session.is_bam = is_bam;
    session.respond = respond;
    session.state = TpState::ReceivingData;
    session.next_packet = 1;
    session.max_packets = max_packets;
    session.window = 0;
    session.retries = 0;
    return session;
}

}  // namespace nembra
