// A windowless backend for tests: a GLib main loop, the real loopback server, and virtual
// windows whose first page load finishes at once at the start address. Pages are shown by
// something else (a browser pointed at the loopback server as its proxy); what the shell would
// do to a window is reported to an observer instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tolvane/shell/backend.hpp"

namespace tolvane::testing::windowless {

// Where the loopback server listens and what it asks of a client, as a proxy.
struct Proxy {
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

struct Observer {
    // A window was created, with the loopback server as its proxy. Main thread.
    std::function<void(const shell::backend::WindowParams& params, const Proxy& proxy)> window_created;
    // The shell ran a script in a window's page. Main thread.
    std::function<void(const std::string& label, const std::string& script)> eval;
};

// Set before the shell is built.
void set_observer(Observer observer);

// The user closes a window (any thread); false when the loop does not run or there is no
// such window.
bool close_window(const std::string& label);

// The bridge key and web-view label carried by the settings call at the end of an injected
// bridge script.
struct BridgeSettings {
    std::string key;
    std::string webview;
};
BridgeSettings bridge_settings(const std::string& init_script);

}  // namespace tolvane::testing::windowless
