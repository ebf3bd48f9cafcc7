// The office window's download rule: only the files the office is expected to offer, only as new
// files directly in the user's Downloads folder, only with one of a few extensions. A refused
// download is cancelled without a word.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address_rules.hpp"
#include "tolvane/platform/paths.hpp"
#include "tolvane/platform/url.hpp"
#include "tolvane/shell/events.hpp"

namespace tolvane {

// "/office/" followed by a WORKSPACE_ID segment may stand in front of a download path.
inline constexpr std::string_view WORKSPACE_PATH_PREFIX = "/office/";
// "c" and 32 lower-case hexadecimal digits.
inline constexpr std::size_t WORKSPACE_ID_LENGTH = 33;

// Exact, case-sensitive byte prefixes, tested in this order.
inline constexpr std::array<std::string_view, 3> DOWNLOAD_PATH_PREFIXES = {
    "/api/migration/downloads/",
    "/api/audit/evidence/files/",
    "/api/ledger/trade-books/files/",
};

inline constexpr std::array<std::string_view, 6> DOWNLOAD_EXTENSIONS = {
    "json", "xlsx", "csv", "zip", "pdf", "tsv"};

[[nodiscard]] bool is_workspace_id(std::string_view segment);

// True when the file-system query finds an entry at the path, following symbolic links; false
// when the query fails for whatever reason (nothing there, a dangling link, no access).
using ExistenceQuery = std::function<bool(const std::string& path)>;

// The default query: std::filesystem::status without exceptions.
[[nodiscard]] bool entry_exists(const std::string& path);

// The text after the last full stop of the path's last component; a full stop that begins the
// name does not count and ".." has none.
[[nodiscard]] std::optional<std::string_view> download_extension(platform::PathFlavour flavour,
                                                                 std::string_view path);

// The decision for one requested download. The destination is the full file path the web view
// proposes; both paths are read by the rules of `flavour`. A destination that holds a NUL is
// refused.
[[nodiscard]] bool is_allowed_download(const OfficeUrl& office, const url::Url& url,
                                       std::string_view downloads_folder,
                                       std::string_view destination,
                                       platform::PathFlavour flavour = platform::NATIVE_PATH_FLAVOUR,
                                       const ExistenceQuery& exists = entry_exists);

// Finds the user's Downloads folder anew on each call; none when it cannot be found.
using DownloadsFolderLookup = std::function<std::optional<std::string>()>;

// The download hook: a finished download is allowed and nothing else happens; a requested one
// is refused when the Downloads folder cannot be found and otherwise decided by
// is_allowed_download on the native path flavour. The destination is never changed.
[[nodiscard]] bool office_download_rule(const OfficeUrl& office,
                                        const DownloadsFolderLookup& downloads_folder,
                                        const shell::DownloadEvent& event);
// The same with the Downloads folder from the office window's web view (the shell's resolver).
[[nodiscard]] bool office_download_rule(const OfficeUrl& office, const shell::WebView& webview,
                                        const shell::DownloadEvent& event);

}  // namespace tolvane
