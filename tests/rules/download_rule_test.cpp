/*
 * Tests for `is_allowed_download`, which decides from the office URL, the download's URL, the
 * Downloads folder and the proposed destination whether a download may start, mostly through
 * tables of cases with expected results. The fixture builds a real Downloads folder holding a
 * file, a directory, a link to a file, a dangling link and a self-looping link, so the existence
 * query meets each kind of entry. A subclass checks the Windows path flavour by mapping one fixed
 * home path onto that folder through an injected existence query. The remaining tests cover
 * `download_extension`, `is_workspace_id`, `entry_exists` and the `office_download_rule` hook,
 * which looks the folder up through a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_rule.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using platform::PathFlavour;

// Origin that nearly every URL case is built on; `allowed()` resolves it as the office for each
// check.
constexpr std::string_view OFFICE_ORIGIN = "https://office.example";
// A workspace prefix: "/office/" then a segment of "c" and 32 lowercase hex digits, the shape the
// WorkspaceId table accepts.
constexpr std::string_view WORKSPACE = "/office/c0123456789abcdef0123456789abcdef";
// A URL that passes the address check, used where only the destination should decide the result.
constexpr std::string_view MIGRATION = "https://office.example/api/migration/downloads/7f3a";

// On a parse failure it records a non-fatal failure and returns a URL on another origin, so the
// case still runs and any case expecting true fails visibly.
url::Url must_parse(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        ADD_FAILURE() << "test URL does not parse: " << text;
        return url::Url::parse("https://invalid.test/").value();
    }
    return std::move(parsed).value();
}

// Resolves the origin as the "organization" kind; on refusal it records a failure and returns the
// fallback URL, which the return converts to an `OfficeUrl`.
OfficeUrl office_at(std::string_view origin) {
    auto office = resolve_office_url("organization", origin);
    if (!office) {
        ADD_FAILURE() << "office origin refused: " << origin;
        return must_parse("https://invalid.test/");
    }
    return std::move(office).value();
}

// `std::string_view` has no `operator+`, so this joins up to three pieces; `c` defaults to empty
// for two-piece calls.
std::string cat(std::string_view a, std::string_view b, std::string_view c = {}) {
    return std::string(a) + std::string(b) + std::string(c);
}

// A real Downloads folder in a fresh temporary directory, with things already in it.
class DownloadRule : public testing::Test {
protected:
    // `mkdtemp` rewrites the XXXXXX in place, so it needs the mutable buffer of `pattern`; the
    // ASSERT stops setup before any path is built on a failed creation.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolvane-rules-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        downloads_ = root_ / "Downloads";
        fs::create_directories(downloads_ / "sub");
        // A directory with an allowed extension, so refusing it shows that any existing entry
        // blocks a download, not only files.
        fs::create_directories(downloads_ / "dir.json");
        fs::create_directories(root_ / "Other");
        std::ofstream(downloads_ / "existing.json") << "{}";
        std::ofstream(root_ / "Other" / "target.json") << "{}";
        // Each link name ends in ".json". A dangling target and a link to itself make the
        // existence query fail rather than answer.
        fs::create_symlink(root_ / "Other" / "target.json", downloads_ / "link.json");
        fs::create_symlink(root_ / "Other" / "missing.json", downloads_ / "dangling.json");
        fs::create_symlink(downloads_ / "loop.json", downloads_ / "loop.json");
    }

    // The `error_code` overload keeps a failed cleanup from throwing out of teardown.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string folder() const { return downloads_.string(); }
    std::string in_folder(std::string_view name) const { return (downloads_ / name).string(); }

    // Fixes the office origin and the Posix flavour and passes no existence query, so whatever
    // default `is_allowed_download` has decides on existing entries.
    bool allowed(std::string_view url, const std::string& destination) const {
        return is_allowed_download(office_at(OFFICE_ORIGIN), must_parse(url), folder(),
                                   destination, PathFlavour::Posix);
    }

    fs::path root_;
    fs::path downloads_;
};

struct UrlCase {
    std::string url;
    bool allowed;
};

TEST_F(DownloadRule, AddressOfTheDownload) {
    // The table reads as follows. After an optional single workspace segment, the parsed path must
    // start with one of three prefixes, each ending in "/". The parsed path has dot segments
    // removed and backslashes read as slashes; an encoded slash stays encoded. Comparison is
    // case-sensitive. The plain URL must match scheme, host and port exactly, with port 443
    // counting as no port, and must carry no credentials. A blob is judged on its inner origin
    // alone. "/?/api/..." fails because the prefix sits in the query.
    const UrlCase cases[] = {
        // each listed prefix, directly and behind a workspace prefix
        {cat(OFFICE_ORIGIN, "/api/migration/downloads/7f3a"), true},
        {cat(OFFICE_ORIGIN, "/api/audit/evidence/files/41"), true},
        {cat(OFFICE_ORIGIN, "/api/ledger/trade-books/files/2024-q1"), true},
        {cat(OFFICE_ORIGIN, WORKSPACE, "/api/migration/downloads/7f3a"), true},
        {cat(OFFICE_ORIGIN, WORKSPACE, "/api/audit/evidence/files/41"), true},
        {cat(OFFICE_ORIGIN, WORKSPACE, "/api/ledger/trade-books/files/2024-q1"), true},
        // a prefix with nothing after it; query and fragment play no part
        {cat(OFFICE_ORIGIN, "/api/migration/downloads/"), true},
        {cat(OFFICE_ORIGIN, "/api/migration/downloads/7f3a?format=json#top"), true},
        {cat(OFFICE_ORIGIN, "/?/api/migration/downloads/"), false},
        // the path as the parser serialises it
        {cat(OFFICE_ORIGIN, "/x/../api/migration/downloads/7f3a"), true},
        {cat(OFFICE_ORIGIN, "/api/migration/downloads/../../secret"), false},
        {cat(OFFICE_ORIGIN, "/api/migration%2Fdownloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, "\\api\\migration\\downloads\\7f3a"), true},
        // the office origin written differently
        {"HTTPS://OFFICE.EXAMPLE/api/migration/downloads/7f3a", true},
        {"https://office.example:443/api/migration/downloads/7f3a", true},
        // workspace identifiers that are not one
        {cat(OFFICE_ORIGIN, "/office/c0123456789ABCDEF0123456789abcdef/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, "/office/c0123456789abcdef0123456789abcde/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, "/office/c0123456789abcdef0123456789abcdef0/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, "/office/d0123456789abcdef0123456789abcdef/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, "/office/C0123456789abcdef0123456789abcdef/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, "/office/c0123456789abcdef0123456789abcdeg/api/migration/downloads/1"),
         false},
        {cat(OFFICE_ORIGIN, WORKSPACE, "//api/migration/downloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, WORKSPACE), false},
        {cat(OFFICE_ORIGIN, WORKSPACE, "/"), false},
        {cat(OFFICE_ORIGIN, "/office/api/migration/downloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, WORKSPACE, WORKSPACE.substr(7)) + "/api/migration/downloads/1", false},
        // prefixes that differ in case, by a letter or by a segment
        {cat(OFFICE_ORIGIN, "/API/migration/downloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, "/api/Migration/downloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, "/api/audit/Evidence/files/41"), false},
        {cat(OFFICE_ORIGIN, "/api/migration/download/7f3a"), false},
        {cat(OFFICE_ORIGIN, "/api/audit/evidence/file/41"), false},
        {cat(OFFICE_ORIGIN, "/api/ledger/tradebooks/files/1"), false},
        {cat(OFFICE_ORIGIN, "/api/migration/7f3a"), false},
        {cat(OFFICE_ORIGIN, "/api/evidence/files/41"), false},
        {cat(OFFICE_ORIGIN, "/api/ledger/files/1"), false},
        {cat(OFFICE_ORIGIN, "/api/ledger/trade-books/1"), false},
        {cat(OFFICE_ORIGIN, "/api/migration/downloads"), false},
        {cat(OFFICE_ORIGIN, "/v2/api/migration/downloads/7f3a"), false},
        {cat(OFFICE_ORIGIN, "/"), false},
        // another origin or credentials, with a listed path
        {"https://other.example/api/migration/downloads/7f3a", false},
        {"https://sub.office.example/api/migration/downloads/7f3a", false},
        {"https://office.example:8443/api/migration/downloads/7f3a", false},
        {"http://office.example/api/migration/downloads/7f3a", false},
        {"https://user@office.example/api/migration/downloads/7f3a", false},
        {"https://:secret@office.example/api/migration/downloads/7f3a", false},
        {"wss://office.example/api/migration/downloads/7f3a", false},
        {"ftp://office.example/api/migration/downloads/7f3a", false},
        // blobs: the office origin with any path, nothing else
        {"blob:https://office.example/550e8400-e29b-41d4-a716-446655440000", true},
        {"blob:https://office.example/anything/at/all", true},
        {"blob:https://office.example:443/x", true},
        {"blob:https://user@office.example/x", true},
        {"blob:https://other.example/550e8400-e29b-41d4-a716-446655440000", false},
        {"blob:http://office.example/550e8400-e29b-41d4-a716-446655440000", false},
        {"blob:https://office.example:8443/x", false},
        {"blob:office.example/x", false},
        {"blob:null/x", false},
        {"BLOB:https://office.example/x", true},
        {"data:text/plain,/api/migration/downloads/x", false},
    };
    // A fresh, allowed name directly in the folder, so each result turns on the URL alone. In the
    // `WORKSPACE.substr(7)` case, the substring starts at the "/" before the id, giving
    // "/office/<id>/<id>/api/...": a second id is not accepted.
    const std::string destination = in_folder("report.json");
    for (const auto& c : cases) EXPECT_EQ(allowed(c.url, destination), c.allowed) << c.url;
}

// An office on a non-default port accepts only that port, for plain URLs and blobs alike.
TEST_F(DownloadRule, OfficeWithPortAndCloudOffice) {
    const auto with_port = office_at("https://office.example:8443/");
    const std::string destination = in_folder("report.json");
    EXPECT_TRUE(is_allowed_download(with_port,
                                    must_parse("https://office.example:8443/api/migration/downloads/1"),
                                    folder(), destination, PathFlavour::Posix));
    EXPECT_FALSE(is_allowed_download(with_port,
                                     must_parse("https://office.example/api/migration/downloads/1"),
                                     folder(), destination, PathFlavour::Posix));
    EXPECT_TRUE(is_allowed_download(with_port, must_parse("blob:https://office.example:8443/x"),
                                    folder(), destination, PathFlavour::Posix));

    // The cloud office's path "/cloud/" plays no part.
    const auto cloud = resolve_office_url("hosted", "");
    // ASSERT because the lines below dereference `cloud`; the "hosted" kind resolves with an empty
    // origin.
    ASSERT_TRUE(cloud.has_value());
    // Takes the host from the resolved office so the test does not repeat it.
    const std::string host = cloud->host();
    EXPECT_TRUE(is_allowed_download(*cloud,
                                    must_parse("https://" + host + "/api/audit/evidence/files/9"),
                                    folder(), destination, PathFlavour::Posix));
    // Prefixes are matched from the start of the path, so the office URL's own path is no base for
    // them.
    EXPECT_FALSE(is_allowed_download(
        *cloud, must_parse("https://" + host + "/cloud/api/audit/evidence/files/9"), folder(),
        destination, PathFlavour::Posix));
}

struct DestinationCase {
    std::string destination;
    bool allowed;
};

// Destinations must end in json, xlsx, csv, zip, pdf or tsv, matched case-sensitively after the
// last dot. They must sit directly in the folder once "//", "." and a trailing slash are ignored;
// "sub/.." is refused, not resolved. Any existing entry is refused. A failed existence query lets
// the download through.
TEST_F(DownloadRule, DestinationOnPosix) {
    // Kept as text so cases can add separators that a path join would drop.
    const std::string dir = folder();
    const DestinationCase cases[] = {
        {in_folder("report.json"), true},
        {in_folder("report.xlsx"), true},
        {in_folder("report.csv"), true},
        {in_folder("report.zip"), true},
        {in_folder("report.pdf"), true},
        {in_folder("report.tsv"), true},
        {in_folder("archive.tar.zip"), true},
        {in_folder("..json"), true},
        {in_folder("\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.pdf"), true},
        {dir + "//./report.json", true},
        {dir + "/report.json/", true},
        // already there: a file, a directory, a link to a file
        {in_folder("existing.json"), false},
        {in_folder("dir.json"), false},
        {in_folder("link.json"), false},
        // queries that fail: a link to nothing, a link to itself, a name too long for the
        // file system; only a failed query lets a download through
        {in_folder("dangling.json"), true},
        {in_folder("loop.json"), true},
        {in_folder(std::string(300, 'a') + ".json"), true},
        // extensions
        {in_folder("report.JSON"), false},
        {in_folder("report.Json"), false},
        {in_folder("report.json "), false},
        {in_folder("report"), false},
        {in_folder("report."), false},
        {in_folder(".json"), false},
        {in_folder("report.exe"), false},
        {in_folder("report.jso"), false},
        {in_folder("report.jsonx"), false},
        {in_folder("report.json.exe"), false},
        {in_folder("report.\xFF"), false},
        {in_folder(".."), false},
        // where it goes
        {(downloads_ / "sub" / "report.json").string(), false},
        {(root_ / "Other" / "report.json").string(), false},
        {(root_ / "downloads" / "report.json").string(), false},
        {(root_ / "DOWNLOADS" / "report.json").string(), false},
        {(downloads_ / "sub" / ".." / "report.json").string(), false},
        {dir + "\\report.json", false},
        {"report.json", false},
        {"Downloads/report.json", false},
        {"/", false},
        {dir, false},
        {"", false},
    };
    // `MIGRATION` always passes the address check, so each result depends on the destination
    // alone.
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(MIGRATION, c.destination), c.allowed) << c.destination;
    }
}

// A relative folder and an empty one are refused even with a matching destination; a trailing
// slash on an absolute folder is accepted.
TEST_F(DownloadRule, DownloadsFolderMustBeAbsolute) {
    const auto office = office_at(OFFICE_ORIGIN);
    const auto url = must_parse(MIGRATION);
    EXPECT_FALSE(is_allowed_download(office, url, "Downloads", "Downloads/report.json",
                                     PathFlavour::Posix));
    EXPECT_FALSE(is_allowed_download(office, url, "", "report.json", PathFlavour::Posix));
    EXPECT_TRUE(is_allowed_download(office, url, folder() + "/", in_folder("report.json"),
                                    PathFlavour::Posix));
}

// The Windows flavour against a real folder: C:\Users\me\Downloads is mapped onto the test's
// Downloads folder for the existence query; any other path finds nothing.
class WindowsDownloadRule : public DownloadRule {
protected:
    // Maps only rooted paths on drive C whose first three names equal Users, me, Downloads
    // (case-sensitive `std::equal`) onto the test folder, then asks `entry_exists`; every other
    // path reports nothing there. The table refuses "c:/Users/me/Downloads//existing.json". That
    // needs `split_path` to report drive 'C' for "c:" and to drop the empty name between the
    // doubled slashes.
    bool windows_exists(const std::string& path) const {
        const auto parts = platform::split_path(PathFlavour::Windows, path);
        const std::vector<std::string_view> base = {"Users", "me", "Downloads"};
        if (parts.prefix.kind != platform::PathPrefixKind::Drive || parts.prefix.drive != 'C' ||
            !parts.rooted || parts.names.size() < base.size() ||
            !std::equal(base.begin(), base.end(), parts.names.begin())) {
            return false;
        }
        fs::path real = downloads_;
        // `begin() + 3` skips the three matched base names; the size check above keeps it in
        // range.
        for (auto it = parts.names.begin() + 3; it != parts.names.end(); ++it) real /= *it;
        return entry_exists(real.string());
    }

    // Passes `windows_exists` as the existence query, so the rule never touches the Windows paths
    // on the real file system.
    bool allowed_on_windows(std::string_view folder_text, const std::string& destination) const {
        return is_allowed_download(
            office_at(OFFICE_ORIGIN), must_parse(MIGRATION), folder_text, destination,
            PathFlavour::Windows, [this](const std::string& p) { return windows_exists(p); });
    }
};

struct WindowsCase {
    std::string folder;
    std::string destination;
    bool allowed;
};

// Drive letters compare case-insensitively but names do not. Forward slashes, doubled separators
// and "." are accepted. UNC destinations pass only under a UNC folder. Drive-relative "C:Users"
// and root-relative "\Users" are refused, both as the destination and as the folder. The UNC cases
// pass because `windows_exists` finds nothing for them.
TEST_F(WindowsDownloadRule, Destination) {
    const std::string home = "C:\\Users\\me\\Downloads";
    const WindowsCase cases[] = {
        {home, home + "\\report.json", true},
        {home, "c:\\Users\\me\\Downloads\\report.json", true},
        {"c:\\Users\\me\\Downloads", home + "\\report.json", true},
        {home, "C:/Users/me/Downloads/report.json", true},
        {home, "C:\\Users\\me\\Downloads\\\\report.json", true},
        {home, "C:\\Users\\me\\.\\Downloads\\report.json", true},
        {home + "\\", home + "\\report.json", true},
        {"C:/Users/me/Downloads/", home + "\\archive.tar.zip", true},
        {"\\\\srv\\home\\Downloads", "\\\\srv\\home\\Downloads\\report.json", true},
        {"//srv/home/Downloads", "\\\\srv\\home\\Downloads\\report.csv", true},
        // already there, however the path is written
        {home, home + "\\existing.json", false},
        {home, "c:/Users/me/Downloads//existing.json", false},
        {home, home + "\\link.json", false},
        {home, home + "\\dir.json", false},
        // where it goes
        {home, "C:\\Users\\me\\downloads\\report.json", false},
        {home, "C:\\users\\me\\Downloads\\report.json", false},
        {home, home + "\\sub\\report.json", false},
        {home, "C:\\Users\\me\\Documents\\report.json", false},
        {home, "D:\\Users\\me\\Downloads\\report.json", false},
        {home, "C:Users\\me\\Downloads\\report.json", false},
        {home, "\\Users\\me\\Downloads\\report.json", false},
        {home, "report.json", false},
        {home, "C:\\", false},
        {home, home, false},
        {home, "\\\\srv\\home\\Downloads\\report.json", false},
        // the folder itself must be absolute
        {"C:Users\\me\\Downloads", "C:Users\\me\\Downloads\\report.json", false},
        {"\\Users\\me\\Downloads", "\\Users\\me\\Downloads\\report.json", false},
        {"Downloads", "Downloads\\report.json", false},
        // extensions
        {home, home + "\\report.JSON", false},
        {home, home + "\\report.json ", false},
        {home, home + "\\report", false},
        {home, home + "\\.json", false},
        {home, home + "\\report.pdf\\", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed_on_windows(c.folder, c.destination), c.allowed)
            << c.destination << " in " << c.folder;
    }
}

// The query receives the destination exactly as written, with a lowercase drive letter, forward
// slashes and a doubled separator. A custom query must read such paths itself.
TEST_F(WindowsDownloadRule, ExistenceQueryGetsTheDestinationAsProposed) {
    std::vector<std::string> seen;
    const std::string destination = "c:/Users/me/Downloads//report.json";
    EXPECT_TRUE(is_allowed_download(office_at(OFFICE_ORIGIN), must_parse(MIGRATION),
                                    "C:\\Users\\me\\Downloads", destination, PathFlavour::Windows,
                                    [&](const std::string& p) {
                                        seen.push_back(p);
                                        return false;
                                    }));
    // A single entry also shows the query runs once per allowed request.
    EXPECT_EQ(seen, std::vector<std::string>{destination});
}

// A NUL ends the name the file system sees. Each destination is allowed with the NUL written
// as "_", and refused as it stands, on both flavours.
TEST_F(WindowsDownloadRule, DestinationWithANulIsRefused) {
    using namespace std::string_literals;
    const std::string home = "C:\\Users\\me\\Downloads";
    // The `s` suffix keeps each embedded NUL. Without it, the string would be built from a `const
    // char*` and end at the first NUL.
    const std::string names[] = {
        "report\0.json"s,        // the file system would see "report": no extension
        "report.pdf\0.json"s,    // "report.pdf": an allowed name, still not the one checked
        "existing.json\0.csv"s,  // a file that is already there
        "\0.json"s,              // an empty name
        "report.json\0"s + ".zip",
    };
    for (const auto& name : names) {
        // Guards the premise of the test: a name that had lost its NUL would pass for the wrong
        // reason.
        ASSERT_NE(name.find('\0'), std::string::npos);
        std::string control = name;
        // The same name with "_" in place of the NUL, e.g. "report_.json", which is an allowed,
        // fresh name. Refusing the original therefore comes from the NUL alone.
        std::replace(control.begin(), control.end(), '\0', '_');
        const std::string shown = "\"" + control + "\" with a NUL for the _";

        EXPECT_TRUE(allowed(MIGRATION, in_folder(control))) << shown;
        EXPECT_FALSE(allowed(MIGRATION, in_folder(name))) << shown;
        EXPECT_TRUE(allowed_on_windows(home, home + "\\" + control)) << shown;
        EXPECT_FALSE(allowed_on_windows(home, home + "\\" + name)) << shown;
        // The forward-slash form is refused too, so the NUL check does not depend on how
        // separators are written.
        EXPECT_FALSE(allowed_on_windows(home, "c:/Users/me/Downloads/" + name)) << shown;
    }
}

// The extension is the text after the last dot of the final name, with its case kept. A name whose
// only dot leads it, and the names "." and "..", give none. "a." gives an empty extension, which
// the rule refuses. "..json" has its last dot at index 1, giving "json". A dot in a directory name
// does not count.
TEST(DownloadExtension, Table) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/d/a.json", "json"},    {"/d/a.tar.zip", "zip"}, {"/d/..json", "json"},
        {"/d/a.", ""},            {"/d/a.JSON", "JSON"},   {"/d/.json", std::nullopt},
        {"/d/a", std::nullopt},   {"/d/..", std::nullopt}, {"/d/.", std::nullopt},
        {"/d.json/a", std::nullopt},
    };
    for (const auto& [path, extension] : cases) {
        EXPECT_EQ(download_extension(PathFlavour::Posix, path), extension) << path;
    }
    EXPECT_EQ(download_extension(PathFlavour::Windows, "C:\\d\\a.b\\c.csv"), "csv");
    EXPECT_EQ(download_extension(PathFlavour::Posix, "/d/a.b\\c"), "b\\c");
}

// Exactly "c" followed by 32 lowercase hex digits. Any uppercase, another leading letter, 31 or 33
// digits, a trailing slash or an empty segment is refused.
TEST(WorkspaceId, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"c0123456789abcdef0123456789abcdef", true},
        {"cffffffffffffffffffffffffffffffff", true},
        {"c0123456789abcdef0123456789abcde", false},
        {"c0123456789abcdef0123456789abcdef0", false},
        {"C0123456789abcdef0123456789abcdef", false},
        {"c0123456789ABCDEF0123456789abcdef", false},
        {"d0123456789abcdef0123456789abcdef", false},
        {"c0123456789abcdef0123456789abcde/", false},
        {"", false},
    };
    for (const auto& [segment, valid] : cases) EXPECT_EQ(is_workspace_id(segment), valid) << segment;
}

// --- the hook --------------------------------------------------------------------------------

TEST_F(DownloadRule, HookAllowsFinishedDownloadsWithoutLookingAnythingUp) {
    // Counts calls, to show that finished events never look up the folder.
    int lookups = 0;
    const DownloadsFolderLookup lookup = [&]() -> std::optional<std::string> {
        ++lookups;
        return std::nullopt;
    };
    // Finished events are allowed whatever their URL, path and last field hold, even an existing
    // file or a path outside the folder.
    const shell::DownloadEvent finished_elsewhere =
        shell::DownloadFinished{must_parse("https://other.example/x.exe"), "/etc/x.exe", false};
    const shell::DownloadEvent finished_here = shell::DownloadFinished{
        must_parse(MIGRATION), in_folder("existing.json"), true};
    EXPECT_TRUE(office_download_rule(office_at(OFFICE_ORIGIN), lookup, finished_elsewhere));
    EXPECT_TRUE(office_download_rule(office_at(OFFICE_ORIGIN), lookup, finished_here));
    EXPECT_EQ(lookups, 0);
}

TEST_F(DownloadRule, HookRefusesEverythingWithoutADownloadsFolder) {
    // With no folder, even a request that passes every other check is refused.
    const DownloadsFolderLookup missing = [] { return std::optional<std::string>{}; };
    const shell::DownloadEvent good =
        shell::DownloadRequested{must_parse(MIGRATION), in_folder("report.json")};
    EXPECT_FALSE(office_download_rule(office_at(OFFICE_ORIGIN), missing, good));
}

TEST_F(DownloadRule, HookLooksTheFolderUpAnewForEachRequest) {
    std::vector<std::string> folders = {folder(), (root_ / "Other").string()};
    std::size_t lookups = 0;
    const DownloadsFolderLookup lookup = [&]() -> std::optional<std::string> {
        // Alternates between the real folder and "Other" by `lookups % 2`. The first request sees
        // Downloads and passes; the second sees Other, where the destination does not sit, and is
        // refused.
        return folders.at(lookups++ % folders.size());
    };
    const auto office = office_at(OFFICE_ORIGIN);
    const shell::DownloadEvent request =
        shell::DownloadRequested{must_parse(MIGRATION), in_folder("report.json")};
    EXPECT_TRUE(office_download_rule(office, lookup, request));
    EXPECT_FALSE(office_download_rule(office, lookup, request));
    // Two lookups for two requests: the folder is fetched anew each time, never cached.
    EXPECT_EQ(lookups, 2u);

    const shell::DownloadEvent taken =
        shell::DownloadRequested{must_parse(MIGRATION), in_folder("existing.json")};
    // The third lookup returns the real folder again, so this refusal comes from existing.json
    // being there.
    EXPECT_FALSE(office_download_rule(office, lookup, taken));
    const shell::DownloadEvent foreign = shell::DownloadRequested{
        must_parse("https://other.example/api/migration/downloads/1"), in_folder("report.json")};
    EXPECT_FALSE(office_download_rule(office, lookup, foreign));
}

// `entry_exists` follows links. A link to a file counts as present, while a dangling link, a
// looping link and an over-long name all fail the query and report absent.
TEST_F(DownloadRule, DefaultExistenceQuery) {
    EXPECT_TRUE(entry_exists(in_folder("existing.json")));
    EXPECT_TRUE(entry_exists(in_folder("dir.json")));
    EXPECT_TRUE(entry_exists(in_folder("link.json")));
    EXPECT_FALSE(entry_exists(in_folder("dangling.json")));
    EXPECT_FALSE(entry_exists(in_folder("loop.json")));
    EXPECT_FALSE(entry_exists(in_folder(std::string(300, 'a') + ".json")));
    EXPECT_FALSE(entry_exists(in_folder("report.json")));
    // A path that runs through a regular file as if it were a directory reports absent.
    EXPECT_FALSE(entry_exists((downloads_ / "existing.json" / "x").string()));
}

}  // namespace
}  // namespace tolvane
