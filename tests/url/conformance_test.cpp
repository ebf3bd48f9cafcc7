// Conformance with the web-platform-tests URL data: urltestdata.json and toascii.json, read from
// the shared conformance folder. Every case is checked as the URL API shows it; the test prints one
// summary line and fails unless every case passes or is in the allow-list below.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane/platform/url.hpp"
#include "url_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tolvane::url::Url;
using tolvane::url::testing::js_view;
using tolvane::url::testing::JsView;

// Cases that cannot pass, by input, with the reason. Every entry must still fail (one that passes
// is reported, so the list only shrinks). All are IDNA cases: the parser converts non-ASCII domains
// with libidn2 2.3.3, which differs from current UTS #46 in two ways.
constexpr const char* kIdna2008Symbol =
    "libidn2 applies IDNA2008's DISALLOWED property to each label; UTS #46 keeps this symbol valid";
constexpr const char* kIdna2008Hyphen =
    "libidn2 refuses hyphens in the 3rd and 4th place or at either end of a non-ASCII label; the "
    "URL Standard runs UTS #46 with CheckHyphens off";
constexpr const char* kIdna2008Length =
    "libidn2 refuses a label longer than 63 bytes; the URL Standard runs UTS #46 with "
    "VerifyDnsLength off";
constexpr const char* kUnicodeVersion =
    "libidn2 2.3.3 carries UTS #46 tables older than 15.1, where this code point changed from "
    "disallowed to mapped or ignored";
const std::map<std::string, std::string, std::less<>> kAllowedFailures = {
    {"ftp://%e2%98%83", kIdna2008Symbol},  // U+2603 SNOWMAN
    {"https://%e2%98%83", kIdna2008Symbol},
    {"\u2665.net", kIdna2008Symbol},            // BLACK HEART SUIT
    {"www.lookout\u2027net", kIdna2008Symbol},  // HYPHENATION POINT
    {"a\u2020--", kIdna2008Hyphen},
    {"-\u2020", kIdna2008Hyphen},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020", kIdna2008Length},
    {"look\u180Eout.net", kUnicodeVersion},  // MONGOLIAN VOWEL SEPARATOR, now ignored
    {"look\u206Bout.net", kUnicodeVersion},  // ACTIVATE SYMMETRIC SWAPPING, now ignored
    {"\u04C0.com", kUnicodeVersion},         // CYRILLIC LETTER PALOCHKA, now mapped to U+04CF
    {"\u2183.com", kUnicodeVersion},         // ROMAN NUMERAL REVERSED ONE HUNDRED, now U+2184
    {"\U0002F868.com", kUnicodeVersion},     // CJK COMPATIBILITY IDEOGRAPH-2F868, now U+36FC
    // LATIN CAPITAL LETTER SHARP S: mapped to "ss" by libidn2, to U+00DF since UTS #46 15.1.
    {"\u1E9E.com", kUnicodeVersion},
    {"\u1E9E.foo.com", kUnicodeVersion},
};

