// Host parsing and the host kinds a URL can carry.
// https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolvane/platform/url.hpp"

namespace tolvane::url::detail {

// A parsed host, kept in its serialised form
// (https://url.spec.whatwg.org/#concept-host-serializer).
struct Host {
    HostKind kind = HostKind::None;
    std::string text;
};

// https://url.spec.whatwg.org/#concept-host-parser (input: well-formed UTF-8, as the parser has it)
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// https://url.spec.whatwg.org/#forbidden-host-code-point
constexpr bool is_forbidden_host_code_point(int c) noexcept {
    constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return c >= 0 && c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
constexpr bool is_forbidden_domain_code_point(int c) noexcept {
    return is_forbidden_host_code_point(c) || (c >= 0x00 && c <= 0x1F) || c == '%' || c == 0x7F;
}

}  // namespace tolvane::url::detail
