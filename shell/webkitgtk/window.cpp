#include <cmath>

#include "tolvane/platform/url.hpp"

#include "staged_download.hpp"
#include "webkitgtk.hpp"

namespace tolvane::shell::webkitgtk {

namespace {

constexpr const char* kOwnerKey = "tolvane-window";
constexpr const char* kUrlKey = "tolvane-download-url";
constexpr const char* kFailedKey = "tolvane-download-failed";
constexpr const char* kStagedKey = "tolvane-download-staged";
// The bridge's message road: window.webkit.messageHandlers.tolvane.postMessage(text).
constexpr const char* kMessageHandler = "tolvane";

int logical(double pixels) { return static_cast<int>(std::lround(pixels)); }

std::optional<std::pair<int, int>> size_pair(std::optional<double> w, std::optional<double> h) {
    if (!w && !h) return std::nullopt;
    return std::pair{w ? logical(*w) : 0, h ? logical(*h) : 0};
}

GdkPixbuf* pixbuf_of(const context::Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != icon.width * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height),
                                                  static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

const char* request_uri(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

WebViewWindow* self_of(gpointer self) { return static_cast<WebViewWindow*>(self); }

// The engine's navigation policy does not say which frame navigates. A navigation that the rules
// refuse may still be a frame's, and these go ahead as one: https, when the window's top-level
// filter stops it before its request if it is top-level; data: and blob:, which reach no network
// (a top-level data: address the engine refuses by itself). A top-level one also meets the rules
// again at its response. about:blank and about:srcdoc get neither check; at the top, the web
// process's top-frame guard stops them as they start (and needs the filter to leave the page
// working). Without the filter or the guard, those are refused in every frame.
bool may_be_frame_load(const char* uri, bool top_level_filtered, bool top_frame_guarded) {
    auto target = url::Url::parse(uri);
    if (!target) return false;
    const auto scheme = target->scheme();
    if (scheme == "about") return top_frame_guarded && top_level_filtered;
    if (scheme == "https") return top_level_filtered;
    return scheme == "blob" || scheme == "data";
}

// A navigation that reached no page. A load that was stopped, replaced by another, or ended by a
// policy decision (the rules' or the engine's) is not a failure.
bool reached_no_page(const GError* error) {
    if (!error) return false;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
    return error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_PLUGIN_ERROR;
}

StagedDownload* staged_of(WebKitDownload* download) {
    return static_cast<StagedDownload*>(g_object_get_data(G_OBJECT(download), kStagedKey));
}

// Connected to the download itself, not to its window, so that a download finishing after its
// window has gone still ends in place or leaves nothing behind.
void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

void on_staged_download_finished(WebKitDownload* download, gpointer backend) {
    StagedDownload* staged = staged_of(download);
    if (staged == nullptr) return;
    if (g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr) {
        discard_download(*staged);
    } else if (!place_download(*staged)) {
        // Something took the name meanwhile: it stays as it is, and this download failed.
        g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    }
    static_cast<GtkBackend*>(backend)->download_ended(download);  // the engine keeps it meanwhile
}

}  // namespace

WebViewWindow::WebViewWindow(GtkBackend& backend, const backend::WindowParams& params,
                             backend::WebViewEvents& events, WebViewParts parts)
    : backend_(backend),
      events_(events),
      context_(std::move(parts.context)),
      view_(std::move(parts.view)),
      content_(std::move(parts.content)),
      private_(params.definition.incognito),
      shell_page_(params.shell_page) {
    build_web_view(params);
    // Asked for first, so that the web process starts while the window is built.
    if (params.top_level_origin.empty()) start(params.start_url);
    else confine_top_level(params);
    build_window(params);
}

WebViewWindow::~WebViewWindow() {
    if (destroyed_) return;
    // Torn down by its owner rather than by the user: nobody is listening any more.
    forget_signals();
    destroyed_ = true;
    gtk_widget_destroy(window_.get());
}

void WebViewWindow::build_web_view(const backend::WindowParams& params) {
    const auto& d = params.definition;
    if (!params.init_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            params.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_.get(), script);
        webkit_user_script_unref(script);
    }
    // Connected before the name is registered, so that no message slips past.
    g_signal_connect(content_.get(), (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_.get(), kMessageHandler);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !d.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, d.devtools.value_or(false));
    // Every request for a window reaches the new-window hook, which decides; not the engine's
    // popup blocker, which would decide for script without a user's click.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (d.user_agent) webkit_settings_set_user_agent(settings, d.user_agent->c_str());
    // The shell's own pages are static: drawn without compositing they need no GL set-up and
    // show sooner, in less memory. Remote pages keep the engine's choice.
    if (params.shell_page)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    WebKitWebView* view = view_.get();
    webkit_web_view_set_settings(view, settings);
    g_object_unref(settings);
    g_object_set_data(G_OBJECT(view), kOwnerKey, this);

