#include <cerrno>  // program_invocation_short_name

#include "staged_download.hpp"
#include "webkitgtk.hpp"

namespace tolvane::shell::webkitgtk {

namespace {

void use_proxy(WebKitWebsiteDataManager* manager, const std::string& proxy) {
    // No exceptions, not even loopback addresses.
    const gchar* const no_exceptions[] = {nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), no_exceptions);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
}

// Every web process of the context loads the top-frame guard (web_process/top_frame_guard.cpp),
// which keeps about: documents from the top level. Set before the context starts a process.
GRef<WebKitWebContext> guarded_context(WebKitWebsiteDataManager* manager, const std::string& modules) {
    GRef<WebKitWebContext> context(compat::new_web_context(manager));
    if (!modules.empty()) webkit_web_context_set_web_extensions_directory(context.get(), modules.c_str());
    return context;
}

// A certificate error ends the load, which then shows the engine's error page; never waived.
void refuse_bad_certificates(WebKitWebsiteDataManager* manager) {
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
}

// A web view of its own, with its own content manager, in `context`.
WebViewParts view_in(GRef<WebKitWebContext> context) {
    WebViewParts parts;
    parts.content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
    parts.view = GRef<WebKitWebView>(
        WEBKIT_WEB_VIEW(g_object_ref_sink(compat::new_web_view(context.get(), parts.content.get()))));
    parts.context = std::move(context);
    return parts;
}

constexpr const char* kTopFrameGuard = "libtolvane_top_frame_guard.so";

// How long the shell's page has to paint before the next private web view is made beside it.
constexpr guint kSpareDelayMs = 400;

// Every web context's requests go through one network process of the engine, whose TLS library
// (glib-networking over GnuTLS) keeps one cache of session tickets per server for the whole
// process: a new private window would offer a ticket of the last one, and the server could link
// the two. Without tickets every handshake is a full one. The network process inherits the
// variable and glib-networking reads it there; it is set before any web view exists, while no
// other thread runs. A priority string the user gave is kept; otherwise it is what glib-networking
// uses when none is given, on a GnuTLS whose default is NORMAL (Debian's).
void start_tls_sessions_afresh() {
    static const bool once = [] {
        const char* user = g_getenv("G_TLS_GNUTLS_PRIORITY");
        std::string priority = user && *user ? user : "NORMAL:%COMPAT";
        priority += ":%NO_TICKETS";
        return g_setenv("G_TLS_GNUTLS_PRIORITY", priority.c_str(), TRUE);
    }();
    (void)once;
}

}  // namespace

// --- loop and queue -----------------------------------------------------------------------------

GtkBackend::GtkBackend() { start_tls_sessions_afresh(); }

GtkBackend::~GtkBackend() {
    if (spare_timer_) g_source_remove(spare_timer_);
    if (sweep_idle_) g_source_remove(sweep_idle_);
    if (loop_) g_main_loop_unref(loop_);
}

backend::Result<void> GtkBackend::prepare(backend::LoopbackHandler& loopback) {
    // Idle local connections, and the engine's own, are not to run the program out of descriptors.
    loopback::raise_descriptor_limit();
    // On the main thread's default main context, which the event loop runs later.
    auto server = loopback::LoopbackServer::start(loopback);
    if (!server) return unexpected(backend::Error{"the loopback server did not start: " + server.error()});
    loopback_ = std::move(*server);
    return {};
}

bool GtkBackend::answer_proxy_challenge(WebKitAuthenticationRequest* request) const {
    if (!loopback_) return false;
    const char* host = webkit_authentication_request_get_host(request);
    if (!host || std::string_view(host) != "127.0.0.1" ||
        webkit_authentication_request_get_port(request) != loopback_->port())
        return false;
    if (webkit_authentication_request_is_retry(request)) {
        webkit_authentication_request_cancel(request);  // refused once: asking again changes nothing
        return true;
    }
    const auto& credentials = loopback_->proxy_credentials();
    WebKitCredential* credential = webkit_credential_new(credentials.username.c_str(), credentials.password.c_str(),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return true;
}

std::optional<std::string> web_process_modules(const std::string& executable) {
    if (executable.empty()) return std::nullopt;
    gchar* folder = g_path_get_dirname(executable.c_str());
    const std::string beside = std::string(folder) + "/web-process";
    const std::string installed = std::string(folder) + "/" TOLVANE_INSTALLED_WEB_PROCESS_MODULES;
    g_free(folder);
    for (const auto& candidate : {beside, installed}) {
        const std::string module = candidate + "/" + kTopFrameGuard;
        // A link could lead anywhere: only the file itself counts.
        if (g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR) && !g_file_test(module.c_str(), G_FILE_TEST_IS_SYMLINK))
            return candidate;
    }
    return std::nullopt;
}

