// The webview shell: windows that host web views, an event loop on the main thread, a command
// bridge guarded by the access table, plugins with navigation hooks, and a task runtime.
//
// Threads: one main thread runs the event loop and every hook. Calls marked "any thread" are safe
// from worker threads; they post to the main thread through `App::dispatch`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/context/app_context.hpp"
#include "tolvane/platform/expected.hpp"
#include "tolvane/platform/url.hpp"
#include "tolvane/shell/events.hpp"

namespace tolvane::shell {

struct Error {
    std::string message;
};
template <class T>
using Result = Expected<T, Error>;

namespace detail {
class Core;
struct WindowState;
}  // namespace detail

class App;
class WebView;
struct WebviewWindow;

using WindowEventHook = std::function<void(const WindowEvent&)>;
// A plugin's navigation hook: the web view about to navigate and the target address.
using NavigationHook = std::function<bool(const WebView&, const url::Url&)>;
// A web view's own navigation rule.
using OnNavigation = std::function<bool(const url::Url&)>;
using OnNewWindow = std::function<NewWindowAnswer(const url::Url&, const WindowFeatures&)>;
using OnPageLoad = std::function<void(const WebviewWindow&, const PageLoadEvent&)>;
using OnPageLoadFailed = std::function<void(const WebviewWindow&, const PageLoadFailed&)>;
using OnDownload = std::function<bool(const WebView&, const DownloadEvent&)>;

// Handle of a window; copyable, and safe to keep after the window is gone.
class Window {
public:
    const std::string& label() const;
    // Posted to the main thread and not awaited (any thread). They fail only once the event
    // loop has ended.
    Result<void> show() const;
    Result<void> set_focus() const;
    Result<void> destroy() const;
    // Adds a hook for every event of this window; posted to the main thread (any thread).
    Result<void> on_window_event(WindowEventHook hook) const;

private:
    friend class detail::Core;
    friend class WebView;
    explicit Window(std::shared_ptr<detail::WindowState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::WindowState> state_;
};

// Handle of a web view; in this shell every window holds exactly one.
class WebView {
public:
    const std::string& label() const;
    Window window() const;
    // The current address. From a worker thread this asks the main thread and waits.
    Result<url::Url> url() const;
    // Runs a script in the page (any thread; from a worker it is posted).
    Result<void> eval(std::string script) const;
    // The user's Downloads folder, looked up anew on each call.
    Result<std::string> downloads_dir() const;
    // The shell this web view belongs to; none once the shell is gone (any thread).
    std::optional<App> app() const;

private:
    friend class detail::Core;
    explicit WebView(std::shared_ptr<detail::WindowState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::WindowState> state_;
};

struct WebviewWindow {
    Window window;
    WebView webview;
};

// The reply slot of one command call; answered once, from any thread.
class Reply {
public:
    using Sink = std::function<void(bool ok, nlohmann::json payload)>;
    explicit Reply(Sink sink);
    void resolve(nlohmann::json value);
    void reject(nlohmann::json error);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class CommandCall {
public:
    std::string command;
    std::optional<WebviewWindow> caller;  // absent when the web view is not alone in its window
    nlohmann::json args;                  // the JSON object the page sent
    Reply reply;
    std::vector<context::AccessRule> acl;  // the rules that let this call through

    // Reads one argument as a text; the error is the bridge's own text.
    Expected<std::string, std::string> string_arg(std::string_view key) const;
    // The calling window, or the bridge's own error text.
    Expected<WebviewWindow, std::string> calling_window() const;
};

using CommandDispatcher = std::function<bool(CommandCall)>;

class Plugin {
public:
    const std::string& name() const { return name_; }
    const NavigationHook& on_navigation() const { return on_navigation_; }

private:
    friend class PluginBuilder;
    std::string name_;
    NavigationHook on_navigation_;
};

class PluginBuilder {
public:
    explicit PluginBuilder(std::string name);
    PluginBuilder& on_navigation(NavigationHook hook);
    // Refuses the names the shell keeps for itself.
    Result<Plugin> build();

private:
    Plugin plugin_;
};

enum class RunEvent { Ready, ExitRequested, Exit };
using RunEventHandler = std::function<void(const App&, RunEvent)>;

class Builder {
public:
    Builder();
    // A plugin of the same name is replaced.
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandDispatcher dispatcher);
    // Builds the shell on the backend this program was linked with.
    Result<App> build(context::AppContext context) &&;

private:
    std::vector<Plugin> plugins_;
    CommandDispatcher dispatcher_;
};

// A window that the program builds at run time.
class WebviewWindowBuilder {
public:
    struct External {
        url::Url url;
    };
    WebviewWindowBuilder(const App& app, std::string label, External url);

    WebviewWindowBuilder& title(std::string title);
    WebviewWindowBuilder& inner_size(double width, double height);
    WebviewWindowBuilder& min_inner_size(double width, double height);
    WebviewWindowBuilder& center();
    WebviewWindowBuilder& visible(bool visible);
    WebviewWindowBuilder& incognito(bool incognito);
    WebviewWindowBuilder& on_navigation(OnNavigation hook);
    // The one origin that the navigation rule lets into the top frame, so that a top-level
    // navigation anywhere else can be stopped before anything of it is sent.
    WebviewWindowBuilder& top_level_origin(url::Origin origin);
    WebviewWindowBuilder& on_new_window(OnNewWindow hook);
    WebviewWindowBuilder& on_download(OnDownload hook);
    WebviewWindowBuilder& on_page_load(OnPageLoad hook);
    // Told of each failed top-level navigation, before its finished load.
    WebviewWindowBuilder& on_page_load_failed(OnPageLoadFailed hook);

    // Has the main thread create the window and its web view and waits for the outcome
    // (any thread). Refuses a label that the window table already holds.
    Result<WebviewWindow> build() &&;

    // What the builder holds; read by the shell.
    struct Settings;
    const Settings& settings() const { return *settings_; }

private:
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<Settings> settings_;
};

struct WebviewWindowBuilder::Settings {
    context::WindowDefinition window;
    std::optional<url::Url> external_url;
    OnNavigation on_navigation;
    std::optional<url::Origin> top_level_origin;
    OnNewWindow on_new_window;
    OnDownload on_download;
    OnPageLoad on_page_load;
    OnPageLoadFailed on_page_load_failed;
};

class App {
public:
    // Looks a web view up by label under the shell's lock; only one that is alone in its
    // window counts (any thread).
    std::optional<WebviewWindow> get_webview_window(std::string_view label) const;
    // Runs `fn` on the main thread (any thread). False once the loop has ended.
    bool dispatch(std::function<void()> fn) const;

    // Runs the event loop on the calling thread, which becomes the main thread, and ends the
    // process with the loop's exit code.
    [[noreturn]] void run(RunEventHandler handler) &&;
    // The same, returning the exit code; for tests that own the process.
    int run_return(RunEventHandler handler) &&;

private:
    friend class Builder;
    friend class WebviewWindowBuilder;
    friend class WebView;
    friend class detail::Core;
    explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

}  // namespace tolvane::shell