std::string quoted(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

const json& member(const json& c, const char* key) {
    if (!c.contains(key))
        throw std::runtime_error(std::string("case without \"") + key + "\": " + c.dump());
    return c.at(key);
}

std::string text(const json& c, const char* key) {
    const json& v = member(c, key);
    if (!v.is_string())
        throw std::runtime_error(std::string("\"") + key + "\" is not a string: " + c.dump());
    return v.get<std::string>();
}

void check_keys(const json& c, const std::set<std::string>& known) {
    for (const auto& item : c.items()) {
        if (known.count(item.key()) == 0) {
            throw std::runtime_error("unknown field \"" + item.key() + "\": " + c.dump());
        }
    }
}

struct Parsed {
    bool ok = false;
    std::optional<Url> url;
};

Parsed parse_with_base(const std::string& input, const std::optional<std::string>& base_text) {
    if (!base_text) {
        auto url = Url::parse(input);
        return url ? Parsed{true, *url} : Parsed{};
    }
    const auto base = Url::parse(*base_text);
    if (!base) return {};  // the URL constructor throws for an invalid base
    auto url = Url::parse(input, &*base);
    return url ? Parsed{true, *url} : Parsed{};
}

// Checks one urltestdata.json case; returns what is wrong, or "" when it passes.
std::string check_url_case(const json& c) {
    static const std::set<std::string> known = {
        "comment", "input",    "base",     "failure",  "relativeTo",  "href",
        "origin",  "protocol", "username", "password", "host",        "hostname",
        "port",    "pathname", "search",   "hash",     "searchParams"};
    check_keys(c, known);
    const std::string input = text(c, "input");
    std::optional<std::string> base;
    if (c.contains("base") && !c.at("base").is_null()) base = text(c, "base");

    const Parsed parsed = parse_with_base(input, base);
    if (c.contains("failure")) {
        if (c.at("failure") != true)
            throw std::runtime_error("\"failure\" is not true: " + c.dump());
        if (parsed.ok) return "expected failure, got " + quoted(parsed.url->href());
        // "relativeTo" marks an input that is a valid relative reference: it must parse against
        // some base without an opaque path ("non-opaque-path-base") or against any base at all,
        // one with an opaque path included ("any-base").
        if (c.contains("relativeTo")) {
            const json& relative_to = c.at("relativeTo");
            if (relative_to != "non-opaque-path-base" && relative_to != "any-base") {
                throw std::runtime_error("unknown \"relativeTo\": " + c.dump());
            }
            bool resolves = false;
            for (const char* b : {"http://example.test/dir/file", "https://example.test/dir/file",
                                  "file:///dir/file", "sc://example.test/dir/file"}) {
                resolves = resolves || parse_with_base(input, std::string(b)).ok;
            }
            if (!resolves) return "does not resolve against a base without an opaque path";
            if (relative_to == "any-base" && !parse_with_base(input, std::string("sc:opaque")).ok) {
                return "does not resolve against a base with an opaque path";
            }
        }
        return {};
    }
    if (!parsed.ok) return "failed to parse";

    const JsView v = js_view(*parsed.url);
    std::string problems;
    const auto expect = [&](const char* key, const std::string& actual) {
        const std::string expected = text(c, key);
        if (expected != actual) {
            problems += std::string(key) + ": expected " + quoted(expected) + ", got " +
                        quoted(actual) + "; ";
        }
    };
    expect("href", v.href);
    expect("protocol", v.protocol);
    expect("username", v.username);
    expect("password", v.password);
    expect("host", v.host);
    expect("hostname", v.hostname);
    expect("port", v.port);
    expect("pathname", v.pathname);
    expect("search", v.search);
    expect("hash", v.hash);
    if (c.contains("origin")) expect("origin", v.origin);
    // NOTE: "searchParams" is the URLSearchParams view of the query, which this API does not offer.

    // Serialising and parsing again must give the same URL.
    const auto again = Url::parse(v.href);
    if (!again) {
        problems += "href does not parse again; ";
    } else if (again->href() != v.href) {
        problems += "href parses again as " + quoted(again->href()) + "; ";
    }
    return problems;
}

// Checks one toascii.json case through the URL parser, as the web-platform-tests do.
std::string check_toascii_case(const json& c) {
    check_keys(c, {"comment", "input", "output", "urlStandardOnly"});
    const std::string input = text(c, "input");
    const json& output = member(c, "output");
    const auto url = Url::parse("https://" + input + "/x");
    if (output.is_null()) return url ? "expected failure, got " + quoted(url->href()) : "";
    if (!output.is_string())
        throw std::runtime_error("\"output\" is neither a string nor null: " + c.dump());
    const std::string expected = output.get<std::string>();
    if (!url) return "failed to parse";
    const JsView v = js_view(*url);
    if (v.host != expected || v.hostname != expected || v.pathname != "/x" ||
        v.href != "https://" + expected + "/x") {
        return "expected host " + quoted(expected) + ", got href " + quoted(v.href);
    }
    return {};
}

struct Failure {
    std::string file;
    std::string input;
    std::string problem;
};

TEST(UrlConformance, WebPlatformTests) {
    const fs::path dir = TOLVANE_URL_CONFORMANCE_DIR;
    if (!fs::is_directory(dir)) {
        FAIL() << "the URL conformance folder is missing: " << dir;
    }
    int passed = 0;
    std::vector<Failure> failures;
    std::set<std::string, std::less<>> seen_inputs;
    const auto run_file = [&](const char* name,
                              const std::function<std::string(const json&)>& check) {
        const json cases = tolvane::url::testing::load_json_file(dir / name);
        if (!cases.is_array() || cases.empty())
            throw std::runtime_error(std::string(name) + " is not a list of cases");
        for (const json& c : cases) {
            if (c.is_string()) continue;  // a comment
            if (!c.is_object())
                throw std::runtime_error(std::string(name) +
                                         ": a case is not an object: " + c.dump());
            const std::string input = text(c, "input");
            seen_inputs.insert(input);
            std::string problem = check(c);
            if (problem.empty()) {
                ++passed;
            } else {
                failures.push_back({name, input, std::move(problem)});
            }
        }
    };
    try {
        run_file("urltestdata.json", check_url_case);
        run_file("toascii.json", check_toascii_case);
    } catch (const std::exception& e) {
        FAIL() << "malformed conformance data: " << e.what();
    }

    std::cout << "url conformance: " << passed << " passed, " << failures.size() << " failed"
              << std::endl;

    std::set<std::string, std::less<>> failed_inputs;
    for (const Failure& f : failures) {
        failed_inputs.insert(f.input);
        if (kAllowedFailures.count(f.input) == 0) {
            ADD_FAILURE() << f.file << ": input " << quoted(f.input) << ": " << f.problem;
        }
    }
    for (const auto& [input, reason] : kAllowedFailures) {
        if (seen_inputs.count(input) == 0) {
            ADD_FAILURE() << "allow-listed input is not in the data: " << quoted(input);
        } else if (failed_inputs.count(input) == 0) {
            ADD_FAILURE() << "allow-listed input now passes; remove it from the list: "
                          << quoted(input);
        }
    }
}

}  // namespace
