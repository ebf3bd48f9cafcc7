// Where the engine writes an allowed download: a private folder of its own next to the
// destination, from which the finished file is moved into place only where nothing exists.
// The engine, told not to overwrite, removes whatever stands at its destination when its own
// write fails there; in a private folder only its own files stand. The move never replaces an
// entry at the destination and never follows a link there.
//
// Each private folder is locked while it is in use (an exclusive flock on the folder's own
// descriptor, which the system drops however the program ends), so that a later start can tell
// the folders a killed program left behind from those of a program still running.
//
// Plain POSIX file operations on the main thread; no toolkit involved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tolvane::shell::webkitgtk {

// An open descriptor of a private folder that holds its lock; closed, it lets go of it.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct StagedDownload {
    std::string folder;       // the private folder, in the destination's folder
    std::string staged;       // where the engine writes: the folder plus the destination's name
    std::string destination;  // where the file goes once it is complete
    FolderLock lock;          // held until the folder is gone

    StagedDownload() = default;
    StagedDownload(StagedDownload&&) = default;
    StagedDownload& operator=(StagedDownload&&) = default;
    // A download dropped before its end leaves nothing behind either.
    ~StagedDownload();
};

// Makes the private folder (mode 0700, a name of its own) and locks it; none when the
// destination has no name or the folder cannot be made.
[[nodiscard]] std::optional<StagedDownload> stage_download(const std::string& destination);

// Moves the staged file to the destination if nothing exists there, not even a dangling link;
// true when it was moved. The private folder and whatever is left in it are removed either way.
[[nodiscard]] bool place_download(StagedDownload& download);

// Removes the private folder and whatever the engine left in it, then lets go of its lock.
// Once done, again does nothing.
void discard_download(StagedDownload& download);

// Removes the private folders directly in `folder` whose lock nobody holds (left by a program
// that ended without removing them), with the files in them; never follows a link, and leaves
// anything else alone. Returns how many it removed.
std::size_t sweep_abandoned_downloads(const std::string& folder);

}  // namespace tolvane::shell::webkitgtk
