// The browser's own keys of a window: Alt+Left and Alt+Right go back and forward (each navigation
// meets the window's rules as any other); and, when the page leaves them alone, F5 and Ctrl+R
// reload, Ctrl+P prints through the system's print dialog, Ctrl+F opens a find bar at the foot of
// the window (Enter and Shift+Enter step through the matches, Escape closes it). Main thread.
#pragma once

#include "compat.hpp"

namespace tolvane::shell::webkitgtk {

class BrowserKeys {
public:
    // Puts the web view, and under it the hidden find bar, into `window`.
    BrowserKeys(GtkWindow* window, WebKitWebView* view);
    ~BrowserKeys();
    BrowserKeys(const BrowserKeys&) = delete;
    BrowserKeys& operator=(const BrowserKeys&) = delete;

private:
    static gboolean on_history_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_page_left_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_entry_changed(GtkEditable*, gpointer self);
    static void on_counted(WebKitFindController*, guint count, gpointer self);
    static void on_not_found(WebKitFindController*, gpointer self);

    void open_find_bar();
    void close_find_bar();
    void search();

    GtkWindow* window_;  // owns everything below while it lives
    GRef<WebKitWebView> view_;
    GRef<WebKitFindController> finder_;
    GRef<GtkWidget> bar_;
    GRef<GtkWidget> entry_;
    GRef<GtkWidget> count_;
};

}  // namespace tolvane::shell::webkitgtk
