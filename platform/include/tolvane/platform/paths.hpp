// File-system path texts, read by the rules of one of two flavours: Windows (drive or UNC share
// prefix, both separators) and POSIX ("/" only; a backslash is part of a name).
//
// These functions look at text only; they never touch the file system. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::platform {

enum class PathFlavour { Posix, Windows };

#ifdef _WIN32
inline constexpr PathFlavour NATIVE_PATH_FLAVOUR = PathFlavour::Windows;
#else
inline constexpr PathFlavour NATIVE_PATH_FLAVOUR = PathFlavour::Posix;
#endif

enum class PathPrefixKind {
    None,
    Drive,  // "C:"
    Unc,    // "\\server\share"
};

struct PathPrefix {
    PathPrefixKind kind = PathPrefixKind::None;
    char drive = 0;               // upper case, for Drive
    std::string_view server;      // for Unc
    std::string_view share;       // for Unc

    // A drive letter matches in either case; server and share names compare exactly.
    friend bool operator==(const PathPrefix&, const PathPrefix&) = default;
};

// A path split into its parts. Repeated separators, a trailing separator and "." components
// leave no trace; every other name (".." included) is kept as written.
struct PathParts {
    PathPrefix prefix;
    bool rooted = false;  // a separator after the prefix, or a UNC share (whose root is implied)
    std::vector<std::string_view> names;  // views into the text that was split

    friend bool operator==(const PathParts&, const PathParts&) = default;
};

// The views in the result point into `path`, which must outlive it.
[[nodiscard]] PathParts split_path(PathFlavour flavour, std::string_view path);

// POSIX: begins with "/". Windows: a drive or share prefix together with a root ("C:\", "\\s\x");
// "C:x" and "\x" are not absolute.
[[nodiscard]] bool is_absolute_path(PathFlavour flavour, std::string_view path);

// True when `path` has a parent directory and that parent equals `folder`, compared part by
// part: the same prefix, both rooted or both not, and the same names, each exactly, with case.
[[nodiscard]] bool parent_equals(PathFlavour flavour, std::string_view path, std::string_view folder);

// The name of the last component; none for a path without names (a root, "", ".") and for "..".
[[nodiscard]] std::optional<std::string_view> path_file_name(PathFlavour flavour,
                                                             std::string_view path);

}  // namespace tolvane::platform
