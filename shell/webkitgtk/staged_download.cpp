#include "staged_download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tolvane::shell::webkitgtk {

namespace {

constexpr std::string_view kFolderTemplate = ".tolvane-download-XXXXXX";

}  // namespace

std::optional<StagedDownload> stage_download(const std::string& destination) {
    const std::size_t slash = destination.rfind('/');
    if (slash == std::string::npos || slash + 1 == destination.size()) return std::nullopt;
    std::string folder = destination.substr(0, slash + 1);
    folder += kFolderTemplate;
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
    std::string staged = folder + destination.substr(slash);
    return StagedDownload{std::move(folder), std::move(staged), destination};
}

bool place_download(const StagedDownload& download) {
    // Atomic, and refused with EEXIST when any entry, a link included, has the name.
    bool placed = ::renameat2(AT_FDCWD, download.staged.c_str(), AT_FDCWD,
                              download.destination.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed && errno == EINVAL) {
        // A file system without that flag: a new link is made only where nothing exists either.
        placed = ::link(download.staged.c_str(), download.destination.c_str()) == 0;
    }
    discard_download(download);
    return placed;
}

void discard_download(const StagedDownload& download) {
    const int folder = ::open(download.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        if (DIR* entries = ::fdopendir(folder)) {
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(entries)) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") names.emplace_back(name);
            }
            for (const auto& name : names) ::unlinkat(folder, name.c_str(), 0);
            ::closedir(entries);  // closes the folder too
        } else {
            ::close(folder);
        }
    }
    ::rmdir(download.folder.c_str());
}

}  // namespace tolvane::shell::webkitgtk
