#include "host.hpp"

#include <utility>

#include "ip_address.hpp"
#include "percent_encoding.hpp"
#include "utf8.hpp"

namespace tolvane::url::detail {

namespace {

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<Host> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, return failure.
    for (const char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // 2-3. Only validation errors.
    // 4. Return the result of UTF-8 percent-encoding input using the C0 control set.
    Host host;
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    append_encoded(host.text, input, kC0ControlSet);
    return host;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-host-parser
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    // 1. If input starts with U+005B ([), it is an IPv6 address and must end with U+005D (]).
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        const std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        Host host{HostKind::IPv6, "["};
        append_ipv6(host.text, *address);
        host.text += ']';
        return host;
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) return parse_opaque_host(input);
    // 3. Assert: input is not the empty string.
    // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of
    // input. Without a '%' that is input itself: the parser hands over well-formed UTF-8.
    std::string decoded_domain;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        const std::string decoded = percent_decode(input);
        decoded_domain.reserve(decoded.size());
        append_utf8_replacing_errors(decoded_domain, decoded);
        domain = decoded_domain;
    }
    // 5-6. Let asciiDomain be the result of running the domain parser with domain and false.
    std::optional<std::string> ascii_domain = domain_to_ascii(domain, false);
    if (!ascii_domain) return std::nullopt;
    // 7. If asciiDomain ends in a number, return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        const std::optional<Ipv4Address> address = parse_ipv4(*ascii_domain);
        if (!address) return std::nullopt;
        Host host{HostKind::IPv4, {}};
        append_ipv4(host.text, *address);
        return host;
    }
    // 8. Return asciiDomain.
    return Host{HostKind::Domain, std::move(*ascii_domain)};
}

}  // namespace tolvane::url::detail
