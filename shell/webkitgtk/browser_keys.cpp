/*
 * Wires one window's keyboard shortcuts and find bar around a web view. The constructor builds a
 * column with the view above a row holding a search entry and a match-count label, then connects
 * static handlers that get this object as user data. Key presses on the view reach on_history_key
 * first and on_page_left_key after the view's own handler. The entry's keys and edits drive
 * search, and the find controller's signals write the label. The destructor disconnects every
 * handler carrying this object.
 */
#include "browser_keys.hpp"

#include <string>

namespace tolvane::shell::webkitgtk {

namespace {

// Searches ignore case and wrap from the last match back to the first, for both highlighting and
// counting.
constexpr auto kFindOptions =
    static_cast<guint32>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);

BrowserKeys* self_of(gpointer self) { return static_cast<BrowserKeys*>(self); }

// Runs the system's print dialog, as the engine does for the page's window.print(). The dialog
// runs the loop while it is open, so this uses nothing that the window's end would take away.
void print(GtkWindow* window, WebKitWebView* view) {
    GRef<GtkWindow> parent = GRef<GtkWindow>::take_new_ref(window);
    // webkit_print_operation_new returns a new reference, adopted here and dropped on return.
    GRef<WebKitPrintOperation> operation(webkit_print_operation_new(view));
    (void)webkit_print_operation_run_dialog(operation.get(), parent.get());
}

}  // namespace

// The view and find controller each get a reference of their own, while window_ is stored without
// one.
BrowserKeys::BrowserKeys(GtkWindow* window, WebKitWebView* view)
    : window_(window),
      view_(GRef<WebKitWebView>::take_new_ref(view)),
      finder_(GRef<WebKitFindController>::take_new_ref(webkit_web_view_get_find_controller(view))) {
    GtkWidget* entry = gtk_search_entry_new();
    GtkWidget* count = gtk_label_new("");
    GtkWidget* bar = compat::new_box(GTK_ORIENTATION_HORIZONTAL, 6);
    compat::pack(GTK_BOX(bar), entry, false);
    compat::pack(GTK_BOX(bar), count, false);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 4);
    // Own references keep the bar and its children usable by the handlers while the containers
    // hold them too.
    entry_ = GRef<GtkWidget>::take_new_ref(entry);
    count_ = GRef<GtkWidget>::take_new_ref(count);
    bar_ = GRef<GtkWidget>::take_new_ref(bar);

    GtkWidget* column = compat::new_box(GTK_ORIENTATION_VERTICAL, 0);
    // The view expands to fill the column; the bar below it takes only its natural height.
    compat::pack(GTK_BOX(column), GTK_WIDGET(view), true);
    compat::pack(GTK_BOX(column), bar, false);
    compat::add_child(window, column);
    // The bar itself is not shown here, so it stays hidden until open_find_bar shows it.
    gtk_widget_show(column);
    gtk_widget_show(entry);
    gtk_widget_show(count);

    // Back and forward before the page, which would take an arrow key for scrolling; the rest
    // after the web view's own handler, where only the keys that the page left alone arrive.
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_history_key), this);
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_page_left_key), this);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(on_entry_key), this);
    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), this);
    // counted-matches reports the total for the label, and failed-to-find-text resets it to 0.
    g_signal_connect(finder_.get(), "counted-matches", G_CALLBACK(on_counted), this);
    g_signal_connect(finder_.get(), "failed-to-find-text", G_CALLBACK(on_not_found), this);
}

// Handlers go before the references drop, so no signal reaches this object after it is gone.
BrowserKeys::~BrowserKeys() {
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(finder_.get(), this);
    g_signal_handlers_disconnect_by_data(entry_.get(), this);
}

gboolean BrowserKeys::on_history_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* keys = self_of(self);
    const auto [key, modifiers] = compat::key_of(event);
    // Only Alt alone matches, and Alt with Shift or Ctrl falls through. TRUE stops the event even
    // with no history to move to.
    if (modifiers != GDK_MOD1_MASK) return FALSE;
    WebKitWebView* view = keys->view_.get();
    if (key == GDK_KEY_Left) {
        if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
    } else if (key == GDK_KEY_Right) {
        if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
    } else {
        return FALSE;
    }
    return TRUE;
}

gboolean BrowserKeys::on_page_left_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* keys = self_of(self);
    const auto [key, modifiers] = compat::key_of(event);
    const bool ctrl = modifiers == GDK_CONTROL_MASK;
    WebKitWebView* view = keys->view_.get();
    // key_of lowers the key, but Ctrl+Shift+R still does not match, because its modifiers include
    // Shift.
    if ((key == GDK_KEY_F5 && modifiers == 0) || (ctrl && key == GDK_KEY_r)) {
        webkit_web_view_reload(view);
    } else if (ctrl && key == GDK_KEY_f) {
        keys->open_find_bar();
    } else if (ctrl && key == GDK_KEY_p) {
        print(keys->window_, view);  // `keys` may be gone once the dialog has closed
    } else {
        return FALSE;
    }
    return TRUE;
}

gboolean BrowserKeys::on_entry_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* keys = self_of(self);
    const auto [key, modifiers] = compat::key_of(event);
    // Escape clears the highlights, hides the bar and hands focus back to the page.
    if (key == GDK_KEY_Escape && modifiers == 0) {
        keys->close_find_bar();
        return TRUE;
    }
    if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) {
        // Enter with any other modifier, such as Ctrl, is left to the entry.
        if (modifiers == GDK_SHIFT_MASK) webkit_find_controller_search_previous(keys->finder_.get());
        else if (modifiers == 0) webkit_find_controller_search_next(keys->finder_.get());
        else return FALSE;
        return TRUE;
    }
    return FALSE;
}

// Every edit restarts the search, including one that empties the entry.
void BrowserKeys::on_entry_changed(GtkEditable*, gpointer self) { self_of(self)->search(); }

void BrowserKeys::on_counted(WebKitFindController*, guint count, gpointer self) {
    gtk_label_set_text(GTK_LABEL(self_of(self)->count_.get()), std::to_string(count).c_str());
}

void BrowserKeys::on_not_found(WebKitFindController*, gpointer self) {
    gtk_label_set_text(GTK_LABEL(self_of(self)->count_.get()), "0");
}

void BrowserKeys::open_find_bar() {
    gtk_widget_show(bar_.get());
    gtk_widget_grab_focus(entry_.get());
    search();  // the text from the last time, if any
}

void BrowserKeys::close_find_bar() {
    // The entry keeps its text, so the next open_find_bar searches for it again.
    webkit_find_controller_search_finish(finder_.get());
    gtk_widget_hide(bar_.get());
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

void BrowserKeys::search() {
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(entry_.get()));
    // An empty entry ends the search and blanks the label instead of searching for nothing.
    if (!text || !*text) {
        webkit_find_controller_search_finish(finder_.get());
        gtk_label_set_text(GTK_LABEL(count_.get()), "");
        return;
    }
    // G_MAXUINT puts no cap on how many matches are highlighted or counted.
    webkit_find_controller_search(finder_.get(), text, kFindOptions, G_MAXUINT);
    webkit_find_controller_count_matches(finder_.get(), text, kFindOptions, G_MAXUINT);
}

}  // namespace tolvane::shell::webkitgtk
