// libFuzzer target for the URL parser. The input is a URL, or "base\ninput" (a newline is never
// part of a parsed URL, so nothing is lost by splitting there). Checks, besides not crashing under
// the sanitizers: the href is ASCII, parsing the href again gives the same href and origin, a tuple
// origin's serialisation parses back to the same origin, and domain to ASCII is stable on its own
// output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/platform/url.hpp"

namespace {

using tolvane::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "url fuzzer: %s\n  input: %.*s\n  detail: %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check_url(std::string_view input, const Url* base) {
    const auto url = Url::parse(input, base);
    if (!url) return;
    const std::string& href = url->href();
    for (const char c : href) {
        if (static_cast<unsigned char>(c) >= 0x80) fail("href is not ASCII", input, href);
    }
    if (href.compare(0, url->scheme().size() + 1, url->scheme() + ":") != 0) {
        fail("href does not start with the scheme", input, href);
    }
    const auto again = Url::parse(href);
    if (!again) fail("href does not parse again", input, href);
    if (again->href() != href) fail("href changes when parsed again", input, again->href());

    const auto origin = url->origin();
    const std::string serialized = origin.serialize();
    if (origin.is_opaque()) {
        if (serialized != "null") fail("opaque origin not serialised as null", input, serialized);
        return;
    }
    if (!(again->origin() == origin)) fail("origin changes when parsed again", input, serialized);
    const auto origin_url = Url::parse(serialized);
    if (!origin_url) fail("origin serialisation does not parse", input, serialized);
    if (!(origin_url->origin() == origin))
        fail("origin serialisation is another origin", input, serialized);
}

void check_domain(std::string_view input) {
    for (const bool strict : {false, true}) {
        const std::optional<std::string> ascii = tolvane::url::domain_to_ascii(input, strict);
        if (!ascii) continue;
        const std::optional<std::string> twice = tolvane::url::domain_to_ascii(*ascii, false);
        if (twice != ascii) fail("domain to ASCII is not stable", input, *ascii);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
        check_url(text, nullptr);
        check_domain(text);
        return 0;
    }
    const auto base = Url::parse(text.substr(0, newline));
    check_url(text.substr(newline + 1), base ? &*base : nullptr);
    return 0;
}
