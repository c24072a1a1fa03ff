// What the tools read out of the data of common parameter groups: diagnostic messages (lamps and trouble
// codes), requests, acknowledgements, and a small table of parameters (SPNs) with their scaling and units.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nembra::tools {

inline constexpr std::uint32_t kPgnAcknowledgement = 0xE800;  // 59392
inline constexpr std::uint32_t kPgnDm1 = 0xFECA;              // 65226, active trouble codes
inline constexpr std::uint32_t kPgnDm2 = 0xFECB;              // 65227, previously active trouble codes
inline constexpr std::uint32_t kPgnDm3 = 0xFECC;              // 65228, clear previously active codes
inline constexpr std::uint32_t kPgnDm11 = 0xFED3;             // 65235, clear active codes

// One lamp of a diagnostic message: its status (0 off, 1 on, 2 reserved, 3 not available) and its flash
// (0 slow, 1 fast, 2 reserved, 3 not flashing).
struct Lamp {
    unsigned status = 3;
    unsigned flash = 3;
};
const char* lamp_status_text(unsigned status);
const char* lamp_flash_text(unsigned flash);

// A diagnostic trouble code of four bytes.
struct Dtc {
    std::uint32_t spn = 0;           // 19 bits
    unsigned fmi = 0;                // failure mode identifier, 5 bits
    unsigned occurrences = 0;        // 7 bits; 127: not available
    unsigned conversion_method = 0;  // 1: the SPN was sent in the older byte order (see decode_dtc)

    bool operator==(const Dtc&) const = default;
};

// Reads the four bytes of a trouble code. With the conversion-method bit clear the SPN's low 8 bits are the
// first byte, its next 8 the second and its top 3 the top of the third byte, whose low 5 bits are the FMI.
// With the bit set the SPN is read as the first version of the code sent it: most significant bits first
// (bits 18-11 in the first byte, 10-3 in the second, 2-0 in the top of the third).
Dtc decode_dtc(std::span<const std::uint8_t, 4> bytes);
// What a failure mode identifier means, shortly.
const char* fmi_text(unsigned fmi);

// A DM1 or DM2: the four lamps and the trouble codes. Codes of four zero bytes (sent when there is none)
// and of four 0xFF bytes (padding) are left out.
struct DiagnosticMessage {
    Lamp malfunction;  // MIL
    Lamp red_stop;
    Lamp amber_warning;
    Lamp protect;
    std::vector<Dtc> dtcs;
};
// Nothing when the data is shorter than the two lamp bytes.
std::optional<DiagnosticMessage> decode_diagnostic(std::span<const std::uint8_t> data);

// The PGN a Request (PGN 59904) asks for; nothing unless the data holds the three bytes of one.
std::optional<std::uint32_t> requested_pgn(std::span<const std::uint8_t> data);

// An Acknowledgement (PGN 59392).
struct Acknowledgement {
    unsigned control = 0;  // 0 ACK, 1 NACK, 2 access denied, 3 cannot respond
    unsigned group_function = 0xFF;
    std::uint8_t address = 255;  // the address whose request is answered
    std::uint32_t pgn = 0;       // the PGN it answers
};
std::optional<Acknowledgement> decode_acknowledgement(std::span<const std::uint8_t> data);
const char* acknowledgement_text(unsigned control);

// One parameter read from a message.
struct ParameterValue {
    enum class State { Valid, NotAvailable, Error, Reserved };
    std::string name;
    std::uint32_t spn = 0;
    State state = State::Valid;
    double value = 0;      // scaled, when valid and numeric
    std::string unit;      // of a number
    std::string text;      // the value as people read it: "900 rpm", "not available", or the text itself
    bool is_text = false;  // an ASCII parameter (VIN, identification fields)
};
const char* parameter_state_text(ParameterValue::State state);

// What the tools understand of a message: a one-line summary (requests, acknowledgements, diagnostic
// messages), its parameters from the built-in table, and a diagnostic message's lamps and codes.
struct Decoded {
    std::string summary;
    std::vector<ParameterValue> parameters;
    std::optional<DiagnosticMessage> diagnostics;
};
// Nothing for a parameter group the tools do not know.
std::optional<Decoded> decode_message(std::uint32_t pgn, std::span<const std::uint8_t> data);

// The decoded message as lines for people, without line ends: the summary, one line per parameter, the
// lamps and one line per trouble code.
std::vector<std::string> describe(const Decoded& decoded);
// A trouble code in one line: "SPN 110 FMI 0 OC 3" and, for the older byte order, " CM 1".
std::string dtc_text(const Dtc& dtc);
// The four lamps in one line.
std::string lamps_text(const DiagnosticMessage& message);

}  // namespace nembra::tools
