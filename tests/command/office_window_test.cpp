// The office window's hooks that can be called on their own: the navigation and new-window rules
// and the early-close hook. The others need a live window and are tested end to end.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "messages.hpp"
#include "office_window.hpp"

namespace tolvane {
namespace {

// Records a failure naming the text when it does not parse.
url::Url parse(std::string_view text) {
    auto parsed = url::Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

// A target passes only with the office's scheme, host and port. The office's path does not matter,
// host case is ignored, and an explicit :443 equals the default port. Any user or password in the
// target, another port, another host or another scheme is refused.
TEST(OfficeNavigationRule, OnlyTheOfficeOrigin) {
    struct Case {
        const char* office;
        const char* target;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"https://127.0.0.1/", "https://127.0.0.1/", true},
             {"https://127.0.0.1/", "https://127.0.0.1:443/any/path?q#f", true},
             {"https://office.example/cloud/", "https://office.example/", true},
             {"https://office.example/cloud/", "https://OFFICE.example/other", true},
             {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/x", true},
             {"https://127.0.0.1/", "http://127.0.0.1/", false},
             {"https://127.0.0.1/", "https://127.0.0.1:8443/", false},
             {"https://127.0.0.1:8443/", "https://127.0.0.1/", false},
             {"https://127.0.0.1/", "https://127.0.0.2/", false},
             {"https://127.0.0.1/", "https://user@127.0.0.1/", false},
             {"https://127.0.0.1/", "https://:secret@127.0.0.1/", false},
             {"https://127.0.0.1/", "wss://127.0.0.1/", false},
             {"https://127.0.0.1/", "about:blank", false},
             {"https://127.0.0.1/", "data:text/html,hi", false},
             {"https://127.0.0.1/", "blob:https://127.0.0.1/0b4e", false},
             {"https://127.0.0.1/", "file:///etc/passwd", false},
         }) {
        SCOPED_TRACE(std::string(c.office) + " -> " + c.target);
        // The rule is built once from the office URL and then asked about the target alone.
        auto rule = office_navigation_rule(parse(c.office));
        EXPECT_EQ(rule(parse(c.target)), c.allowed);
    }
}

TEST(DenyNewWindow, AlwaysDenies) {
    // Denied for every target, with default window features and with a given size alike.
    auto rule = deny_new_window();
    for (const char* target : {"https://127.0.0.1/", "about:blank", "https://127.0.0.2/popup"}) {
        EXPECT_EQ(rule(parse(target), shell::WindowFeatures{}), shell::NewWindowAnswer::Deny);
        EXPECT_EQ(rule(parse(target), shell::WindowFeatures{640, 480}), shell::NewWindowAnswer::Deny);
    }
}

// The hook sends only on Destroyed, and then the same failure the wait would pass on as not
// opened.
TEST(OfficeClosedEarly, SendsOnlyOnDestruction) {
    asio::io_context io;
    auto [sender, receiver] = LoadSignal::make(io.get_executor());
    auto hook = office_closed_early(sender);
    for (auto kind : {shell::WindowEventKind::CloseRequested, shell::WindowEventKind::Resized,
                      shell::WindowEventKind::Moved, shell::WindowEventKind::Focused,
                      shell::WindowEventKind::Unfocused, shell::WindowEventKind::ScaleFactorChanged,
                      shell::WindowEventKind::ThemeChanged, shell::WindowEventKind::DragDrop})
        hook(shell::WindowEvent{kind});
    // Eight other event kinds, none of them sent.
    EXPECT_FALSE(receiver.try_receive().has_value());

    hook(shell::WindowEvent{shell::WindowEventKind::Destroyed});
    EXPECT_EQ(receiver.try_receive(), LoadReceipt{LoadItem{LoadFailure{MSG_OFFICE_NOT_OPENED}}});

    // Full or without a receiver: the hook ends normally all the same.
    for (int i = 0; i < 6; ++i) hook(shell::WindowEvent{shell::WindowEventKind::Destroyed});
    { LoadReceiver gone = std::move(receiver); }
    hook(shell::WindowEvent{shell::WindowEventKind::Destroyed});
}

}  // namespace
}  // namespace tolvane
