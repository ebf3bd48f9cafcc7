#include "windowless.hpp"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "loopback_server.hpp"
#include "tolvane/shell/icon_source.hpp"

namespace tolvane::testing::windowless {

namespace {

class Backend;

std::mutex g_lock;
Observer g_observer;
Backend* g_live = nullptr;  // the backend whose loop runs

Observer observer() {
    std::lock_guard guard(g_lock);
    return g_observer;
}

class VirtualWindow;

class Backend final : public shell::backend::Backend {
public:
    ~Backend() override {
        std::lock_guard guard(g_lock);
        if (g_live == this) g_live = nullptr;
    }

    shell::backend::Result<void> prepare(shell::backend::LoopbackHandler& loopback) override {
        auto server = shell::loopback::LoopbackServer::start(loopback);
        if (!server) return unexpected(shell::backend::Error{server.error()});
        server_ = std::move(*server);
        return {};
    }

    shell::backend::Result<void> init() override { return {}; }

    shell::backend::Result<std::unique_ptr<shell::backend::NativeWindow>> create_window(
        const shell::backend::WindowParams& params, shell::backend::WebViewEvents& events) override;

    int run(std::function<void()> on_started) override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        post(std::move(on_started));
        {
            std::lock_guard guard(g_lock);
            g_live = this;
        }
        g_main_loop_run(loop_);
        {
            std::lock_guard guard(g_lock);
            if (g_live == this) g_live = nullptr;
        }
        {
            std::lock_guard guard(lock_);
            ended_ = true;
        }
        // What was posted before the end runs now, while this backend and its windows exist: the
        // next backend's loop runs the same (default) context and must not find it.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        return exit_code_;
    }

    void quit(int exit_code) override {
        exit_code_ = exit_code;
        if (loop_) g_main_loop_quit(loop_);
    }

    bool post(std::function<void()> fn) override {
        std::lock_guard guard(lock_);
        if (ended_) return false;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    }

    std::optional<std::string> downloads_dir() override { return std::nullopt; }
    std::optional<std::string> local_data_dir() override { return std::nullopt; }

    Proxy proxy() const {
        if (!server_) return {};
        const auto& credentials = server_->proxy_credentials();
        return {server_->port(), credentials.username, credentials.password};
    }
    std::map<std::string, VirtualWindow*> windows;  // main thread

private:
    std::unique_ptr<shell::loopback::LoopbackServer> server_;
    GMainLoop* loop_ = nullptr;
    std::mutex lock_;
    bool ended_ = false;
    int exit_code_ = 0;
};

class VirtualWindow final : public shell::backend::NativeWindow {
public:
    VirtualWindow(Backend& backend, std::string label, shell::backend::WebViewEvents& events)
        : backend_(backend), label_(std::move(label)), events_(events) {}
    ~VirtualWindow() override {
        if (auto it = backend_.windows.find(label_); it != backend_.windows.end() && it->second == this)
            backend_.windows.erase(it);
    }

    void show() override {}
    void focus() override {}
    void destroy() override {
        if (destroyed_) return;
        destroyed_ = true;
        backend_.windows.erase(label_);
        events_.window_event(shell::WindowEventKind::Destroyed);
    }
    shell::backend::Result<void> eval(std::string_view script) override {
        if (destroyed_) return unexpected(shell::backend::Error{"the web view is gone"});
        if (auto o = observer(); o.eval) o.eval(label_, std::string(script));
        return {};
    }
    std::string current_url() const override { return url_; }

    // The first load: asked like any navigation, then started and finished at once.
    void load(const std::string& url) {
        if (!events_.navigation_starting(url)) return;
        url_ = url;
        events_.page_load(shell::PageLoadKind::Started, url);
        if (!destroyed_) events_.page_load(shell::PageLoadKind::Finished, url);
    }

    void close() {
        events_.window_event(shell::WindowEventKind::CloseRequested);
        destroy();
    }

private:
    Backend& backend_;
    std::string label_;
    shell::backend::WebViewEvents& events_;
    std::string url_;
    bool destroyed_ = false;
};

shell::backend::Result<std::unique_ptr<shell::backend::NativeWindow>> Backend::create_window(
    const shell::backend::WindowParams& params, shell::backend::WebViewEvents& events) {
    const auto label = params.definition.label;
    auto window = std::make_unique<VirtualWindow>(*this, label, events);
    auto* raw = window.get();
    windows[label] = raw;
    if (auto o = observer(); o.window_created) o.window_created(params, proxy());
    // The load starts once creation has returned, as a real engine's would.
    post([this, label, raw, url = params.start_url] {
        if (auto it = windows.find(label); it != windows.end() && it->second == raw) raw->load(url);
    });
    return std::unique_ptr<shell::backend::NativeWindow>(std::move(window));
}

}  // namespace

void set_observer(Observer o) {
    std::lock_guard guard(g_lock);
    g_observer = std::move(o);
}

bool close_window(const std::string& label) {
    std::lock_guard guard(g_lock);
    if (!g_live) return false;
    auto* backend = g_live;
    return backend->post([backend, label] {
        if (auto it = backend->windows.find(label); it != backend->windows.end()) it->second->close();
    });
}

BridgeSettings bridge_settings(const std::string& init_script) {
    auto open = init_script.rfind("({");
    auto close = init_script.rfind(");");
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    auto settings = nlohmann::json::parse(init_script.substr(open + 1, close - open - 1), nullptr, false);
    if (!settings.is_object()) return {};
    return {settings.value("key", ""), settings.value("webview", "")};
}

}  // namespace tolvane::testing::windowless

namespace tolvane::shell {

std::pair<int, int> system_icon_metric() { return {32, 32}; }
// No icon resource: the default window icon is optional.
std::optional<context::Icon> load_icon_resource(int, int, int) { return std::nullopt; }

namespace backend {
std::unique_ptr<Backend> make_backend() { return std::make_unique<::tolvane::testing::windowless::Backend>(); }
}  // namespace backend

}  // namespace tolvane::shell
