// Loaded into every web process of the program. The engine's policies cannot tell a frame's
// about:blank or about:srcdoc from the top-level document's: both pass the navigation policy, and
// neither gets a response check or meets the top-level filter. This module sees the difference:
// the web page's address changes as a load of the top-level document starts, before anything of
// it exists, and a load that would put an about: document at the top is stopped there. The page
// stays as it was; frames are left alone. No window's navigation rules allow an about: address at
// the top.
#include <webkit2/webkit-web-extension.h>

#include <string_view>

namespace {

// A load stopped as it starts leaves the top frame waiting for it, and the page's own requests
// would then all fail. A top-level navigation that fails ends that wait: one to an address that
// the window's top-level filter stops in this process, before anything is sent (".invalid" is
// never a real name). Without a filter the navigation rules refuse about: in every frame, so
// nothing gets here.
constexpr const char* kStopAndReset =
    "window.stop(); setTimeout(() => { location.href = 'https://top-level-refused.invalid/'; }, 0);";

void stop_top_level_load(WebKitWebPage* page) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!frame) return;
    // In a world of its own: the page's script cannot have replaced window.stop or location there.
    WebKitScriptWorld* world = webkit_script_world_new();
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (JSCValue* result = jsc_context_evaluate(context, kStopAndReset, -1)) g_object_unref(result);
    g_object_unref(context);
    g_object_unref(world);
}

// The address of the top-level document: raised as its load starts, is redirected, commits.
void on_address(WebKitWebPage* page, GParamSpec*, gpointer) {
    const char* uri = webkit_web_page_get_uri(page);
    if (uri && std::string_view(uri).starts_with("about:")) stop_top_level_load(page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "notify::uri", G_CALLBACK(on_address), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
