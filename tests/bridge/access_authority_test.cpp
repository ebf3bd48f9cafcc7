// The access check alone: denied rules before allowed ones, page class, remote address
// patterns, window and web-view label patterns.
#include <gtest/gtest.h>

#include "access_authority.hpp"

namespace tolvane::shell {
namespace {

using context::AccessRule;

// Builds a rule for local pages only; a label list left empty puts no pattern on that label, as
// the by_webview rule below relies on.
AccessRule local(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    AccessRule rule;
    rule.context = AccessRule::Context::Local;
    rule.windows = std::move(windows);
    rule.webviews = std::move(webviews);
    return rule;
}

AccessRule remote(std::string pattern, std::vector<std::string> windows) {
    AccessRule rule;
    rule.context = AccessRule::Context::Remote;
    rule.remote_url_pattern = std::move(pattern);
    rule.windows = std::move(windows);
    return rule;
}

// A fresh authority for each case keeps the cases independent. create gives an empty result for a
// pattern that does not compile (see RefusesPatternsThatDoNotCompile), and the EXPECT_TRUE reports
// that before the dereference.
AccessAuthority authority() {
    context::AccessTable table;
    // Mirrors the real setting: connect_server only from a local page in a window labelled main.
    table.allowed_commands["connect_server"] = {local({"main"})};
    // No window pattern and one web-view pattern: the WebviewPattern cases show that only the
    // web-view label then decides.
    table.allowed_commands["by_webview"] = {local({}, {"picker-*"})};
    // A bracket class matches exactly one character, so tab-7 passes and tab-10 does not.
    table.allowed_commands["wild"] = {local({"tab-[0-9]"})};
    table.allowed_commands["from_office"] = {remote("https://office.example/*", {"company"})};
    // Two allowances for one command: a call passes when either of them matches, so the picker and
    // a remote page on any .example host both get through.
    table.allowed_commands["both"] = {local({"main"}), remote("https://*.example/*", {"*"})};
    // Denied for local pages whatever the labels; still allowed for remote ones.
    table.allowed_commands["shut"] = {local({"main"}), remote("https://office.example/*", {"company"})};
    // The window pattern nowhere matches no caller in any case, yet DeniedWhateverTheLabels is
    // refused, so the denial turns on the page class rather than on the labels.
    table.denied_commands["shut"] = {local({"nowhere"})};
    auto made = AccessAuthority::create(std::move(table));
    EXPECT_TRUE(made);
    return std::move(*made);
}

// One row: the command as sent, the caller's origin, and whether resolve should find matching
// rules. name becomes the test's suffix.
struct Case {
    const char* name;
    std::string command;
    CallOrigin origin;
    bool allowed;
};

// The picker page as the program places it: a local page whose two labels are both main.
const CallOrigin kPicker{PageClass::Local, "http://app.tolvane.internal/index.html", "main", "main"};
// An office page: remote, with both labels company, as the program's office window has.
const CallOrigin kOffice{PageClass::Remote, "https://office.example/cloud/", "company", "company"};

class Verdicts : public ::testing::TestWithParam<Case> {};

TEST_P(Verdicts, FollowTheTable) {
    const auto& c = GetParam();
    // resolve returns the matched rules or nothing, and nothing means refused.
    auto matched = authority().resolve(c.command, c.origin);
    EXPECT_EQ(matched.has_value(), c.allowed);
    if (matched) {
        EXPECT_FALSE(matched->empty());  // the rules that matched travel with the call
    }
}

// Command names are compared exactly, so other letter case, a trailing space and an empty name all
// fail like an unknown command. A remote page that claims the label main is still refused by a
// local-only rule.
INSTANTIATE_TEST_SUITE_P(
    AccessAuthority, Verdicts,
    ::testing::Values(
        Case{"PickerInMain", "connect_server", kPicker, true},
        Case{"PickerInAnotherWindow", "connect_server",
             {PageClass::Local, "http://app.tolvane.internal/index.html", "other", "other"}, false},
        Case{"OfficeImitatingMain", "connect_server",
             {PageClass::Remote, "https://office.example/", "main", "main"}, false},
        Case{"NameInOtherCase", "Connect_server", kPicker, false},
        Case{"NameWithSpace", "connect_server ", kPicker, false},
        Case{"UnknownCommand", "other", kPicker, false},
        Case{"EmptyName", "", kPicker, false},
        Case{"WebviewPatternMatches", "by_webview",
             {PageClass::Local, "http://app.tolvane.internal/", "picker-2", "host"}, true},
        Case{"WebviewPatternIgnoresWindow", "by_webview",
             {PageClass::Local, "http://app.tolvane.internal/", "other", "picker-2"}, false},
        Case{"WindowWildcard", "wild", {PageClass::Local, "http://app.tolvane.internal/", "x", "tab-7"}, true},
        Case{"WindowWildcardMismatch", "wild",
             {PageClass::Local, "http://app.tolvane.internal/", "x", "tab-10"}, false},
        Case{"RemoteRuleForMatchingAddress", "from_office", kOffice, true},
        Case{"RemoteRuleForOtherAddress", "from_office",
             {PageClass::Remote, "https://evil.example/cloud/", "company", "company"}, false},
        Case{"RemoteRuleRefusesLocalPage", "from_office",
             {PageClass::Local, "http://app.tolvane.internal/", "company", "company"}, false},
        Case{"LocalRuleRefusesRemotePage", "connect_server",
             {PageClass::Remote, "http://app.tolvane.internal.evil.example/", "main", "main"}, false},
        Case{"EitherRuleLocal", "both", kPicker, true},
        Case{"EitherRuleRemote", "both", {PageClass::Remote, "https://a.example/x", "w", "w"}, true},
        Case{"DeniedWhateverTheLabels", "shut", kPicker, false},
        Case{"DenialOnlyForItsPageClass", "shut", kOffice, true}),
    [](const auto& test) { return test.param.name; });

// An unclosed bracket makes create fail, whether it is in a window pattern or in a web-view
// pattern.
TEST(AccessAuthority, RefusesPatternsThatDoNotCompile) {
    context::AccessTable table;
    table.allowed_commands["x"] = {local({"main["})};
    EXPECT_FALSE(AccessAuthority::create(table));
    table.allowed_commands["x"] = {local({"main"}, {"[a-"})};
    EXPECT_FALSE(AccessAuthority::create(table));
    // A complete bracket class and an escaped opening bracket both compile, so the table is
    // accepted.
    table.allowed_commands["x"] = {local({"ma[in]"}, {"\\[x]"})};
    EXPECT_TRUE(AccessAuthority::create(table));
}

// A pattern without wildcards must equal the whole label, byte for byte: another case, an extra or
// missing character, or an empty label all fail.
TEST(AccessAuthority, ExactPatternMatchesOnlyItsLabel) {
    EXPECT_TRUE(pattern_matches("main", "main"));
    for (const char* label : {"Main", "main2", " main", "mai", "", "main/"})
        EXPECT_FALSE(pattern_matches("main", label)) << label;
    // A NUL must not cut the label short.
    using namespace std::literals;
    // The sv literal keeps the NUL and the x after it. As a plain C string this label would end at
    // the NUL and read main.
    EXPECT_FALSE(pattern_matches("main", "main\0x"sv));
    // The same must hold with the NUL in the pattern instead of the label.
    EXPECT_FALSE(pattern_matches("main\0x"sv, "main"));
}

}  // namespace
}  // namespace tolvane::shell
