// WHATWG URL Standard parser and serialiser. https://url.spec.whatwg.org/
//
// A parsed URL is an immutable value. Parsing never throws; a failure is returned as a value.
// Thread-safe: all functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/platform/expected.hpp"

namespace tolvane::url {

enum class ParseError { Failure };

enum class HostKind {
    None,    // the URL has no host (null host)
    Empty,   // the empty host
    Domain,  // an ASCII domain, after IDNA
    IPv4,
    IPv6,    // serialised in brackets
    Opaque,  // host of a non-special URL
};

class Url;

// https://url.spec.whatwg.org/#concept-url-origin
class Origin {
public:
    static Origin opaque() { return Origin{}; }
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    bool is_opaque() const noexcept { return opaque_; }
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& host() const noexcept { return host_; }
    // The port as the URL carries it: absent when it is the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    // WHATWG HTML Standard: ascii-serialisation-of-an-origin
    // "null" for an opaque origin.
    std::string serialize() const;

    // Same origin: equal tuples, a missing port counting as the scheme's default.
    // An opaque origin equals no other origin.
    friend bool operator==(const Origin& a, const Origin& b);

private:
    bool opaque_ = true;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

class Url {
public:
    // https://url.spec.whatwg.org/#concept-url-parser (basic URL parser without state override)
    [[nodiscard]] static Expected<Url, ParseError> parse(std::string_view input,
                                                        const Url* base = nullptr);

    // https://url.spec.whatwg.org/#concept-url-serializer
    const std::string& href() const noexcept { return href_; }

    const std::string& scheme() const noexcept { return scheme_; }  // without ':'
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

    HostKind host_kind() const noexcept { return host_kind_; }
    bool has_host() const noexcept { return host_kind_ != HostKind::None; }
    // The serialised host (IPv6 in brackets); empty when there is none.
    const std::string& host() const noexcept { return host_; }
    std::optional<std::uint16_t> port() const noexcept { return port_; }

    bool has_opaque_path() const noexcept { return opaque_path_; }
    // The serialised path: "/a/b" for a list path, the text itself for an opaque path.
    const std::string& path() const noexcept { return path_; }
    // Without the leading '?' / '#'; absent when null (a bare '?' gives an empty query).
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    bool is_special() const noexcept;

    // https://url.spec.whatwg.org/#concept-url-origin (blob URLs included)
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend class Parser;
    void reserialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// https://url.spec.whatwg.org/#concept-domain-to-ascii
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict);

// https://url.spec.whatwg.org/#percent-decode : "%" and two hex digits become that byte.
std::string percent_decode(std::string_view input);

// Bytes as UTF-8 text, each ill-formed subsequence replaced by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tolvane::url