backend::Result<void> GtkBackend::init() {
    // The running executable, wherever it was moved or installed.
    const std::string executable = take_gstring(g_file_read_link("/proc/self/exe", nullptr));
    web_process_modules_ = web_process_modules(executable).value_or("");
    if (!compat::open_display())
        return unexpected(backend::Error{"GTK could not open the display"});
    if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
    return {};
}

int GtkBackend::run(std::function<void()> on_started) {
    post(std::move(on_started));
    sweep_idle_ = g_idle_add_full(G_PRIORITY_LOW, &GtkBackend::sweep_downloads, this, nullptr);
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!quit_requested_) g_main_loop_run(loop_);
    cancel_downloads();
    std::deque<std::function<void()>> left;
    {
        std::lock_guard guard(queue_lock_);
        ended_ = true;
        left.swap(queue_);
    }
    return exit_code_;
}

void GtkBackend::quit(int exit_code) {
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = exit_code;
    if (loop_) g_main_loop_quit(loop_);
}

bool GtkBackend::post(std::function<void()> fn) {
    std::lock_guard guard(queue_lock_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        // g_idle_add is safe from any thread and always runs later, never inside this call.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    }
    return true;
}

gboolean GtkBackend::drain(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(backend->queue_lock_);
        batch.swap(backend->queue_);
        backend->drain_scheduled_ = false;
    }
    for (auto& task : batch) {
        if (backend->quit_requested_) break;
        task();
    }
    return G_SOURCE_REMOVE;
}

// --- folders -------------------------------------------------------------------------------------

std::optional<std::string> GtkBackend::downloads_dir() {
    // Looked up anew each time, so that a moved Downloads folder is followed.
    g_reload_user_special_dirs_cache();
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir) return std::nullopt;
    return std::string(dir);
}

std::optional<std::string> GtkBackend::local_data_dir() {
    const gchar* dir = g_get_user_data_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::string(dir);
}

// --- staged downloads ----------------------------------------------------------------------------

// Once the first windows are on their way: private download folders that an earlier run left
// when it was killed. A running program's folders are locked and stay.
gboolean GtkBackend::sweep_downloads(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    backend->sweep_idle_ = 0;
    if (auto folder = backend->downloads_dir()) sweep_abandoned_downloads(*folder);
    return G_SOURCE_REMOVE;
}

void GtkBackend::download_staged(WebKitDownload* download) {
    staged_downloads_.push_back(GRef<WebKitDownload>::take_new_ref(download));
}

void GtkBackend::download_ended(WebKitDownload* download) {
    std::erase_if(staged_downloads_, [download](const auto& d) { return d.get() == download; });
}

// The loop has ended and the program is leaving: nothing it has not finished stays behind.
void GtkBackend::cancel_downloads() {
    auto running = std::move(staged_downloads_);
    staged_downloads_.clear();
    for (auto& download : running) cancel_staged_download(download.get());
}

// --- windows -------------------------------------------------------------------------------------

// Private: a data manager of its own that keeps everything in memory and goes with the window,
// so a later window starts with nothing remembered.
GRef<WebKitWebContext> GtkBackend::private_context(const std::string* proxy) {
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new_ephemeral());
    refuse_bad_certificates(manager.get());
    if (proxy) use_proxy(manager.get(), *proxy);
    GRef<WebKitWebContext> context = guarded_context(manager.get(), web_process_modules_);
    watch_downloads(context.get());
    return context;
}

