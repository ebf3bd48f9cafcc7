#include "url_test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvane::url::testing {

namespace {

// The value of the "\uXXXX" escape at `i`, or -1 when there is none.
long escape_at(const std::string& text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = text[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// A JSON string may hold a lone surrogate, which the JSON library refuses; in a JavaScript test it
// becomes U+FFFD when the string is made a USVString, so it does so here.
std::string replace_lone_surrogates(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A backslash as the last character is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const long unit = escape_at(text, i);
        // A value of -1 copies the two-character escape whole (for example "\\"), so an escaped
        // backslash followed by "uD800" is never read as a surrogate escape.
        if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate, or another escape
            out.append(text, i, unit < 0 ? 2 : 6);
            i += unit < 0 ? 2 : 6;
            continue;
        }
        const long next = escape_at(text, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
        } else {
            // A low surrogate standing first, or a high one with no low after it, is replaced, and
            // only its own 6 characters are consumed, so the escape after it is judged on its own.
            out += "\\uFFFD";
            i += 6;
        }
    }
    return out;
}

}  // namespace

nlohmann::json load_json_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes unchanged for the surrogate scan.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return nlohmann::json::parse(replace_lone_surrogates(text.str()));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("malformed JSON in " + path.string() + ": " + e.what());
    }
}

JsView js_view(const Url& url) {
    JsView v;
    v.href = url.href();
    v.origin = url.origin().serialize();
    v.protocol = url.scheme() + ":";
    v.username = url.username();
    v.password = url.password();
    v.hostname = url.host();
    // A port of 8443 with hostname "a" gives port "8443" and host "a:8443". Without a port, host
    // is just the hostname.
    v.port = url.port() ? std::to_string(*url.port()) : "";
    v.host = v.port.empty() ? v.hostname : v.hostname + ":" + v.port;
    v.pathname = url.path();
    v.search = url.query() && !url.query()->empty() ? "?" + *url.query() : "";
    v.hash = url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
    return v;
}

nlohmann::json to_json(const JsView& v) {
    return nlohmann::json{
        {"href", v.href},         {"origin", v.origin},     {"protocol", v.protocol},
        {"username", v.username}, {"password", v.password}, {"host", v.host},
        {"hostname", v.hostname}, {"port", v.port},         {"pathname", v.pathname},
        {"search", v.search},     {"hash", v.hash},
    };
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    // repeat("ab", 3) gives "ababab"; with zero times it gives "".
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

}  // namespace tolvane::url::testing
