// Which office address the user may choose and how it becomes the office URL; the same-origin
// test that confines the office window and its downloads; the test that keeps the picker window
// on the picker page.
//
// Pure functions of their arguments: no state, safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/platform/expected.hpp"
#include "tolvane/platform/url.hpp"

namespace tolvane::shell {
class WebView;
}  // namespace tolvane::shell

namespace tolvane {

// The office URL: https, a host (not empty once trailing dots are gone, not one of the shell's
// own hosts), an optional port other than 0, path "/"; or the cloud office URL. Never changed
// after creation.
using OfficeUrl = url::Url;

// The hosting kinds, compared exactly and with case.
inline constexpr std::string_view KIND_HOSTED = "hosted";
inline constexpr std::string_view KIND_ORGANIZATION = "organization";

// "https://" + the build-time host of the maker's cloud office + "/cloud/".
extern const std::string_view CLOUD_OFFICE_URL;

// Characters that would make the authority more than a host and a port.
inline constexpr std::array<char32_t, 7> AUTHORITY_FORBIDDEN_CHARS = {
    U'/', U'?', U'#', U'%', U'*', U'@', U'\\'};

struct CharRange {
    char32_t first;
    char32_t last;  // inclusive
};

// Control characters and White_Space characters, merged into ranges. U+FEFF is not among them.
inline constexpr std::array<CharRange, 8> UNPRINTABLE_CHARS = {{
    {0x0000, 0x0020},
    {0x007F, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

[[nodiscard]] bool is_unprintable(char32_t c);

// The text as Unicode scalar values; none when it is not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view text);

// The user's choice as the office URL, or MSG_OFFICE_ADDRESS whatever the reason for refusal.
[[nodiscard]] Expected<OfficeUrl, std::string> resolve_office_url(std::string_view kind,
                                                                  std::string_view origin);

// The same with the cloud office URL given, so that a setting the parser rejects can be tried.
[[nodiscard]] Expected<OfficeUrl, std::string> resolve_office_url_with_cloud(
    std::string_view cloud_office_url, std::string_view kind, std::string_view origin);

// The host without any trailing full stops; only the end of the text is touched.
[[nodiscard]] std::string_view trim_trailing_dots(std::string_view host);

// An https URL without user name or password whose origin is the office's origin (a missing
// port counting as 443). Paths, queries and fragments play no part.
[[nodiscard]] bool is_same_office_origin(const OfficeUrl& office, const url::Url& url);

// The shell's own picker page: http on the page host, no port, no credentials, path "/" or
// "/index.html", no query, no fragment.
[[nodiscard]] bool is_picker_page(const url::Url& url);

// The picker window's navigation rule: the web view labelled `main` may go only to the picker
// page; every other web view is left to its own rules.
[[nodiscard]] bool picker_navigation_rule(std::string_view webview_label, const url::Url& url);
// The hook as the plugin `connection-picker` carries it; only the web view's label is read.
[[nodiscard]] bool picker_navigation_rule(const shell::WebView& webview, const url::Url& url);

}  // namespace tolvane
