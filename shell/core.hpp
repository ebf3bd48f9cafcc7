// The shell's core: the window table, hook dispatch, the command bridge and the loopback
// service. Everything here runs on the main thread unless a comment says otherwise.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access_authority.hpp"
#include "tolvane/shell/backend.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane::shell::detail {

struct WindowState {
    std::weak_ptr<Core> core;
    std::string label;
    bool shell_page = false;
    // The bridge key of this web view alone, drawn with it and injected into its pages only: a
    // call carrying it comes from this web view and from no other.
    std::string key;

    // Main thread only.
    std::unique_ptr<backend::WebViewEvents> events;
    std::unique_ptr<backend::NativeWindow> native;
    std::vector<WindowEventHook> event_hooks;
    OnNavigation on_navigation;
    OnNewWindow on_new_window;
    OnDownload on_download;
    OnPageLoad on_page_load;
    OnPageLoadFailed on_page_load_failed;
    bool destroyed = false;
};

// One command call as the bridge received it, before the access check.
struct Invocation {
    std::string command;
    nlohmann::json args;
    std::string key;
    std::string page_url;  // the address judged for the page's class
    std::shared_ptr<WindowState> webview;
    Reply reply;
};

class Core : public std::enable_shared_from_this<Core>, public backend::LoopbackHandler {
public:
    Core(context::AppContext context, std::vector<Plugin> plugins, CommandDispatcher dispatcher,
         std::unique_ptr<backend::Backend> backend, AccessAuthority authority);
    ~Core() override;

    Result<void> prepare();
    int run(const App& app, RunEventHandler handler);

    // Any thread.
    bool post(std::function<void()> fn);
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
    std::optional<WebviewWindow> find(std::string_view label) const;
    Result<WebviewWindow> build_window(const WebviewWindowBuilder::Settings& settings);
    std::optional<std::string> downloads_dir() { return backend_->downloads_dir(); }

    // Main thread.
    void loopback(backend::HttpRequest request, std::function<void(backend::HttpResponse)> respond);
    void handle(backend::HttpRequest request,
                std::function<void(backend::HttpResponse)> respond) override {
        loopback(std::move(request), std::move(respond));
    }
    void invoke(Invocation call);
    void window_event(const std::shared_ptr<WindowState>& state, WindowEventKind kind);
    bool navigation_starting(const std::shared_ptr<WindowState>& state, std::string_view url);
    NewWindowAnswer new_window(const std::shared_ptr<WindowState>& state, std::string_view url,
                               const WindowFeatures& features);
    void page_load(const std::shared_ptr<WindowState>& state, PageLoadKind kind, std::string_view url);
    void page_load_failed(const std::shared_ptr<WindowState>& state, std::string_view url);
    bool download(const std::shared_ptr<WindowState>& state, DownloadEvent event);
    void web_message(const std::shared_ptr<WindowState>& state, std::string_view page_url,
                     std::string_view body);

    // Runs a hook; a failure it raises ends the loop with the start-up failure code.
    template <class F>
    auto guarded(F&& f) -> decltype(f());

    const context::AppContext& context() const { return context_; }
    // The bridge script with this web view's settings, injected into every page.
    std::string init_script(const WindowState& webview) const;

private:
    Result<WebviewWindow> create_on_main(const WebviewWindowBuilder::Settings& settings, bool shell_page,
                                         std::string start_url);
    void fail(const std::string& report);
    WebviewWindow handles(const std::shared_ptr<WindowState>& state) const;

    context::AppContext context_;
    std::vector<Plugin> plugins_;
    CommandDispatcher dispatcher_;
    std::unique_ptr<backend::Backend> backend_;
    AccessAuthority authority_;
    std::optional<App> app_;
    RunEventHandler run_handler_;

    mutable std::mutex lock_;  // guards windows_
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows_;

    std::atomic<std::thread::id> main_thread_{};
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> failed_{false};
};

template <class F>
auto Core::guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        fail(std::string("a hook failed: ") + e.what());
    } catch (...) {
        fail("a hook failed");
    }
    if constexpr (!std::is_void_v<decltype(f())>) return {};
}

// Page class of an address: local for the shell's own page origin (port not compared).
PageClass classify_page(std::string_view address);

}  // namespace tolvane::shell::detail
