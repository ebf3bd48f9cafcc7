// Unit tables for the URL API beyond what the case files express: domain to ASCII in both modes,
// origins built by hand, default ports and byte-level input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tolvane/platform/url.hpp"
#include "url_test_support.hpp"

namespace {

using tolvane::url::default_port;
using tolvane::url::domain_to_ascii;
using tolvane::url::Origin;
using tolvane::url::Url;

using tolvane::url::testing::repeat;
constexpr std::string_view kBucher = tolvane::url::testing::BUCHER;
constexpr std::string_view kBucherAscii = tolvane::url::testing::BUCHER_ASCII;

TEST(UrlDefaultPort, Table) {
    struct Case {
        std::string_view scheme;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http", 80},
        {"https", 443},
        {"ws", 80},
        {"wss", 443},
        {"ftp", 21},
        {"file", std::nullopt},
        {"blob", std::nullopt},
        {"HTTPS", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(default_port(c.scheme), c.port) << c.scheme;
}

TEST(UrlDomainToAscii, Table) {
    struct Case {
        std::string input;
        bool strict;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Example.COM", false, "example.com"},
        {"Example.COM", true, "example.com"},
        {"faß.de", false, "xn--fa-hia.de"},
        {"FASS.de", false, "fass.de"},
        {"ｅｘａｍｐｌｅ．ｃｏｍ", false, "example.com"},  // full-width forms map to ASCII
        {"a\xC2\xAD"
         "b",
         false, "ab"},                     // soft hyphen is ignored
        {"xn--a", false, "xn--a"},         // ASCII is only lower-cased...
        {"xn--a", true, std::nullopt},     // ...unless strict
        {"xn--a.ß", false, std::nullopt},  // invalid Punycode next to Unicode
        {"XN--ZCA.ß", false, "xn--zca.xn--zca"},
        {"a_b", false, "a_b"},
        {"a_b", true, std::nullopt},  // STD3 rules when strict
        {"-x.ß", false, "-x.xn--zca"},
        {"-x", true, std::nullopt},  // hyphen checks when strict
        {"x..ß", false, "x..xn--zca"},
        {"a..b", true, std::nullopt},  // empty label when strict
        {"a.", true, "a."},
        {"\xE2\x80\x8D.example", false, std::nullopt},  // joiner without context
        {"\xD9\x8A"
         "a",
         false, std::nullopt},  // bidi rule
        {"", false, std::nullopt},
        {"a%b", false, std::nullopt},  // forbidden domain code point
        {"a b", false, std::nullopt},
        {"\xEF\xBC\x9C"
         "a",
         false, std::nullopt},  // full-width '<' maps to a forbidden one
        {std::string("a\0.\xC3\x9F", 5), false, std::nullopt},
        {std::string(64, 'a'), false, std::string(64, 'a')},
        {std::string(64, 'a'), true, std::nullopt},  // DNS label length when strict
        {std::string(64, 'a') + "\u2020", false, "xn--" + std::string(64, 'a') + "-jw34b"},
        {std::string(64, 'a') + "\u2020", true, std::nullopt},
        {"a\u2020--", false, "xn--a---kp0a"},  // hyphens are checked only when strict
        {"a\u2020--", true, std::nullopt},
        {"\u00DF.xn--xn--a--gua", false, std::nullopt},  // a Punycode label decoding to "xn--"
        {"\u2603", false, "xn--n3h"},  // a symbol that IDNA2008 disallows
        // The bidi rule holds for every label of a domain with right-to-left text.
        {"\u05E9.a", false, "xn--ueb.a"},
        {"1.\u05E9", false, std::nullopt},
        {"\u05E9.1a", false, std::nullopt},
        // Mappings newer than ICU's tables: kept, mapped anew, now ignored.
        {"\u1E9E", false, "xn--zca"},
        {"\u1E9E.com", true, "xn--zca.com"},
        {"\u10A0.ge", false, "xn--rkj.ge"},
        {"\uA7CB.com", false, "xn--3na.com"},  // assigned after ICU's Unicode, mapped to an old one
        {"a\u3164b", false, "ab"},
        {"a\u180E\u2061b", false, "ab"},
        {"\u3164", false, std::nullopt},  // nothing left
        {"a\xC3", false, std::nullopt},  // not UTF-8
        // Long names: no DNS length limit unless strict. The stack buffer holds 256 bytes, so
        // results of 255, 256 and 257 bytes sit on its edge; longer ones take the second call.
        {repeat(kBucher, 18) + "abc", false, repeat(kBucherAscii, 18) + "abc"},
        {repeat(kBucher, 18) + "abcd", false, repeat(kBucherAscii, 18) + "abcd"},
        {repeat(kBucher, 18) + "abcde", false, repeat(kBucherAscii, 18) + "abcde"},
        {repeat(kBucher, 18) + "abcde", true, std::nullopt},
        {repeat(kBucher, 72) + "example", false, repeat(kBucherAscii, 72) + "example"},
        {repeat(kBucher, 2048) + "example", false, repeat(kBucherAscii, 2048) + "example"},
        {repeat(kBucher, 2048) + "example", true, std::nullopt},
        {std::string(16384, 'a'), false, std::string(16384, 'a')},
        {std::string(16384, 'a'), true, std::nullopt},
        {std::string(16384, 'a') + ".\u00FC", false, std::string(16384, 'a') + ".xn--tda"},
        // A label that needs Punycode may have up to 1000 UTF-16 code units; past that ICU
        // refuses it, whatever its length in bytes.
        {repeat("\u00FC", 1000), false, "xn--tda" + std::string(999, 'a')},
        {repeat("\u00FC", 1001), false, std::nullopt},
        {std::string(1000, 'a') + "\u00FC", false, std::nullopt},
        {repeat("\u00FC", 10000), false, std::nullopt},
        {repeat("\u00FC", 10000), true, std::nullopt},
        {repeat("\U0001F600", 501), false, std::nullopt},  // 1002 UTF-16 code units
        {repeat("\u00FC", 1001) + ".a", false, std::nullopt},
        {"a." + repeat("\u00FC", 1001), false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domain_to_ascii(c.input, c.strict), c.expected)
            << "input " << c.input.substr(0, 80) << " (" << c.input.size() << " bytes)"
            << (c.strict ? " (strict)" : "");
    }
}

// Long hosts through the whole parser: a special URL's host goes through domain to ASCII, an
// opaque host does not.
TEST(UrlLongHosts, Table) {
    struct Case {
        std::string input;
        std::optional<std::string> host;  // none: the URL fails to parse
    };
    const Case cases[] = {
        {"https://" + repeat("\u00FC", 10000), std::nullopt},
        {"https://" + repeat("\u00FC", 10000) + "/path?q#f", std::nullopt},
        {"https://" + repeat("\u00FC", 1001), std::nullopt},
        {"https://" + repeat("\u00FC", 1000), "xn--tda" + std::string(999, 'a')},
        {"https://" + repeat(kBucher, 18) + "abcd", repeat(kBucherAscii, 18) + "abcd"},
        {"https://" + repeat(kBucher, 18) + "abcde:8443/", repeat(kBucherAscii, 18) + "abcde"},
        {"https://" + repeat(kBucher, 2048) + "example/", repeat(kBucherAscii, 2048) + "example"},
        {"https://" + std::string(16384, 'a'), std::string(16384, 'a')},
        {"https://" + std::string(16384, 'A') + ".\u00FC", std::string(16384, 'a') + ".xn--tda"},
        {"https://" + std::string(1000, 'a') + "\u00FC", std::nullopt},
        {"sc://" + repeat("\u00FC", 10000), repeat("%C3%BC", 10000)},
    };
    for (const Case& c : cases) {
        const auto url = Url::parse(c.input);
        const std::string shown = c.input.substr(0, 80) + "... (" + std::to_string(c.input.size()) +
                                  " bytes)";
        if (!c.host) {
            EXPECT_FALSE(url) << shown;
            continue;
        }
        ASSERT_TRUE(url) << shown;
        EXPECT_EQ(url->host(), *c.host) << shown;
        const auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << shown;
        EXPECT_EQ(again->href(), url->href()) << shown;
    }
}

TEST(UrlOrigin, TupleSerializeAndEquality) {
    const Origin plain = Origin::tuple("https", "example.com", std::nullopt);
    const Origin explicit_default = Origin::tuple("https", "example.com", 443);
    const Origin other_port = Origin::tuple("https", "example.com", 8443);

    EXPECT_FALSE(plain.is_opaque());
    EXPECT_EQ(plain.serialize(), "https://example.com");
    EXPECT_EQ(explicit_default.port(), std::nullopt);  // kept the way a URL carries it
    EXPECT_EQ(explicit_default.serialize(), "https://example.com");
    EXPECT_EQ(other_port.serialize(), "https://example.com:8443");
    EXPECT_EQ(Origin::tuple("http", "[::1]", 80).serialize(), "http://[::1]");

    EXPECT_TRUE(plain == explicit_default);
    EXPECT_FALSE(plain == other_port);
    EXPECT_FALSE(plain == Origin::tuple("http", "example.com", std::nullopt));
    EXPECT_FALSE(plain == Origin::tuple("https", "example.org", std::nullopt));

    const Origin opaque = Origin::opaque();
    EXPECT_TRUE(opaque.is_opaque());
    EXPECT_EQ(opaque.serialize(), "null");
    EXPECT_FALSE(opaque == opaque);
    EXPECT_FALSE(opaque == plain);
    EXPECT_FALSE(plain == opaque);

    const auto url = Url::parse("https://example.com:443/a?b#c");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), plain);
    EXPECT_EQ(url->origin().serialize(), "https://example.com");
}

// Input bytes that are not UTF-8 stand for U+FFFD, as in a JavaScript string made a USVString.
TEST(UrlBytes, IllFormedUtf8AndControls) {
    struct Case {
        std::string_view input;
        std::string_view href;
    };
    const Case cases[] = {
        {"https://a/\xFF", "https://a/%EF%BF%BD"},
        {"https://a/\xE2\x82", "https://a/%EF%BF%BD"},                        // truncated sequence
        {"https://a/\xED\xA0\x80", "https://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
        {"https://a/?\xC0\xAF#\xF5", "https://a/?%EF%BF%BD%EF%BF%BD#%EF%BF%BD"},
        {std::string_view("\0 https://a/\0 \x1F", 15), "https://a/"},
        {"ht\ttp\ns://a/\rb", "https://a/b"},
    };
    for (const Case& c : cases) {
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.href;
        EXPECT_EQ(url->href(), c.href);
    }
    EXPECT_FALSE(Url::parse("https://\xFF/"));  // a host that decodes to U+FFFD
}

TEST(UrlAccessors, CredentialsAndSpecial) {
    const auto with = Url::parse("https://user@example.com/");
    const auto without = Url::parse("https://:@example.com/");
    const auto other = Url::parse("sc://user:pw@h/");
    ASSERT_TRUE(with && without && other);
    EXPECT_TRUE(with->has_credentials());
    EXPECT_FALSE(without->has_credentials());
    EXPECT_TRUE(other->has_credentials());
    EXPECT_TRUE(with->is_special());
    EXPECT_FALSE(other->is_special());
    EXPECT_TRUE(with->has_host());
    EXPECT_FALSE(Url::parse("sc:x")->has_host());
    EXPECT_EQ(*with, *Url::parse("HTTPS://user@EXAMPLE.com:443"));
}

}  // namespace
