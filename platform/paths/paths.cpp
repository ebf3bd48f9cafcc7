/*
 * Splits path text into an optional Windows prefix, a rooted flag and a list of names, and answers
 * the other path questions from that split. `split_path` reads a prefix only for the Windows
 * flavour, then walks the text, skipping separator runs and dropping empty and "." names.
 * `is_absolute_path`, `parent_equals` and `path_file_name` each call it and inspect or compare the
 * resulting PathParts, whose name views point into the caller's text.
 */
#include "tolvane/platform/paths.hpp"

#include <cstddef>

namespace tolvane::platform {

namespace {

bool is_separator(PathFlavour flavour, char c) {
    return c == '/' || (flavour == PathFlavour::Windows && c == '\\');
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char to_upper_ascii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads a Windows prefix at the start of `path` and returns how many bytes it takes.
std::size_t read_windows_prefix(std::string_view path, PathPrefix& prefix) {
    const auto sep = [](char c) { return c == '/' || c == '\\'; };
    // A drive takes exactly two bytes, so "C:x" leaves "x" as a relative first name, while "C:\x"
    // sets rooted.
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        prefix.kind = PathPrefixKind::Drive;
        prefix.drive = to_upper_ascii(path[0]);
        return 2;
    }
    // "\\server\share": two separators, a server name, one separator, a share name.
    if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
        std::size_t server_end = 2;
        while (server_end < path.size() && !sep(path[server_end])) ++server_end;
        // With no server name, or nothing after the server (as in \\srv), there is no prefix at
        // all, and the text then splits as rooted names.
        if (server_end == 2 || server_end == path.size()) return 0;
        const std::size_t share_begin = server_end + 1;
        std::size_t share_end = share_begin;
        while (share_end < path.size() && !sep(path[share_end])) ++share_end;
        if (share_end == share_begin) return 0;
        prefix.kind = PathPrefixKind::Unc;
        prefix.server = path.substr(2, server_end - 2);
        prefix.share = path.substr(share_begin, share_end - share_begin);
        // For \\srv\sh\x the prefix covers 8 bytes, so the split continues at the separator before
        // x.
        return share_end;
    }
    return 0;
}

}  // namespace

PathParts split_path(PathFlavour flavour, std::string_view path) {
    PathParts parts;
    std::size_t i = 0;
    if (flavour == PathFlavour::Windows) i = read_windows_prefix(path, parts.prefix);
    if (parts.prefix.kind == PathPrefixKind::Unc) {
        parts.rooted = true;
    } else if (i < path.size() && is_separator(flavour, path[i])) {
        parts.rooted = true;
    }
    while (i < path.size()) {
        while (i < path.size() && is_separator(flavour, path[i])) ++i;
        const std::size_t begin = i;
        while (i < path.size() && !is_separator(flavour, path[i])) ++i;
        const std::string_view name = path.substr(begin, i - begin);
        if (!name.empty() && name != ".") parts.names.push_back(name);
    }
    return parts;
}

bool is_absolute_path(PathFlavour flavour, std::string_view path) {
    const PathParts parts = split_path(flavour, path);
    if (flavour == PathFlavour::Posix) return parts.rooted;
    // Windows needs both parts: \x is rooted without a prefix, and C:x has a prefix without a
    // root.
    return parts.rooted && parts.prefix.kind != PathPrefixKind::None;
}

bool parent_equals(PathFlavour flavour, std::string_view path, std::string_view folder) {
    PathParts parent = split_path(flavour, path);
    // A root or an empty path has no parent, so a path of "/" never matches even a folder of "/".
    if (parent.names.empty()) return false;
    parent.names.pop_back();
    // The comparison includes the prefix and the rooted flag, so a/b has parent a but not /a.
    return parent == split_path(flavour, folder);
}

std::optional<std::string_view> path_file_name(PathFlavour flavour, std::string_view path) {
    const PathParts parts = split_path(flavour, path);
    if (parts.names.empty() || parts.names.back() == "..") return std::nullopt;
    return parts.names.back();
}

}  // namespace tolvane::platform
