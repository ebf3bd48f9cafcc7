// The backend seam. A backend is one folder under shell/ that implements these interfaces;
// nothing above this seam sees a toolkit header. Exactly one backend is linked into a program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/context/app_context.hpp"
#include "tolvane/platform/expected.hpp"
#include "tolvane/shell/events.hpp"

namespace tolvane::shell::backend {

struct Error {
    std::string message;
};
template <class T>
using Result = Expected<T, Error>;

// One request to the loopback server, as received (the proxy sends the absolute form).
struct HttpRequest {
    std::string method;
    std::string host;    // lower case, without port
    std::string target;  // path with query, as sent ("/index.html?x")
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

// The core's side of the loopback server: the page origin and the bridge's http road.
// Called on the main thread; `respond` may be called later, once, on the main thread.
class LoopbackHandler {
public:
    virtual ~LoopbackHandler() = default;
    virtual void handle(HttpRequest request, std::function<void(HttpResponse)> respond) = 0;
};

// What the core reports about one web view. Called by the backend on the main thread.
class WebViewEvents {
public:
    virtual ~WebViewEvents() = default;
    // Asked before a navigation starts; a top-level one is asked again when its response has
    // come, before anything of it is shown. False: cancel silently.
    virtual bool navigation_starting(std::string_view url) = 0;
    virtual NewWindowAnswer new_window(std::string_view url, const WindowFeatures& features) = 0;
    virtual void page_load(PageLoadKind kind, std::string_view url) = 0;
    // A top-level navigation that reached no page (the server could not be reached, the
    // connection or its certificate failed, the engine gave up waiting). Reported before the
    // navigation's finished load; navigations that were cancelled or refused are not failures.
    virtual void page_load_failed(std::string_view url) = 0;
    // False: cancel the download. True: keep the proposed destination.
    virtual bool download_requested(std::string_view url, std::string_view destination) = 0;
    virtual void download_finished(std::string_view url, std::optional<std::string> path,
                                   bool success) = 0;
    virtual void window_event(WindowEventKind kind) = 0;
    // The message road of the bridge: the posting page's address and the message text.
    virtual void web_message(std::string_view page_url, std::string_view body) = 0;
};

struct WindowParams {
    context::WindowDefinition definition;
    std::string start_url;       // absolute URL text
    bool shell_page = false;     // served by the loopback server (needs the proxy)
    std::string init_script;     // injected at document start into every page
    std::optional<context::Icon> icon;
    std::string data_directory;  // profile folder for a persistent web view; empty: default
    // The only origin (its ASCII serialisation) whose documents the navigation rules let into
    // the top frame, when the window has one; the backend may stop a top-level document of any
    // other origin before it is asked for. The rules still judge every navigation they are shown.
    std::string top_level_origin;
};

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void destroy() = 0;  // the backend reports Destroyed when it is gone
    virtual Result<void> eval(std::string_view script) = 0;
    virtual std::string current_url() const = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // While the shell is built: start the loopback server. No window exists yet.
    virtual Result<void> prepare(LoopbackHandler& loopback) = 0;
    // When the loop starts, on the main thread: open the display.
    virtual Result<void> init() = 0;
    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowParams& params,
                                                                WebViewEvents& events) = 0;
    // Runs the event loop on the calling thread until quit(); returns its exit code.
    virtual int run(std::function<void()> on_started) = 0;
    virtual void quit(int exit_code) = 0;  // main thread
    // Runs `fn` on the main thread; false once the loop has ended (any thread).
    virtual bool post(std::function<void()> fn) = 0;

    virtual std::optional<std::string> downloads_dir() = 0;
    virtual std::optional<std::string> local_data_dir() = 0;
};

// Defined by the backend that the program links.
std::unique_ptr<Backend> make_backend();

}  // namespace tolvane::shell::backend
