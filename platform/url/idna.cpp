// Domain to ASCII: UTS #46 processing through ICU, with the URL Standard's ASCII rules.
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ascii.hpp"
#include "host.hpp"
#include "idna_remap.hpp"
#include "tolvane/platform/url.hpp"
#include "utf8.hpp"

namespace tolvane::url {

namespace {

// ICU always runs these checks; CheckHyphens and VerifyDnsLength, when false, turn them off.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// https://www.unicode.org/reports/tr46/#ToASCII through ICU, for one set of options.
// ICU's processor is immutable once open, so one instance serves every thread.
class Uts46ToAscii {
public:
    Uts46ToAscii(std::uint32_t options, std::uint32_t ignored_errors) noexcept
        : ignored_errors_(ignored_errors) {
        UErrorCode status = U_ZERO_ERROR;
        idna_ = uidna_openUTS46(options, &status);
        if (U_FAILURE(status)) idna_ = nullptr;  // then every name fails
    }
    ~Uts46ToAscii() { uidna_close(idna_); }
    Uts46ToAscii(const Uts46ToAscii&) = delete;
    Uts46ToAscii& operator=(const Uts46ToAscii&) = delete;

    std::optional<std::string> operator()(std::string_view name) const {
        // ICU counts in int32_t.
        if (idna_ == nullptr || name.size() > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        // NOTE: with VerifyDnsLength false a name has no length limit, and a long one is
        // converted whole. ICU refuses only a label that needs Punycode (whose time grows with
        // the square of the label) and is longer than 1000 UTF-16 code units: that name fails, as
        // in the browsers built on ICU or on the same limit. The URL Standard sets no such limit
        // but leaves limits of this kind to implementations.
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        std::optional<std::string> result = convert(uidna_nameToASCII_UTF8, name, info);
        if (!result || (info.errors & ~ignored_errors_) != 0) return std::nullopt;
        // NOTE: UTS #46 since 15.1 refuses a label that begins with "xn--" after decoding when
        // CheckHyphens is false (validity criterion V4); ICU 72 reports it only as a hyphen in the
        // third and fourth place, so such a name is decoded again to look.
        if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && (ignored_errors_ & kHyphenErrors) != 0) {
            UIDNAInfo unicode_info = UIDNA_INFO_INITIALIZER;
            const std::optional<std::string> unicode =
                convert(uidna_nameToUnicodeUTF8, name, unicode_info);
            if (!unicode || has_label_starting_xn(*unicode)) return std::nullopt;
        }
        return result;
    }

private:
    using Conversion = std::int32_t (*)(const UIDNA*, const char*, std::int32_t, char*,
                                        std::int32_t, UIDNAInfo*, UErrorCode*);

    // Most names fit on the stack; a longer one gets a second call with the size ICU asks. Any
    // other failure (a label too long for ICU's Punycode, say) leaves the buffer unwritten while
    // ICU still returns a length, so nothing is read from it before the status is checked.
    std::optional<std::string> convert(Conversion conversion, std::string_view name,
                                       UIDNAInfo& info) const {
        constexpr std::int32_t capacity = 256;
        std::array<char, capacity> buffer;
        UErrorCode status = U_ZERO_ERROR;
        const auto length = static_cast<std::int32_t>(name.size());
        const std::int32_t written =
            conversion(idna_, name.data(), length, buffer.data(), capacity, &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {
            std::string result(static_cast<std::size_t>(written), '\0');
            info = UIDNA_INFO_INITIALIZER;
            status = U_ZERO_ERROR;
            const std::int32_t again =
                conversion(idna_, name.data(), length, result.data(), written, &info, &status);
            if (U_FAILURE(status) || again < 0 || again > written) return std::nullopt;
            result.resize(static_cast<std::size_t>(again));
            return result;
        }
        if (U_FAILURE(status) || written < 0 || written > capacity) return std::nullopt;
        return std::string(buffer.data(), static_cast<std::size_t>(written));
    }

    // True when a label of `name` begins with "xn--", in any case.
    static bool has_label_starting_xn(std::string_view name) {
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            if (detail::ascii_iequals(name.substr(start, std::min<std::size_t>(dot - start, 4)),
                                      "xn--")) {
                return true;
            }
            start = dot + 1;
        }
        return false;
    }

    UIDNA* idna_ = nullptr;
    std::uint32_t ignored_errors_;
};

constexpr std::uint32_t kUrlOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE;

// NOTE: ICU's tables can be older than the UTS #46 version the URL Standard follows. The code
// points whose mapping changed since (now ignored, mapped anew, or now disallowed) get the
// newer mapping here first; the mapping step is per code point, so ICU then maps the rest and
// normalises the whole as UTS #46 would. A label in Punycode needs none of this: a code point that
// is mapped, ignored or disallowed in either version is invalid in such a label in both. A code
// point that the newer version made valid and ICU does not know (or still disallows) stays refused:
// no mapping can make it valid.
// Returns the remapped domain, or nothing when no code point needed it.
std::optional<std::string> remap_newer_code_points(std::string_view domain) {
    const std::span<const detail::IdnaRemap> table = detail::idna_remaps();
    if (table.empty()) return std::nullopt;
    const char32_t lowest = table.front().code_point;
    std::optional<std::string> out;
    std::size_t copied = 0;  // domain[0, copied) is in `out` already
    std::size_t i = 0;
    while (i < domain.size()) {
        if (static_cast<unsigned char>(domain[i]) < 0x80) {
            ++i;
            continue;
        }
        const detail::Utf8Sequence sequence = detail::utf8_sequence_at(domain, i);
        if (sequence.length == 0) {  // ICU refuses it as it is
            ++i;
            continue;
        }
        if (sequence.code_point >= lowest) {
            const auto found = std::lower_bound(
                table.begin(), table.end(), sequence.code_point,
                [](const detail::IdnaRemap& entry, char32_t c) { return entry.code_point < c; });
            if (found != table.end() && found->code_point == sequence.code_point) {
                if (!out) out.emplace().reserve(domain.size() + 8);
                out->append(domain.substr(copied, i - copied));
                out->append(found->replacement);
                copied = i + sequence.length;
            }
        }
        i += sequence.length;
    }
    if (out) out->append(domain.substr(copied));
    return out;
}

std::optional<std::string> with_newer_mappings(const Uts46ToAscii& to_ascii, std::string_view domain) {
    if (const std::optional<std::string> remapped = remap_newer_code_points(domain)) {
        return to_ascii(*remapped);
    }
    return to_ascii(domain);
}

// Unicode ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength false, CheckBidi,
// CheckJoiners and non-transitional processing on. ICU applies the bidi rule to every label of a
// domain that holds right-to-left text ("1.\u05E9" fails), as UTS #46 asks.
std::optional<std::string> to_ascii_lenient(std::string_view domain) {
    static const Uts46ToAscii to_ascii(kUrlOptions, kHyphenErrors | kDnsLengthErrors);
    return with_newer_mappings(to_ascii, domain);
}

// Unicode ToASCII with every check on (beStrict).
std::optional<std::string> to_ascii_strict(std::string_view domain) {
    static const Uts46ToAscii to_ascii(kUrlOptions | UIDNA_USE_STD3_RULES, 0);
    return with_newer_mappings(to_ascii, domain);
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
