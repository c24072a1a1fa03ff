#include "tp/tp_handler.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/log.h"

namespace nembra {

namespace {

constexpr const char* kTarget = "nembra::tp";
constexpr std::uint8_t kTpPriority = 7;

constexpr std::uint8_t kCtrlRts = 0x10;
constexpr std::uint8_t kCtrlCts = 0x11;
constexpr std::uint8_t kCtrlEomAck = 0x13;
constexpr std::uint8_t kCtrlBam = 0x20;
constexpr std::uint8_t kCtrlAbort = 0xFF;

// A TP.CM frame: five control bytes, then the PGN of the message concerned, low byte first.
J1939Message tp_cm_frame(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                         const std::array<std::uint8_t, 5>& head) {
    J1939Message frame;
    frame.data = std::vector<std::uint8_t>{head[0],
                                           head[1],
                                           head[2],
                                           head[3],
                                           head[4],
                                           static_cast<std::uint8_t>(pgn & 0xFF),
                                           static_cast<std::uint8_t>((pgn >> 8) & 0xFF),
                                           static_cast<std::uint8_t>((pgn >> 16) & 0xFF)};
    frame.pgn = kPgnTpCm;
    frame.priority = kTpPriority;
    frame.source_address = source;
    frame.destination_address = destination;
    return frame;
}

constexpr std::uint8_t low_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
constexpr std::uint8_t high_byte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value >> 8);
}

Failure<EngineError> invalid_option() {
    return engine_error("Invalid option", kErrInvalid);
}

}  // namespace

TpHandler::TpHandler(std::shared_ptr<const Clock> source) : clock(std::move(source)) {}

void TpHandler::initialize(ChannelEventSender to_channel, AppEventSender to_app) {
    channel_events = std::move(to_channel);
    app_events = std::move(to_app);
}

void TpHandler::stop() {
    for (const auto& [key, session] : tx_sessions) stop_shared_tx_session(key.src_addr, session.is_bam);
    // Dropping the senders lets the transmit thread's queue close once the channel drops its own.
    channel_events.reset();
    app_events.reset();
    tx_queue.clear();
    tx_sessions.clear();
    rx_sessions.clear();
}

void TpHandler::stop_shared_tx_session(std::uint8_t, bool) {
    // This engine has no shared binding yet, so no transmission holds a cross-process flag.
}

EngineResult<std::uint32_t> TpHandler::get_tp_option(std::uint32_t id) const {
    switch (id) {
        case 2:
            return interpacket_ms;
        case 3:
            return std::uint32_t{max_packets_rts};
        case 4:
            return std::uint32_t{max_packets_cts};
        case 5:
            return t1_ms;
        case 6:
            return t2_ms;
        case 7:
            return t3_ms;
        case 8:
            return t4_ms;
        default:
            return invalid_option();
    }
}

EngineResult<> TpHandler::set_tp_option(std::uint32_t id, std::uint32_t value) {
    constexpr std::uint32_t kMaxTimeoutMs = 20000;
    const auto set_u32 = [value](std::uint32_t& field, std::uint32_t high,
                                 const char* text) -> EngineResult<> {
        if (value > high) return engine_error(text, kErrInvalid);
        field = value;
        return {};
    };
    const auto set_packets = [value](std::uint8_t& field, const char* text) -> EngineResult<> {
        if (value < 1 || value > 255) return engine_error(text, kErrInvalid);
        field = static_cast<std::uint8_t>(value);
        return {};
    };
    switch (id) {
        case 2:
            return set_u32(interpacket_ms, 200, "Invalid value for interpacket time");
        case 3:
            return set_packets(max_packets_rts, "Invalid value for max packets in RTS");
        case 4:
            return set_packets(max_packets_cts, "Invalid value for max packets in CTS");
        case 5:
            return set_u32(t1_ms, kMaxTimeoutMs, "Invalid timeout value");
        case 6:
            return set_u32(t2_ms, kMaxTimeoutMs, "Invalid timeout value");
        case 7:
            return set_u32(t3_ms, kMaxTimeoutMs, "Invalid timeout value");
        case 8:
            return set_u32(t4_ms, kMaxTimeoutMs, "Invalid timeout value");
        default:
            return invalid_option();
    }
}

bool TpHandler::handle_incoming_message(const J1939Message&) {
    // Reassembly of received TP frames is not built yet: every frame is left to the caller.
    return false;
}

