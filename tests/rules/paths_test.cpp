/*
 * Table-driven tests of the path helpers `is_absolute_path`, `parent_equals` and `path_file_name`.
 * Each of them is run under both path flavours, sometimes on the same string. Each row pairs a
 * flavour and an input with the expected result. Each loop reports the flavour and the input of
 * any row that does not match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "tolvane/platform/paths.hpp"

namespace tolvane::platform {
namespace {

constexpr auto W = PathFlavour::Windows;
constexpr auto P = PathFlavour::Posix;

// Labels a failing row; any flavour other than Windows prints as "posix".
const char* flavour_name(PathFlavour f) { return f == W ? "windows" : "posix"; }

struct AbsoluteCase {
    PathFlavour flavour;
    std::string_view path;
    bool absolute;
};

// On Windows, a path is absolute with a drive letter and a separator, or with a UNC prefix that
// names both a server and a share. "C:", "C:Users", a path rooted at "\\", a bare server and a
// digit in place of the drive letter are all relative. On Posix only a leading slash counts, so a
// Windows drive path is relative there.
TEST(Paths, IsAbsolute) {
    const AbsoluteCase cases[] = {
        {W, "C:\\Users", true},
        {W, "c:/Users", true},
        {W, "C:\\", true},
        {W, "C:/", true},
        {W, "C:", false},
        {W, "C:Users", false},
        {W, "\\Users", false},
        {W, "/Users", false},
        {W, "\\\\server\\share", true},
        {W, "\\\\server\\share\\dir", true},
        {W, "//server/share/dir", true},
        {W, "\\\\server", false},
        {W, "\\\\server\\", false},
        {W, "Users", false},
        {W, "", false},
        {W, "1:\\Users", false},
        {P, "/", true},
        {P, "/home", true},
        {P, "//home", true},
        {P, "home", false},
        {P, "", false},
        {P, "C:\\Users", false},
        {P, "\\home", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_absolute_path(c.flavour, c.path), c.absolute)
            << flavour_name(c.flavour) << " " << c.path;
    }
}

struct ParentCase {
    PathFlavour flavour;
    std::string_view path;
    std::string_view folder;
    bool equal;
};

// The rows fix these rules. A drive letter compares without regard to case, but folder names and a
// UNC server name compare with it. Doubled separators, "." segments and a trailing separator are
// ignored, while a ".." segment gives false even when it leads back to the folder. A path equal to
// the folder, a root, or a relative path never matches. On Posix a backslash is part of a name, so
// "/home/me/Downloads\\a.json" has the parent "/home/me".
TEST(Paths, ParentEqualsFolder) {
    const ParentCase cases[] = {
        {W, "C:\\Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", true},
        {W, "c:\\Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", true},
        {W, "C:\\Users\\me\\Downloads\\a.json", "c:\\Users\\me\\Downloads", true},
        {W, "C:/Users/me/Downloads/a.json", "C:\\Users\\me\\Downloads", true},
        {W, "C:\\Users\\\\me\\Downloads\\\\a.json", "C:\\Users\\me\\Downloads", true},
        {W, "C:\\Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads\\", true},
        {W, "C:\\Users\\.\\me\\Downloads\\.\\a.json", "C:\\Users\\me\\Downloads", true},
        {W, "C:\\Users\\me\\Downloads\\a.json\\", "C:\\Users\\me\\Downloads", true},
        {W, "C:\\a.json", "C:\\", true},
        {W, "C:\\Users\\me\\downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:\\users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:\\Users\\me\\Downloads\\sub\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:\\Users\\me\\Documents\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:\\Users\\me\\Downloads", "C:\\Users\\me\\Downloads", false},
        {W, "D:\\Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "\\Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "Users\\me\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "a.json", "C:\\Users\\me\\Downloads", false},
        {W, "C:\\", "C:\\", false},
        {W, "C:\\Users\\me\\Downloads\\..\\Downloads\\a.json", "C:\\Users\\me\\Downloads", false},
        {W, "\\\\srv\\home\\Downloads\\a.json", "\\\\srv\\home\\Downloads", true},
        {W, "//srv/home/Downloads/a.json", "\\\\srv\\home\\Downloads", true},
        {W, "\\\\srv\\home\\a.json", "\\\\srv\\home", true},
        {W, "\\\\SRV\\home\\Downloads\\a.json", "\\\\srv\\home\\Downloads", false},
        {W, "\\\\srv\\other\\Downloads\\a.json", "\\\\srv\\home\\Downloads", false},
        {W, "C:\\home\\Downloads\\a.json", "\\\\srv\\home\\Downloads", false},
        {P, "/home/me/Downloads/a.json", "/home/me/Downloads", true},
        {P, "//home///me/Downloads/./a.json", "/home/me/Downloads", true},
        {P, "/home/me/Downloads/a.json", "/home/me/Downloads/", true},
        {P, "/a.json", "/", true},
        {P, "/home/me/downloads/a.json", "/home/me/Downloads", false},
        {P, "/home/me/Downloads/sub/a.json", "/home/me/Downloads", false},
        {P, "home/me/Downloads/a.json", "/home/me/Downloads", false},
        {P, "/", "/", false},
        {P, "/home/me/Downloads\\a.json", "/home/me/Downloads", false},
        {P, "/home/me/Downloads\\a.json", "/home/me", true},
        {P, "C:/Users/a.json", "c:/Users", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent_equals(c.flavour, c.path, c.folder), c.equal)
            << flavour_name(c.flavour) << " " << c.path << " in " << c.folder;
    }
}

struct NameCase {
    PathFlavour flavour;
    std::string_view path;
    // `std::nullopt` when the path has no file name.
    std::optional<std::string_view> name;
};

// The name is the last segment once trailing separators and "." segments are dropped. There is
// none for a root, a bare drive, a UNC share root, an empty path or a last segment of "..". On
// Posix a backslash stays in the name, and a leading dot, as in ".json", is kept.
TEST(Paths, FileName) {
    const NameCase cases[] = {
        {W, "C:\\D\\a.json", "a.json"},
        {W, "C:\\D\\a.json\\", "a.json"},
        {W, "C:\\D\\a.json\\.", "a.json"},
        {W, "C:/D/a.json", "a.json"},
        {W, "a/b\\c", "c"},
        {W, "C:\\", std::nullopt},
        {W, "C:", std::nullopt},
        {W, "\\\\srv\\share", std::nullopt},
        {W, "C:\\D\\..", std::nullopt},
        {P, "a/b\\c", "b\\c"},
        {P, "/home/.json", ".json"},
        {P, "/", std::nullopt},
        {P, "", std::nullopt},
        {P, ".", std::nullopt},
        {P, "..", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_file_name(c.flavour, c.path), c.name)
            << flavour_name(c.flavour) << " " << c.path;
    }
}

// Off Linux the test is reported as skipped, not as passed.
TEST(Paths, NativeFlavourOnLinuxIsPosix) {
#ifdef __linux__
    EXPECT_EQ(NATIVE_PATH_FLAVOUR, PathFlavour::Posix);
#else
    GTEST_SKIP() << "not Linux";
#endif
}

}  // namespace
}  // namespace tolvane::platform
