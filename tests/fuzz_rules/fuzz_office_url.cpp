// libFuzzer target over resolve_office_url. Input: the hosting kind, a line feed, the origin
// text (a kind never holds a line feed, so nothing is lost). Whatever the input, a refusal is the
// one address message and an accepted office URL is an https origin that the office window may
// be confined to: no credentials, no path beyond "/", no query or fragment, no port 0, a host
// that is not empty once its trailing dots are gone and none of the shell's own hosts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address_rules.hpp"
#include "messages.hpp"
#include "tolvane/shell/hosts.hpp"

namespace {

using namespace tolvane;

[[noreturn]] void fail(const char* what, std::string_view kind, std::string_view origin,
                       std::string_view detail = {}) {
    std::fprintf(stderr, "office url fuzzer: %s\n  kind: %.*s\n  origin: %.*s\n  detail: %.*s\n",
                 what, static_cast<int>(kind.size()), kind.data(),
                 static_cast<int>(origin.size()), origin.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

bool in_range(char c, unsigned first, unsigned last) {
    const auto b = static_cast<unsigned char>(c);
    return b >= first && b <= last;
}

// Bytes that the authority must not hold when it is accepted, read straight from the UTF-8
// text: the seven forbidden characters, C0 controls and space, DEL and the C1 range up to the
// no-break space, and the other White_Space characters.
bool has_forbidden_or_blank(std::string_view authority) {
    static constexpr std::string_view blanks[] = {
        "\xE1\x9A\x80",                       // U+1680
        "\xE2\x80\xA8", "\xE2\x80\xA9",       // U+2028, U+2029
        "\xE2\x80\xAF", "\xE2\x81\x9F",       // U+202F, U+205F
        "\xE3\x80\x80",                       // U+3000
    };
    for (std::size_t i = 0; i < authority.size(); ++i) {
        const auto b = static_cast<unsigned char>(authority[i]);
        if (b <= 0x20 || b == 0x7F || std::string_view("/?#%*@\\").find(static_cast<char>(b)) !=
                                          std::string_view::npos) {
            return true;
        }
        const std::string_view rest = authority.substr(i);
        // U+0080 to U+00A0
        if (b == 0xC2 && rest.size() > 1 && in_range(rest[1], 0x80, 0xA0)) return true;
        // U+2000 to U+200A
        if (rest.starts_with("\xE2\x80") && rest.size() > 2 && in_range(rest[2], 0x80, 0x8A)) {
            return true;
        }
        for (const auto blank : blanks) {
            if (rest.starts_with(blank)) return true;
        }
    }
    return false;
}

void check_organization(std::string_view kind, std::string_view origin, const OfficeUrl& office) {
    if (!origin.starts_with("https://")) fail("accepted without \"https://\"", kind, origin);
    std::string_view authority = origin.substr(8);
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty()) fail("accepted without an authority", kind, origin);
    if (has_forbidden_or_blank(authority)) fail("accepted a forbidden character", kind, origin);

    // What the parser makes of the same text is what is returned, unchanged.
    const auto parsed = url::Url::parse(origin);
    if (!parsed) fail("accepted what the parser refuses", kind, origin);
    if (parsed->href() != office.href()) fail("returned another URL", kind, origin, office.href());

    if (office.path() != "/") fail("path is not \"/\"", kind, origin, office.href());

    // Resolving the office's own origin again gives the same origin. One exception: IDNA maps
    // the small and the full-width asterisk (U+FE61, U+FF0A) to "*", which a host may hold but
    // the address test refuses when typed; so such an origin is refused the second time.
    const std::string serialized = office.origin().serialize();
    const auto again = resolve_office_url(KIND_ORGANIZATION, serialized);
    if (office.host().find('*') != std::string::npos) {
        if (again) fail("an asterisk accepted as typed", kind, origin, serialized);
        return;
    }
    if (!again) fail("its own origin is refused", kind, origin, serialized);
    if (!(again->origin() == office.origin())) {
        fail("its own origin resolves to another origin", kind, origin, again->href());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view kind = text.substr(0, newline);
    const std::string_view origin = text.substr(newline + 1);

    const auto resolved = resolve_office_url(kind, origin);
    if (!resolved) {
        if (resolved.error() != MSG_OFFICE_ADDRESS) fail("refused with another text", kind, origin, resolved.error());
        return 0;
    }
    const OfficeUrl& office = resolved.value();

    if (kind != KIND_HOSTED && kind != KIND_ORGANIZATION) fail("accepted an unknown kind", kind, origin);
    if (kind == KIND_HOSTED) {
        if (!origin.empty()) fail("cloud office accepted with an address", kind, origin);
        if (office.href() != CLOUD_OFFICE_URL) fail("not the cloud office URL", kind, origin, office.href());
    } else {
        check_organization(kind, origin, office);
    }

    // Every accepted office URL, the cloud office's included.
    if (office.scheme() != "https") fail("scheme is not https", kind, origin, office.href());
    if (!office.has_host()) fail("no host", kind, origin, office.href());
    std::string_view host = office.host();
    while (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) fail("host is only dots", kind, origin, office.href());
    if (std::find(shell::RESERVED_LOCAL_HOSTS.begin(), shell::RESERVED_LOCAL_HOSTS.end(), host) !=
        shell::RESERVED_LOCAL_HOSTS.end()) {
        fail("host is one of the shell's own", kind, origin, office.href());
    }
    if (!office.username().empty() || !office.password().empty()) {
        fail("credentials", kind, origin, office.href());
    }
    if (office.port() == std::optional<std::uint16_t>(0)) fail("port 0", kind, origin, office.href());
    if (office.query()) fail("a query", kind, origin, office.href());
    if (office.fragment()) fail("a fragment", kind, origin, office.href());
    if (!is_same_office_origin(office, office)) fail("not its own origin", kind, origin, office.href());
    return 0;
}
