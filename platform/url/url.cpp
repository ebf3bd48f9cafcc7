// URL serialising, origins and default ports.
#include <string>
#include <string_view>

#include "tolvane/platform/url.hpp"

#include "percent_encoding.hpp"
#include "utf8.hpp"

namespace tolvane::url {

std::string percent_decode(std::string_view input) { return detail::percent_decode(input); }

std::string utf8_decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    detail::append_utf8_replacing_errors(out, bytes);
    return out;
}

// https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// https://url.spec.whatwg.org/#is-special
bool Url::is_special() const noexcept {
    return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
           scheme_ == "ftp" || scheme_ == "file";
}

// https://url.spec.whatwg.org/#concept-url-serializer
void Url::reserialize() {
    std::string output;
    output.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() +
                   path_.size() + (query_ ? query_->size() : 0) +
                   (fragment_ ? fragment_->size() : 0) + 16);
    // 1. Let output be url's scheme and U+003A (:) concatenated.
    output += scheme_;
    output += ':';
    // 2. If url's host is non-null: "//", credentials, host and port.
    if (host_kind_ != HostKind::None) {
        output += "//";
        if (has_credentials()) {
            output += username_;
            if (!password_.empty()) {
                output += ':';
                output += password_;
            }
            output += '@';
        }
        output += host_;
        if (port_) {
            output += ':';
            output += std::to_string(*port_);
        }
    }
    // 3. Without a host, a list path starting with an empty segment gets "/." so that it is not
    // read back as a host.
    if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0] == '/' &&
        path_[1] == '/') {
        output += "/.";
    }
    // 4. Append the result of URL path serializing url.
    output += path_;
    // 5. If url's query is non-null, append U+003F (?) and the query.
    if (query_) {
        output += '?';
        output += *query_;
    }
    // 6. If url's fragment is non-null, append U+0023 (#) and the fragment.
    if (fragment_) {
        output += '#';
        output += *fragment_;
    }
    // 7. Return output.
    href_ = std::move(output);
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
    // "blob": the origin of the URL in the path, when that is an http(s) URL.
    if (scheme_ == "blob") {
        // 1. NOTE: there is no blob URL store, so no blob URL entry.
        // 2-3. Let pathURL be the result of parsing the URL path serialization of url.
        const Expected<Url, ParseError> path_url = Url::parse(path_);
        if (!path_url) return Origin::opaque();
        // 4. If pathURL's scheme is "http", "https" or "file", return pathURL's origin
        // (a file URL's origin is opaque here).
        const std::string& inner = path_url->scheme();
        if (inner == "http" || inner == "https" || inner == "file") return path_url->origin();
        // 5. Return a new opaque origin.
        return Origin::opaque();
    }
    // "ftp", "http", "https", "ws", "wss": the tuple (scheme, host, port).
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
        scheme_ == "wss") {
        return Origin::tuple(scheme_, host_, port_);
    }
    // "file" (left to the implementation: opaque) and every other scheme: an opaque origin.
    return Origin::opaque();
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
    Origin origin;
    origin.opaque_ = false;
    // The port is kept as a URL carries it: a default port is no port.
    if (port && port == default_port(scheme)) port.reset();
    origin.scheme_ = std::move(scheme);
    origin.host_ = std::move(host);
    origin.port_ = port;
    return origin;
}

// WHATWG HTML Standard: ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
    // 1. If origin is an opaque origin, then return "null".
    if (opaque_) return "null";
    // 2-5. The scheme, "://", the host serialized, and ":" with the port if it is non-null.
    std::string result = scheme_;
    result += "://";
    result += host_;
    if (port_) {
        result += ':';
        result += std::to_string(*port_);
    }
    // 6. Return result.
    return result;
}

// WHATWG HTML Standard: same-origin
// NOTE: an opaque origin has no identity here, so it equals no origin, not even a copy of itself.
bool operator==(const Origin& a, const Origin& b) {
    if (a.opaque_ || b.opaque_) return false;
    const auto effective_port = [](const Origin& o) {
        return o.port_ ? o.port_ : default_port(o.scheme_);
    };
    return a.scheme_ == b.scheme_ && a.host_ == b.host_ && effective_port(a) == effective_port(b);
}

}  // namespace tolvane::url
