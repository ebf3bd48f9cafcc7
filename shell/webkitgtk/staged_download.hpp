// Where the engine writes an allowed download: a private folder of its own next to the
// destination, from which the finished file is moved into place only where nothing exists.
// The engine, told not to overwrite, removes whatever stands at its destination when its own
// write fails there; in a private folder only its own files stand. The move never replaces an
// entry at the destination and never follows a link there.
//
// Plain POSIX file operations on the main thread; no toolkit involved.
#pragma once

#include <optional>
#include <string>

namespace tolvane::shell::webkitgtk {

struct StagedDownload {
    std::string folder;       // the private folder, in the destination's folder
    std::string staged;       // where the engine writes: the folder plus the destination's name
    std::string destination;  // where the file goes once it is complete
};

// Makes the private folder (mode 0700, a name of its own); none when the destination has no
// name or the folder cannot be made.
[[nodiscard]] std::optional<StagedDownload> stage_download(const std::string& destination);

// Moves the staged file to the destination if nothing exists there, not even a dangling link;
// true when it was moved. The private folder and whatever is left in it are removed either way.
[[nodiscard]] bool place_download(const StagedDownload& download);

// Removes the private folder and whatever the engine left in it.
void discard_download(const StagedDownload& download);

}  // namespace tolvane::shell::webkitgtk