void TpHandler::handle_tx_ack(const J1939Message&) {
    // No transmission can be running yet (send_tp_message refuses), so no acknowledgement belongs to one.
}

std::optional<Instant> TpHandler::handle_timeout() {
    // Nothing creates sessions yet, so no deadline is pending.
    return std::nullopt;
}

EngineResult<> TpHandler::send_tp_message(J1939Message message, std::optional<std::uint32_t>) {
    if (!channel_events) return engine_error("TP handler not initialized", kErrNotOpen);
    if (local_addresses.empty()) return engine_error("Source address not set", kErrNotOpen);
    const std::size_t size = message.data ? message.data->size() : 0;
    if (size < 9 || size > kMaxMessageSize) return engine_error("Invalid message size", kErrInvalid);
    // Segmented transmission is not built yet: a valid message is refused rather than silently dropped.
    return engine_error("Multi-frame transmission is not available yet", kErrInvalid);
}

void TpHandler::send_with_delay(const J1939Message& message, std::uint32_t delay_ms) {
    if (!channel_events) {
        NEMBRA_LOG_ERROR(kTarget, "Channel event sender not set");
        return;
    }
    J1939TxItem item{message, std::uint32_t{0}, clock->now() + Millis(delay_ms)};
    if (!channel_events->send(Transmit{std::move(item)})) {
        // The transmit thread is gone only while the channel closes; the frame has nowhere to go.
        NEMBRA_LOG_ERROR(kTarget, "Failed to send message");
    }
}

J1939Message TpHandler::create_rts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                           std::uint16_t size, std::uint8_t total_packets,
                                           std::uint8_t max_packets) {
    return tp_cm_frame(source, destination, pgn,
                       {kCtrlRts, low_byte(size), high_byte(size), total_packets, max_packets});
}

J1939Message TpHandler::create_cts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                           std::uint8_t packets, std::uint8_t next_packet) {
    return tp_cm_frame(source, destination, pgn, {kCtrlCts, packets, next_packet, 0xFF, 0xFF});
}

J1939Message TpHandler::create_eomack_message(std::uint8_t source, std::uint8_t destination,
                                              std::uint32_t pgn, std::uint16_t size,
                                              std::uint8_t total_packets) {
    return tp_cm_frame(source, destination, pgn,
                       {kCtrlEomAck, low_byte(size), high_byte(size), total_packets, 0xFF});
}

J1939Message TpHandler::create_bam_message(std::uint8_t source, std::uint32_t pgn, std::uint16_t size,
                                           std::uint8_t total_packets) {
    return tp_cm_frame(source, kGlobalAddress, pgn,
                       {kCtrlBam, low_byte(size), high_byte(size), total_packets, 0xFF});
}

J1939Message TpHandler::create_abort_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                             std::uint8_t reason, bool originator) {
    const std::uint8_t role = originator ? 0 : 1;
    return tp_cm_frame(source, destination, pgn, {kCtrlAbort, reason, role, 0xFF, 0xFF});
}

std::optional<J1939Message> TpHandler::create_dt_message(const TpSession& session) {
    const std::size_t size = session.message.data ? session.message.data->size() : 0;
    const std::uint8_t n = session.next_packet;
    const std::uint8_t total = total_packets(size);
    if (n > total) {
        NEMBRA_LOG_WARN(kTarget, "Packet number larger than total packets ", n, ", ", total);
        return std::nullopt;
    }
    // Packet 0 wraps to the 256th packet, which starts past the largest message.
    const std::size_t start = std::size_t{static_cast<std::uint8_t>(n - 1)} * 7;
    if (start >= size) {
        NEMBRA_LOG_WARN(kTarget, "Start index ", start, " out of bounds for message size ", size);
        return std::nullopt;
    }
    const auto& bytes = *session.message.data;
    const std::size_t count = std::min<std::size_t>(7, size - start);
    std::vector<std::uint8_t> data(8, 0xFF);
    data[0] = n;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), count, data.begin() + 1);

    J1939Message frame;
    frame.data = std::move(data);
    frame.pgn = kPgnTpDt;
    frame.priority = kTpPriority;
    frame.source_address = session.message.source_address;
    frame.destination_address = session.message.destination_address;
    return frame;
}

void TpHandler::on_claim_state(std::uint8_t address, AcState state, std::uint8_t respond) {
    if (state == AcState::Claimed) {
        local_addresses[address] = respond;
    } else {
        local_addresses.erase(address);
    }
}

}  // namespace nembra
