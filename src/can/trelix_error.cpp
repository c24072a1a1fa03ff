/*
 * Formats a TrelixError in two ways: display gives the bare status and message, and debug gives a
 * struct-like line whose message is escaped by quoted so that any content stays one field.
 */
#include "can/trelix_error.h"

#include "base/str_cat.h"

namespace nembra::trelix {

namespace {

// `text` in double quotes, with quotes, backslashes and control characters escaped, so that a message
// with odd content still reads as one field.
std::string quoted(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u{";
                    if (byte >= 0x10) out += digits[byte >> 4];
                    out += digits[byte & 0xF];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string TrelixError::display() const {
    // For example, status -16 with message "x" gives -16: x, with the message left unescaped.
    return str_cat(status, ": ", message);
}

std::string TrelixError::debug() const {
    return str_cat("TrelixError { status: ", status, ", message: ", quoted(message), " }");
}

}  // namespace nembra::trelix
