// The program's one command: open the office chosen on the picker page in its own window, wait
// for its first page, and answer with the office origin or a Persian message.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "load_signal.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane {

inline constexpr std::string_view PICKER_WINDOW_LABEL = "main";
inline constexpr std::string_view OFFICE_WINDOW_LABEL = "company";

// Between the kind label and the office origin in the office window's title: U+0020 U+00B7 U+0020.
inline constexpr std::string_view OFFICE_TITLE_SEPARATOR = " \u00b7 ";

struct LogicalSize {
    double width;
    double height;
};
inline constexpr LogicalSize OFFICE_WINDOW_SIZE{1420, 900};
inline constexpr LogicalSize OFFICE_WINDOW_MIN_SIZE{900, 620};

// How long the command waits for the office page's first finished load.
inline constexpr std::chrono::seconds OFFICE_LOAD_TIMEOUT{60};

// Runs as a task on the runtime's workers; answers through the call's reply, once.
asio::awaitable<void> connect_server(shell::CommandCall call);

// Suspends until the first item, the closing of the channel or the deadline, whichever comes
// first; an item already in the channel wins over a passed deadline. The closing and the
// deadline both give MSG_CONNECT_FAILED.
asio::awaitable<LoadItem> wait_for_office_load(LoadReceiver& receiver,
                                               std::chrono::steady_clock::duration timeout);

// Seams for tests of the command.
namespace command_seams {
// The length of the command's wait; OFFICE_LOAD_TIMEOUT unless a test shortens it.
extern std::atomic<std::chrono::steady_clock::duration> office_load_timeout;

enum class Stage {
    OfficeBuilt,  // the office window exists, `office_closed_early` not yet attached
    WaitBegins,   // `office_closed_early` has been handed to the shell; the wait starts next
};
// Called on the command's worker at each stage when set; it may block.
extern std::function<void(Stage)> at_stage;
}  // namespace command_seams

}  // namespace tolvane
