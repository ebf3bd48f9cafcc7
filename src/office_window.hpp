// The hooks of the office window (label `company`): its navigation and new-window rules, the two
// hooks that tell the waiting command about the office page, and the one that tells the picker
// page that the office window has gone.
//
// Each hook owns what it needs, answers at once, never waits, runs on the main thread and is
// dropped with the office window. Failures inside them are ignored.
#pragma once

#include <string_view>

#include "address_rules.hpp"
#include "load_signal.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane {

// Run in the picker page when the office window of a successful connection has gone (55 bytes).
inline constexpr std::string_view DISCONNECTED_SCRIPT =
    "window.dispatchEvent(new Event('tolvane-disconnected'))";

// Allows only https addresses of the office origin without credentials.
[[nodiscard]] shell::OnNavigation office_navigation_rule(OfficeUrl office);

// Opens no window, whatever the page asks for.
[[nodiscard]] shell::OnNewWindow deny_new_window();

// A finished load on the office origin sends "loaded"; started loads and other origins do nothing.
[[nodiscard]] shell::OnPageLoad office_page_loaded(OfficeUrl office, LoadSender sender);

// A top-level navigation that reached no page sends MSG_CONNECT_FAILED: before the first load
// that is a failed connection; afterwards nobody receives it.
[[nodiscard]] shell::OnPageLoadFailed office_load_failed(LoadSender sender);

// The window's destruction sends MSG_OFFICE_NOT_OPENED; every other event is ignored.
[[nodiscard]] shell::WindowEventHook office_closed_early(LoadSender sender);

// The window's destruction dispatches `tolvane-disconnected` into the picker page and focuses
// the picker window.
[[nodiscard]] shell::WindowEventHook announce_disconnected(shell::WebviewWindow picker);

}  // namespace tolvane
