// UTF-8 decoding with replacement, so that every string the parser sees is a scalar value string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::url::detail {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s) noexcept;

// The code point that starts at `s[i]` and its length in bytes, or a length of 0 when the bytes
// there are not a well-formed sequence.
struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) noexcept;

// WHATWG Encoding Standard: utf-8-decode-without-bom, re-encoded as UTF-8: each
// ill-formed subsequence becomes U+FFFD.
void append_utf8_replacing_errors(std::string& out, std::string_view s);

}  // namespace tolvane::url::detail
