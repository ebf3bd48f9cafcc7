/*
 * Decides whether a bridge command call is allowed, using the access table given to create and
 * shell wildcard patterns. create checks the window and webview patterns of both tables first.
 * resolve applies deny rules on page context alone, then keeps the allow rules whose context and
 * labels both match.
 */
#include "access_authority.hpp"

#include <fnmatch.h>

#include "tolvane/platform/url.hpp"

namespace tolvane::shell {

bool is_valid_pattern(std::string_view pattern) {
    // An unterminated bracket expression is the one way a pattern can be malformed.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') { ++i; continue; }
        if (pattern[i] == '[') {
            // Searching from i + 2 lets a ']' right after '[' be a member of the set, so "[]a]" is
            // one bracket expression closing at index 3.
            auto close = pattern.find(']', i + 2);
            if (close == std::string_view::npos) return false;
            i = close;
        }
    }
    return true;
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
    // fnmatch reads C strings: a NUL would cut the text short, and "main\0x" would match "main".
    if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return false;
    // With flags 0, '/' is not special, so '*' also matches across slashes in URLs. Both arguments
    // are copied to get NUL-terminated strings.
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

Expected<AccessAuthority, std::string> AccessAuthority::create(context::AccessTable table) {
    for (const auto* commands : {&table.allowed_commands, &table.denied_commands})
        for (const auto& [command, rules] : *commands)
            for (const auto& rule : rules) {
                for (const auto& p : rule.windows)
                    if (!is_valid_pattern(p)) return unexpected("invalid window pattern " + p);
                for (const auto& p : rule.webviews)
                    if (!is_valid_pattern(p)) return unexpected("invalid webview pattern " + p);
            }
    return AccessAuthority(std::move(table));
}

namespace {

bool context_matches(const context::AccessRule& rule, const CallOrigin& origin) {
    if (origin.page_class == PageClass::Local) return rule.context == context::AccessRule::Context::Local;
    if (rule.context != context::AccessRule::Context::Remote) return false;
    return pattern_matches(rule.remote_url_pattern, origin.page_url);
}

bool labels_match(const context::AccessRule& rule, const CallOrigin& origin) {
    // A rule with no webview or window patterns never passes this test, so it cannot allow a call.
    for (const auto& p : rule.webviews)
        if (pattern_matches(p, origin.webview_label)) return true;
    for (const auto& p : rule.windows)
        if (pattern_matches(p, origin.window_label)) return true;
    return false;
}

}  // namespace

std::optional<std::vector<context::AccessRule>> AccessAuthority::resolve(
    std::string_view command, const CallOrigin& origin) const {
    const std::string key(command);
    // Any deny rule whose context matches refuses the call before any allow rule is looked at.
    if (auto it = table_.denied_commands.find(key); it != table_.denied_commands.end())
        for (const auto& rule : it->second)
            if (context_matches(rule, origin)) return std::nullopt;  // labels play no part

    auto it = table_.allowed_commands.find(key);
    if (it == table_.allowed_commands.end()) return std::nullopt;
    std::vector<context::AccessRule> matched;
    for (const auto& rule : it->second)
        if (context_matches(rule, origin) && labels_match(rule, origin)) matched.push_back(rule);
    // An empty result becomes nullopt, so a returned vector always holds at least one rule.
    if (matched.empty()) return std::nullopt;
    return matched;
}

}  // namespace tolvane::shell
