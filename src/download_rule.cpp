#include "download_rule.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>

namespace tolvane {

namespace {

bool is_lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The path with a workspace prefix cut off (the solidus after the identifier stays); none when
// the prefix is there but malformed. Applies whatever the scheme.
std::optional<std::string_view> path_after_workspace(std::string_view path) {
    if (!path.starts_with(WORKSPACE_PATH_PREFIX)) return path;
    const std::size_t slash = path.find('/', WORKSPACE_PATH_PREFIX.size());
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id =
        path.substr(WORKSPACE_PATH_PREFIX.size(), slash - WORKSPACE_PATH_PREFIX.size());
    if (!is_workspace_id(id)) return std::nullopt;
    return path.substr(slash);
}

bool has_download_prefix(std::string_view path) {
    return std::any_of(DOWNLOAD_PATH_PREFIXES.begin(), DOWNLOAD_PATH_PREFIXES.end(),
                       [path](std::string_view prefix) { return path.starts_with(prefix); });
}

}  // namespace

bool is_workspace_id(std::string_view segment) {
    return segment.size() == WORKSPACE_ID_LENGTH && segment.front() == 'c' &&
           std::all_of(segment.begin() + 1, segment.end(), is_lower_hex_digit);
}

bool entry_exists(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(std::filesystem::path(path), error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string_view> download_extension(platform::PathFlavour flavour,
                                                   std::string_view path) {
    const auto name = platform::path_file_name(flavour, path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

bool is_allowed_download(const OfficeUrl& office, const url::Url& url,
                         std::string_view downloads_folder, std::string_view destination,
                         platform::PathFlavour flavour, const ExistenceQuery& exists) {
    // 1. The path as the parser serialised it: percent-encoded, dot segments resolved.
    // 2.
    const auto path = path_after_workspace(url.path());
    if (!path) return false;
    // 3. A blob of the office origin needs no listed path: the office made it itself.
    const bool office_blob = url.scheme() == "blob" && url.origin() == office.origin();
    // 4.
    if (!office_blob) {
        if (!is_same_office_origin(office, url)) return false;
        if (!has_download_prefix(*path)) return false;
    }
    // 5.
    if (!platform::is_absolute_path(flavour, downloads_folder)) return false;
    // 6. A NUL ends the name the file system sees: none of what follows would hold for that
    // shorter path.
    if (destination.find('\0') != std::string_view::npos) return false;
    if (!platform::parent_equals(flavour, destination, downloads_folder)) return false;
    // 7. Never overwrite: only a failed query counts as a free destination.
    if (exists(std::string(destination))) return false;
    // 8.
    const auto extension = download_extension(flavour, destination);
    if (!extension || !decode_utf8(*extension)) return false;
    return std::find(DOWNLOAD_EXTENSIONS.begin(), DOWNLOAD_EXTENSIONS.end(), *extension) !=
           DOWNLOAD_EXTENSIONS.end();
}

bool office_download_rule(const OfficeUrl& office, const DownloadsFolderLookup& downloads_folder,
                          const shell::DownloadEvent& event) {
    const auto* requested = std::get_if<shell::DownloadRequested>(&event);
    if (requested == nullptr) return true;  // finished: the shell does not use the answer
    const auto folder = downloads_folder();
    if (!folder) return false;
    return is_allowed_download(office, requested->url, *folder, requested->destination);
}

}  // namespace tolvane