    if (d.background_color) {
        GdkRGBA colour{d.background_color->r / 255.0, d.background_color->g / 255.0,
                       d.background_color->b / 255.0, d.background_color->a / 255.0};
        webkit_web_view_set_background_color(view, &colour);
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), this);
}

void WebViewWindow::build_window(const backend::WindowParams& params) {
    const auto& d = params.definition;
    GtkWidget* widget = compat::new_toplevel();
    // The toolkit owns a toplevel; this reference keeps the object readable after its destruction.
    window_ = GRef<GtkWidget>::take_new_ref(widget);
    auto* window = GTK_WINDOW(widget);

    gtk_window_set_title(window, d.title.c_str());
    gtk_window_set_default_size(window, logical(d.width), logical(d.height));
    compat::set_size_limits(window, size_pair(d.min_width, d.min_height),
                            size_pair(d.max_width, d.max_height));
    gtk_window_set_resizable(window, d.resizable);
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    gtk_window_set_keep_above(window, d.always_on_top);
    gtk_window_set_keep_below(window, d.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
    gtk_window_set_accept_focus(window, d.focusable);
    gtk_window_set_focus_on_map(window, d.focus);
    if (d.x && d.y) gtk_window_move(window, logical(*d.x), logical(*d.y));
    else if (d.center) compat::centre(window);
    if (d.maximized) gtk_window_maximize(window);
    if (d.fullscreen) gtk_window_fullscreen(window);
    if (params.icon) {
        if (GdkPixbuf* icon = pixbuf_of(*params.icon)) {
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
        }
    }

    if (d.browser_accelerator_keys) keys_ = std::make_unique<BrowserKeys>(window, view_.get());
    else compat::add_child(window, GTK_WIDGET(view_.get()));
    gtk_widget_show(GTK_WIDGET(view_.get()));

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), this);

    if (d.visible) {
        gtk_widget_show(widget);
        if (d.focus) gtk_window_present(window);
    }
}

void WebViewWindow::start(const std::string& url) {
    if (!destroyed_) webkit_web_view_load_uri(view_.get(), url.c_str());
}

// A remote page gets nothing of its own loaded before its filter is in place. The shell's own page
// loads at once: it starts no navigation before the user acts, and the filter follows within
// milliseconds.
void WebViewWindow::confine_top_level(const backend::WindowParams& params) {
    const bool wait = !params.shell_page;
    if (!wait) start(params.start_url);
    backend_.top_level_filters().get(
        params.top_level_origin,
        [this, alive = std::weak_ptr<int>(alive_), wait, url = params.start_url](WebKitUserContentFilter* filter) {
            if (alive.expired() || destroyed_) return;
            if (filter) {
                webkit_user_content_manager_add_filter(content_.get(), filter);
                top_level_filtered_ = true;
            }
            // Without a filter the rules alone decide, and refuse more (see may_be_frame_load).
            if (wait) start(url);
        });
}

WebViewWindow* WebViewWindow::owner_of(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* window = static_cast<WebViewWindow*>(g_object_get_data(G_OBJECT(view), kOwnerKey));
    return window && !window->destroyed_ ? window : nullptr;
}

void WebViewWindow::show() {
    if (!destroyed_) gtk_widget_show(window_.get());
}

void WebViewWindow::focus() {
    if (!destroyed_) gtk_window_present(GTK_WINDOW(window_.get()));
}

void WebViewWindow::destroy() {
    if (!destroyed_) gtk_widget_destroy(window_.get());  // "destroy" reports the rest
}

