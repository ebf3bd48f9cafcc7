// Everything the webview shell needs before it can open a window, fixed when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/context/access_table.hpp"
#include "tolvane/context/page_file_table.hpp"
#include "tolvane/context/window_definition.hpp"

namespace tolvane::context {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain application identifier
};

struct SecurityPolicy {
    std::string csp;  // CONTENT_SECURITY_POLICY
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;  // false: the shell may add sources
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    enum class Pattern { Brownfield, Isolation } pattern = Pattern::Brownfield;
    std::vector<std::string> capabilities;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct BuildConfig {
    std::string frontend_dist;  // "build-cache/client"
};

struct BundleConfig {
    std::vector<std::string> icons;  // "icon.png", "icon.ico"
    enum class WebviewInstallMode { DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime, Skip };
    WebviewInstallMode webview_install_mode = WebviewInstallMode::DownloadBootstrapper;
    bool webview_install_silent = true;
};

// The whole value comes from the generated configuration; build_app_context adds nothing to it.
struct Config {
    Identity identity;
    std::vector<WindowDefinition> windows;
    SecurityPolicy security;
    bool tray_icon = false;
    BuildConfig build;
    BundleConfig bundle;
    std::vector<std::pair<std::string, std::string>> plugins;  // none
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
    std::string build;
    // The defaulted comparison also compares pre and build as plain strings, so "1.0.0+a" and
    // "1.0.0+b" are unequal.
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageIdentity {
    std::string name;
    // Filled by build_app_context from the package's version text, which must parse or
    // build_app_context throws.
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // package name
};

struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// build_app_context fills this by aggregate initialisation in member order, so reordering or
// inserting members changes which value lands in which member.
struct AppContext {
    Config config;
    // Holds the PageFileTable passed to build_app_context, moved in unchanged.
    PageFileTable assets;
    // Empty when load_default_window_icon yields no icon.
    std::optional<Icon> default_window_icon;
    PackageIdentity package_info;
    AccessTable access;
    // build_app_context leaves this empty.
    std::vector<std::string> plugin_global_scripts;  // none
};

}  // namespace tolvane::context
