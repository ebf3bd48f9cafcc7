// The WebKitGTK backend: GTK 3 windows, each holding one WebKitGTK web view. Everything here
// runs on the main thread (the one that runs the GLib main loop), except GtkBackend::post,
// which any thread may call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser_keys.hpp"
#include "compat.hpp"
#include "loopback_server.hpp"
#include "top_level_filter.hpp"
#include "tolvane/shell/backend.hpp"

namespace tolvane::shell::webkitgtk {

class GtkBackend;

// Cancels a download that was given a private folder and removes that folder.
void cancel_staged_download(WebKitDownload* download);

// The folder of the program's web-process modules for the executable at `executable`: a folder
// "web-process" beside it (the build tree, or a copy moved elsewhere), else where an install puts
// the modules, relative to the executable. None without the module there.
std::optional<std::string> web_process_modules(const std::string& executable);

// A web view with its web context and content manager, before it joins a window.
struct WebViewParts {
    GRef<WebKitWebContext> context;  // an office window's private context dies with it
    GRef<WebKitUserContentManager> content;
    GRef<WebKitWebView> view;
};

// One window with its web view.
class WebViewWindow final : public backend::NativeWindow {
public:
    WebViewWindow(GtkBackend& backend, const backend::WindowParams& params,
                  backend::WebViewEvents& events, WebViewParts parts);
    ~WebViewWindow() override;
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    void show() override;
    void focus() override;
    void destroy() override;
    backend::Result<void> eval(std::string_view script) override;
    std::string current_url() const override;

    // The window whose web view this is, while that window lives.
    static WebViewWindow* owner_of(WebKitWebView* view);
    void download_started(WebKitDownload* download);

private:
    void build_window(const backend::WindowParams& params);
    void build_web_view(const backend::WindowParams& params);
    void start(const std::string& url);
    void confine_top_level(const backend::WindowParams& params);
    void released();  // the toolkit destroyed the window
    void forget_signals();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer self);
    static void on_script_message(WebKitUserContentManager*, compat::ScriptMessage*, gpointer self);
    static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer self);
    static void on_download_finished(WebKitDownload*, gpointer self);

    bool new_window_allowed(const char* uri);
    bool is_own_blob(const char* uri) const;

    GtkBackend& backend_;
    backend::WebViewEvents& events_;
    GRef<WebKitWebContext> context_;
    GRef<GtkWidget> window_;
    GRef<WebKitWebView> view_;
    GRef<WebKitUserContentManager> content_;
    const bool private_;  // its website data lives in memory and goes with it
    const bool shell_page_;
    std::vector<GRef<WebKitDownload>> downloads_;  // those still running
    std::unique_ptr<BrowserKeys> keys_;  // while the window has the browser's keys
    std::string committed_url_;  // the top-level document's address
    bool top_level_filtered_ = false;  // documents of other origins are stopped before they are asked for
    std::shared_ptr<int> alive_ = std::make_shared<int>();  // for work that may end after the window
    bool destroyed_ = false;
    int last_x_ = -1, last_y_ = -1, last_width_ = -1, last_height_ = -1;
};

class GtkBackend final : public backend::Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    backend::Result<void> prepare(backend::LoopbackHandler& loopback) override;
    backend::Result<void> init() override;
    // Whether web processes load the top-frame guard, which keeps about: documents from the top.
    bool top_frame_guarded() const { return !web_process_modules_.empty(); }
    TopLevelFilters& top_level_filters() { return filters_; }
    backend::Result<std::unique_ptr<backend::NativeWindow>> create_window(
        const backend::WindowParams& params, backend::WebViewEvents& events) override;
    int run(std::function<void()> on_started) override;
    void quit(int exit_code) override;
    bool post(std::function<void()> fn) override;  // any thread
    std::optional<std::string> downloads_dir() override;
    std::optional<std::string> local_data_dir() override;

    // Answers the loopback server's own proxy challenge; false for any other.
    bool answer_proxy_challenge(WebKitAuthenticationRequest* request) const;

    // Reports from the windows.
    void shell_page_loaded();
    void private_window_gone();
    // A download given a private folder, from then until it ends; whatever window it came from.
    void download_staged(WebKitDownload* download);
    void download_ended(WebKitDownload* download);

private:
    GRef<WebKitWebContext> context_for(const backend::WindowParams& params);
    GRef<WebKitWebContext> private_context(const std::string* proxy);
    WebViewParts parts_for(const backend::WindowParams& params);
    void keep_spare_ready();
    static gboolean make_spare(gpointer self);
    void watch_downloads(WebKitWebContext* context);
    static gboolean drain(gpointer self);
    static void on_download_started(GObject*, WebKitDownload* download, gpointer self);
    static gboolean sweep_downloads(gpointer self);
    void cancel_downloads();

    // The shell's own pages reach it through their web views' proxy settings.
    std::unique_ptr<loopback::LoopbackServer> loopback_;
    std::map<std::string, GRef<WebKitWebContext>> profiles_;  // persistent contexts by folder
    TopLevelFilters filters_;
    // The next private window's web view, made while the shell's page waits for the user: its own
    // ephemeral data manager and a web process that has loaded nothing. Used once, never returned.
    std::optional<WebViewParts> spare_;
    bool spare_wanted_ = false;  // once a shell page has loaded
    guint spare_timer_ = 0;
    // Staged downloads still running: cancelled at exit, their private folders removed.
    std::vector<GRef<WebKitDownload>> staged_downloads_;
    guint sweep_idle_ = 0;
    GMainLoop* loop_ = nullptr;
    bool quit_requested_ = false;
    std::string web_process_modules_;  // empty: none found
    int exit_code_ = 0;

    std::mutex queue_lock_;
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;
    bool ended_ = false;
};

}  // namespace tolvane::shell::webkitgtk
