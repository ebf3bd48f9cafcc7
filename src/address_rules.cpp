#include "address_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "messages.hpp"
#include "tolvane/shell/hosts.hpp"

#ifndef TOLVANE_CLOUD_OFFICE_HOST
#error "TOLVANE_CLOUD_OFFICE_HOST must be set by the build"
#endif

namespace tolvane {

const std::string_view CLOUD_OFFICE_URL = "https://" TOLVANE_CLOUD_OFFICE_HOST "/cloud/";

namespace {

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view PICKER_WINDOW_LABEL = "main";

Unexpected<std::string> refuse_address() {
    return unexpected(std::string(MSG_OFFICE_ADDRESS));
}

bool is_forbidden_in_authority(char32_t c) {
    return std::find(AUTHORITY_FORBIDDEN_CHARS.begin(), AUTHORITY_FORBIDDEN_CHARS.end(), c) !=
           AUTHORITY_FORBIDDEN_CHARS.end();
}

}  // namespace

bool is_unprintable(char32_t c) {
    return std::any_of(UNPRINTABLE_CHARS.begin(), UNPRINTABLE_CHARS.end(),
                       [c](const CharRange& r) { return c >= r.first && c <= r.last; });
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (cont & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += length;
    }
    return out;
}

Expected<OfficeUrl, std::string> resolve_office_url(std::string_view kind, std::string_view origin) {
    return resolve_office_url_with_cloud(CLOUD_OFFICE_URL, kind, origin);
}

Expected<OfficeUrl, std::string> resolve_office_url_with_cloud(std::string_view cloud_office_url,
                                                               std::string_view kind,
                                                               std::string_view origin) {
    // 1. The cloud office takes no address of the user's.
    if (kind == KIND_HOSTED) {
        if (!origin.empty()) return refuse_address();
        auto cloud = url::Url::parse(cloud_office_url);
        if (!cloud) return refuse_address();
        return std::move(cloud).value();
    }
    // 2.
    if (kind != KIND_ORGANIZATION) return refuse_address();
    // 3. Lower case only: the page sends what its own parser serialised.
    if (!origin.starts_with(HTTPS_PREFIX)) return refuse_address();
    // 4.
    if (origin.size() == HTTPS_PREFIX.size()) return refuse_address();
    // 5. One trailing solidus is allowed; a second one stays and is refused below.
    std::string_view authority = origin.substr(HTTPS_PREFIX.size());
    if (origin.back() == '/') authority.remove_suffix(1);
    if (authority.empty()) return refuse_address();
    // 6. A colon with no port after it.
    if (authority.back() == ':') return refuse_address();
    // 7. Keep paths, queries, fragments, user information, percent-encoding and asterisks away
    // from the parser, which would accept or rewrite some of them.
    const auto chars = decode_utf8(authority);
    if (!chars) return refuse_address();
    if (std::any_of(chars->begin(), chars->end(), is_forbidden_in_authority)) {
        return refuse_address();
    }
    // 8. The parser strips some blanks silently; none may slip through.
    if (std::any_of(chars->begin(), chars->end(), is_unprintable)) return refuse_address();
    // 9.
    auto parsed = url::Url::parse(origin);
    if (!parsed) return refuse_address();
    OfficeUrl office = std::move(parsed).value();
    // 10.
    if (!office.has_host()) return refuse_address();
    // 11. A port of 443 is gone by now; any other port stays.
    if (office.port() == std::optional<std::uint16_t>(0)) return refuse_address();
    // 12. "asset.tolvane.internal." names the same host as the reserved name.
    const std::string_view host = trim_trailing_dots(office.host());
    if (host.empty()) return refuse_address();
    if (std::find(shell::RESERVED_LOCAL_HOSTS.begin(), shell::RESERVED_LOCAL_HOSTS.end(), host) !=
        shell::RESERVED_LOCAL_HOSTS.end()) {
        return refuse_address();
    }
    // 13. The host keeps its trailing dots; the trimming served only the test above.
    return office;
}

std::string_view trim_trailing_dots(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return host;
}

bool is_same_office_origin(const OfficeUrl& office, const url::Url& url) {
    return url.scheme() == "https" && url.username().empty() && url.password().empty() &&
           url.origin() == office.origin();
}

bool is_picker_page(const url::Url& url) {
    return url.scheme() == "http" && url.has_host() && url.host() == shell::SHELL_PAGE_HOST &&
           !url.port().has_value() && url.username().empty() && url.password().empty() &&
           (url.path() == "/" || url.path() == "/index.html") && !url.query().has_value() &&
           !url.fragment().has_value();
}

bool picker_navigation_rule(std::string_view webview_label, const url::Url& url) {
    if (webview_label == PICKER_WINDOW_LABEL) return is_picker_page(url);
    return true;
}

}  // namespace tolvane
