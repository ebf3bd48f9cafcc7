// ASCII code point classes as the URL Standard names them
// (WHATWG Infra Standard: ascii-code-point).
#pragma once

#include <string_view>

namespace tolvane::url::detail {

constexpr bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper_alpha(int c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower_alpha(int c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(int c) noexcept {
    return is_ascii_upper_alpha(c) || is_ascii_lower_alpha(c);
}
constexpr bool is_ascii_alphanumeric(int c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_hex_digit(int c) noexcept {
    return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// Any byte outside A-Z, including those at or above 0x80, passes through unchanged.
constexpr char to_ascii_lower(char c) noexcept {
    return is_ascii_upper_alpha(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
// Callers must pass a hex digit; any other input falls through to the lower-case formula and gives
// a meaningless number.
constexpr int hex_value(int c) noexcept {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// Any byte with the high bit set fails, so one UTF-8 byte makes the whole text non-ASCII; empty
// text counts as ASCII.
constexpr bool is_ascii(std::string_view s) noexcept {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ASCII case-insensitive equality; `lower` must already be lower case.
constexpr bool ascii_iequals(std::string_view s, std::string_view lower) noexcept {
    // Only `s` is lowered, so an upper-case letter in `lower` never matches: ("XN--", "xn--") is
    // true, but ("xn--", "XN--") is false.
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (to_ascii_lower(s[i]) != lower[i]) return false;
    }
    return true;
}

}  // namespace tolvane::url::detail
