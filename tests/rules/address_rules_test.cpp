#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "address_rules.hpp"
#include "url_test_support.hpp"
#include "messages.hpp"
#include "tolvane/shell/hosts.hpp"

namespace tolvane {
namespace {

using namespace std::string_literals;

url::Url must_parse(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        ADD_FAILURE() << "test URL does not parse: " << text;
        return url::Url::parse("https://invalid.test/").value();
    }
    return std::move(parsed).value();
}

std::string with_host(std::string_view before, std::string_view host, std::string_view after) {
    return std::string(before) + std::string(host) + std::string(after);
}

using tolvane::url::testing::BUCHER;
using tolvane::url::testing::BUCHER_ASCII;
using tolvane::url::testing::repeat;

// --- resolve_office_url -------------------------------------------------------------------

struct AcceptCase {
    std::string origin;
    std::string href;
};

TEST(ResolveOfficeUrl, AcceptsHttpsOrigins) {
    const AcceptCase cases[] = {
        {"https://example.com", "https://example.com/"},
        {"https://example.com/", "https://example.com/"},
        {"https://EXAMPLE.Com", "https://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:443/", "https://example.com/"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"https://example.com:1/", "https://example.com:1/"},
        {"https://example.com:65535", "https://example.com:65535/"},
        {"https://example.com:080", "https://example.com:80/"},
        {"https://[::1]", "https://[::1]/"},
        {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
        {"https://127.0.0.1", "https://127.0.0.1/"},
        {"https://localhost:3000", "https://localhost:3000/"},
        {"https://example.com.", "https://example.com./"},
        {"https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example/"},
        // U+FEFF is no blank to the address test; IDNA then drops it.
        {"https://exa\xEF\xBB\xBFmple.com", "https://example.com/"},
        // A further label in front of a reserved name makes another host.
        {with_host("https://x.", shell::SHELL_PAGE_HOST, ""),
         with_host("https://x.", shell::SHELL_PAGE_HOST, "/")},
        {with_host("https://", shell::SHELL_BRIDGE_HOST, ".example"),
         with_host("https://", shell::SHELL_BRIDGE_HOST, ".example/")},
        // Long hosts: the parser sets no DNS length limit.
        {"https://" + repeat(BUCHER, 18) + "abcd", "https://" + repeat(BUCHER_ASCII, 18) + "abcd/"},
        {"https://" + repeat(BUCHER, 18) + "abcde:8443",
         "https://" + repeat(BUCHER_ASCII, 18) + "abcde:8443/"},
        {"https://" + repeat(BUCHER, 2048) + "example/",
         "https://" + repeat(BUCHER_ASCII, 2048) + "example/"},
        {"https://" + repeat("\u00FC", 1000), "https://xn--tda" + std::string(999, 'a') + "/"},
        {"https://" + std::string(16384, 'a'), "https://" + std::string(16384, 'a') + "/"},
        {"https://" + std::string(16384, 'a') + ".\u00FC",
         "https://" + std::string(16384, 'a') + ".xn--tda/"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.origin.substr(0, 100);
        const auto office = resolve_office_url("organization", c.origin);
        ASSERT_TRUE(office.has_value()) << shown;
        EXPECT_EQ(office->href(), c.href) << shown;
        EXPECT_EQ(office->scheme(), "https") << shown;
        EXPECT_EQ(office->path(), "/") << shown;
        EXPECT_FALSE(office->query().has_value()) << shown;
        EXPECT_FALSE(office->fragment().has_value()) << shown;
        EXPECT_FALSE(office->has_credentials()) << shown;
    }
}

struct RefuseCase {
    std::string kind;
    std::string origin;
};

TEST(ResolveOfficeUrl, RefusesWithTheOneMessage) {
    const std::string page(shell::SHELL_PAGE_HOST);
    const std::string bridge(shell::SHELL_BRIDGE_HOST);
    const std::string asset(shell::SHELL_ASSET_HOST);
    auto upper = [](std::string s) {
        for (char& ch : s) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        return s;
    };
    const RefuseCase cases[] = {
        // the cloud office takes no address; kinds are exact
        {"hosted", "https://example.com"},
        {"hosted", " "},
        {"hosted", "/"},
        {"Hosted", ""},
        {"HOSTED", ""},
        {"Organization", "https://example.com"},
        {"ORGANIZATION", "https://example.com"},
        {"", "https://example.com"},
        {"organization ", "https://example.com"},
        {"cloud", ""},
        // the scheme, in lower case only
        {"organization", ""},
        {"organization", "HTTPS://example.com"},
        {"organization", "Https://example.com"},
        {"organization", " https://example.com"},
        {"organization", "http://example.com"},
        {"organization", "https:/example.com"},
        {"organization", "example.com"},
        // nothing or too much after it
        {"organization", "https://"},
        {"organization", "https:///"},
        {"organization", "https://example.com//"},
        {"organization", "https://example.com:"},
        {"organization", "https://example.com:/"},
        // ports
        {"organization", "https://example.com:0"},
        {"organization", "https://example.com:00/"},
        {"organization", "https://example.com:65536"},
        {"organization", "https://example.com:99999"},
        {"organization", "https://example.com:abc"},
        {"organization", "https://example.com:44a"},
        {"organization", "https://example.com:-1"},
        {"organization", "https://example.com:443:443"},
        // user information, path, query, fragment, percent sign, asterisk, reverse solidus
        {"organization", "https://user@example.com"},
        {"organization", "https://user:secret@example.com/"},
        {"organization", "https://@example.com"},
        {"organization", "https://:@example.com"},
        {"organization", "https://example.com/office"},
        {"organization", "https://example.com/office/"},
        {"organization", "https://example.com?x=1"},
        {"organization", "https://example.com/?"},
        {"organization", "https://example.com#top"},
        {"organization", "https://example.com/#"},
        {"organization", "https://ex%61mple.com"},
        {"organization", "https://*.example.com"},
        {"organization", "https://example.com\\"},
        // blanks and control characters, anywhere after the scheme
        {"organization", "https://exa mple.com"},
        {"organization", "https:// example.com"},
        {"organization", "https://example.com "},
        {"organization", "https://example.com\t"},
        {"organization", "https://exam\nple.com"},
        {"organization", "https://example.com\r\n"},
        {"organization", "https://example.com\x0B"},
        {"organization", "https://example.com\x0C"},
        {"organization", "https://exa"s + '\0' + "mple.com"},
        {"organization", "https://exa\x1Fmple.com"},
        {"organization", "https://exa\x7Fmple.com"},
        {"organization", "https://exa\xC2\x85mple.com"},
        {"organization", "https://exa\xC2\x9Fmple.com"},
        {"organization", "https://exa\xC2\xA0mple.com"},
        {"organization", "https://exa\xE1\x9A\x80mple.com"},
        {"organization", "https://exa\xE2\x80\x80mple.com"},
        {"organization", "https://exa\xE2\x80\x8Ample.com"},
        {"organization", "https://exa\xE2\x80\xA8mple.com"},
        {"organization", "https://exa\xE2\x80\xA9mple.com"},
        {"organization", "https://exa\xE2\x80\xAFmple.com"},
        {"organization", "https://exa\xE2\x81\x9Fmple.com"},
        {"organization", "https://example.com\xE3\x80\x80"},
        // text that is not UTF-8
        {"organization", "https://exa\xFFmple.com"},
        {"organization", "https://example.com\xC3"},
        {"organization", "https://example\xC0\xAE" "com"},
        {"organization", "https://example\xED\xA0\x80.com"},
        // forms the parser rejects
        {"organization", "https://[::1"},
        {"organization", "https://[::g]"},
        {"organization", "https://1.2.3.256"},
        {"organization", "https://exa<mple.com"},
        {"organization", "https://exa^mple.com"},
        // the shell's own hosts, in any case and with trailing dots
        {"organization", "https://" + page},
        {"organization", "https://" + bridge + "/"},
        {"organization", "https://" + asset + ":8443"},
        {"organization", "https://" + upper(page)},
        {"organization", "https://" + page + "."},
        {"organization", "https://" + upper(asset) + "../"},
        {"organization", "https://" + bridge + "...:8443"},
        // hosts made of full stops
        {"organization", "https://."},
        {"organization", "https://../"},
        {"organization", "https://...:8443"},
        // a label too long for Punycode (over 1000 UTF-16 code units), however long the text
        {"organization", "https://" + repeat("\u00FC", 1001)},
        {"organization", "https://" + repeat("\u00FC", 10000)},
        {"organization", "https://" + repeat("\u00FC", 10000) + ":8443/"},
        {"organization", "https://" + repeat(BUCHER, 8) + repeat("\u00FC", 8000)},
        {"organization", "https://" + std::string(1000, 'a') + "\u00FC"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.kind + " | " + c.origin.substr(0, 100);
        const auto office = resolve_office_url(c.kind, c.origin);
        ASSERT_FALSE(office.has_value()) << shown << " -> " << office->href();
        EXPECT_EQ(office.error(), MSG_OFFICE_ADDRESS) << shown;
    }
}

TEST(ResolveOfficeUrl, CloudOfficeIsTheBuildTimeUrl) {
    EXPECT_TRUE(CLOUD_OFFICE_URL.starts_with("https://"));
    EXPECT_TRUE(CLOUD_OFFICE_URL.ends_with("/cloud/"));
    const auto office = resolve_office_url("hosted", "");
    ASSERT_TRUE(office.has_value());
    EXPECT_EQ(office->href(), must_parse(CLOUD_OFFICE_URL).href());
    EXPECT_EQ(office->scheme(), "https");
    EXPECT_EQ(office->path(), "/cloud/");
    EXPECT_FALSE(office->port().has_value());
}

TEST(ResolveOfficeUrl, CloudOfficeSettingIsParsedOnEachCall) {
    const auto good = resolve_office_url_with_cloud("https://Cloud.Example/cloud/", "hosted", "");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->href(), "https://cloud.example/cloud/");

    const auto bad = resolve_office_url_with_cloud("https://cloud example/cloud/", "hosted", "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), MSG_OFFICE_ADDRESS);

    // The setting is used as it is: none of the self-hosted tests apply to it.
    const auto reserved = resolve_office_url_with_cloud(
        with_host("https://", shell::SHELL_PAGE_HOST, "/cloud/"), "hosted", "");
    EXPECT_TRUE(reserved.has_value());
}

// --- character sets -----------------------------------------------------------------------

TEST(AddressCharacters, Unprintable) {
    const char32_t unprintable[] = {0x00,   0x09,   0x0A,   0x0D,   0x1F,   0x20,   0x7F,
                                    0x85,   0x9F,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const char32_t printable[] = {0x21,   0x41,   0x7E,   0xA1,   0x167F, 0x1681, 0x1FFF,
                                  0x200B, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E,
                                  0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
    for (char32_t c : unprintable) EXPECT_TRUE(is_unprintable(c)) << std::hex << unsigned(c);
    for (char32_t c : printable) EXPECT_FALSE(is_unprintable(c)) << std::hex << unsigned(c);
}

TEST(AddressCharacters, ForbiddenInAuthority) {
    for (char c : std::string_view("/?#%*@\\")) {
        EXPECT_FALSE(resolve_office_url("organization", std::string("https://a") + c + "b.example"))
            << c;
    }
}

struct Utf8Case {
    std::string text;
    std::optional<std::u32string> decoded;
};

TEST(AddressCharacters, DecodeUtf8) {
    const Utf8Case cases[] = {
        {"", U""},
        {"abc", U"abc"},
        {"\xC2\xA0", U"\u00A0"},
        {"\xE3\x80\x80", U"\u3000"},
        {"\xEF\xBB\xBF", U"\uFEFF"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"\xFF", std::nullopt},
        {"\x80", std::nullopt},
        {"\xC2" "A", std::nullopt},
        {"\xC0\xAF", std::nullopt},
        {"\xE0\x80\xAF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
        {"\xE3\x80", std::nullopt},
        {"\xF8\x88\x80\x80\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8(c.text), c.decoded) << testing::PrintToString(c.text);
    }
}

// --- trim_trailing_dots -------------------------------------------------------------------

TEST(TrimTrailingDots, TouchesOnlyTheEnd) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"example.com", "example.com"}, {"example.com.", "example.com"},
        {"example.com..", "example.com"}, {"...", ""}, {".", ""}, {"", ""},
        {".example", ".example"}, {"a..b", "a..b"}, {"a..b.", "a..b"},
    };
    for (const auto& [host, trimmed] : cases) EXPECT_EQ(trim_trailing_dots(host), trimmed) << host;
}

// --- is_same_office_origin ----------------------------------------------------------------

struct OriginCase {
    std::string office;
    std::string url;
    bool same;
};

TEST(IsSameOfficeOrigin, Table) {
    const OriginCase cases[] = {
        {"https://example.com", "https://example.com/", true},
        {"https://example.com", "https://example.com:443/a/b?q=1#f", true},
        {"https://example.com", "https://EXAMPLE.com/anything", true},
        {"https://example.com", "https://:@example.com/", true},
        {"https://example.com:443", "https://example.com/", true},
        {"https://example.com", "http://example.com/", false},
        {"https://example.com", "https://user@example.com/", false},
        {"https://example.com", "https://:secret@example.com/", false},
        {"https://example.com", "https://user:secret@example.com/", false},
        {"https://example.com", "https://example.com:8443/", false},
        {"https://example.com", "wss://example.com/", false},
        {"https://example.com", "https://other.example/", false},
        {"https://example.com", "https://sub.example.com/", false},
        {"https://example.com", "https://example.com./", false},
        {"https://example.com", "blob:https://example.com/0b6f", false},
        {"https://example.com", "about:blank", false},
        {"https://example.com:8443", "https://example.com:8443/x", true},
        {"https://example.com:8443", "https://example.com/x", false},
        {"https://[::1]", "https://[0:0::1]/x", true},
        {"https://127.0.0.1", "https://2130706433/", true},
        {"https://127.0.0.1", "https://localhost/", false},
    };
    for (const auto& c : cases) {
        const auto office = resolve_office_url("organization", c.office);
        ASSERT_TRUE(office.has_value()) << c.office;
        EXPECT_EQ(is_same_office_origin(*office, must_parse(c.url)), c.same)
            << c.office << " vs " << c.url;
    }
}

TEST(IsSameOfficeOrigin, CloudOfficeMatchesEveryPathOnItsHost) {
    const auto office = resolve_office_url("hosted", "");
    ASSERT_TRUE(office.has_value());
    const std::string host = office->host();
    EXPECT_TRUE(is_same_office_origin(*office, *office));
    EXPECT_TRUE(is_same_office_origin(*office, must_parse("https://" + host + "/")));
    EXPECT_TRUE(is_same_office_origin(*office, must_parse("https://" + host + "/api/x?y")));
    EXPECT_FALSE(is_same_office_origin(*office, must_parse("http://" + host + "/cloud/")));
}

// --- is_picker_page and picker_navigation_rule --------------------------------------------

struct PickerCase {
    std::string url;
    bool picker;
};

std::vector<PickerCase> picker_cases() {
    const std::string host(shell::SHELL_PAGE_HOST);
    return {
        {"http://" + host + "/", true},
        {"http://" + host, true},
        {"http://" + host + "/index.html", true},
        {"http://" + host + ":80/", true},
        {"http://" + host + ":80/index.html", true},
        {"HTTP://" + host + "/index.html", true},
        {"http://" + host + "/x/../index.html", true},
        {"http://" + host + "/index.html?", false},
        {"http://" + host + "/?", false},
        {"http://" + host + "/#", false},
        {"http://" + host + "/index.html#top", false},
        {"http://" + host + "/?kind=hosted", false},
        {"https://" + host + "/", false},
        {"http://" + host + ":8080/", false},
        {"http://" + host + ":443/", false},
        {"http://" + host + "/INDEX.HTML", false},
        {"http://" + host + "/index.htm", false},
        {"http://" + host + "/index.html/", false},
        {"http://" + host + "/client.js", false},
        {"http://user@" + host + "/", false},
        {"http://:secret@" + host + "/", false},
        {"http://" + host + "./", false},
        {"http://" + std::string(shell::SHELL_BRIDGE_HOST) + "/", false},
        {"http://example.com/", false},
        {"about:blank", false},
        {"file:///index.html", false},
    };
}

TEST(IsPickerPage, Table) {
    for (const auto& c : picker_cases()) {
        EXPECT_EQ(is_picker_page(must_parse(c.url)), c.picker) << c.url;
    }
}

TEST(PickerNavigationRule, ConfinesOnlyTheMainWebView) {
    for (const auto& c : picker_cases()) {
        const auto target = must_parse(c.url);
        EXPECT_EQ(picker_navigation_rule("main", target), c.picker) << c.url;
        EXPECT_TRUE(picker_navigation_rule("company", target)) << c.url;
        EXPECT_TRUE(picker_navigation_rule("Main", target)) << c.url;
        EXPECT_TRUE(picker_navigation_rule("", target)) << c.url;
    }
}

}  // namespace
}  // namespace tolvane
