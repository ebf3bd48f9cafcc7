// What the webview shell tells the program's hooks. Plain values, safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "tolvane/platform/url.hpp"

namespace tolvane::shell {

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
    PageLoadKind kind;
    url::Url url;  // the web view's current address
};

// A top-level navigation that reached no page; `url` is the address it failed at.
struct PageLoadFailed {
    url::Url url;
};

// A download that the web view is about to start; `destination` is the full file path it
// proposes (UTF-8), in the platform's own path flavour.
struct DownloadRequested {
    url::Url url;
    std::string destination;
};

struct DownloadFinished {
    url::Url url;
    std::optional<std::string> path;
    bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Resized,
    Moved,
    Focused,
    Unfocused,
    ScaleFactorChanged,
    ThemeChanged,
    DragDrop,
};

struct WindowEvent {
    WindowEventKind kind;
};

// The answer to a page's request for a new window.
enum class NewWindowAnswer { Deny, Allow, AllowInSameWindow };

struct WindowFeatures {
    std::optional<int> width;
    std::optional<int> height;
};

}  // namespace tolvane::shell
