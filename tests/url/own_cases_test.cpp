// Our own URL cases (data/own_cases.json): the effects the program's address rules rely on.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "tolvane/platform/url.hpp"
#include "url_test_support.hpp"

namespace {

using nlohmann::json;
using tolvane::url::HostKind;
using tolvane::url::Url;

// The case file's path comes from TOLVANE_URL_OWN_CASES. A missing or malformed file throws
// std::runtime_error, so the calling test fails.
json load_cases() { return tolvane::url::testing::load_json_file(TOLVANE_URL_OWN_CASES); }

// Spells each HostKind the way the case files' "host_kind" field does. "?" covers a value outside
// the listed enumerators, so that comparison fails.
std::string host_kind_name(HostKind kind) {
    switch (kind) {
        case HostKind::None: return "none";
        case HostKind::Empty: return "empty";
        case HostKind::Domain: return "domain";
        case HostKind::IPv4: return "ipv4";
        case HostKind::IPv6: return "ipv6";
        case HostKind::Opaque: return "opaque";
    }
    return "?";
}

// A null base parses `input` alone. A base that itself fails to parse yields nullopt, the same as
// a failed input, so such a case only passes when it expects failure.
std::optional<Url> parse(const std::string& input, const json& base_text) {
    if (base_text.is_null()) {
        auto url = Url::parse(input);
        return url ? std::optional<Url>(*url) : std::nullopt;
    }
    auto base = Url::parse(base_text.get<std::string>());
    if (!base) return std::nullopt;
    auto url = Url::parse(input, &*base);
    return url ? std::optional<Url>(*url) : std::nullopt;
}

// An absent query or fragment becomes JSON null, so a case can tell "query": null apart from
// "query": "".
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The URL's parts under the names the case file uses.
json parts_of(const Url& url) {
    return {
        {"href", url.href()},
        {"scheme", url.scheme()},
        {"username", url.username()},
        {"password", url.password()},
        {"host_kind", host_kind_name(url.host_kind())},
        {"host", url.host()},
        {"port", url.port() ? json(*url.port()) : json(nullptr)},
        {"path", url.path()},
        {"opaque_path", url.has_opaque_path()},
        {"query", optional_text(url.query())},
        {"fragment", optional_text(url.fragment())},
        {"origin", url.origin().serialize()},
    };
}

TEST(UrlOwnCases, Parse) {
    const json cases = load_cases().at("parse");
    ASSERT_TRUE(cases.is_array());
    ASSERT_FALSE(cases.empty());
    // These keys steer the test. Every other key in a case must be one of parts_of's names.
    const std::set<std::string> control = {"comment", "input", "base", "failure"};
    for (const json& c : cases) {
        ASSERT_TRUE(c.is_object() && c.contains("input") && c.at("input").is_string())
            << "malformed case: " << c.dump();
        const std::string input = c.at("input").get<std::string>();
        SCOPED_TRACE("input: " + json(input).dump());
        // A missing "base" and "base": null are treated alike.
        const std::optional<Url> url = parse(input, c.value("base", json(nullptr)));
        // Only a literal true marks a failure case. A missing or false "failure" expects a
        // successful parse.
        if (c.contains("failure") && c.at("failure") == true) {
            // The message runs only when the expectation fails, that is, when url holds a value,
            // so url->href() is valid there.
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << "failed to parse";
        const json actual = parts_of(*url);
        // Only the fields a case lists are compared, so a case can pin just the parts it is about.
        for (const auto& [key, expected] : c.items()) {
            if (control.count(key) != 0) continue;
            // Stops at a misspelled key rather than skipping it silently.
            ASSERT_TRUE(actual.contains(key)) << "unknown field in case file: " << key;
            EXPECT_EQ(actual.at(key), expected) << key;
        }
        // Serialising and parsing again gives the same URL.
        const auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << url->href();
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(UrlOwnCases, SameOrigin) {
    const json cases = load_cases().at("same_origin");
    ASSERT_TRUE(cases.is_array());
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        // A missing key makes c.at throw, which gtest reports as an exception rather than as this
        // message.
        ASSERT_TRUE(c.is_object() && c.at("a").is_string() && c.at("b").is_string() &&
                    c.at("same").is_boolean())
            << "malformed case: " << c.dump();
        const auto a = Url::parse(c.at("a").get<std::string>());
        const auto b = Url::parse(c.at("b").get<std::string>());
        ASSERT_TRUE(a && b) << c.dump();
        const bool same = c.at("same").get<bool>();
        // Checks both operand orders, so origin equality must be symmetric.
        EXPECT_EQ(a->origin() == b->origin(), same) << c.dump();
        EXPECT_EQ(b->origin() == a->origin(), same) << c.dump();
    }
}

}  // namespace
