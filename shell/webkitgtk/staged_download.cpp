#include "staged_download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tolvane::shell::webkitgtk {

namespace {

constexpr std::string_view kFolderPrefix = ".tolvane-download-";
constexpr std::string_view kFolderTemplate = ".tolvane-download-XXXXXX";

// A name that mkdtemp makes from the template: the prefix and six letters or digits.
bool is_staging_name(std::string_view name) {
    if (name.size() != kFolderTemplate.size() || !name.starts_with(kFolderPrefix)) return false;
    for (const char c : name.substr(kFolderPrefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// The folder `name` in `at`, opened without following a link; not held when it is no folder.
FolderLock open_folder(int at, const char* name) {
    return FolderLock(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A flock belongs to the open file description: other descriptors of the folder, opened and
// closed meanwhile, leave it in place (unlike fcntl's locks), and no child inherits it.
bool try_lock(const FolderLock& folder) { return ::flock(folder.fd(), LOCK_EX | LOCK_NB) == 0; }

// Whether `name` in `at` still is the locked folder, and one of this user's: between the open
// and the lock, its holder may have removed it.
bool names_locked_folder(int at, const char* name, const FolderLock& lock) {
    struct stat locked {}, named {};
    if (::fstat(lock.fd(), &locked) != 0 || ::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return locked.st_dev == named.st_dev && locked.st_ino == named.st_ino && locked.st_uid == ::geteuid();
}

// Removes the entries of a locked folder by name: a link goes, never what it points to. The
// engine writes plain files only; a folder with a folder inside is none of ours and stays whole.
void empty_folder(const FolderLock& lock) {
    const int listing = ::openat(lock.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    bool ours = true;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(lock.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            ours = false;
        names.emplace_back(name);
    }
    ::closedir(entries);
    if (!ours) return;
    for (const auto& name : names) ::unlinkat(lock.fd(), name.c_str(), 0);
}

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

StagedDownload::~StagedDownload() { discard_download(*this); }

std::optional<StagedDownload> stage_download(const std::string& destination) {
    const std::size_t slash = destination.rfind('/');
    if (slash == std::string::npos || slash + 1 == destination.size()) return std::nullopt;
    const std::string parent = destination.substr(0, slash + 1);
    // The folder is visible before it is locked, and another program starting just then may
    // take it for abandoned and remove it. Its lock is therefore taken and then the name checked
    // to be still this folder; if not, or that program holds it now, another name is tried (a
    // program sweeps once, at its start: a few tries are plenty).
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string folder = parent;
        folder += kFolderTemplate;
        if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
        FolderLock lock = open_folder(AT_FDCWD, folder.c_str());
        if (!lock.held()) continue;
        // Where the file system has no locks, a sweep cannot take the folder either.
        if (!try_lock(lock) && errno == EWOULDBLOCK) continue;
        if (!names_locked_folder(AT_FDCWD, folder.c_str(), lock)) continue;
        StagedDownload staged;
        staged.staged = folder + destination.substr(slash);
        staged.folder = std::move(folder);
        staged.destination = destination;
        staged.lock = std::move(lock);
        return staged;
    }
    return std::nullopt;
}

bool place_download(StagedDownload& download) {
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

void discard_download(StagedDownload& download) {
    if (!download.lock.held()) return;
    empty_folder(download.lock);
    ::rmdir(download.folder.c_str());
    download.lock = FolderLock();  // only once the folder is gone, or a sweep might take it
}

std::size_t sweep_abandoned_downloads(const std::string& folder) {
    // The Downloads folder itself may be a link, as the engine follows it too.
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return 0;
    std::vector<std::string> names;
    if (DIR* entries = ::fdopendir(::fcntl(parent, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* entry = ::readdir(entries)) {
            if (is_staging_name(entry->d_name)) names.emplace_back(entry->d_name);
        }
        ::closedir(entries);
    }
    std::size_t removed = 0;
    for (const auto& name : names) {
        const FolderLock lock = open_folder(parent, name.c_str());
        if (!lock.held() || !try_lock(lock) || !names_locked_folder(parent, name.c_str(), lock)) continue;
        empty_folder(lock);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    ::close(parent);
    return removed;
}

}  // namespace tolvane::shell::webkitgtk
