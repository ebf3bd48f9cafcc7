// The rules as the webview shell calls them: each reads what it needs from the web view and
// hands it to the shell-free rule, which the tests and the fuzz target use directly.
#include "address_rules.hpp"
#include "download_rule.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane {

bool picker_navigation_rule(const shell::WebView& webview, const url::Url& url) {
    return picker_navigation_rule(webview.label(), url);
}

bool office_download_rule(const OfficeUrl& office, const shell::WebView& webview,
                          const shell::DownloadEvent& event) {
    return office_download_rule(
        office,
        [&webview]() -> std::optional<std::string> {
            auto folder = webview.downloads_dir();
            if (!folder) return std::nullopt;
            return std::move(folder).value();
        },
        event);
}

}  // namespace tolvane
