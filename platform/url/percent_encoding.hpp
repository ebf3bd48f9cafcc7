// Percent-encoding, percent-decoding and the percent-encode sets.
// https://url.spec.whatwg.org/#percent-encoded-bytes
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::url::detail {

// A percent-encode set. Every code point above U+007E is in every set, so any byte of a
// non-ASCII code point's UTF-8 form is always encoded: encoding byte by byte is then the same as
// UTF-8 percent-encoding code point by code point.
class EncodeSet {
public:
    constexpr bool contains(unsigned char b) const noexcept {
        return b > 0x7E || ((bits_[b >> 6] >> (b & 63U)) & 1U) != 0;
    }

    constexpr EncodeSet with(std::string_view chars) const noexcept {
        EncodeSet s = *this;
        for (const char c : chars) s.add(static_cast<unsigned char>(c));
        return s;
    }

    // https://url.spec.whatwg.org/#c0-control-percent-encode-set
    static constexpr EncodeSet c0_control() noexcept {
        EncodeSet s;
        for (unsigned char b = 0; b < 0x20; ++b) s.add(b);
        return s;  // U+007F and above: see contains()
    }

private:
    constexpr void add(unsigned char b) noexcept { bits_[b >> 6] |= std::uint64_t{1} << (b & 63U); }

    std::array<std::uint64_t, 2> bits_{};
};

inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control();
// https://url.spec.whatwg.org/#fragment-percent-encode-set
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
// https://url.spec.whatwg.org/#query-percent-encode-set
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
// https://url.spec.whatwg.org/#special-query-percent-encode-set
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
// https://url.spec.whatwg.org/#path-percent-encode-set
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
// https://url.spec.whatwg.org/#userinfo-percent-encode-set
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");
// https://url.spec.whatwg.org/#component-percent-encode-set
inline constexpr EncodeSet kComponentSet = kUserinfoSet.with("$%&+,");

// https://url.spec.whatwg.org/#percent-encode
void append_percent_encoded_byte(std::string& out, unsigned char b);

// Appends `b`, percent-encoded if it is in `set`.
inline void append_encoded(std::string& out, unsigned char b, const EncodeSet& set) {
    if (set.contains(b)) {
        append_percent_encoded_byte(out, b);
    } else {
        out += static_cast<char>(b);
    }
}

// https://url.spec.whatwg.org/#string-utf-8-percent-encode (input already UTF-8)
void append_encoded(std::string& out, std::string_view input, const EncodeSet& set);

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input);

}  // namespace tolvane::url::detail