backend::Result<void> WebViewWindow::eval(std::string_view script) {
    if (destroyed_) return unexpected(backend::Error{"the web view is gone"});
    webkit_web_view_evaluate_javascript(view_.get(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

std::string WebViewWindow::current_url() const {
    if (destroyed_) return {};
    const char* uri = webkit_web_view_get_uri(view_.get());
    return uri ? uri : "";
}

void WebViewWindow::forget_signals() {
    keys_.reset();
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    for (auto& download : downloads_) g_signal_handlers_disconnect_by_data(download.get(), this);
    downloads_.clear();
    g_object_set_data(G_OBJECT(view_.get()), kOwnerKey, nullptr);
}

void WebViewWindow::released() {
    if (destroyed_) return;
    destroyed_ = true;
    forget_signals();
    if (private_) backend_.private_window_gone();
    // Last: the core may let go of this object in answer.
    events_.window_event(WindowEventKind::Destroyed);
}

// --- window signals ------------------------------------------------------------------------------

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    self_of(self)->events_.window_event(WindowEventKind::CloseRequested);
    return FALSE;  // a close request is never refused: the toolkit destroys the window
}

void WebViewWindow::on_destroy(GtkWidget*, gpointer self) { self_of(self)->released(); }

gboolean WebViewWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    self_of(self)->events_.window_event(WindowEventKind::Focused);
    return FALSE;
}

gboolean WebViewWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    self_of(self)->events_.window_event(WindowEventKind::Unfocused);
    return FALSE;
}

gboolean WebViewWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* w = self_of(self);
    const auto& c = event->configure;
    const bool resized = c.width != w->last_width_ || c.height != w->last_height_;
    const bool moved = c.x != w->last_x_ || c.y != w->last_y_;
    w->last_width_ = c.width;
    w->last_height_ = c.height;
    w->last_x_ = c.x;
    w->last_y_ = c.y;
    if (resized && !w->destroyed_) w->events_.window_event(WindowEventKind::Resized);
    if (moved && !w->destroyed_) w->events_.window_event(WindowEventKind::Moved);
    return FALSE;
}

void WebViewWindow::on_scale(GObject*, GParamSpec*, gpointer self) {
    self_of(self)->events_.window_event(WindowEventKind::ScaleFactorChanged);
}

// --- web view signals ----------------------------------------------------------------------------

// A link with the download attribute goes ahead as a navigation, and the engine then downloads
// it. A top-level navigation to the page's own blob: data is the other usual way to save a file,
// so when the rules refuse it, it becomes a download too; the page stays where it is.
bool WebViewWindow::is_own_blob(const char* uri) const {
    auto target = url::Url::parse(uri);
    if (!target || target->scheme() != "blob") return false;
    // The committed page, not the address of a top-level load in progress.
    auto page = url::Url::parse(committed_url_);
    if (!page) return false;
    auto origin = target->origin();
    return !origin.is_opaque() && origin == page->origin();
}

bool WebViewWindow::new_window_allowed(const char* uri) {
    switch (events_.new_window(uri, WindowFeatures{})) {
        case NewWindowAnswer::AllowInSameWindow:
            webkit_web_view_load_uri(view_.get(), uri);  // asks the navigation rules itself
            return false;
        case NewWindowAnswer::Allow:
            return true;
        case NewWindowAnswer::Deny:
            return false;
    }
    return false;
}

gboolean WebViewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    auto* w = self_of(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Any frame's: what the rules allow goes ahead; what they refuse goes ahead only when
            // it may be a frame's and cannot go further if it is top-level.
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = request_uri(webkit_navigation_action_get_request(action));
            if (w->destroyed_) webkit_policy_decision_ignore(decision);
            else if (w->events_.navigation_starting(uri)) webkit_policy_decision_use(decision);
            else if (may_be_frame_load(uri, w->top_level_filtered_, w->backend_.top_frame_guarded()))
                webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // A link or form with a target; script's window.open arrives at "create" instead.
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = request_uri(webkit_navigation_action_get_request(action));
            if (w->destroyed_ || !w->new_window_allowed(uri)) webkit_policy_decision_ignore(decision);
            else webkit_policy_decision_use(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A frame's document, or a subresource: the engine's own choice, as in a browser tab.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri = request_uri(webkit_response_policy_decision_get_request(response));
            if (!w->destroyed_ && w->events_.navigation_starting(uri))
                return FALSE;  // show what it can, download the rest
            // Refused before anything of it is shown; the window stays on its page. The page's
            // own blob: data becomes a download, which the download rules then judge.
            if (!w->destroyed_ && w->is_own_blob(uri)) webkit_policy_decision_download(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* WebViewWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* w = self_of(self);
    if (!w->destroyed_ && action) {
        const char* uri = request_uri(webkit_navigation_action_get_request(action));
        // A link's request was already answered by the new-window policy.
        if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED)
            (void)w->new_window_allowed(uri);
    }
    return nullptr;  // this backend never opens a window on a page's behalf
}

void WebViewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = self_of(self);
    const char* uri = webkit_web_view_get_uri(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->events_.page_load(PageLoadKind::Started, uri ? uri : "");
            break;
        case WEBKIT_LOAD_COMMITTED:
            w->committed_url_ = uri ? uri : "";
            break;
        case WEBKIT_LOAD_FINISHED:
            if (w->shell_page_) w->backend_.shell_page_loaded();
            // Also after a failed load: the engine then shows its error page at the failed address.
            w->events_.page_load(PageLoadKind::Finished, uri ? uri : "");
            break;
        default:
            break;
    }
}

