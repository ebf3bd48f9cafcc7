// Conformance with the web-platform-tests URL data, read from the shared conformance folder:
// urltestdata.json and toascii.json, and the UTS #46 cases of IdnaTestV2.json as those tests put
// them to the URL parser. Every case is checked as the URL API shows it; each test prints one
// summary line and fails unless every case passes or is in its allow-list below.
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

// Input to reason, for cases that cannot pass.
using AllowList = std::map<std::string, std::string, std::less<>>;

// UTS #46 of Unicode 17.0 (the version of IdnaTestV2.json) keeps these ideographs (CJK Extension J)
// valid. The ICU packaged here (72, Unicode 15.0) does not assign them and refuses them; a mapping
// applied before ICU cannot make a code point valid.
constexpr const char* kNewerThanIcu =
    "a CJK ideograph of Unicode 17.0 that UTS #46 keeps valid; ICU 72 (Unicode 15.0) refuses it";
const AllowList kIdnaAllowedFailures = {
    {"\U00032931" "20.\u97F3.\uA866" "1.", kNewerThanIcu},  // U+32931
    {"\U00032B9A" "9\uA369\u17D3.ss", kNewerThanIcu},      // U+32B9A
    {"\U00032B9A" "9\uA369\u17D3.SS", kNewerThanIcu},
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

// Parses "https://<host>/x" and compares its host with a case's "output" (null: must fail).
std::string check_host_output(const json& c, const std::string& host) {
    const json& output = member(c, "output");
    const auto url = Url::parse("https://" + host + "/x");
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

// Checks one toascii.json case through the URL parser, as the web-platform-tests do.
std::string check_toascii_case(const json& c) {
    check_keys(c, {"comment", "input", "output", "urlStandardOnly"});
    return check_host_output(c, text(c, "input"));
}

// Checks one IdnaTestV2.json case through the URL parser, as the web-platform-tests do: the code
// points that would end the host are percent-encoded, so that the host parser sees them.
std::string check_idna_case(const json& c) {
    check_keys(c, {"comment", "input", "output"});
    const std::string input = text(c, "input");
    std::string host;
    for (const char ch : input) {
        if (ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '\\') {
            host += '%';
            host += "0123456789ABCDEF"[static_cast<unsigned char>(ch) >> 4];
            host += "0123456789ABCDEF"[static_cast<unsigned char>(ch) & 0xF];
        } else {
            host += ch;
        }
    }
    return check_host_output(c, host);
}

struct Failure {
    std::string file;
    std::string input;
    std::string problem;
};

// A file of cases and how to check one: the check returns what is wrong, or "" when it passes.
// `skip`, when given, names why a case cannot be put to the URL parser at all, or returns nullptr.
struct CaseFile {
    const char* name;
    std::function<std::string(const json&)> check;
    std::function<const char*(const json&)> skip = nullptr;
};

// Runs every case of the files and prints one summary line; fails unless every case passes or is
// allow-listed. Every allow-listed input must still fail, so the list only shrinks.
void run_conformance(const char* what, const std::vector<CaseFile>& files,
                     const AllowList& allowed) {
    const fs::path dir = TOLVANE_URL_CONFORMANCE_DIR;
    if (!fs::is_directory(dir)) {
        FAIL() << "the URL conformance folder is missing: " << dir;
    }
    int passed = 0;
    std::vector<std::pair<std::string, const char*>> skipped;  // input, why
    std::vector<Failure> failures;
    std::set<std::string, std::less<>> seen_inputs;
    try {
        for (const auto& [name, check, skip] : files) {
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
                if (const char* why = skip ? skip(c) : nullptr) {
                    skipped.emplace_back(input, why);
                    continue;
                }
                std::string problem = check(c);
                if (problem.empty()) {
                    ++passed;
                } else {
                    failures.push_back({name, input, std::move(problem)});
                }
            }
        }
    } catch (const std::exception& e) {
        FAIL() << "malformed conformance data: " << e.what();
    }

    std::cout << what << " conformance: " << passed << " passed, " << failures.size() << " failed";
    if (!skipped.empty()) std::cout << ", " << skipped.size() << " skipped";
    std::cout << std::endl;
    for (const auto& [input, why] : skipped) {
        std::cout << what << " conformance: skipped " << quoted(input) << ": " << why << std::endl;
    }

    std::set<std::string, std::less<>> failed_inputs;
    for (const Failure& f : failures) {
        failed_inputs.insert(f.input);
        const auto reason = allowed.find(f.input);
        if (reason == allowed.end()) {
            ADD_FAILURE() << f.file << ": input " << quoted(f.input) << ": " << f.problem;
        } else {
            std::cout << what << " conformance: allowed to fail: " << quoted(f.input) << ": "
                      << reason->second << std::endl;
        }
    }
    for (const auto& [input, reason] : allowed) {
        if (seen_inputs.count(input) == 0) {
            ADD_FAILURE() << "allow-listed input is not in the data: " << quoted(input);
        } else if (failed_inputs.count(input) == 0) {
            ADD_FAILURE() << "allow-listed input now passes; remove it from the list: "
                          << quoted(input);
        }
    }
}

TEST(UrlConformance, WebPlatformTests) {
    run_conformance("url",
                    {{"urltestdata.json", check_url_case}, {"toascii.json", check_toascii_case}},
                    {});
}

TEST(UrlConformance, IdnaTestV2) {
    // As in the web-platform-tests, the empty input is left out: "https:///x" has no host to give
    // the domain parser (which would refuse an empty result, where UTS #46 gives "").
    const auto empty_input = [](const json& c) {
        return text(c, "input").empty() ? "an empty host cannot be put in a URL" : nullptr;
    };
    run_conformance("idna", {{"IdnaTestV2.json", check_idna_case, empty_input}},
                    kIdnaAllowedFailures);
}

}  // namespace
