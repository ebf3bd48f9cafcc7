/*
 * Checks and decodes UTF-8 using the byte ranges of the WHATWG decoder. sequence_length is the
 * single classifier: it gives the length of a well-formed sequence, or 0 together with the length
 * of the maximal ill-formed subpart. The three public functions all walk the input through it.
 */
#include "utf8.hpp"

#include <cstddef>

namespace tolvane::url::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `i`, or 0 when it is ill-formed; `bad_length` is
// then the length of its maximal subpart, which the decoder replaces with one U+FFFD.
// WHATWG Encoding Standard: utf-8-decoder
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_length) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    bad_length = 1;
    if (lead < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // The narrowed bounds apply only to the first continuation byte: E0 and F0 rule out
        // overlong forms, ED rules out surrogates, and F4 caps the range at U+10FFFF.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        if (b < lower || b > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
        // Each accepted continuation lengthens the bad run. So E2 82 at the end of the input fails
        // at k=2 with bad_length 2, and both bytes are replaced as one unit.
        bad_length = k + 1;
    }
    return needed + 1;
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return {0, 0};
    // These masks keep the payload bits of a lead byte for lengths 1 to 4. For C3 A9, 0xC3 & 0x1F
    // is 3, and (3 << 6) | 0x29 gives U+00E9.
    constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(s[i]) & kLeadBits[n - 1];
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return {c, n};
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8_replacing_errors(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            out += kReplacement;
            // bad is at least 1, so the loop always advances, even on a stray continuation byte.
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
}

}  // namespace tolvane::url::detail
