// Everything that differs between toolkit versions (GTK 3 with the WebKitGTK 4.1 API here, GTK 4
// with the 6.0 API elsewhere) lives in this file, so the rest of the backend has none of it.
// Main thread only, like the toolkit itself.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

namespace tolvane::shell::webkitgtk {

// Holds one reference to a GObject and drops it when it goes.
template <class T>
class GRef {
public:
    GRef() = default;
    explicit GRef(T* adopted) : ptr_(adopted) {}
    GRef(const GRef& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GRef& operator=(GRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRef() {
        if (ptr_) g_object_unref(ptr_);
    }
    static GRef take_new_ref(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GRef(borrowed);
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// Owns a g_malloc'ed string.
inline std::string take_gstring(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

namespace compat {

// Opens the display; false when there is none.
inline bool open_display() { return gtk_init_check(nullptr, nullptr) != FALSE; }

inline GtkWidget* new_toplevel() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }

// GTK 3 can place a window at the centre of the screen; GTK 4 leaves that to the compositor.
inline void centre(GtkWindow* window) { gtk_window_set_position(window, GTK_WIN_POS_CENTER); }

inline void set_size_limits(GtkWindow* window, std::optional<std::pair<int, int>> min,
                            std::optional<std::pair<int, int>> max) {
    GdkGeometry hints{};
    int mask = 0;
    if (min) {
        hints.min_width = min->first;
        hints.min_height = min->second;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
        hints.max_width = max->first;
        hints.max_height = max->second;
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

inline void add_child(GtkWindow* window, GtkWidget* child) {
    gtk_container_add(GTK_CONTAINER(window), child);
}

inline GtkWidget* new_box(GtkOrientation orientation, int spacing) {
    return gtk_box_new(orientation, spacing);
}

// `expand`: the child takes the space that is left.
inline void pack(GtkBox* box, GtkWidget* child, bool expand) {
    gtk_box_pack_start(box, child, expand, expand, 0);
}

// The key of a key press, in lower case, and the modifiers held with it (not the lock keys).
inline std::pair<guint, guint> key_of(const GdkEventKey* event) {
    return {gdk_keyval_to_lower(event->keyval), event->state & gtk_accelerator_get_default_mod_mask()};
}

inline void show_all(GtkWidget* window) { gtk_widget_show_all(window); }

// A web view in its own web context; the 4.1 API ties website data to the context.
inline WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
}

inline WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
    return webkit_web_context_new_with_website_data_manager(manager);
}

// The object that raises "download-started": the web context in 4.1, the network session in 6.0.
inline GObject* download_source(WebKitWebContext* context) { return G_OBJECT(context); }

// What a page posted through window.webkit.messageHandlers.<name>.postMessage(text).
// In 4.1 the signal hands over a WebKitJavascriptResult; in 6.0 a JSCValue.
using ScriptMessage = WebKitJavascriptResult;
inline std::optional<std::string> script_message_text(ScriptMessage* message) {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    return take_gstring(jsc_value_to_string(value));
}

// Download destinations are file URIs in the 4.1 API and plain paths in 6.0.
inline void set_download_destination(WebKitDownload* download, const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(download, uri);
    g_free(uri);
}

}  // namespace compat
}  // namespace tolvane::shell::webkitgtk
