// Domain to ASCII: UTS #46 processing through libidn2, with the URL Standard's ASCII rules.
#include <idn2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ascii.hpp"
#include "host.hpp"
#include "tolvane/platform/url.hpp"

namespace tolvane::url {

namespace {

struct Idn2Free {
    void operator()(char* p) const noexcept { idn2_free(p); }
};

// libidn2's lookup with UTS #46 non-transitional processing, on a NUL-free UTF-8 string.
std::optional<std::string> idn2_lookup(const std::string& input, int extra_flags) {
    std::uint8_t* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &raw,
                                  IDN2_NONTRANSITIONAL | extra_flags);
    std::unique_ptr<char, Idn2Free> result(reinterpret_cast<char*>(raw));
    if (rc != IDN2_OK || !result) return std::nullopt;
    return std::string(result.get());
}

// Unicode ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength false,
// CheckBidi, CheckJoiners and non-transitional processing on.
// NOTE: libidn2 adds IDNA2008 rules of its own to each label it converts (no hyphens in the
// third and fourth place or at either end, no IDNA2008-disallowed symbols, 63 bytes at most).
// To keep those rules away from labels where UTS #46 would not apply them, the domain is cut at
// each U+002E (.) and only the labels that are not ASCII go through libidn2; ASCII labels get the
// UTS #46 mapping of ASCII (lower case) here, and ASCII labels that look like Punycode are checked
// by libidn2 on their own. libidn2 still refuses some labels that UTS #46 accepts (such as "♥"
// or "a†--"), and its tables predate UTS #46 15.1; such hosts fail to parse. Like libidn2, this
// applies the bidi rule to each label with right-to-left characters only, not to the other labels
// of a domain that has one.
std::optional<std::string> to_ascii_lenient(std::string_view domain) {
    std::string output;
    output.reserve(domain.size() + 8);
    std::string label;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view piece = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (detail::is_ascii(piece)) {
            label.assign(piece);
            for (char& c : label) c = detail::to_ascii_lower(c);
            // A Punycode label must decode to a valid label. A NUL would end the C string
            // early; the forbidden code point test refuses it anyway.
            if (label.size() >= 4 && label.compare(0, 4, "xn--") == 0 &&
                (label.find('\0') != std::string::npos || !idn2_lookup(label, 0))) {
                return std::nullopt;
            }
            output += label;
        } else {
            // U+0000 is kept by the mapping and is a forbidden domain code point.
            if (piece.find('\0') != std::string_view::npos) return std::nullopt;
            const std::optional<std::string> converted = idn2_lookup(std::string(piece), 0);
            if (!converted) return std::nullopt;
            output += *converted;
        }
        if (dot == std::string_view::npos) return output;
        output += '.';
        start = dot + 1;
    }
}

// Unicode ToASCII with every check on (beStrict), plus the DNS length limits of VerifyDnsLength.
// NOTE: libidn2 with IDN2_USE_STD3_ASCII_RULES drops the code points that STD3 rules disallow
// instead of refusing them, so the domain is converted with and without those rules and any
// difference is the refusal.
std::optional<std::string> to_ascii_strict(std::string_view domain) {
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(domain);
    std::optional<std::string> result = idn2_lookup(input, 0);
    if (!result || idn2_lookup(input, IDN2_USE_STD3_ASCII_RULES) != result) return std::nullopt;
    std::string_view name = *result;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // the root label
    if (name.empty() || name.size() > 253) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
        if (length == 0 || length > 63) return std::nullopt;
        if (dot == std::string_view::npos) return result;
        start = dot + 1;
    }
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii (the domain parser)
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    // 1-2. NOTE: the strict result only feeds a validation error, which we do not report, so it
    // is computed only when beStrict asks for it.
    // 3. If beStrict is true, return the strict result (or failure).
    if (be_strict) return to_ascii_strict(domain);
    // 4-6. An ASCII domain is lower-cased, whatever Unicode ToASCII would say of it; any other
    // domain goes through Unicode ToASCII.
    std::optional<std::string> result;
    if (detail::is_ascii(domain)) {
        result.emplace(domain);
        for (char& c : *result) c = detail::to_ascii_lower(c);
    } else {
        result = to_ascii_lenient(domain);
        if (!result) return std::nullopt;
    }
    // 7. If result is the empty string, then return failure.
    if (result->empty()) return std::nullopt;
    // 8. If result contains a forbidden domain code point, then return failure.
    for (const char c : *result) {
        if (detail::is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    // 9. Return result.
    return result;
}

}  // namespace tolvane::url
