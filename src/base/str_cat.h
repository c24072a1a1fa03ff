#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace nembra {

namespace detail {

template <class T>
void append_one(std::string& out, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, char>) {
        out.push_back(value);
    } else if constexpr (std::is_same_v<U, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<U>) {
        // uint8_t and int8_t print as numbers, not as characters.
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, +value);
        (void)ec;
        out.append(buffer, end);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        out += std::string_view(value);
    } else {
        std::ostringstream stream;
        stream << value;
        out += stream.str();
    }
}

}  // namespace detail

// Concatenates the text forms of its arguments (integers as decimal numbers, 8-bit ones included).
template <class... Args>
std::string str_cat(const Args&... args) {
    std::string out;
    (detail::append_one(out, args), ...);
    return out;
}

// Two upper-case hexadecimal digits of a byte, as in "Address 0A".
inline std::string hex2(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string{digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

}  // namespace nembra
