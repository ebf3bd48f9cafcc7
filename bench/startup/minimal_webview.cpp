// The baseline for the start-up benchmark: the least a WebKitGTK program does to show the picker
// page and, on the page's request, an office page in a second, private window. One GTK 3 window
// of the picker's size with one web view that loads the page files from disk; no loopback
// server, proxy, content-security header or profile folder. The page's one call reaches the
// program through a script message handler and opens the second window in the same process, with
// its own ephemeral website data manager.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Just enough of the page's bridge for its one call: the office origin goes to the program.
constexpr const char* kBridge =
    "window.__TOLVANE__ = { invoke(command, args) {"
    " window.webkit.messageHandlers.minimal.postMessage(String(args.origin));"
    " return Promise.resolve(args.origin); } };";

void open_office(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    gchar* origin = jsc_value_to_string(value);
    const std::string address = std::string(origin) + "/";
    g_free(origin);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal office");
    gtk_window_set_default_size(GTK_WINDOW(window), 1420, 900);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s file:///path/to/index.html\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 101;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-received::minimal", G_CALLBACK(open_office), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "minimal");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 700);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
