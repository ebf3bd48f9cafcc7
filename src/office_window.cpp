#include "office_window.hpp"

#include "messages.hpp"

namespace tolvane {

shell::OnNavigation office_navigation_rule(OfficeUrl office) {
    return [office = std::move(office)](const url::Url& target) {
        return is_same_office_origin(office, target);
    };
}

shell::OnNewWindow deny_new_window() {
    return [](const url::Url&, const shell::WindowFeatures&) { return shell::NewWindowAnswer::Deny; };
}

shell::OnPageLoad office_page_loaded(OfficeUrl office, LoadSender sender) {
    return [office = std::move(office), sender = std::move(sender)](const shell::WebviewWindow&,
                                                                    const shell::PageLoadEvent& event) {
        if (event.kind != shell::PageLoadKind::Finished) return;
        if (!is_same_office_origin(office, event.url)) return;
        // Full or closed: only the first item counts, so a dropped one costs nothing.
        (void)sender.try_send(OfficeLoaded{});
    };
}

shell::OnPageLoadFailed office_load_failed(LoadSender sender) {
    return [sender = std::move(sender)](const shell::WebviewWindow&, const shell::PageLoadFailed&) {
        // Sent before the failed navigation's finished load, so it is the item that counts.
        (void)sender.try_send(LoadFailure{MSG_CONNECT_FAILED});
    };
}

shell::WindowEventHook office_closed_early(LoadSender sender) {
    return [sender = std::move(sender)](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::Destroyed) return;
        (void)sender.try_send(LoadFailure{MSG_OFFICE_NOT_OPENED});
    };
}

shell::WindowEventHook announce_disconnected(shell::WebviewWindow picker) {
    return [picker = std::move(picker)](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::Destroyed) return;
        // The picker may be gone by now; then both requests fail and that is fine.
        (void)picker.webview.eval(std::string(DISCONNECTED_SCRIPT));
        (void)picker.window.set_focus();
    };
}

}  // namespace tolvane
