#include "ip_address.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "ascii.hpp"

namespace tolvane::url::detail {

namespace {

struct Ipv4Number {
    std::uint64_t value;
    bool validation_error;
};

// Numbers above this fail every range test below, so parsing saturates here instead of
// overflowing on long inputs such as "0x" followed by a hundred digits.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) noexcept {
    // 1. If input is the empty string, then return failure.
    if (input.empty()) return std::nullopt;
    // 2. Let validationError be false.
    bool validation_error = false;
    // 3. Let R be 10.
    unsigned radix = 10;
    // 4. A "0x" or "0X" prefix selects hexadecimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        validation_error = true;
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // 5. Otherwise a leading zero selects octal.
        validation_error = true;
        input.remove_prefix(1);
        radix = 8;
    }
    // 6. If input is the empty string, then return (0, true).
    if (input.empty()) return Ipv4Number{0, true};
    // 7-8. Every code point must be a radix-R digit; the value is the number they spell.
    std::uint64_t output = 0;
    for (const char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        output = output * radix + digit;
        if (output > kSaturated) output = kSaturated;
    }
    // 9. Return (output, validationError).
    return Ipv4Number{output, validation_error};
}

// WHATWG Infra Standard: strictly-split
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) noexcept {
    // 1-2. Let parts be the result of strictly splitting input on U+002E (.). Only the last
    // non-empty-trailing part matters, so find it without building the list.
    std::string_view rest = input;
    // 3. If the last item in parts is the empty string, remove it.
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    // 4. Let last be the last item in parts.
    const std::size_t dot = rest.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    // 5. If last is non-empty and contains only ASCII digits, then return true.
    if (!last.empty()) {
        bool all_digits = true;
        for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    // 6. If parsing last as an IPv4 number does not return failure, then return true.
    // 7. Return false.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<Ipv4Address> parse_ipv4(std::string_view input) noexcept {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    std::vector<std::string_view> parts = split_on_dots(input);
    // 2. If the last item in parts is the empty string, remove it (when not the only one).
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // 3. If parts's size is greater than 4, return failure.
    if (parts.size() > 4) return std::nullopt;
    // 4-5. Parse each part as an IPv4 number; any failure fails the whole address.
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::optional<Ipv4Number> result = parse_ipv4_number(parts[i]);
        if (!result) return std::nullopt;
        numbers[i] = result->value;
    }
    const std::size_t count = parts.size();
    // 6-7. If any but the last item in numbers is greater than 255, return failure.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // 8. If the last item is greater than or equal to 256^(5 - count), return failure.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    // 9-10. Let ipv4 be the last item in numbers, removed from numbers.
    std::uint64_t ipv4 = numbers[count - 1];
    // 11-12. Add each remaining n times 256^(3 - counter).
    for (std::size_t counter = 0; counter + 1 < count; ++counter) {
        ipv4 += numbers[counter] << (8 * (3 - counter));
    }
    // 13. Return ipv4.
    return static_cast<Ipv4Address>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void append_ipv4(std::string& out, Ipv4Address address) {
    // 1-3. The four bytes from the most significant one, in decimal, joined by U+002E (.).
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFFU);
        if (i != 0) out += '.';
    }
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::string_view input) noexcept {
    // 1. Let address be a new IPv6 address whose pieces are all 0.
    Ipv6Address address{};
    // 2. Let pieceIndex be 0.
    std::size_t piece_index = 0;
    // 3. Let compress be null.
    std::optional<std::size_t> compress;
    // 4. Let pointer be a pointer for input.
    std::size_t pointer = 0;
    const auto c = [&]() -> int {
        return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
    };
    const int eof = -1;
    // 5. If c is U+003A (:), remaining must start with U+003A (:).
    if (c() == ':') {
        if (input.size() < 2 || input[1] != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (c() != eof) {
        // 6.1. If pieceIndex is 8, return failure.
        if (piece_index == 8) return std::nullopt;
        // 6.2. If c is U+003A (:), this is the compression.
        if (c() == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 6.3-6.4. Read up to four hex digits.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(c()));
            ++pointer;
            ++length;
        }
        // 6.5. If c is U+002E (.), the rest is an embedded IPv4 address.
        if (c() == '.') {
            // 6.5.1. If length is 0, return failure.
            if (length == 0) return std::nullopt;
            // 6.5.2. Decrease pointer by length.
            pointer -= length;
            // 6.5.3. If pieceIndex is greater than 6, return failure.
            if (piece_index > 6) return std::nullopt;
            // 6.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 6.5.5. While c is not the EOF code point:
            while (c() != eof) {
                // 6.5.5.1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 6.5.5.2. After the first number, a U+002E (.) must separate the numbers.
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                // 6.5.5.3. If c is not an ASCII digit, return failure.
                if (!is_ascii_digit(c())) return std::nullopt;
                // 6.5.5.4. While c is an ASCII digit: no leading zeros, at most 255.
                while (is_ascii_digit(c())) {
                    const auto number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                // 6.5.5.6-6.5.5.7. Two numbers fill one piece.
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // 6.5.6. If numbersSeen is not 4, return failure.
            if (numbers_seen != 4) return std::nullopt;
            // 6.5.7. Break.
            break;
        }
        // 6.6. Otherwise, if c is U+003A (:), it must not end the input.
        if (c() == ':') {
            ++pointer;
            if (c() == eof) return std::nullopt;
        } else if (c() != eof) {
            // 6.7. Otherwise, if c is not the EOF code point, return failure.
            return std::nullopt;
        }
        // 6.8-6.9. Set address[pieceIndex] to value and increase pieceIndex by 1.
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7. If compress is non-null, move the pieces after it to the end.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8. Otherwise, if compress is null and pieceIndex is not 8, return failure.
        return std::nullopt;
    }
    // 9. Return address.
    return address;
}

namespace {

// https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) noexcept {
    // 1-4.
    std::optional<std::size_t> longest_index;
    std::size_t longest_size = 1;
    std::optional<std::size_t> found_index;
    std::size_t found_size = 0;
    // 5. Track the runs of zero pieces; only a run longer than one counts.
    for (std::size_t piece_index = 0; piece_index < address.size(); ++piece_index) {
        if (address[piece_index] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index.reset();
            found_size = 0;
        } else {
            if (!found_index) found_index = piece_index;
            ++found_size;
        }
    }
    // 6. If foundSize is greater than longestSize, then return foundIndex.
    if (found_size > longest_size) return found_index;
    // 7. Return longestIndex.
    return longest_index;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void append_ipv6(std::string& out, const Ipv6Address& address) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    // 1-3.
    const std::optional<std::size_t> compress = compressed_piece_index(address);
    bool ignore0 = false;
    // 4. For each pieceIndex of address's pieces's indices:
    for (std::size_t piece_index = 0; piece_index < address.size(); ++piece_index) {
        // 4.1-4.2. Skip the zero pieces of the compressed run.
        if (ignore0 && address[piece_index] == 0) continue;
        ignore0 = false;
        // 4.3. The compressed run is written as "::" (or ":" after a piece).
        if (compress == piece_index) {
            out += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 4.4. The piece as the shortest lowercase hexadecimal number.
        const unsigned piece = address[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xFU;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        // 4.5. If pieceIndex is not 7, then append U+003A (:).
        if (piece_index != 7) out += ':';
    }
}

}  // namespace tolvane::url::detail