GRef<WebKitWebContext> GtkBackend::context_for(const backend::WindowParams& params) {
    const auto& d = params.definition;
    const bool proxied = params.shell_page && loopback_;

    if (d.incognito) {
        std::string proxy = proxied ? loopback_->proxy_uri() : d.proxy_url.value_or("");
        return private_context(proxy.empty() ? nullptr : &proxy);
    }

    const std::string folder = d.data_directory.value_or(params.data_directory);
    if (auto it = profiles_.find(folder); it != profiles_.end()) return it->second;

    GRef<WebKitWebsiteDataManager> manager;
    if (folder.empty()) {
        manager = GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new(nullptr));
    } else {
        const std::string cache = folder + "/cache";
        manager = GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
            "base-data-directory", folder.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    }
    refuse_bad_certificates(manager.get());
    // Every web view of one profile folder shares its proxy: the shell's own pages need theirs.
    if (proxied) use_proxy(manager.get(), loopback_->proxy_uri());
    else if (d.proxy_url) use_proxy(manager.get(), *d.proxy_url);

    GRef<WebKitWebContext> context = guarded_context(manager.get(), web_process_modules_);
    if (!folder.empty()) {
        const std::string cookies = folder + "/cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    watch_downloads(context.get());
    profiles_.emplace(folder, context);
    return context;
}

void GtkBackend::watch_downloads(WebKitWebContext* context) {
    g_signal_connect(compat::download_source(context), "download-started",
                     G_CALLBACK(&GtkBackend::on_download_started), this);
}

void GtkBackend::on_download_started(GObject*, WebKitDownload* download, gpointer) {
    auto* window = WebViewWindow::owner_of(webkit_download_get_web_view(download));
    if (!window) {
        webkit_download_cancel(download);  // no web view, no rules: nothing is saved
        return;
    }
    window->download_started(download);
}

WebViewParts GtkBackend::parts_for(const backend::WindowParams& params) {
    const auto& d = params.definition;
    if (d.incognito && !params.shell_page && !d.proxy_url) {
        // Made beside a window that is still open: that window's private view takes its place.
        if (spare_timer_) {
            g_source_remove(spare_timer_);
            spare_timer_ = 0;
        }
        if (spare_) {
            WebViewParts parts = std::move(*spare_);
            spare_.reset();
            return parts;
        }
    }
    auto context = context_for(params);
    if (!context) return {};
    return view_in(std::move(context));
}

backend::Result<std::unique_ptr<backend::NativeWindow>> GtkBackend::create_window(
    const backend::WindowParams& params, backend::WebViewEvents& events) {
    auto parts = parts_for(params);
    if (!parts.view) return unexpected(backend::Error{"the web view's context could not be created"});
    // The first page is asked for while the window is built; its first report comes from the
    // loop, once the core holds the window.
    auto window = std::make_unique<WebViewWindow>(*this, params, events, std::move(parts));
    return std::unique_ptr<backend::NativeWindow>(std::move(window));
}

// --- the next private web view -------------------------------------------------------------------

// Most of the time a private window takes to show its page goes to starting its web process, so
// one is started while the shell's page waits for the user.
void GtkBackend::shell_page_loaded() {
    if (spare_wanted_) return;
    spare_wanted_ = true;
    keep_spare_ready();
}

void GtkBackend::private_window_gone() {
    if (spare_wanted_) keep_spare_ready();
}

void GtkBackend::keep_spare_ready() {
    if (spare_ || spare_timer_ || quit_requested_) return;
    spare_timer_ = g_timeout_add(kSpareDelayMs, &GtkBackend::make_spare, this);
}

gboolean GtkBackend::make_spare(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    backend->spare_timer_ = 0;
    if (backend->quit_requested_) return G_SOURCE_REMOVE;
    WebViewParts parts = view_in(backend->private_context(nullptr));
    // The engine starts a web process on the first request that needs one; an empty script in
    // the empty document asks for nothing else: no address is loaded, no request leaves.
    webkit_web_view_evaluate_javascript(parts.view.get(), "", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    backend->spare_ = std::move(parts);
    return G_SOURCE_REMOVE;
}

}  // namespace tolvane::shell::webkitgtk

namespace tolvane::shell::backend {

std::unique_ptr<Backend> make_backend() { return std::make_unique<webkitgtk::GtkBackend>(); }

}  // namespace tolvane::shell::backend
