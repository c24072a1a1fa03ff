// The pure frame codecs: whatever eight bytes a peer sends, a parsed TP.CM frame encodes back to the same
// bytes (apart from the reserved ones), TP.DT packets carry exactly their slice of a message, identifiers
// split and build back to themselves, and address-claim frames decode, encode and decode to the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "address_claim/ac_frames.h"
#include "fuzz_check.h"
#include "internal_types/j1939_message.h"
#include "quiet_logger.h"
#include "tp/tp_frames.h"

namespace nembra {
namespace {

// Bytes `reserved` (indexes) may differ; every other byte of `encoded` must be the input's.
void check_same_bytes(std::span<const std::uint8_t> input, const TpFrameBytes& encoded,
                      std::initializer_list<int> reserved) {
    // Compares all eight bytes except the listed reserved ones. For CTS, bytes 3 and 4 are
    // skipped.
    for (int i = 0; i < 8; ++i) {
        if (std::find(reserved.begin(), reserved.end(), i) != reserved.end()) continue;
        FUZZ_CHECK(encoded[static_cast<std::size_t>(i)] == input[static_cast<std::size_t>(i)],
                   "byte %d: %02x became %02x", i, input[static_cast<std::size_t>(i)],
                   encoded[static_cast<std::size_t>(i)]);
    }
}

// Frame is given explicitly, since the parser's type does not name it. Bytes the parser rejects
// end the check at once, so only accepted frames are tested.
template <class Frame, class Parse>
void round_trip(std::span<const std::uint8_t> bytes, Parse parse, std::initializer_list<int> reserved) {
    const std::optional<Frame> frame = parse(bytes);
    if (!frame) return;
    // The input runs from 0 to 9 bytes. A parser that accepts anything but exactly 8 fails here.
    FUZZ_CHECK(bytes.size() == 8, "parsed a TP.CM frame of %zu bytes", bytes.size());
    const TpFrameBytes encoded = encode(*frame);
    check_same_bytes(bytes, encoded, reserved);
    // Parsing the encoded bytes again checks that the reserved bytes the encoder writes leave the
    // frame unchanged.
    const std::optional<Frame> again = parse(encoded);
    FUZZ_CHECK(again && *again == *frame, "parse(encode(frame)) differs from frame");
}

// The same bytes are offered to every TP.CM parser. Each parser that accepts them must round-trip.
void check_tp_cm(std::span<const std::uint8_t> bytes) {
    round_trip<RtsFrame>(bytes, parse_rts, {});
    round_trip<CtsFrame>(bytes, parse_cts, {3, 4});
    round_trip<EomAckFrame>(bytes, parse_eomack, {4});
    round_trip<BamFrame>(bytes, parse_bam, {4});
    round_trip<AbortFrame>(bytes, parse_abort, {3, 4});
    const auto control = tp_cm_control(bytes);
    // A control byte is returned exactly when the input has 8 bytes.
    FUZZ_CHECK(control.has_value() == (bytes.size() == 8), "control byte of %zu bytes", bytes.size());
}

void check_dt(int sequence, std::span<const std::uint8_t> message) {
    const auto bytes = encode_dt(sequence, message);
    // encode_dt must accept exactly the sequences 1 to packets. The input ranges from -1 to 260,
    // so 0, negative and past-the-end sequences are all tried.
    const int packets = packet_count(message.size());
    FUZZ_CHECK(bytes.has_value() == (sequence >= 1 && sequence <= packets), "packet %d of %d", sequence,
               packets);
    const auto created = create_dt_message(0x20, 0x30, sequence, message);
    FUZZ_CHECK(created.has_value() == bytes.has_value(), "create_dt_message and encode_dt disagree");
    if (!bytes) return;
    const auto dt = parse_dt(*bytes);
    FUZZ_CHECK(dt && dt->sequence == static_cast<std::uint8_t>(sequence), "sequence lost");
    // Packet n starts at (n - 1) * kBytesPerPacket. Packet 3, for example, starts at 2 *
    // kBytesPerPacket. Bytes past the end of the message must be 0xFF padding.
    const std::size_t start = static_cast<std::size_t>(sequence - 1) * kBytesPerPacket;
    for (std::size_t i = 0; i < dt->payload.size(); ++i) {
        const std::uint8_t expected = start + i < message.size() ? message[start + i] : 0xFF;
        FUZZ_CHECK(dt->payload[i] == expected, "packet %d byte %zu", sequence, i);
    }
    // The message built from the same slice must be an 8-byte frame on the TP.DT PGN.
    FUZZ_CHECK(created->data && created->data->size() == 8 && created->pgn == kPgnTpDt, "TP.DT message");
}

void check_identifier(std::uint32_t id) {
    // Masked to 29 bits, the width of an extended identifier, so splitting and rebuilding can give
    // back the same value.
    id &= 0x1FFFFFFF;
    const J1939Message message = split_identifier(id);
    FUZZ_CHECK(build_identifier(message) == id, "identifier %08x built back as %08x", id,
               build_identifier(message));
    // For PDU1 PGNs tp_pgn must keep bits 8 to 17 and drop the low destination byte. Otherwise it
    // keeps all 18 bits.
    FUZZ_CHECK(tp_pgn(message.pgn) == (message.pgn & (is_pdu1(message.pgn) ? 0x3FF00u : 0x3FFFFu)),
               "tp_pgn of %05x", message.pgn);
}

void check_address_claim(std::uint32_t id, std::span<const std::uint8_t> data) {
    J1939Message message = split_identifier(id & 0x1FFFFFFF);
    message.data = MessageData(data.begin(), data.end());
    // Decoding must succeed only for the Address Claimed PGN with at least 8 data bytes.
    if (const auto claimed = decode_address_claimed(message)) {
        FUZZ_CHECK(message.pgn == kPgnAddressClaimed && data.size() >= 8, "decoded a claim from %zu bytes",
                   data.size());
        // A claim from the null address is re-encoded as Cannot Claim, since that form carries
        // only a NAME.
        const J1939Message encoded = claimed->source == kNullAddress
                                         ? encode_cannot_claim(claimed->name)
                                         : encode_address_claimed(claimed->source, claimed->name);
        const auto again = decode_address_claimed(encoded);
        FUZZ_CHECK(again && *again == *claimed, "Address Claimed round trip");
        // The encoded bytes are compared with the leading input bytes. The input has at least 8
        // bytes here, so the NAME must sit in the same bytes.
        FUZZ_CHECK(std::equal(encoded.data->begin(), encoded.data->end(), data.begin()), "NAME bytes");
    }
    if (const auto request = decode_address_claim_request(message)) {
        // A request may be decoded only on the Request PGN with at least 3 data bytes.
        FUZZ_CHECK(message.pgn == kPgnRequest && data.size() >= 3, "decoded a request from %zu bytes",
                   data.size());
        const auto again =
            decode_address_claim_request(encode_address_claim_request(request->source, request->destination));
        FUZZ_CHECK(again && *again == *request, "Request round trip");
    }
}

}  // namespace
}  // namespace nembra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nembra;
    fuzz::install_quiet_logger();
    FuzzedDataProvider input(data, size);
    const auto id = input.ConsumeIntegral<std::uint32_t>();
    // The range reaches one step past the valid sequences at each end.
    const int sequence = input.ConsumeIntegralInRange<int>(-1, 260);
    // From 0 to 9 bytes, so lengths on both sides of 8 reach the TP.CM parsers.
    const auto frame = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 9));
    const auto message = input.ConsumeRemainingBytes<std::uint8_t>();
    check_tp_cm(frame);
    // A parsed TP.DT payload is the frame minus its one sequence byte.
    if (auto dt = parse_dt(frame)) FUZZ_CHECK(dt->payload.size() + 1 == frame.size(), "TP.DT payload");
    // The message is capped at kMaxMessageSize, so packet_count stays within a transport message.
    check_dt(sequence, std::span(message).first(std::min<std::size_t>(message.size(), kMaxMessageSize)));
    check_identifier(id);
    // The same frame bytes and identifier are reused as address-claim data.
    check_address_claim(id, frame);
    return 0;
}
