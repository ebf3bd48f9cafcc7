// libFuzzer target over the download rule with arbitrary address and path text. Whatever the
// input, an allowed download must (a) come from the office origin, (b) land directly in the
// Downloads folder, (c) not replace anything that exists and (d) name the file whole: a NUL would
// hand the file system a shorter name than the one checked. The checks use the file system's
// own idea of where a path goes (weakly_canonical), not the rule's path parser.
//
// Input: one flag byte, then the URL text, a line feed, and the destination text.
//   bit 0: Windows path flavour (C:\Users\me\Downloads, mapped onto a real folder) or POSIX
//   bits 1-2: which office origin
//   bit 3: the destination text is taken as a whole path instead of a name in the folder

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "download_rule.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

constexpr std::string_view WINDOWS_FOLDER = "C:\\Users\\me\\Downloads";

struct Fixture {
    fs::path root;     // stands for C:\ in the Windows flavour
    fs::path folder;   // the real Downloads folder
    fs::path canonical_folder;
    OfficeUrl offices[3];
};

Fixture* fixture = nullptr;

void remove_fixture() {
    std::error_code ignored;
    if (fixture != nullptr) fs::remove_all(fixture->root, ignored);
}

OfficeUrl office(std::string_view origin) {
    auto resolved = resolve_office_url("organization", origin);
    if (!resolved) std::abort();
    return std::move(resolved).value();
}

// C:\... onto the fixture's root: the drive letter in either case, both separators. Returns
// false for anything else (another drive, a share, a drive-relative or relative path).
bool windows_to_real(std::string_view path, std::string& real) {
    if (path.size() < 3 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':') return false;
    if (path[2] != '\\' && path[2] != '/') return false;
    real = fixture->root.string();
    for (char c : path.substr(2)) real.push_back(c == '\\' ? '/' : c);
    return true;
}

// What the operating system would be handed: the text up to the first NUL.
std::string os_text(std::string_view path) {
    return std::string(path.substr(0, path.find('\0')));
}

[[noreturn]] void fail(const char* what, std::string_view url, std::string_view destination) {
    std::fprintf(stderr, "allowed but %s\n  url: %.*s\n  destination: %.*s\n", what,
                 static_cast<int>(url.size()), url.data(), static_cast<int>(destination.size()),
                 destination.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = new Fixture{};
    std::string pattern = (fs::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fixture->root = pattern;
    fixture->folder = fixture->root / "Users" / "me" / "Downloads";
    fs::create_directories(fixture->folder / "sub");
    fs::create_directories(fixture->folder / "dir.json");
    fs::create_directories(fixture->root / "Other");
    std::ofstream(fixture->folder / "existing.json") << "{}";
    std::ofstream(fixture->root / "Other" / "target.json") << "{}";
    fs::create_symlink(fixture->root / "Other" / "target.json", fixture->folder / "link.json");
    fs::create_symlink(fixture->root / "Other", fixture->folder / "outside");
    fixture->canonical_folder = fs::canonical(fixture->folder);
    fixture->offices[0] = office("https://office.example");
    fixture->offices[1] = office("https://office.example:8443");
    fixture->offices[2] = office("https://[::1]");
    std::atexit(remove_fixture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view url_text = rest.substr(0, newline);
    const std::string_view tail = rest.substr(newline + 1);

    const bool windows = (flags & 1) != 0;
    const OfficeUrl& office_url = fixture->offices[((flags >> 1) & 3) % 3];
    const bool whole_path = (flags & 8) != 0;

    auto parsed = url::Url::parse(url_text);
    if (!parsed) return 0;
    const url::Url& url = parsed.value();

    const std::string folder = windows ? std::string(WINDOWS_FOLDER) : fixture->folder.string();
    std::string destination = whole_path ? std::string(tail) : folder + (windows ? "\\" : "/");
    if (!whole_path) destination += tail;

    bool allowed = false;
    if (windows) {
        allowed = is_allowed_download(office_url, url, folder, destination,
                                      platform::PathFlavour::Windows, [](const std::string& p) {
                                          std::string real;
                                          return windows_to_real(os_text(p), real) &&
                                                 entry_exists(real);
                                      });
    } else {
        allowed = is_allowed_download(office_url, url, folder, destination,
                                      platform::PathFlavour::Posix);
    }
    if (!allowed) return 0;

    // (a) the office origin, whether as an https address or a blob of it
    if (!(url.origin() == office_url.origin())) fail("from another origin", url_text, destination);
    if (url.scheme() != "https" && url.scheme() != "blob") {
        fail("not https or blob", url_text, destination);
    }

    // (d) the name as the file system reads it
    if (destination.find('\0') != std::string::npos) fail("with a NUL", url_text, destination);

    // (b) directly in the folder, as the file system resolves the path
    std::string real = destination;
    if (windows) {
        const std::string windows_text = real;
        if (!windows_to_real(windows_text, real)) fail("outside drive C:", url_text, destination);
    }
    // "name/" and "name/." still name "name"; a name too long for the file system is no harm
    // (nothing can be made there), so only the parent is resolved.
    std::string text = real;
    for (;;) {
        if (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        } else if (text.size() > 2 && text.ends_with("/.")) {
            text.resize(text.size() - 2);
        } else {
            break;
        }
    }
    const fs::path target(text);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") fail("without a file name", url_text, destination);
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(target.parent_path(), error);
    if (error || parent != fixture->canonical_folder) {
        fail("not directly in the folder", url_text, destination);
    }

    // (c) nothing there, not even a link
    if (fs::exists(fs::symlink_status(real, error))) fail("replacing an entry", url_text, destination);
    return 0;
}
