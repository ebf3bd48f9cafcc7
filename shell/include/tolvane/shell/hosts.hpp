// The webview shell's own host names. The rules of the program compare against these.
#pragma once

#include <array>
#include <string_view>

namespace tolvane::shell {

// The program's own pages, served over plain http.
inline constexpr std::string_view SHELL_PAGE_HOST = "app.tolvane.internal";
// The command bridge's http endpoint.
inline constexpr std::string_view SHELL_BRIDGE_HOST = "ipc.tolvane.internal";
// The asset protocol (switched off in this program, still reserved).
inline constexpr std::string_view SHELL_ASSET_HOST = "asset.tolvane.internal";

inline constexpr std::array<std::string_view, 3> RESERVED_LOCAL_HOSTS = {
    SHELL_PAGE_HOST, SHELL_BRIDGE_HOST, SHELL_ASSET_HOST};

}  // namespace tolvane::shell