gboolean WebViewWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer self) {
    auto* w = self_of(self);
    // The engine reports failures of the top-level navigation only. One that was refused (by the
    // rules, the top-level filter or the engine itself, also at a redirect) leaves the page as it
    // is; one that the rules refuse went ahead only because it might have been a frame's. Neither
    // counts nor shows.
    if (w->destroyed_ || (error && error->domain == WEBKIT_POLICY_ERROR) ||
        !w->events_.navigation_starting(uri ? uri : ""))
        return TRUE;
    if (reached_no_page(error)) w->events_.page_load_failed(uri ? uri : "");
    return FALSE;  // the engine's error page is shown at the failed address
}

gboolean WebViewWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);  // camera, microphone, location, notifications, ...
    return TRUE;
}

// The shell's own pages pass the loopback server's proxy challenge; every other challenge gets
// the engine's own handling.
gboolean WebViewWindow::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
    auto* w = self_of(self);
    if (w->destroyed_ || !w->shell_page_ || !webkit_authentication_request_is_for_proxy(request)) return FALSE;
    return w->backend_.answer_proxy_challenge(request);
}

void WebViewWindow::on_script_message(WebKitUserContentManager*, compat::ScriptMessage* message,
                                      gpointer self) {
    auto* w = self_of(self);
    if (w->destroyed_) return;
    auto text = compat::script_message_text(message);
    if (!text) return;  // the bridge posts JSON text only
    w->events_.web_message(w->current_url(), *text);
}

// --- downloads -----------------------------------------------------------------------------------

void WebViewWindow::download_started(WebKitDownload* download) {
    g_object_set_data_full(G_OBJECT(download), kUrlKey,
                           g_strdup(request_uri(webkit_download_get_request(download))), g_free);
    downloads_.push_back(GRef<WebKitDownload>::take_new_ref(download));
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    // Before the window hears of the end: the file is in place, or the download failed.
    g_signal_connect(download, "finished", G_CALLBACK(on_staged_download_finished), &backend_);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), this);
}

gboolean WebViewWindow::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
    auto* w = self_of(self);
    const char* url = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kUrlKey));
    // The web view proposes the Downloads folder and the name the server suggests.
    std::string name = suggested ? suggested : "";
    auto folder = w->backend_.downloads_dir();
    std::string proposed = folder ? *folder + "/" + name : name;
    if (w->destroyed_ || !w->events_.download_requested(url ? url : "", proposed)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The engine writes in a private folder and the file is moved into place at the end, where
    // nothing may exist by then: a file or link that appears meanwhile is never replaced.
    auto staged = stage_download(proposed);
    if (!staged) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    compat::set_download_destination(download, staged->staged);
    g_object_set_data_full(G_OBJECT(download), kStagedKey, new StagedDownload(std::move(*staged)),
                           [](gpointer p) { delete static_cast<StagedDownload*>(p); });
    w->backend_.download_staged(download);
    return TRUE;
}

void WebViewWindow::on_download_finished(WebKitDownload* download, gpointer self) {
    auto* w = self_of(self);
    // Kept alive by the caller while this handler runs.
    g_signal_handlers_disconnect_by_data(download, w);
    GRef<WebKitDownload> keep = GRef<WebKitDownload>::take_new_ref(download);
    std::erase_if(w->downloads_, [download](const auto& d) { return d.get() == download; });

    const bool failed = g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr;
    const char* url = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kUrlKey));
    // Every download that gets this far was staged: an unstaged one was cancelled and failed.
    std::optional<std::string> path;
    if (const StagedDownload* staged = staged_of(download); staged && !failed) path = staged->destination;
    if (!w->destroyed_) w->events_.download_finished(url ? url : "", std::move(path), !failed);
}

// At exit: the engine stops writing, and the private folder goes now, since no later signal
// would remove it.
void cancel_staged_download(WebKitDownload* download) {
    webkit_download_cancel(download);
    if (StagedDownload* staged = staged_of(download)) discard_download(*staged);
}

}  // namespace tolvane::shell::webkitgtk
