// IPv4 and IPv6 addresses: parsers and serialisers.
// https://url.spec.whatwg.org/#concept-ipv4 and https://url.spec.whatwg.org/#concept-ipv6
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::url::detail {

using Ipv4Address = std::uint32_t;
using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#ends-in-a-number-checker (input: a non-empty ASCII string)
bool ends_in_a_number(std::string_view input) noexcept;

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<Ipv4Address> parse_ipv4(std::string_view input) noexcept;

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void append_ipv4(std::string& out, Ipv4Address address);

// https://url.spec.whatwg.org/#concept-ipv6-parser (input without the brackets)
std::optional<Ipv6Address> parse_ipv6(std::string_view input) noexcept;

// https://url.spec.whatwg.org/#concept-ipv6-serializer (without the brackets)
void append_ipv6(std::string& out, const Ipv6Address& address);

}  // namespace tolvane::url::detail
