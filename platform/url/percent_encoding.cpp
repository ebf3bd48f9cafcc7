#include "percent_encoding.hpp"

#include "ascii.hpp"

namespace tolvane::url::detail {

void append_percent_encoded_byte(std::string& out, unsigned char b) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

void append_encoded(std::string& out, std::string_view input, const EncodeSet& set) {
    // Copy the stretches that need no encoding in one go.
    std::size_t start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto b = static_cast<unsigned char>(input[i]);
        if (!set.contains(b)) continue;
        out.append(input, start, i - start);
        append_percent_encoded_byte(out, b);
        start = i + 1;
    }
    out.append(input, start, std::string_view::npos);
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
    // 1. Let output be an empty byte sequence.
    std::string output;
    output.reserve(input.size());
    // 2. For each byte in input:
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char byte = input[i];
        // 2.1-2.2. Bytes other than a '%' that starts a percent-encoded byte are kept as they are.
        if (byte != '%' || i + 2 >= input.size() || !is_ascii_hex_digit(input[i + 1]) ||
            !is_ascii_hex_digit(input[i + 2])) {
            output += byte;
            continue;
        }
        // 2.3. Otherwise append the decoded byte and skip the two hex digits.
        output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
        i += 2;
    }
    // 3. Return output.
    return output;
}

}  // namespace tolvane::url::detail
